// Static move ordering by mobility.  The network ordering lives with the midgame search.
#pragma once

#include <cstdint>

#include "engine/board/square.hpp"

namespace brakka {

// A node searches at most this many of its moves, best first.
inline constexpr int MAX_SEARCHED_MOVES = 24;

// Writes every move of `moves` (the player's legal moves) into `out`, best first, and
// returns min(number of moves, MAX_SEARCHED_MOVES).  `out` has room for every legal move.
// A move scores 4 x m - 2 x e (+1 when it touches a corner the player holds): m is minus
// the opponent's mobility after it, or the mover's own mobility when the opponent must
// pass; e counts the empty squares around it.  Ties keep increasing square order.
int order_by_mobility(Bitboards position, uint64_t moves, uint8_t* out);

}  // namespace brakka

// Static move ordering by mobility.  The network ordering lives with the midgame search.
#pragma once

#include <bit>
#include <cstdint>

#include "engine/board/moves.hpp"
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

// The score order_by_mobility gives the move at `square`, from the two move generations
// of the child it leads to: `replies`, the opponent's legal moves there, and `again`, the
// mover's, read only when `replies` is empty.  Searches that need those generations for
// their own use score the moves with it and keep order_by_mobility's order.
inline int mobility_move_score(Bitboards position, int square, uint64_t replies, uint64_t again) {
    const uint64_t empties = ~(position.player | position.opponent);
    const int m = replies ? -std::popcount(replies) : std::popcount(again);
    const int e = std::popcount(empties & NEIGHBOURS[square]);
    return 4 * m - 2 * e + ((NEIGHBOURS[square] & position.player & CORNERS) != 0);
}

// The endgame's ordering a few plies above the last-empties solvers, where the subtrees
// are small and their count is what matters: fastest first (fewest replies, corners
// counted twice), then fewest empty squares next to the mover's discs after the move (the
// opponent's potential mobility), then a move into a region of the board (quadrant)
// with an odd number of empty squares, so that the mover keeps the last move there, and
// the mover's discs made safe in and beside the corners.
// Same contract as order_by_mobility.
int order_fastest_first(Bitboards position, uint64_t moves, uint8_t* out);

// The count of the opponent's replies after a move (`replies`, its legal moves there), a
// corner counted twice: what "fastest first" keeps low.
inline int weighted_replies(uint64_t replies) { return std::popcount(replies) + std::popcount(replies & CORNERS); }

}  // namespace brakka

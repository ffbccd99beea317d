// Move ordering by network values, for nodes deep enough to afford one network
// evaluation per child.
#pragma once

#include <cstdint>

#include "engine/board/square.hpp"

namespace brakka {

// Writes every move of `moves` (the player's legal moves, `out` has room for
// all of them) best first and returns min(number of moves, 24).
//
// A move's value is in discs for the side that moved: minus the network value
// of the child when the opponent can move, the network value of the child with
// the mover to move again when the opponent must pass, the exact final score
// when neither side can move.  Sorting is stable: equal values keep increasing
// square order.  The children are evaluated as one batch on the evaluation pool
// when it is free and the batch fits its capacity, otherwise on the calling
// thread; the values, and so the order, are the same either way.  Each of the
// opponent's replies (weighted_replies) lowers a move's value by `replyWeight`
// discs: 0 in the midgame, where only the values count.
int order_by_network(Bitboards position, uint64_t moves, uint8_t* out, float replyWeight = 0.0f);

}  // namespace brakka

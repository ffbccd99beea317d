// The two direct entry points of the engine module: the network's static value
// of a position and the classing order of its legal moves.  Neither searches;
// both take the caller's 100-byte Board (only cells 11..88 are read) and need
// the weights, so the caller calls them only while the engine is ready.
#pragma once

#include <cstdint>

namespace brakka {

// Room the caller gives engine_rank_moves: one slot per square.
inline constexpr int RANK_CAPACITY = 64;

// Network value of the position for the side of `colour` (colour 2 when it is 2,
// colour 1 for any other value), on the disc-difference scale -64..64.
// Boards outside the networks' range (fewer than 4 discs, or no empty square)
// get their final score instead: the disc difference, empties to the winner.
float engine_network_value(const uint8_t* board, int colour);

// Every legal move of `colour` (colour 1 when it is 1, colour 2 for any other
// value), most promising first by the move classing, as Board cells 11..88.
// Returns the number of legal moves, 0 when there is none.
int engine_rank_moves(const uint8_t* board, int colour, int moves[RANK_CAPACITY]);

}  // namespace brakka

// The outcomes of the selective tests (solve.hpp) within one selective pass: bounds on a
// position's score that its guesses, or guesses below it, gave.  They live apart from the
// transposition tables, which hold only what was proven, so that no exact search ever reads
// them; a selective pass reads them to answer a position it already judged (a transposition,
// or the next test of the same root move) without judging it again.
//
// A fixed block of SELECTIVE_TABLE_SIZE entries, one position each, indexed by the high bits of
// position_hash.  An entry is two words, the hash XOR the data and the data, so a read torn by
// a concurrent write (no lock is taken) fails the hash check and reads as empty.  The data
// carries the pass that wrote it: entries of any other pass read as empty, so a new pass
// (selective_table_new_pass) starts from an empty table without clearing it.  A false match
// (a 64-bit hash collision) can only mislead a guess.
#pragma once

#include <cstdint>

namespace brakka {

inline constexpr int SELECTIVE_TABLE_BITS = 20;

// Starts a new pass: everything stored before reads as empty.  Called while no search runs.
void selective_table_new_pass();

// The bounds [low, high] the current pass knows for the position's score (-64, 64 when none).
void selective_table_probe(uint64_t player, uint64_t opponent, int& low, int& high);

// Narrows the stored bounds to [low, high].
void selective_table_store(uint64_t player, uint64_t opponent, int low, int high);

}  // namespace brakka

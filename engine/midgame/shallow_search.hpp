// The shallow search behind the endgame's selective tests (probcut): a fail-soft
// alpha-beta over float scores in discs for the side to move, network values at the
// leaves, that neither reads nor writes the transposition tables.
//
// It runs at the endgame's test nodes, whose positions the endgame's integer entries
// describe: a float store would replace such an entry (an entry holds one kind), and the
// exact search would lose the bound it proved.  So it keeps no memory at all; its depths
// are small (a third of the empty squares), where a table saves less than its probes cost.
#pragma once

#include "engine/board/square.hpp"

namespace brakka {

// Value of `position` at `depth` plies (0: its network value), fail-soft inside (alpha, beta).
// A ShallowSearch (engine/search/root_records.hpp).
float search_shallow(Bitboards position, float alpha, float beta, int depth);

}  // namespace brakka

// Stable discs: discs that no sequence of moves can flip.  The endgame uses them to
// bound a score from above (the opponent keeps at least its stable discs), which decides
// the tests near the edge of the score range without a search.
#pragma once

#include <cstdint>

namespace brakka {

// A subset of `own`'s stable discs (never a disc that can be flipped): a disc is stable
// when, on each of its four axes, the line is full, or the disc lies on the board's border
// across that axis (nothing can flank it there), or a neighbour on the axis is a stable
// disc of its colour; applied until nothing changes.
uint64_t stable_discs(uint64_t own, uint64_t other);

// The highest final disc difference the player can reach: 64 minus twice the opponent's
// stable discs.
int stability_bound(uint64_t player, uint64_t opponent);

}  // namespace brakka

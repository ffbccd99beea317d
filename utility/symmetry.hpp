// The eight symmetries of the board and the exchange of colours.
//
// Symmetry numbers 0..7 are fixed once by symmetry_apply / TABLE_SYMETRIES
// (tables.hpp): 0 identity, 1 columns reversed, 2 quarter turn clockwise,
// 3 reflection in H1-A8, 4 half turn, 5 rows reversed, 6 quarter turn
// anticlockwise, 7 reflection in A1-H8.  Each is its own inverse except 2 and
// 6, which undo each other.
#pragma once

#include <cstdint>

#include "utility/tables.hpp"

namespace quorva {

// Cell index of the image of `index` under `sym`, by the formula on row and
// column; any index and any symmetry number are accepted (numbers outside
// 1..7 leave the index as it is).  The result may exceed 32 bits.
constexpr int64_t transformer(int32_t index, int32_t sym) {
    const RowCol rc = symmetry_apply(floor_div10(index), floor_mod10(index), sym);
    return 10 * rc.lgn + rc.col;
}

// Turns the board in place; `sym` must be 0..7.  A cell holding 4 is never
// moved, and every other value of a playing cell goes to its image.
void symetrie_jeu(uint8_t* jeu, int sym);

// Exchanges 1 and 2 on the cells 11..88; every other value stays.
void inverser_pions(uint8_t* jeu);

}  // namespace quorva

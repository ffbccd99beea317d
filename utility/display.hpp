// Text for people: square names and the characters of the printed board.
//
// A square name is the column letter then the row digit, taken from LETTRES
// and CHIFFRES by the cell's column (index mod 10) and row (index div 10,
// rounding down).  Index 0 of both strings is a space, so a row or column of
// 0 prints as a space; 9, or anything outside 0..8, has no character.
#pragma once

#include <cstdint>

#include "utility/tables.hpp"

namespace quorva {

inline constexpr char HEADER[] = "  A B C D E F G H";

// Writes the name of `move` turned by `sym` (as symmetry_apply turns it) into
// out[0..1]; false when the row or column of the image is outside 0..8.
constexpr bool square_name(int64_t move, int32_t sym, char out[2]) {
    const RowCol rc = symmetry_apply(floor_div10(move), floor_mod10(move), sym);
    if (rc.col < 0 || rc.col > 8 || rc.lgn < 0 || rc.lgn > 8) return false;
    out[0] = LETTRES[rc.col];
    out[1] = CHIFFRES[rc.lgn];
    return true;
}

// Display character of a cell value; '?' for values a board should not hold.
constexpr char cell_character(uint8_t value) { return value <= 2 ? CARACTERES[value] : '?'; }

}  // namespace quorva

// The board as the utility module reads it, and the constant cell tables every
// function of the module shares.
//
// A board is a 100-byte buffer: cell 10 * row + column, row and column 0..9.
// The 64 playing cells (row and column 1..8) hold 0 (empty), 1 (White) or
// 2 (Black); every other cell is border and holds 4 (3 on the module's own
// work boards).  The short cell lists below are the module's definitions and
// are written out; everything else (symmetries, zones, ray lengths, the start
// and work boards, the triangle cells) is generated here from its rule at
// compile time, so no table can drift from the rule it encodes.
//
// Nothing here trusts the caller's border.  A walk along a direction is
// bounded by RAY_LENGTH, the number of playing cells in that direction, so a
// border holding a colour, or a colour number that matches the border value,
// can never carry a walk out of the 100 bytes.  On a well-formed board the
// border would have stopped the walk at exactly the same place.
#pragma once

#include <array>
#include <cstdint>

namespace quorva {

inline constexpr int BOARD_SIZE = 100;
inline constexpr int WHITE = 1;
inline constexpr int BLACK = 2;
inline constexpr int BORDER = 4;

using Board = std::array<uint8_t, BOARD_SIZE>;

// A pair of counts, one per colour, Black (colour 2) first as every function
// of the module returns them.
struct Counts {
    int n;  // Black
    int b;  // White
};

constexpr bool is_playing_cell(int cell) {
    return cell >= 11 && cell <= 88 && cell % 10 >= 1 && cell % 10 <= 8;
}

// Row and column of a cell index with division rounding down and a
// non-negative remainder, for any integer (not only cells of the board).
constexpr int64_t floor_div10(int64_t i) { return i >= 0 ? i / 10 : -((-i + 9) / 10); }
constexpr int64_t floor_mod10(int64_t i) { return i - 10 * floor_div10(i); }

// The eight neighbour steps; their order is the order in which the legality
// tests try directions.
inline constexpr std::array<int, 8> DIRECTIONS{-10, 10, 1, -1, -11, 11, -9, 9};

inline constexpr std::array<int, 4> CASES_COINS{11, 18, 88, 81};
inline constexpr std::array<int, 4> CASES_X{22, 27, 72, 77};
inline constexpr std::array<int, 16> CASES_CENTRE{33, 34, 35, 36, 43, 44, 45, 46, 53, 54, 55, 56, 63, 64, 65, 66};
inline constexpr std::array<int, 20> CASES_COURONNE{22, 23, 24, 25, 26, 27, 32, 37, 42, 47,
                                                    52, 57, 62, 67, 72, 73, 74, 75, 76, 77};
inline constexpr std::array<int, 28> CASES_BORD{11, 12, 13, 14, 15, 16, 17, 18, 21, 28, 31, 38, 41, 48,
                                                51, 58, 61, 68, 71, 78, 81, 82, 83, 84, 85, 86, 87, 88};
// Digit orders of the two halves of a position key, most significant first.
inline constexpr std::array<int, 32> CASES_INTERIEUR{23, 24, 25, 26, 32, 33, 34, 35, 36, 37, 42,
                                                     43, 44, 45, 46, 47, 52, 53, 54, 55, 56, 57,
                                                     62, 63, 64, 65, 66, 67, 73, 74, 75, 76};
inline constexpr std::array<int, 32> CASES_EXTERIEUR{11, 12, 13, 14, 15, 16, 17, 18, 21, 22, 27,
                                                     28, 31, 38, 41, 48, 51, 58, 61, 68, 71, 72,
                                                     77, 78, 81, 82, 83, 84, 85, 86, 87, 88};
// Digit order of the corner-triangle key, read from D4 outwards.
inline constexpr std::array<int, 10> CASES_TRI10{44, 33, 34, 22, 23, 24, 11, 12, 13, 14};

// Playing cells in row order: entry k is the cell of Square k (A1 = 0, H8 = 63).
inline constexpr std::array<int, 64> ORDRE_CASES = [] {
    std::array<int, 64> t{};
    for (int k = 0; k < 64; ++k) t[k] = 10 * (k / 8 + 1) + (k % 8 + 1);
    return t;
}();

// Zone of every cell: 1 centre, 2 second ring, 3 edge (corners excluded),
// 0 corners and border.
inline constexpr std::array<int, BOARD_SIZE> CARTE_ZONES = [] {
    std::array<int, BOARD_SIZE> t{};
    for (int c : CASES_CENTRE) t[c] = 1;
    for (int c : CASES_COURONNE) t[c] = 2;
    for (int c : CASES_BORD) t[c] = 3;
    for (int c : CASES_COINS) t[c] = 0;
    return t;
}();

// Image (row', column') of (row, column) under symmetry s, for any integers.
// Symmetry numbers outside 1..7 leave the pair unchanged.
struct RowCol {
    int64_t lgn;
    int64_t col;
};

constexpr RowCol symmetry_apply(int64_t lgn, int64_t col, int32_t sym) {
    switch (sym) {
        case 1: return {lgn, 9 - col};
        case 2: return {col, 9 - lgn};
        case 3: return {9 - col, 9 - lgn};
        case 4: return {9 - lgn, 9 - col};
        case 5: return {9 - lgn, col};
        case 6: return {9 - col, lgn};
        case 7: return {col, lgn};
        default: return {lgn, col};
    }
}

// TABLE_SYMETRIES[s][i]: image of playing cell i under symmetry s; every
// border cell is its own image, so the table never leaves 0..99.
inline constexpr std::array<std::array<int, BOARD_SIZE>, 8> TABLE_SYMETRIES = [] {
    std::array<std::array<int, BOARD_SIZE>, 8> t{};
    for (int s = 0; s < 8; ++s) {
        for (int i = 0; i < BOARD_SIZE; ++i) {
            if (is_playing_cell(i)) {
                const RowCol rc = symmetry_apply(i / 10, i % 10, s);
                t[s][i] = static_cast<int>(10 * rc.lgn + rc.col);
            } else {
                t[s][i] = i;
            }
        }
    }
    return t;
}();

// Number of playing cells met walking from `cell` along DIRECTIONS[k] before
// the border; 0 for every cell that is not a playing cell.
inline constexpr std::array<std::array<uint8_t, 8>, BOARD_SIZE> RAY_LENGTH = [] {
    std::array<std::array<uint8_t, 8>, BOARD_SIZE> t{};
    for (int c = 0; c < BOARD_SIZE; ++c) {
        if (!is_playing_cell(c)) continue;
        for (int k = 0; k < 8; ++k) {
            int n = 0;
            for (int p = c + DIRECTIONS[k]; is_playing_cell(p); p += DIRECTIONS[k]) ++n;
            t[c][k] = static_cast<uint8_t>(n);
        }
    }
    return t;
}();

// The module's work board: border 3, which shares a bit with both colours.
inline constexpr Board JEU_VIDE = [] {
    Board b{};
    for (int i = 0; i < BOARD_SIZE; ++i) b[i] = is_playing_cell(i) ? 0 : 3;
    return b;
}();

// The standard start position with border 4.
inline constexpr Board JEU_DEPART = [] {
    Board b{};
    for (int i = 0; i < BOARD_SIZE; ++i) b[i] = is_playing_cell(i) ? 0 : BORDER;
    b[44] = WHITE;
    b[45] = BLACK;
    b[54] = BLACK;
    b[55] = WHITE;
    return b;
}();

// The ten triangle cells under each symmetry, most significant digit first.
inline constexpr std::array<std::array<int, 10>, 8> TRI10_CELLS = [] {
    std::array<std::array<int, 10>, 8> t{};
    for (int s = 0; s < 8; ++s)
        for (int k = 0; k < 10; ++k) t[s][k] = TABLE_SYMETRIES[s][CASES_TRI10[k]];
    return t;
}();

inline constexpr char CARACTERES[] = ".ox";
inline constexpr char LETTRES[] = " ABCDEFGH";
inline constexpr char CHIFFRES[] = " 12345678";

}  // namespace quorva

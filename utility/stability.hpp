// Stable discs and the 23-entry parameter vector.
//
// definitifs: the least set of discs closed under this rule: a disc of colour
// C is stable when, on each of its four axes (vertical, horizontal and the
// two diagonals), a neighbour on the axis is a stable disc of colour C or the
// border, or the whole line of that axis through the disc has no empty cell.
// It is the engine's stable_discs (engine/board/stability.hpp), the one
// implementation of the rule, on the 64 playing cells read as masks: a cell
// holding anything but 0 is filled.  Lines are bounded by the playing area,
// never by the caller's border bytes.
//
// def_bords: per edge, a table lookup of the stable discs of its eight cells
// (corners weigh 0.5 per edge, so an occupied corner counts once over its two
// edges) plus a bonus of one for an X-square walled in by its own colour.
//
// parametres_pos: one pass over the cells 11..88 collecting the same counts
// as the separate feature functions, then the edge stability.
#pragma once

#include <array>
#include <cstdint>

#include "utility/tables.hpp"

namespace quorva {

inline constexpr int EDGE_CONFIGURATIONS = 6561;  // 3^8

// Stable discs of `colour` on an edge configuration (eight base-3 digits,
// first cell most significant): with no empty cell every disc of the colour
// is stable; otherwise a disc is stable when all cells from one end of the
// edge up to it hold the colour.  Corners weigh 0.5, inner cells 1.0.
constexpr float edge_stable(int index, int colour) {
    int digit[8] = {};
    for (int j = 7; j >= 0; --j) {
        digit[j] = index % 3;
        index /= 3;
    }
    bool full = true;
    for (int d : digit) full = full && d != 0;
    float stable = 0.0f;
    for (int j = 0; j < 8; ++j) {
        if (digit[j] != colour) continue;
        bool from_start = true, to_end = true;
        for (int i = 0; i <= j; ++i) from_start = from_start && digit[i] == colour;
        for (int i = j; i < 8; ++i) to_end = to_end && digit[i] == colour;
        if (full || from_start || to_end) stable += (j == 0 || j == 7) ? 0.5f : 1.0f;
    }
    return stable;
}

template <int Colour>
inline constexpr std::array<float, EDGE_CONFIGURATIONS> edge_table = [] {
    std::array<float, EDGE_CONFIGURATIONS> t{};
    for (int i = 0; i < EDGE_CONFIGURATIONS; ++i) t[i] = edge_stable(i, Colour);
    return t;
}();

inline constexpr const std::array<float, EDGE_CONFIGURATIONS>& STABLES_BORD_N = edge_table<BLACK>;
inline constexpr const std::array<float, EDGE_CONFIGURATIONS>& STABLES_BORD_B = edge_table<WHITE>;

// An edge with its corner-bonus cells: the image of row 1 under a symmetry.
struct Edge {
    std::array<int, 8> cells;       // first digit first
    std::array<int, 2> ends;        // evaluated when either is not empty
    int corner;                     // the bonus corner K
    std::array<int, 3> neighbours;  // K's three neighbours
    std::array<int, 2> ring;        // the two second-ring cells
};

inline constexpr std::array<Edge, 4> EDGES = [] {
    constexpr Edge row1{{11, 12, 13, 14, 15, 16, 17, 18}, {11, 18}, 11, {22, 12, 21}, {13, 31}};
    constexpr int symmetries[4] = {0, 2, 4, 6};
    std::array<Edge, 4> t{};
    for (int e = 0; e < 4; ++e) {
        const auto& image = TABLE_SYMETRIES[symmetries[e]];
        for (int j = 0; j < 8; ++j) t[e].cells[j] = image[row1.cells[j]];
        for (int j = 0; j < 2; ++j) t[e].ends[j] = image[row1.ends[j]];
        t[e].corner = image[row1.corner];
        for (int j = 0; j < 3; ++j) t[e].neighbours[j] = image[row1.neighbours[j]];
        for (int j = 0; j < 2; ++j) t[e].ring[j] = image[row1.ring[j]];
    }
    return t;
}();

// Stable discs (Black, White) by the iterative rule.
Counts definitifs(const uint8_t* jeu);

struct EdgeStability {
    float n;  // Black
    float b;  // White
};

// Stable edge discs (Black, White) by table, with the corner bonus.
EdgeStability def_bords(const uint8_t* jeu);

inline constexpr int PARAMETER_COUNT = 23;
std::array<double, PARAMETER_COUNT> parametres_pos(const uint8_t* jeu);

}  // namespace quorva

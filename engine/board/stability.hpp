// Stable discs: discs that no sequence of moves can flip.  The endgame uses them to
// bound a score from above (the opponent keeps at least its stable discs), which decides
// the tests near the edge of the score range without a search; the utility module counts
// them for Python (DEFINITIFS).  This is the one implementation of the rule for both.
//
// A disc is stable when, on each of its four axes, the line is full, or the disc lies on
// the board's border across that axis (nothing can flank it there), or a neighbour on the
// axis is a stable disc of its colour; the two colours never anchor each other, so each
// colour's set is the least fixed point of the rule for its own discs, reached from the
// discs held on every axis without neighbours.  Squares are bits 8 x row + column,
// A1 = bit 0.
//
// stable_discs is defined here, inline, so that the engine core (built for AVX2) and the
// utility module (plain x86-64) each compile it for their own processor.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "engine/board/square.hpp"

namespace brakka {

namespace stability_detail {

inline constexpr uint64_t EDGES = FILE_A | FILE_H | RANK_1 | RANK_8;

// The 15 diagonals along which the column rises with the row (step 9), and the 15
// along which it falls (step 7); diagonal d holds the squares with column - row = d - 7,
// respectively column + row = d.
constexpr std::array<uint64_t, 15> diagonals(bool rising) {
    std::array<uint64_t, 15> lines{};
    for (int square = 0; square < 64; ++square) {
        const int row = square / 8, column = square % 8;
        lines[rising ? column - row + 7 : column + row] |= uint64_t{1} << square;
    }
    return lines;
}
inline constexpr std::array<uint64_t, 15> RISING = diagonals(true);
inline constexpr std::array<uint64_t, 15> FALLING = diagonals(false);

struct FullLines {
    uint64_t horizontal = 0, vertical = 0, rising = 0, falling = 0;
};

inline FullLines full_lines(uint64_t filled) {
    FullLines full;
    for (int row = 0; row < 8; ++row) {
        const uint64_t line = RANK_1 << (8 * row);
        if ((filled & line) == line) full.horizontal |= line;
    }
    for (int column = 0; column < 8; ++column) {
        const uint64_t line = FILE_A << column;
        if ((filled & line) == line) full.vertical |= line;
    }
    // The corner diagonals (one square) lie on the border anyway.
    for (int d = 1; d < 14; ++d) {
        if ((filled & RISING[d]) == RISING[d]) full.rising |= RISING[d];
        if ((filled & FALLING[d]) == FALLING[d]) full.falling |= FALLING[d];
    }
    return full;
}

}  // namespace stability_detail

// The stable discs of `own`, the discs of one colour, by the rule above: never a disc that
// can be flipped, though not every disc that cannot.  `other` holds every other filled
// square (the other colour's discs, or anything that is not empty).
inline uint64_t stable_discs(uint64_t own, uint64_t other) {
    using namespace stability_detail;
    const FullLines full = full_lines(own | other);
    // Held on an axis whatever the neighbours: a full line or the border across it.
    const uint64_t horizontal = full.horizontal | FILE_A | FILE_H;
    const uint64_t vertical = full.vertical | RANK_1 | RANK_8;
    const uint64_t rising = full.rising | EDGES;
    const uint64_t falling = full.falling | EDGES;
    uint64_t stable = own & horizontal & vertical & rising & falling;
    if (stable == 0) return 0;
    for (;;) {
        const uint64_t h = horizontal | ((stable << 1) & ~FILE_A) | ((stable >> 1) & ~FILE_H);
        const uint64_t v = vertical | (stable << 8) | (stable >> 8);
        const uint64_t r = rising | ((stable << 9) & ~FILE_A) | ((stable >> 9) & ~FILE_H);
        const uint64_t f = falling | ((stable << 7) & ~FILE_H) | ((stable >> 7) & ~FILE_A);
        const uint64_t next = stable | (own & h & v & r & f);
        if (next == stable) return stable;
        stable = next;
    }
}

// The highest final disc difference the player can reach: 64 minus twice the opponent's
// stable discs.
int stability_bound(uint64_t player, uint64_t opponent);

}  // namespace brakka

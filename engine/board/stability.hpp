// Stable discs: discs that no sequence of moves can flip.  The endgame uses them to
// bound a score from above (the opponent keeps at least its stable discs), which decides
// the tests near the edge of the score range without a search; the utility module counts
// them for Python (DEFINITIFS).  This is the one implementation of the rule for both; the
// engine's bound seeds it with the edge-stable discs as well (stable_discs_edges), which the
// utility module's published counts leave out.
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

// The squares an occluded fill from `from` reaches stepping `shift` bits up (shift > 0) or
// down, entering only `through`: three doubling steps cover the seven steps of a line.
inline uint64_t fill_up(uint64_t from, uint64_t through, int shift) {
    from |= through & (from << shift);
    through &= through << shift;
    from |= through & (from << 2 * shift);
    through &= through << 2 * shift;
    return from | (through & (from << 4 * shift));
}
inline uint64_t fill_down(uint64_t from, uint64_t through, int shift) {
    from |= through & (from >> shift);
    through &= through >> shift;
    from |= through & (from >> 2 * shift);
    through &= through >> 2 * shift;
    return from | (through & (from >> 4 * shift));
}

// The squares of every full line, axis by axis: a line is full when no empty square reaches
// it along the axis.  (The corner diagonals, one square each, lie on the border anyway.)
inline FullLines full_lines(uint64_t filled) {
    FullLines full;
    uint64_t row = filled & (filled >> 1);
    row &= row >> 2;
    row &= row >> 4;
    full.horizontal = (row & FILE_A) * 0xFF;
    uint64_t column = filled & std::rotr(filled, 8);
    column &= std::rotr(column, 16);
    full.vertical = column & std::rotr(column, 32);
    const uint64_t empty = ~filled;
    // Step 9 goes up a row and right a column, step 7 up a row and left a column; a step may
    // not wrap around from one side of the board to the other.
    full.rising = ~(fill_up(empty, ~FILE_A, 9) | fill_down(empty, ~FILE_H, 9));
    full.falling = ~(fill_up(empty, ~FILE_H, 7) | fill_down(empty, ~FILE_A, 7));
    return full;
}

// The least fixed point of the rule from `stable` (discs of `own` already known stable): a
// disc of `own` joins when each axis holds it, by `held` (full lines and the border) or by a
// stable neighbour on the axis.
inline uint64_t stable_closure(uint64_t own, uint64_t stable, const FullLines& held) {
    for (;;) {
        const uint64_t h = held.horizontal | ((stable << 1) & ~FILE_A) | ((stable >> 1) & ~FILE_H);
        const uint64_t v = held.vertical | (stable << 8) | (stable >> 8);
        const uint64_t r = held.rising | ((stable << 9) & ~FILE_A) | ((stable >> 9) & ~FILE_H);
        const uint64_t f = held.falling | ((stable << 7) & ~FILE_H) | ((stable >> 7) & ~FILE_A);
        const uint64_t next = stable | (own & h & v & r & f);
        if (next == stable) return stable;
        stable = next;
    }
}

// The axes that hold a disc whatever its neighbours: a full line or the border across it.
inline FullLines held_axes(uint64_t filled) {
    FullLines held = full_lines(filled);
    held.horizontal |= FILE_A | FILE_H;
    held.vertical |= RANK_1 | RANK_8;
    held.rising |= EDGES;
    held.falling |= EDGES;
    return held;
}

}  // namespace stability_detail

// The stable discs of `own`, the discs of one colour, by the rule above: never a disc that
// can be flipped, though not every disc that cannot.  `other` holds every other filled
// square (the other colour's discs, or anything that is not empty).
inline uint64_t stable_discs(uint64_t own, uint64_t other) {
    using namespace stability_detail;
    const FullLines held = held_axes(own | other);
    const uint64_t stable = own & held.horizontal & held.vertical & held.rising & held.falling;
    return stable == 0 ? 0 : stable_closure(own, stable, held);
}

// The engine's stable discs: the rule above seeded with the edge-stable discs of the four
// edges, the discs that no sequence of discs placed on the edge's own empty squares (by
// either colour, flipping along the edge) can turn.  Never a disc that can be flipped; every
// disc stable_discs finds and more along the edges.  Built for the engine core only.
uint64_t stable_discs_edges(uint64_t own, uint64_t other);

// The highest final disc difference the player can reach: 64 minus twice the opponent's
// stable discs (stable_discs_edges).
int stability_bound(uint64_t player, uint64_t opponent);

}  // namespace brakka

// Stable discs by full lines and neighbours (stability.hpp).  Squares are bits 8 x row +
// column, A1 = bit 0.
#include "engine/board/stability.hpp"

#include <array>
#include <bit>

#include "engine/board/square.hpp"

namespace brakka {

namespace {

constexpr uint64_t EDGES = FILE_A | FILE_H | RANK_1 | RANK_8;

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
constexpr std::array<uint64_t, 15> RISING = diagonals(true);
constexpr std::array<uint64_t, 15> FALLING = diagonals(false);

struct FullLines {
    uint64_t horizontal = 0, vertical = 0, rising = 0, falling = 0;
};

FullLines full_lines(uint64_t filled) {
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

}  // namespace

uint64_t stable_discs(uint64_t own, uint64_t other) {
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

int stability_bound(uint64_t player, uint64_t opponent) {
    return 64 - 2 * std::popcount(stable_discs(opponent, player));
}

}  // namespace brakka

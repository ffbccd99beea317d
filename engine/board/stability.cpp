// The engine's stable discs and score bound (stability.hpp).
//
// Edge stability.  An edge is a line of eight squares that nothing off the line can change
// except by flips along the other axes, which the rule handles; along the edge itself, a disc
// is stable when it stays its colour after any sequence of discs placed on the edge's empty
// squares, each by either colour and flipping the runs it brackets on the edge.  That covers
// every legal continuation (a move on an edge square flips along the edge by exactly that rule)
// and many that are not.  EDGE_STABLE[own * 256 + other] holds the stable discs of `own` for
// each configuration, bit i for square i of the line; it is built from the definition: a disc
// is stable when it is `own` and stable in every configuration one placement further, so the
// configurations are settled from the full line down to the empty one.
#include "engine/board/stability.hpp"

#include <immintrin.h>

#include <array>
#include <bit>

namespace brakka {

namespace {

struct EdgeLine {
    int mover, waiter;
};

// The line after `mover` places a disc on the empty square x.
constexpr EdgeLine edge_place(int mover, int waiter, int x) {
    mover |= 1 << x;
    for (const int step : {-1, 1}) {
        int run = 0, y = x + step;
        for (; y >= 0 && y < 8 && ((waiter >> y) & 1) != 0; y += step) run |= 1 << y;
        if (y >= 0 && y < 8 && ((mover >> y) & 1) != 0) {
            mover |= run;
            waiter &= ~run;
        }
    }
    return {mover, waiter};
}

constexpr std::array<uint8_t, 65536> edge_stable_table() {
    std::array<uint8_t, 65536> table{};
    for (int filled = 8; filled >= 0; --filled) {
        for (int own = 0; own < 256; ++own) {
            const int free = 255 & ~own;
            // Every `other` inside the squares `own` leaves free, the empty set last.
            for (int other = free;; other = (other - 1) & free) {
                if (std::popcount(static_cast<unsigned>(own | other)) == filled) {
                    const int empty = 255 & ~(own | other);
                    int stable = own;
                    for (int x = 0; x < 8 && stable != 0; ++x) {
                        if (((empty >> x) & 1) == 0) continue;
                        const EdgeLine byOwn = edge_place(own, other, x);
                        const EdgeLine byOther = edge_place(other, own, x);
                        stable &= table[byOwn.mover * 256 + byOwn.waiter] & table[byOther.waiter * 256 + byOther.mover];
                    }
                    table[own * 256 + other] = static_cast<uint8_t>(stable);
                }
                if (other == 0) break;
            }
        }
    }
    return table;
}

constexpr std::array<uint8_t, 65536> EDGE_STABLE = edge_stable_table();

// The rule's small cases: a full line is stable, a lone disc is not, a corner holds the run it
// starts and only that, and a run between two discs of the other colour is not (a placement
// beyond one bracket turns it, then the other colour brackets the longer run).
static_assert(EDGE_STABLE[0x0F * 256 + 0xF0] == 0x0F && EDGE_STABLE[0x08 * 256 + 0x00] == 0);
static_assert(EDGE_STABLE[0x07 * 256 + 0x00] == 0x07 && EDGE_STABLE[0x0E * 256 + 0x00] == 0);
static_assert(EDGE_STABLE[0x17 * 256 + 0x00] == 0x07 && EDGE_STABLE[0x06 * 256 + 0x09] == 0);

inline uint64_t edge_stable(uint64_t own, uint64_t other) {
    constexpr uint64_t TOP_SHIFT = 56;
    const uint64_t bottom = EDGE_STABLE[(own & 0xFF) * 256 + (other & 0xFF)];
    const uint64_t top = EDGE_STABLE[(own >> TOP_SHIFT) * 256 + (other >> TOP_SHIFT)];
    const uint64_t left = EDGE_STABLE[_pext_u64(own, FILE_A) * 256 + _pext_u64(other, FILE_A)];
    const uint64_t right = EDGE_STABLE[_pext_u64(own, FILE_H) * 256 + _pext_u64(other, FILE_H)];
    return bottom | (top << TOP_SHIFT) | _pdep_u64(left, FILE_A) | _pdep_u64(right, FILE_H);
}

}  // namespace

uint64_t stable_discs_edges(uint64_t own, uint64_t other) {
    using namespace stability_detail;
    const FullLines held = held_axes(own | other);
    const uint64_t stable = edge_stable(own, other) | (own & held.horizontal & held.vertical & held.rising & held.falling);
    return stable == 0 ? 0 : stable_closure(own, stable, held);
}

int stability_bound(uint64_t player, uint64_t opponent) {
    return 64 - 2 * std::popcount(stable_discs_edges(opponent, player));
}

}  // namespace brakka

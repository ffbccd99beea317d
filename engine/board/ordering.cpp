#include "engine/board/ordering.hpp"

#include <bit>

#include "engine/board/moves.hpp"

namespace brakka {

namespace {

// Writes a lone move, or nothing for none; returns the count, or -1 when there are more.
inline int order_trivial(uint64_t moves, uint8_t* out) {
    const int count = std::popcount(moves);
    if (count > 1) return -1;
    if (count == 1) out[0] = static_cast<uint8_t>(std::countr_zero(moves));
    return count;
}

// Inserts square s among the n moves of `out`, from the end: a move passes only moves that
// score strictly lower, so equal scores stay in scan (increasing square) order.
inline void insert_by_score(uint8_t* out, const int16_t* score, int& n, int s) {
    int i = n++;
    for (; i > 0 && score[out[i - 1]] < score[s]; --i) out[i] = out[i - 1];
    out[i] = static_cast<uint8_t>(s);
}
}  // namespace

int order_by_mobility(Bitboards position, uint64_t moves, uint8_t* out) {
    if (const int count = order_trivial(moves, out); count >= 0) return count;
    int16_t score[64];
    int n = 0;
    for (; moves; moves &= moves - 1) {
        const int s = std::countr_zero(moves);
        const Bitboards child = play_move(position, s);  // (other, mover)
        const uint64_t replies = legal_moves(child.player, child.opponent);
        const uint64_t again = replies ? 0 : legal_moves(child.opponent, child.player);
        score[s] = static_cast<int16_t>(mobility_move_score(position, s, replies, again));
        insert_by_score(out, score, n, s);
    }
    return n < MAX_SEARCHED_MOVES ? n : MAX_SEARCHED_MOVES;
}

namespace {
// The four quadrants, for the parity term.
constexpr uint64_t QUADRANT[4] = {0x000000000F0F0F0FULL, 0x00000000F0F0F0F0ULL, 0x0F0F0F0F00000000ULL,
                                  0xF0F0F0F000000000ULL};
inline int quadrant_of(int square) { return (square >> 5 << 1) | ((square & 7) >> 2); }

inline uint64_t around(uint64_t discs) {
    constexpr uint64_t NOT_A = 0xFEFEFEFEFEFEFEFEULL, NOT_H = 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t sideways = ((discs << 1) & NOT_A) | ((discs >> 1) & NOT_H);
    const uint64_t row = discs | sideways;
    return sideways | (row << 8) | (row >> 8);
}

// The mover's discs that no move can flip for lying in or next to a corner: its corners,
// and the edge squares beside a corner of its own that it holds (flanked on the edge only
// through the corner, on every other line at the line's end).
inline int corner_stable(uint64_t discs) {
    const uint64_t corners = discs & CORNERS;
    const uint64_t beside = ((corners & FILE_A) << 1) | ((corners & FILE_H) >> 1) | ((corners & RANK_1) << 8) |
                            ((corners & RANK_8) >> 8);
    return std::popcount(corners | (beside & discs));
}

// Weights chosen by the nodes of exact solves: with these terms the ordering leaves fewer
// nodes than the mobility ordering and the move classing where it is used, and each term
// pays for itself.
constexpr int W_MOBILITY = 16, W_CORNER = 16, W_POTENTIAL = 2, W_PARITY = 4, W_STABLE = 6;
}  // namespace

int order_fastest_first(Bitboards position, uint64_t moves, uint8_t* out) {
    if (const int count = order_trivial(moves, out); count >= 0) return count;
    const uint64_t empties = ~(position.player | position.opponent);
    int parity = 0;
    for (int q = 0; q < 4; ++q) parity |= (std::popcount(empties & QUADRANT[q]) & 1) << q;
    int16_t score[64];
    int n = 0;
    for (; moves; moves &= moves - 1) {
        const int s = std::countr_zero(moves);
        const Bitboards child = play_move(position, s);  // (other, mover)
        const uint64_t replies = legal_moves(child.player, child.opponent);
        int value;
        if (replies == 0) {
            value = 1000;  // the opponent passes: the fastest of all
        } else {
            const int corners = std::popcount(replies & CORNERS);
            const int potential = std::popcount(around(child.opponent) & empties & ~square_bit(s));
            value = -W_MOBILITY * std::popcount(replies) - W_CORNER * corners - W_POTENTIAL * potential +
                    W_PARITY * ((parity >> quadrant_of(s)) & 1) + W_STABLE * corner_stable(child.opponent);
        }
        score[s] = static_cast<int16_t>(value);
        insert_by_score(out, score, n, s);
    }
    return n < MAX_SEARCHED_MOVES ? n : MAX_SEARCHED_MOVES;
}

}  // namespace brakka

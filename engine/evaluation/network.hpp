// The static value of a position: the stage network of its ply over one ten-square
// corner pattern, plus an affine term over 21 hand-made features.
//
// Value. For the side to move (own) against the other side, u = pattern term +
// feature term, and the result is 64 x clamp(u, -1, 1) in discs: exactly 64 above 1,
// exactly -64 below -1 and for a NaN u.
//
// Pattern term. The corner pattern has eight instances, one per board symmetry, each
// listing its ten squares as base-3 digits 0..9; an instance's code is the sum of
// v x 3^digit with v = 2 for an own disc, 1 for an opponent disc, 0 for an empty square.
// The code comes from one PEXT per colour through a 1,024-entry table per instance
// that maps the extracted bits (in increasing square order) to their base-3 weights:
// code = 2 x weight(own bits) + weight(opponent bits).  Each code selects a 16-float
// embedding row.  For each of the eight symmetries g, the eight rows are laid into the
// eight input slots in the order SYMMETRY_SLOTS[g] and the same M x 128 hidden matrix is
// applied, giving 8M hidden values; the pattern term is their ReLU dotted with the
// output weights.  With output weights equal for all g the term is the same for a
// position and each of its symmetric images.
//
// Feature term. sum over i of (weight[i] x f[i] + offset[i]) over the features of
// `evaluation_features` (see the table at its declaration).
//
// Stage. The network is stageNetworkByPly[ply], ply = discs - 4.  A position handed in
// with fewer than 4 or more than 63 discs (never reached in a game) uses the network of
// ply 0 or 59: the ply is clamped so the table is never indexed out of range.
//
// Everything is single precision in 256-bit vectors; the hidden layer is read from slot
// products built with the weights (see network.cpp and weights.hpp), the features are
// three vectors of 8, 8 and 5 lanes.  The functions are pure over the read-only weights
// and run on every search thread at once.
#pragma once

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

#include "engine/board/moves.hpp"
#include "engine/evaluation/weights.hpp"

namespace brakka {

inline constexpr int PATTERN_INSTANCES = 8;
inline constexpr int PATTERN_DIGITS = 10;

namespace network_detail {

constexpr int square_of_name(char column, char row) { return (column - 'A') + 8 * (row - '1'); }

// Reads "A1 B2 ...": instances of ten names separated by spaces, one instance per line.
constexpr std::array<std::array<uint8_t, PATTERN_DIGITS>, PATTERN_INSTANCES> parse_instances(std::string_view text) {
    std::array<std::array<uint8_t, PATTERN_DIGITS>, PATTERN_INSTANCES> table{};
    int count = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] >= 'A' && text[i] <= 'H' && text[i + 1] >= '1' && text[i + 1] <= '8') {
            table[count / PATTERN_DIGITS][count % PATTERN_DIGITS] =
                static_cast<uint8_t>(square_of_name(text[i], text[i + 1]));
            ++count;
        }
    }
    return count == PATTERN_INSTANCES * PATTERN_DIGITS ? table : throw "eight instances of ten squares expected";
}

}  // namespace network_detail

// The squares of each instance, digit 0 first.
inline constexpr std::array<std::array<uint8_t, PATTERN_DIGITS>, PATTERN_INSTANCES> PATTERN_SQUARES =
    network_detail::parse_instances(
        "D1 C1 B1 A1 D2 C2 B2 D3 C3 D4\n"
        "E1 F1 G1 H1 E2 F2 G2 E3 F3 E4\n"
        "H4 H3 H2 H1 G4 G3 G2 F4 F3 E4\n"
        "H5 H6 H7 H8 G5 G6 G7 F5 F6 E5\n"
        "E8 F8 G8 H8 E7 F7 G7 E6 F6 E5\n"
        "D8 C8 B8 A8 D7 C7 B7 D6 C6 D5\n"
        "A5 A6 A7 A8 B5 B6 B7 C5 C6 D5\n"
        "A4 A3 A2 A1 B4 B3 B2 C4 C3 D4\n");

// For each symmetry g, the instance placed in input slot j.
inline constexpr std::array<std::array<uint8_t, PATTERN_SLOTS>, 8> SYMMETRY_SLOTS = {{
    {0, 1, 2, 3, 4, 5, 6, 7},
    {1, 0, 7, 6, 5, 4, 3, 2},
    {6, 7, 0, 1, 2, 3, 4, 5},
    {3, 2, 1, 0, 7, 6, 5, 4},
    {4, 5, 6, 7, 0, 1, 2, 3},
    {5, 4, 3, 2, 1, 0, 7, 6},
    {2, 3, 4, 5, 6, 7, 0, 1},
    {7, 6, 5, 4, 3, 2, 1, 0},
}};

inline constexpr std::array<uint64_t, PATTERN_INSTANCES> PATTERN_MASKS = [] {
    std::array<uint64_t, PATTERN_INSTANCES> masks{};
    for (int s = 0; s < PATTERN_INSTANCES; ++s) {
        for (int square : PATTERN_SQUARES[s]) masks[s] |= square_bit(square);
    }
    return masks;
}();

// PATTERN_DIGIT_WEIGHTS[s][bits]: sum of 3^digit over the squares of instance s whose
// bit is set in `bits`, the PEXT of a mask under PATTERN_MASKS[s].
inline constexpr std::array<std::array<uint16_t, 1024>, PATTERN_INSTANCES> PATTERN_DIGIT_WEIGHTS = [] {
    std::array<std::array<uint16_t, 1024>, PATTERN_INSTANCES> table{};
    for (int s = 0; s < PATTERN_INSTANCES; ++s) {
        int digitOfBit[PATTERN_DIGITS] = {};
        int bit = 0;
        for (int square = 0; square < 64; ++square) {
            for (int d = 0; d < PATTERN_DIGITS; ++d) {
                if (PATTERN_SQUARES[s][d] == square) digitOfBit[bit++] = d;
            }
        }
        for (int bits = 0; bits < 1024; ++bits) {
            int weight = 0;
            for (int b = 0; b < PATTERN_DIGITS; ++b) {
                int power = 1;
                for (int d = 0; d < digitOfBit[b]; ++d) power *= 3;
                if ((bits >> b) & 1) weight += power;
            }
            table[s][bits] = static_cast<uint16_t>(weight);
        }
    }
    return table;
}();

// Base-3 code (0..59,048) of instance s for the side `own` against `opponent`.
[[gnu::always_inline]] inline int pattern_code(uint64_t own, uint64_t opponent, int s) {
    const auto& weights = PATTERN_DIGIT_WEIGHTS[s];
    return 2 * weights[_pext_u64(own, PATTERN_MASKS[s])] + weights[_pext_u64(opponent, PATTERN_MASKS[s])];
}

namespace network_detail {

inline constexpr uint64_t CENTRE_BLOCK = 0x00003c3c3c3c0000;  // C3..F6
inline constexpr uint64_t RING = 0x007e424242427e00;          // B2..G2, B7..G7, B3..B6, G3..G6
inline constexpr uint64_t EDGES = 0x7e8181818181817e;         // edges without the corners

// Squares with at least one of their up to eight neighbours in x.
constexpr uint64_t adjacent_squares(uint64_t x) {
    const uint64_t right = (x << 1) & 0xFEFEFEFEFEFEFEFE;  // squares whose left neighbour is in x
    const uint64_t left = (x >> 1) & 0x7F7F7F7F7F7F7F7F;
    const uint64_t row = x | right | left;
    return right | left | (row << 8) | (row >> 8);
}

// Bit-sliced adds of per-square counters held as bit planes (bit s of plane b is bit b
// of square s's count), four squares' boards at once in the lanes.
template <int N>
[[gnu::always_inline]] inline void planes_add(__m256i (&sum)[N + 1], const __m256i (&a)[N], const __m256i (&b)[N]) {
    __m256i carry = _mm256_setzero_si256();
#pragma GCC unroll 5
    for (int i = 0; i < N; ++i) {
        const __m256i half = _mm256_xor_si256(a[i], b[i]);
        sum[i] = _mm256_xor_si256(half, carry);
        carry = _mm256_or_si256(_mm256_and_si256(a[i], b[i]), _mm256_and_si256(carry, half));
    }
    sum[N] = carry;
}

// The discs the player would flip on every square at once, as five bit planes (counts
// 0..18; only the squares of legal moves count).  Each lane takes one direction both
// ways: run k (squares s + d .. s + kd all opponent discs, s + (k+1)d a player disc)
// flips k, and at most one k holds per direction, so the three bits of a direction's
// count are ORs of the runs.  The opponent discs of the edge files are left out on the
// lanes that move sideways, as in legal_moves: no run wraps around an edge.  The eight
// 3-bit counts are then added bit-sliced, first both ways, then across the lanes.
[[gnu::always_inline]] inline void flip_count_planes(uint64_t player, uint64_t opponent, uint64_t planes[5]) {
    const __m256i files = _mm256_set_epi64x(0x7E7E7E7E7E7E7E7E, 0x7E7E7E7E7E7E7E7E, -1, 0x7E7E7E7E7E7E7E7E);
    const __m256i om = _mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(opponent)), files);
    const __m256i p = _mm256_set1_epi64x(static_cast<long long>(player));
    __m256i down[3] = {}, up[3] = {};
    __m256i runDown = om, runUp = om;  // run k: opponent discs on s + d .. s + kd
#pragma GCC unroll 6
    for (int k = 1; k <= 6; ++k) {
        const __m256i shift = _mm256_set_epi64x(7 * k, 9 * k, 8 * k, k);
        const __m256i next = _mm256_set_epi64x(7 * (k + 1), 9 * (k + 1), 8 * (k + 1), k + 1);
        runDown = k == 1 ? _mm256_srlv_epi64(om, shift) : _mm256_and_si256(runDown, _mm256_srlv_epi64(om, shift));
        runUp = k == 1 ? _mm256_sllv_epi64(om, shift) : _mm256_and_si256(runUp, _mm256_sllv_epi64(om, shift));
        const __m256i endDown = _mm256_and_si256(runDown, _mm256_srlv_epi64(p, next));
        const __m256i endUp = _mm256_and_si256(runUp, _mm256_sllv_epi64(p, next));
#pragma GCC unroll 3
        for (int bit = 0; bit < 3; ++bit) {
            if ((k >> bit) & 1) {
                down[bit] = _mm256_or_si256(down[bit], endDown);
                up[bit] = _mm256_or_si256(up[bit], endUp);
            }
        }
    }
    __m256i both[4];
    planes_add<3>(both, down, up);
    __m256i halves[4], pairs[5];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) halves[i] = _mm256_permute4x64_epi64(both[i], 0x4E);  // lanes 2, 3, 0, 1
    planes_add<4>(pairs, both, halves);
    __m256i swapped[5], total[6];
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) swapped[i] = _mm256_shuffle_epi32(pairs[i], 0x4E);  // lanes 1, 0, 3, 2
    planes_add<5>(total, pairs, swapped);
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) planes[i] = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(total[i])));
}

// The smallest and the largest count over the squares of `moves`, not empty, from the
// planes of flip_count_planes: bit by bit from the top, keep the squares that can still
// reach the extreme.
[[gnu::always_inline]] inline void plane_extremes(const uint64_t planes[5], uint64_t moves, int& fewest, int& most) {
    uint64_t low = moves, high = moves;
    fewest = 0;
    most = 0;
#pragma GCC unroll 5
    for (int bit = 4; bit >= 0; --bit) {
        const uint64_t withBit = high & planes[bit];
        most |= withBit != 0 ? 1 << bit : 0;
        high = withBit != 0 ? withBit : high;
        const uint64_t withoutBit = low & ~planes[bit];
        fewest |= withoutBit != 0 ? 0 : 1 << bit;
        low = withoutBit != 0 ? withoutBit : low;
    }
}

// The 21 evaluation features, f[0..12] at out[0..12] and f[13..20] at out[tail..tail+7]
// (the classing features insert two values between them); returns discs - 4.  `ownMoves`
// is legal_moves(own, opponent): a search that has just generated it for its own use
// hands it in rather than having it generated twice.
[[gnu::always_inline]] inline int feature_pass(uint64_t own, uint64_t opponent, uint64_t ownMoves, float* out,
                                               int tail) {
    const uint64_t occupied = own | opponent;
    const uint64_t empty = ~occupied;
    const uint64_t opponentMoves = legal_moves(opponent, own);
    int fewestFlips = 18, mostFlips = 0;
    if (ownMoves != 0) {
        uint64_t planes[5];
        flip_count_planes(own, opponent, planes);
        plane_extremes(planes, ownMoves, fewestFlips, mostFlips);
    }
    const uint64_t nearOwn = adjacent_squares(own);
    const uint64_t nearOpponent = adjacent_squares(opponent);
    const uint64_t nearEmpty = adjacent_squares(empty);
    const int discs = std::popcount(occupied);
    const int ownMobility = std::popcount(ownMoves);
    const int opponentMobility = std::popcount(opponentMoves);

    out[0] = static_cast<float>(discs);
    out[1] = static_cast<float>(discs & 1);
    out[2] = static_cast<float>(std::popcount(own));
    out[3] = static_cast<float>(fewestFlips);
    out[4] = static_cast<float>(mostFlips);
    out[5] = static_cast<float>(std::popcount(ownMoves & CORNERS));
    out[6] = static_cast<float>(std::popcount(opponentMoves & CORNERS));
    out[7] = static_cast<float>(ownMobility);
    out[8] = static_cast<float>(opponentMobility);
    out[9] = static_cast<float>(std::popcount(empty & nearOpponent) - ownMobility);
    out[10] = static_cast<float>(std::popcount(empty & nearOwn) - opponentMobility);
    out[11] = static_cast<float>(std::popcount(own & nearEmpty));
    out[12] = static_cast<float>(std::popcount(opponent & nearEmpty));
    float* rest = out + tail;
    rest[0] = static_cast<float>(std::popcount(ownMoves & ~nearEmpty));
    rest[1] = static_cast<float>(std::popcount(opponentMoves & ~nearEmpty));
    rest[2] = static_cast<float>(std::popcount(own & CENTRE_BLOCK));
    rest[3] = static_cast<float>(std::popcount(opponent & CENTRE_BLOCK));
    rest[4] = static_cast<float>(std::popcount(own & RING));
    rest[5] = static_cast<float>(std::popcount(opponent & RING));
    rest[6] = static_cast<float>(std::popcount(own & EDGES));
    rest[7] = static_cast<float>(std::popcount(opponent & EDGES));
    return discs - 4;
}

// The stage network for a ply, clamped into 0..59 (see the top of this file).
[[gnu::always_inline]] inline const StageNetwork& network_of_ply(int ply) {
    return *stageNetworkByPly[ply < 0 ? 0 : ply >= PLY_COUNT ? PLY_COUNT - 1 : ply];
}

}  // namespace network_detail

// The 21 evaluation features of a position for the side `own` (a neighbour is one of
// the up to eight adjacent squares; own moves are legal_moves(own, opponent), opponent
// moves legal_moves(opponent, own)):
//   0 discs on the board             1 feature 0 modulo 2           2 own discs
//   3 fewest discs flipped by an own move (18 without moves)
//   4 most discs flipped by an own move (0 without moves)
//   5 own moves on corners           6 opponent moves on corners
//   7 own moves                      8 opponent moves
//   9 empty squares next to an opponent disc, minus feature 7
//  10 empty squares next to an own disc, minus feature 8
//  11 own discs next to an empty square      12 opponent discs next to an empty square
//  13 own moves with no empty neighbour      14 opponent moves with no empty neighbour
//  15 own discs in C3..F6                    16 opponent discs in C3..F6
//  17 own discs on the ring B2..G7           18 opponent discs on that ring
//  19 own discs on the edges, corners excluded   20 opponent discs there
// Writes features[0..20] and returns the ply, discs - 4.
int evaluation_features(uint64_t own, uint64_t opponent, float features[EVALUATION_FEATURE_COUNT]);

// rows[s] = the embedding row of instance s's code in `patternTable`.
void pattern_rows(uint64_t own, uint64_t opponent, const float* const* patternTable, const float* rows[PATTERN_INSTANCES]);

// Static value of the position for the side `own`, in discs, -64..64.  Needs the
// weights loaded and stageNetworkByPly filled.  network_eval reads the slot products
// built with the weights; network_eval_reference multiplies the rows by the hidden
// matrix, the slow form kept to check it.  They differ by float rounding only.
// network_eval_with_moves is network_eval for a caller that already holds the side's legal
// moves, ownMoves = legal_moves(own, opponent): the same value, bit for bit, one move
// generation fewer.
float network_eval(uint64_t own, uint64_t opponent);
float network_eval_with_moves(uint64_t own, uint64_t opponent, uint64_t ownMoves);
float network_eval_reference(uint64_t own, uint64_t opponent);

// network_eval in two steps, for a caller that evaluates positions one after the other (a
// search valuing children): network_lookup finds the stage network and the eight blocks
// of slot products of a position from its pattern codes and asks the memory for them;
// network_eval_looked_up evaluates the position the lookup was made for, with
// ownMoves = legal_moves(own, opponent).  Looking up the next position before evaluating
// the current one lets its blocks arrive meanwhile.  The value is network_eval's, bit
// for bit.
struct NetworkLookup {
    const StageNetwork* net;
    const float* blocks[PATTERN_INSTANCES];
};
NetworkLookup network_lookup(uint64_t own, uint64_t opponent);
float network_eval_looked_up(const NetworkLookup& lookup, uint64_t own, uint64_t opponent, uint64_t ownMoves);

}  // namespace brakka

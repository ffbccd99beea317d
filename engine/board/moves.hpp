// Legal moves, flips and child positions on Bitboards (player to move, opponent).
//
// Flips are computed line by line.  Each square lies on four lines (row +1, column +8,
// diagonal +9, anti-diagonal +7), taken in increasing square order; the square's position
// p on a line counts the line's squares below it.  The player's and the opponent's discs
// on the line, the square itself removed, are gathered with PEXT into two 7-bit patterns;
// LINE_FLIPS[p][player x 128 + opponent] is the 7-bit pattern of flipped opponent discs,
// and PDEP scatters it back.  A line shorter than 8 squares uses the same tables: its
// missing squares are the patterns' high bits and read as empty, which stops every walk.
//
// One function per square (FLIP_BY_SQUARE), instantiated from a template over the square,
// holds its line masks as immediates and skips the lines on which the square has fewer
// than two squares on either side (they can never flip), so a search holding a square
// code calls one branch-free function and never branches on geometry.  The four centre
// squares get functions built by the same rule, so a hand-made position with an empty
// centre square is handled like any other.
//
// legal_moves runs the four directions in the four 64-bit lanes of a 256-bit vector,
// shifting by a per-lane count; see its comment.
//
// The searches call `flips_at` and `last_flip_count` with a square that changes at
// every node, so they do not go through the function tables (an indirect call that
// mispredicts often): `flips_at` runs the legal_moves walk from the one square, which
// needs no table at all, and `last_flip_count` reads the line masks of the square from
// SQUARE_LINES.  Both give exactly the tables' results, which the tests check.
//
// Everything here is pure and re-entrant; the tables are constant and shared by all
// threads.  The header needs the engine core's instruction set (AVX2, BMI2, POPCNT).
#pragma once

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <utility>

#include "engine/board/square.hpp"

#if !defined(__AVX2__) || !defined(__BMI2__) || !defined(__POPCNT__)
#error "engine/board/moves.hpp needs -mavx2 -mbmi -mbmi2 -mpopcnt (engine core only)"
#endif

namespace brakka {

// ----------------------------------------------------------------- line geometry

namespace moves_detail {

struct Line {
    uint64_t mask;   // the line's squares without the square itself
    int position;    // squares of the line below the square
    bool useful;     // two or more squares beyond the square in some direction
};

// Lines through a square in the order row, column, diagonal, anti-diagonal.
constexpr std::array<Line, 4> lines_through(int square) {
    const int row = square / 8, column = square % 8;
    // Squares of each line below the square, and the line's step in rows and columns.
    const int below[4] = {column, row, row < column ? row : column, row < 7 - column ? row : 7 - column};
    const int step_row[4] = {0, 1, 1, 1};
    const int step_column[4] = {1, 0, 1, -1};
    std::array<Line, 4> lines{};
    for (int k = 0; k < 4; ++k) {
        int r = row - below[k] * step_row[k], c = column - below[k] * step_column[k];
        uint64_t mask = 0;
        int length = 0;
        for (; r >= 0 && r < 8 && c >= 0 && c < 8; r += step_row[k], c += step_column[k], ++length) {
            mask |= square_bit(8 * r + c);
        }
        mask &= ~square_bit(square);
        lines[k] = Line{mask, below[k], below[k] >= 2 || length - 1 - below[k] >= 2};
    }
    return lines;
}

inline constexpr std::array<std::array<Line, 4>, 64> LINES = [] {
    std::array<std::array<Line, 4>, 64> table{};
    for (int s = 0; s < 64; ++s) table[s] = lines_through(s);
    return table;
}();

// Opponent discs flipped on an 8-position line when the player plays position p,
// as a 7-bit pattern with p removed; `player` and `opponent` are 7-bit patterns.
constexpr uint8_t line_flip(int p, unsigned player, unsigned opponent) {
    if (player & opponent) return 0;
    const auto expand = [p](unsigned v) { return (v & ((1u << p) - 1)) | ((v >> p) << (p + 1)); };
    const unsigned mine = expand(player), theirs = expand(opponent);
    unsigned flipped = 0;
    for (int direction : {1, -1}) {
        unsigned run = 0;
        int q = p + direction;
        for (; q >= 0 && q < 8 && ((theirs >> q) & 1); q += direction) run |= 1u << q;
        if (run && q >= 0 && q < 8 && ((mine >> q) & 1)) flipped |= run;
    }
    return static_cast<uint8_t>((flipped & ((1u << p) - 1)) | ((flipped >> (p + 1)) << p));
}

}  // namespace moves_detail

// LINE_FLIPS[p][player x 128 + opponent]: flipped pattern for position p (rule above).
// 128 KiB, generated at compile time in moves.cpp.
using LineFlipTable = std::array<std::array<uint8_t, 128 * 128>, 8>;
alignas(64) extern const LineFlipTable LINE_FLIPS;

// LINE_LAST_FLIPS[p][player]: twice the discs flipped at position p when every other
// position of the line holds an opponent disc (the square is the board's last empty one).
inline constexpr std::array<std::array<uint8_t, 128>, 8> LINE_LAST_FLIPS = [] {
    std::array<std::array<uint8_t, 128>, 8> table{};
    for (int p = 0; p < 8; ++p) {
        for (unsigned x = 0; x < 128; ++x) {
            table[p][x] = static_cast<uint8_t>(2 * std::popcount(moves_detail::line_flip(p, x, ~x & 0x7Fu)));
        }
    }
    return table;
}();

// The up to eight squares adjacent to each square.
inline constexpr std::array<uint64_t, 64> NEIGHBOURS = [] {
    std::array<uint64_t, 64> table{};
    for (int s = 0; s < 64; ++s) {
        for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) {
                const int r = s / 8 + dr, c = s % 8 + dc;
                if ((dr || dc) && r >= 0 && r < 8 && c >= 0 && c < 8) table[s] |= square_bit(8 * r + c);
            }
        }
    }
    return table;
}();

// ----------------------------------------------------------------- per-square functions

using FlipFunction = uint64_t (*)(uint64_t player, uint64_t opponent);
using LastFlipFunction = int (*)(uint64_t player);

namespace moves_detail {

template <int S, int K>
[[gnu::always_inline]] inline uint64_t flip_line(uint64_t player, uint64_t opponent) {
    constexpr Line line = LINES[S][K];
    if constexpr (!line.useful) {
        return 0;
    } else {
        const uint64_t index = _pext_u64(player, line.mask) * 128 + _pext_u64(opponent, line.mask);
        return _pdep_u64(LINE_FLIPS[line.position][index], line.mask);
    }
}

template <int S, int K>
[[gnu::always_inline]] inline int last_flip_line(uint64_t player) {
    constexpr Line line = LINES[S][K];
    if constexpr (!line.useful) {
        return 0;
    } else {
        return LINE_LAST_FLIPS[line.position][_pext_u64(player, line.mask)];
    }
}

template <int S>
uint64_t flip_square(uint64_t player, uint64_t opponent) {
    return flip_line<S, 0>(player, opponent) | flip_line<S, 1>(player, opponent) |
           flip_line<S, 2>(player, opponent) | flip_line<S, 3>(player, opponent);
}

template <int S>
int last_flip_square(uint64_t player) {
    return last_flip_line<S, 0>(player) + last_flip_line<S, 1>(player) + last_flip_line<S, 2>(player) +
           last_flip_line<S, 3>(player);
}

template <int... S>
constexpr std::array<FlipFunction, 64> make_flip_table(std::integer_sequence<int, S...>) {
    return {&flip_square<S>...};
}

template <int... S>
constexpr std::array<LastFlipFunction, 64> make_last_flip_table(std::integer_sequence<int, S...>) {
    return {&last_flip_square<S>...};
}

}  // namespace moves_detail

// The line masks of every square, for `last_flip_count` below: a line on which the
// square can never flip has mask 0, which gathers the empty pattern, whose entry in
// LINE_LAST_FLIPS is 0.
struct SquareLines {
    std::array<uint64_t, 4> mask;
    std::array<uint8_t, 4> position;  // the square's position on the line
};

inline constexpr std::array<SquareLines, 64> SQUARE_LINES = [] {
    std::array<SquareLines, 64> table{};
    for (int s = 0; s < 64; ++s) {
        for (int k = 0; k < 4; ++k) {
            const moves_detail::Line line = moves_detail::LINES[s][k];
            table[s].mask[k] = line.useful ? line.mask : 0;
            table[s].position[k] = static_cast<uint8_t>(line.position);
        }
    }
    return table;
}();

// (player, opponent) -> discs flipped by the player at the square; 0 when not legal.
inline constexpr std::array<FlipFunction, 64> FLIP_BY_SQUARE =
    moves_detail::make_flip_table(std::make_integer_sequence<int, 64>{});

// player -> twice the discs flipped at the square when it is the board's only empty one.
inline constexpr std::array<LastFlipFunction, 64> LAST_FLIPS_BY_SQUARE =
    moves_detail::make_last_flip_table(std::make_integer_sequence<int, 64>{});

// The squares beyond each square in the four directions of the lanes (d = 1, 8, 9, 7, the
// order of `opponent_runs` below), up towards higher squares and down towards lower ones,
// for `flips_at`.  A ray stops at the board's edge, so no walk along it wraps round.
struct alignas(32) SquareRays {
    std::array<uint64_t, 4> up;
    std::array<uint64_t, 4> down;
};

inline constexpr std::array<SquareRays, 64> SQUARE_RAYS = [] {
    std::array<SquareRays, 64> table{};
    constexpr int step_row[4] = {0, 1, 1, 1}, step_column[4] = {1, 0, 1, -1};
    for (int s = 0; s < 64; ++s) {
        for (int k = 0; k < 4; ++k) {
            for (int sign : {1, -1}) {
                uint64_t ray = 0;
                int r = s / 8 + sign * step_row[k], c = s % 8 + sign * step_column[k];
                for (; r >= 0 && r < 8 && c >= 0 && c < 8; r += sign * step_row[k], c += sign * step_column[k])
                    ray |= square_bit(8 * r + c);
                (sign > 0 ? table[s].up : table[s].down)[k] = ray;
            }
        }
    }
    return table;
}();

// ----------------------------------------------------------------- operations

namespace moves_detail {

// The runs of opponent discs reached from `seed` in the four directions of the
// lanes (d = 1, 8, 9, 7 and their opposites): `up` towards higher squares, `down`
// towards lower ones.  Om is the opponent with the A and H files masked out for the
// directions that cross files, so no run wraps round the board.  The walk goes one
// step at a time twice, then twice two steps along pre (pairs of adjacent opponent
// discs): six steps in all, the longest possible run.
struct Runs {
    __m256i shift;
    __m256i up;
    __m256i down;
};

[[gnu::always_inline]] inline Runs opponent_runs(__m256i seed, uint64_t opponent) {
    const __m256i shift = _mm256_set_epi64x(7, 9, 8, 1);
    const __m256i shift2 = _mm256_add_epi64(shift, shift);
    const __m256i files = _mm256_set_epi64x(0x7E7E7E7E7E7E7E7E, 0x7E7E7E7E7E7E7E7E, -1, 0x7E7E7E7E7E7E7E7E);
    const __m256i om = _mm256_and_si256(_mm256_set1_epi64x(static_cast<long long>(opponent)), files);

    __m256i t = _mm256_and_si256(om, _mm256_sllv_epi64(seed, shift));
    __m256i u = _mm256_and_si256(om, _mm256_srlv_epi64(seed, shift));
    t = _mm256_or_si256(t, _mm256_and_si256(om, _mm256_sllv_epi64(t, shift)));
    u = _mm256_or_si256(u, _mm256_and_si256(om, _mm256_srlv_epi64(u, shift)));
    const __m256i pre = _mm256_and_si256(om, _mm256_sllv_epi64(om, shift));
    const __m256i pre_down = _mm256_srlv_epi64(pre, shift);
    t = _mm256_or_si256(t, _mm256_and_si256(pre, _mm256_sllv_epi64(t, shift2)));
    u = _mm256_or_si256(u, _mm256_and_si256(pre_down, _mm256_srlv_epi64(u, shift2)));
    t = _mm256_or_si256(t, _mm256_and_si256(pre, _mm256_sllv_epi64(t, shift2)));
    u = _mm256_or_si256(u, _mm256_and_si256(pre_down, _mm256_srlv_epi64(u, shift2)));
    return Runs{shift, t, u};
}

// OR of the four 64-bit lanes.
[[gnu::always_inline]] inline uint64_t lanes_or(__m256i v) {
    const __m128i half = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(half)) | static_cast<uint64_t>(_mm_extract_epi64(half, 1));
}

}  // namespace moves_detail

// Empty squares on which the player flips at least one disc: the runs walked from
// every player disc; a candidate is the square one step beyond a run, a move if empty.
[[gnu::always_inline]] inline uint64_t legal_moves(uint64_t player, uint64_t opponent) {
    using namespace moves_detail;
    const Runs r = opponent_runs(_mm256_set1_epi64x(static_cast<long long>(player)), opponent);
    const __m256i candidates = _mm256_or_si256(_mm256_sllv_epi64(r.up, r.shift), _mm256_srlv_epi64(r.down, r.shift));
    return lanes_or(candidates) & ~(player | opponent);
}

// Number of legal moves of the player.
[[gnu::always_inline]] inline int mobility(uint64_t player, uint64_t opponent) {
    return std::popcount(legal_moves(player, opponent));
}

// Discs flipped by the player at an empty square; 0 means the move is not legal.
// Same result as FLIP_BY_SQUARE[square], computed without tables or an indirect call
// (the searches call it with squares that change at every node, so the call through
// the table mispredicts, and LINE_FLIPS does not stay in the first-level cache).
//
// On each ray from the square only its nearest square that holds no opponent disc
// matters: the opponent discs before it are flipped when it holds a player disc.  Going
// up the ray's squares are increasing bits, so that square is the lowest set bit of the
// ray's non-opponent squares; going down it is the highest, found by smearing those
// squares down the ray (three doubling steps cover the longest ray) and keeping the one
// no other reaches.  Each lane holds one direction, so both need no loop and no table
// beyond the rays' masks.
[[gnu::always_inline]] inline uint64_t flips_at(int square, uint64_t player, uint64_t opponent) {
    const __m256i p = _mm256_set1_epi64x(static_cast<long long>(player));
    const __m256i o = _mm256_set1_epi64x(static_cast<long long>(opponent));
    const __m256i zero = _mm256_setzero_si256();
    const SquareRays& rays = SQUARE_RAYS[square];
    const __m256i up = _mm256_load_si256(reinterpret_cast<const __m256i*>(rays.up.data()));
    const __m256i down = _mm256_load_si256(reinterpret_cast<const __m256i*>(rays.down.data()));

    // Up: the lowest non-opponent square; `outflank` is it when it holds a player disc.
    const __m256i open_up = _mm256_andnot_si256(o, up);
    const __m256i outflank_up = _mm256_and_si256(_mm256_and_si256(open_up, _mm256_sub_epi64(zero, open_up)), p);
    // All ones without an outflank, else the outflank and every bit above it: the
    // flipped squares are the ray's squares outside it.
    const __m256i beyond_up = _mm256_sub_epi64(_mm256_cmpeq_epi64(outflank_up, zero), outflank_up);
    const __m256i flips_up = _mm256_andnot_si256(beyond_up, up);

    // Down: `reach` is the nearest non-opponent square and everything further down the ray.
    const __m256i shift = _mm256_set_epi64x(7, 9, 8, 1);
    const __m256i open_down = _mm256_andnot_si256(o, down);
    __m256i reach = _mm256_or_si256(open_down, _mm256_srlv_epi64(open_down, shift));
    reach = _mm256_or_si256(reach, _mm256_srlv_epi64(reach, _mm256_add_epi64(shift, shift)));
    reach = _mm256_or_si256(reach, _mm256_srlv_epi64(reach, _mm256_slli_epi64(shift, 2)));
    const __m256i outflank_down = _mm256_and_si256(_mm256_andnot_si256(_mm256_srlv_epi64(reach, shift), open_down), p);
    const __m256i flips_down =
        _mm256_andnot_si256(_mm256_cmpeq_epi64(outflank_down, zero), _mm256_andnot_si256(reach, down));

    return moves_detail::lanes_or(_mm256_or_si256(flips_up, flips_down));
}

// The child after the player's move with known flips, seen from the side to move next.
[[gnu::always_inline]] inline Bitboards play_flips(Bitboards position, int square, uint64_t flips) {
    return Bitboards{position.opponent ^ flips, position.player | flips | square_bit(square)};
}

// The child after the player's legal move at the square, seen from the side to move next.
[[gnu::always_inline]] inline Bitboards play_move(Bitboards position, int square) {
    return play_flips(position, square, flips_at(square, position.player, position.opponent));
}

// A pass: the same discs, the other side to move.
[[gnu::always_inline]] inline Bitboards pass_move(Bitboards position) {
    return Bitboards{position.opponent, position.player};
}

// Twice the discs the player flips at the square, which must be the only empty one.
[[gnu::always_inline]] inline int last_flip_count(int square, uint64_t player) {
    const SquareLines& lines = SQUARE_LINES[square];
    int count = 0;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) count += LINE_LAST_FLIPS[lines.position[k]][_pext_u64(player, lines.mask[k])];
    return count;
}

// Score of a finished game for the player, in discs; the empty squares go to the winner.
constexpr int final_score(uint64_t player, uint64_t opponent) {
    const int p = std::popcount(player), o = std::popcount(opponent);
    return p > o ? 64 - 2 * o : p < o ? 2 * p - 64 : 0;
}

}  // namespace brakka

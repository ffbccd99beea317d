#include "utility/stability.hpp"

#include <bit>

#include "utility/features.hpp"
#include "utility/rules.hpp"

namespace quorva {

namespace {

constexpr uint64_t square_bit(int cell) { return uint64_t{1} << (8 * (cell / 10 - 1) + (cell % 10 - 1)); }

constexpr uint64_t ROW_1 = 0x00000000000000FFull;
constexpr uint64_t ROW_8 = 0xFF00000000000000ull;
constexpr uint64_t COLUMN_A = 0x0101010101010101ull;
constexpr uint64_t COLUMN_H = 0x8080808080808080ull;
constexpr uint64_t EDGE_SQUARES = ROW_1 | ROW_8 | COLUMN_A | COLUMN_H;

// Every line of the board along one axis, as square masks: the cells reached
// from each cell of the first row or column by the axis step.
struct AxisLines {
    std::array<uint64_t, 15> masks;
    int count;
};

constexpr AxisLines axis_lines(int step) {
    AxisLines lines{};
    uint64_t seen = 0;
    for (int k = 0; k < 64; ++k) {
        const int start = ORDRE_CASES[k];
        if (seen & square_bit(start)) continue;
        // Walk back to the first cell of the line, then along it.
        int first = start;
        while (is_playing_cell(first - step)) first -= step;
        uint64_t mask = 0;
        for (int c = first; is_playing_cell(c); c += step) mask |= square_bit(c);
        seen |= mask;
        lines.masks[lines.count++] = mask;
    }
    return lines;
}

constexpr std::array<AxisLines, 4> AXES{axis_lines(10), axis_lines(1), axis_lines(11), axis_lines(9)};

// Squares whose whole line along the axis has no empty cell.
uint64_t full_lines(const AxisLines& axis, uint64_t empty) {
    uint64_t full = 0;
    for (int i = 0; i < axis.count; ++i)
        if ((axis.masks[i] & empty) == 0) full |= axis.masks[i];
    return full;
}

// Least fixed point of the stability rule for the discs `own` of one colour.
// Shifts that wrap around a row only reach edge squares, which hold on both
// diagonal axes and their own edge axis through the border anyway.
uint64_t stable_discs(uint64_t own, const uint64_t full[4]) {
    uint64_t stable = 0;
    for (;;) {
        const uint64_t vertical = full[0] | (stable << 8) | (stable >> 8) | ROW_1 | ROW_8;
        const uint64_t horizontal = full[1] | (stable << 1) | (stable >> 1) | COLUMN_A | COLUMN_H;
        const uint64_t diagonal = full[2] | (stable << 9) | (stable >> 9) | EDGE_SQUARES;
        const uint64_t anti_diagonal = full[3] | (stable << 7) | (stable >> 7) | EDGE_SQUARES;
        const uint64_t next = own & vertical & horizontal & diagonal & anti_diagonal;
        if (next == stable) return stable;
        stable = next;
    }
}

// A cell value as an edge digit: its low two bits, with 3 (never a cell value
// of a well-formed board) read as empty so that the index stays in the table.
constexpr int EDGE_DIGIT[4] = {0, 1, 2, 0};

}  // namespace

Counts definitifs(const uint8_t* jeu) {
    uint64_t empty = 0, black = 0, white = 0;
    for (int k = 0; k < 64; ++k) {
        const uint8_t v = jeu[ORDRE_CASES[k]];
        const uint64_t bit = uint64_t{1} << k;
        if (v == 0) empty |= bit;
        else if (v == BLACK) black |= bit;
        else if (v == WHITE) white |= bit;
    }
    uint64_t full[4];
    for (int a = 0; a < 4; ++a) full[a] = full_lines(AXES[a], empty);
    return {std::popcount(stable_discs(black, full)), std::popcount(stable_discs(white, full))};
}

EdgeStability def_bords(const uint8_t* jeu) {
    EdgeStability s{0.0f, 0.0f};
    for (const Edge& edge : EDGES) {
        if (jeu[edge.ends[0]] == 0 && jeu[edge.ends[1]] == 0) continue;
        int index = 0;
        for (int cell : edge.cells) index = 3 * index + EDGE_DIGIT[jeu[cell] & 3];
        s.n += STABLES_BORD_N[index];
        s.b += STABLES_BORD_B[index];
        const int c = jeu[edge.corner];
        if (c != WHITE && c != BLACK) continue;
        if (jeu[edge.neighbours[0]] != c || jeu[edge.neighbours[1]] != c || jeu[edge.neighbours[2]] != c) continue;
        if (jeu[edge.ring[0]] != c && jeu[edge.ring[1]] != c) continue;
        (c == BLACK ? s.n : s.b) += 1.0f;
    }
    return s;
}

std::array<double, PARAMETER_COUNT> parametres_pos(const uint8_t* jeu) {
    int np_n = 0, np_b = 0, per_n = 0, per_b = 0;
    int zone_n[4] = {}, zone_b[4] = {};
    int j_n = 0, j_b = 0, ncj_n = 0, ncj_b = 0, ntj_n = 0, ntj_b = 0;
    int r_min = 18, r_max = 0, p1 = 0, p2 = 0;
    for (int c = 11; c <= 88; ++c) {
        const uint8_t v = jeu[c];
        if (v == BLACK) {
            ++np_n;
            per_n += has_neighbour(jeu, c, 0);
            ++zone_n[CARTE_ZONES[c]];
        } else if (v == WHITE) {
            ++np_b;
            per_b += has_neighbour(jeu, c, 0);
            ++zone_b[CARTE_ZONES[c]];
        } else if (v == 0) {
            const bool corner = c == 11 || c == 18 || c == 81 || c == 88;
            const bool hole = neighbours_holding(jeu, c, 0) == 0;
            const unsigned next_to_white = neighbours_holding(jeu, c, WHITE);
            const unsigned next_to_black = neighbours_holding(jeu, c, BLACK);
            const int flips = flips_in(jeu, c, BLACK, next_to_white);
            if (flips > 0) {
                ++j_n;
                if (flips < r_min) r_min = flips;
                if (flips > r_max) r_max = flips;
                ncj_n += corner;
                ntj_n += hole;
            }
            if (flanks_in(jeu, c, WHITE, next_to_black)) {
                ++j_b;
                ncj_b += corner;
                ntj_b += hole;
            }
            p1 += next_to_white != 0;
            p2 += next_to_black != 0;
        }
    }
    const EdgeStability edges = def_bords(jeu);
    const int np = np_n + np_b;
    return {double(np),         double(np % 2),     double(np_n),       double(r_min),      double(r_max),
            double(ncj_n),      double(ncj_b),      double(j_n),        double(j_b),        double(p1 - j_n),
            double(p2 - j_b),   double(per_n),      double(per_b),      double(edges.n),    double(edges.b),
            double(ntj_n),      double(ntj_b),      double(zone_n[1]),  double(zone_b[1]),  double(zone_n[2]),
            double(zone_b[2]),  double(zone_n[3]),  double(zone_b[3])};
}

}  // namespace quorva

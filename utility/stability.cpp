/*
 * Computes stable-disc counts and the 23-value position parameter vector from a board, reading it
 * only. definitifs packs the 64 playing cells into bit masks and hands them to the engine's
 * stable_discs. def_bords adds up per-edge table lookups, plus a corner bonus. parametres_pos
 * gathers disc, zone, mobility, frontier and flip counts in one scan of cells 11..88, then calls
 * def_bords for its two edge-stability entries.
 */
#include "utility/stability.hpp"

#include <bit>

#include "engine/board/stability.hpp"
#include "utility/features.hpp"
#include "utility/rules.hpp"

namespace quorva {

namespace {

// A cell value as an edge digit: its low two bits, with 3 (never a cell value
// of a well-formed board) read as empty so that the index stays in the table.
constexpr int EDGE_DIGIT[4] = {0, 1, 2, 0};

}  // namespace

Counts definitifs(const uint8_t* jeu) {
    uint64_t filled = 0, black = 0, white = 0;
    // Bit k stands for ORDRE_CASES[k]. For each colour, the second mask holds every filled cell
    // not of that colour, so any other nonzero value counts as a foreign disc.
    for (int k = 0; k < 64; ++k) {
        const uint8_t v = jeu[ORDRE_CASES[k]];
        const uint64_t bit = uint64_t{1} << k;
        if (v != 0) filled |= bit;
        if (v == BLACK) black |= bit;
        else if (v == WHITE) white |= bit;
    }
    return {std::popcount(brakka::stable_discs(black, filled & ~black)),
            std::popcount(brakka::stable_discs(white, filled & ~white))};
}

EdgeStability def_bords(const uint8_t* jeu) {
    EdgeStability s{0.0f, 0.0f};
    for (const Edge& edge : EDGES) {
        // An edge whose two end cells are both empty is skipped entirely, bonus included.
        if (jeu[edge.ends[0]] == 0 && jeu[edge.ends[1]] == 0) continue;
        int index = 0;
        // Each cell gives one base-3 digit, first cell most significant, and the & 3 keeps the
        // index within 0..6560. For example, digits 1,1,0,0,0,0,0,0 give 3^7 + 3^6 = 2916.
        for (int cell : edge.cells) index = 3 * index + EDGE_DIGIT[jeu[cell] & 3];
        s.n += STABLES_BORD_N[index];
        s.b += STABLES_BORD_B[index];
        // The bonus needs the corner and its three neighbours in one colour, plus at least one of
        // the two ring cells. On row 1 that means 11, 12, 21 and 22, with 13 or 31.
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
    // When Black has no move, r_min and r_max stay at 18 and 0 in the vector.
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
            // A hole is an empty cell with no empty neighbour. A cell in 11..88 that is not a
            // playing cell has no flank directions, so it never counts as a move.
            const bool hole = neighbours_holding(jeu, c, 0) == 0;
            const unsigned next_to_white = neighbours_holding(jeu, c, WHITE);
            const unsigned next_to_black = neighbours_holding(jeu, c, BLACK);
            // Black's flips are walked only along directions with a white neighbour, and White's
            // legality only along directions with a black neighbour.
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
            // p1 counts empty cells next to a white disc. Every Black move has such a neighbour,
            // so p1 - j_n counts those cells where Black has no move.
            p1 += next_to_white != 0;
            p2 += next_to_black != 0;
        }
    }
    const EdgeStability edges = def_bords(jeu);
    // The entry order is: total discs and their parity, Black discs, fewest and most flips, corner
    // moves per colour, moves, potential mobility, frontier, edge stability, hole moves, then
    // zones 1..3 per colour. Zone 0 is counted but not returned.
    const int np = np_n + np_b;
    return {double(np),         double(np % 2),     double(np_n),       double(r_min),      double(r_max),
            double(ncj_n),      double(ncj_b),      double(j_n),        double(j_b),        double(p1 - j_n),
            double(p2 - j_b),   double(per_n),      double(per_b),      double(edges.n),    double(edges.b),
            double(ntj_n),      double(ntj_b),      double(zone_n[1]),  double(zone_b[1]),  double(zone_n[2]),
            double(zone_b[2]),  double(zone_n[3]),  double(zone_b[3])};
}

}  // namespace quorva

/*
 * Computes position features on the 100-byte board: disc counts over fixed regions, legal-move
 * counts overall and on corner, X and hole cells, flip statistics, potential mobility and frontier
 * discs. Region counts go through two helpers over the cell tables; the other functions scan cells
 * 11..88, asking rules.hpp for legality and flip counts. Pairs come back as Counts, n for Black
 * and b for White.
 */
#include "utility/features.hpp"

namespace quorva {

namespace {

// A cell holding neither BLACK nor WHITE counts for neither side, so n + b can be below N.
template <std::size_t N>
Counts count_colours(const uint8_t* jeu, const std::array<int, N>& cells) {
    Counts c{0, 0};
    for (int cell : cells) {
        c.n += jeu[cell] == BLACK;
        c.b += jeu[cell] == WHITE;
    }
    return c;
}

template <std::size_t N>
int count_legal(const uint8_t* jeu, const std::array<int, N>& cells, int colour) {
    int n = 0;
    for (int cell : cells) n += jouable(jeu, cell, colour);
    return n;
}

}  // namespace

int nombre_pions(const uint8_t* jeu, int colour) {
    int n = 0;
    for (int cell = 11; cell <= 88; ++cell) n += jeu[cell] == colour;
    return n;
}

Counts nombres_centre(const uint8_t* jeu) { return count_colours(jeu, CASES_CENTRE); }

Counts nombres_diagonale(const uint8_t* jeu) {
    // A diagonal scores for a colour only when all four of its cells hold that colour; one empty
    // or opposing cell makes it count for neither, so each side of the pair is 0..2.
    static constexpr int DIAGONALS[2][4] = {{33, 44, 55, 66}, {36, 45, 54, 63}};
    Counts c{0, 0};
    for (const auto& diagonal : DIAGONALS) {
        bool black = true, white = true;
        for (int cell : diagonal) {
            black = black && jeu[cell] == BLACK;
            white = white && jeu[cell] == WHITE;
        }
        c.n += black;
        c.b += white;
    }
    return c;
}

Counts nombres_perimetre(const uint8_t* jeu) { return count_colours(jeu, CASES_COURONNE); }

int nombre_bord(const uint8_t* jeu, int colour) {
    int n = 0;
    for (int cell : CASES_BORD) n += jeu[cell] == colour;
    return n;
}

int nombre_jouables(const uint8_t* jeu, int colour) {
    int n = 0;
    for (int cell = 11; cell <= 88; ++cell) n += jouable(jeu, cell, colour);
    return n;
}

int coins_jouables(const uint8_t* jeu, int colour) { return count_legal(jeu, CASES_COINS, colour); }

int x_jouables(const uint8_t* jeu, int colour) { return count_legal(jeu, CASES_X, colour); }

int trous_jouables(const uint8_t* jeu, int colour) {
    int n = 0;
    for (int cell = 11; cell <= 88; ++cell) n += jouable(jeu, cell, colour) && is_hole(jeu, cell);
    return n;
}

// A colour with no legal move gets {0, 0, 18, 0}, with min above max, so callers test `moves`
// before using min, max or total / moves.
FlipStats flip_stats(const uint8_t* jeu, int colour) {
    FlipStats s{0, 0, 18, 0};
    for (int cell = 11; cell <= 88; ++cell) {
        const int flips = flip_count(jeu, cell, colour);
        if (flips <= 0) continue;
        ++s.moves;
        s.total += flips;
        if (flips < s.min) s.min = flips;
        if (flips > s.max) s.max = flips;
    }
    return s;
}

Counts mobilites(const uint8_t* jeu) {
    Counts c{0, 0};
    for (int cell = 11; cell <= 88; ++cell) {
        // An empty cell next to a White disc adds to Black's count and one next to a Black disc
        // adds to White's; a cell next to both adds to both.
        if (jeu[cell] != 0) continue;
        c.n += has_neighbour(jeu, cell, WHITE);
        c.b += has_neighbour(jeu, cell, BLACK);
    }
    return c;
}

Counts perimetres(const uint8_t* jeu) {
    Counts c{0, 0};
    for (int cell = 11; cell <= 88; ++cell) {
        // A disc counts once for its colour however many empty neighbours it has.
        if (jeu[cell] == BLACK) c.n += has_neighbour(jeu, cell, 0);
        else if (jeu[cell] == WHITE) c.b += has_neighbour(jeu, cell, 0);
    }
    return c;
}

Counts nombres_jouables(const uint8_t* jeu) {
    Counts c{0, 0};
    for (int cell = 11; cell <= 88; ++cell) {
        if (jeu[cell] != 0) continue;
        c.n += jouable(jeu, cell, BLACK);
        c.b += jouable(jeu, cell, WHITE);
    }
    return c;
}

}  // namespace quorva

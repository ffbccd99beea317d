#include "utility/rules.hpp"

#include <algorithm>

namespace quorva {

int liste_jouables(const uint8_t* jeu, int colour, uint8_t out[64]) {
    int n = 0;
    for (int cell : ORDRE_CASES)
        if (jouable(jeu, cell, colour)) out[n++] = static_cast<uint8_t>(cell);
    return n;
}

bool coince(const uint8_t* jeu, int colour) {
    for (int cell : ORDRE_CASES)
        if (jouable(jeu, cell, colour)) return false;
    return true;
}

bool jouer_coup(uint8_t* jeu, int cell, int colour) {
    if (jeu[cell] != 0 || FLANK_DIRECTIONS[cell] == 0) return false;
    const int opponent = colour ^ 3;
    bool played = false;
    // The eight rays from one cell are disjoint, so flipping one run cannot
    // change the run found in another direction.
    for (unsigned m = neighbours_holding(jeu, cell, opponent) & FLANK_DIRECTIONS[cell]; m != 0; m &= m - 1) {
        const int k = std::countr_zero(m);
        const int run = flank_run(jeu, cell, k, colour, opponent);
        if (run == 0) continue;
        played = true;
        // A flanking run ends on a cell holding `colour`, so it fits a byte.
        for (int i = 1, p = cell + DIRECTIONS[k]; i <= run; ++i, p += DIRECTIONS[k])
            jeu[p] = static_cast<uint8_t>(colour);
    }
    if (played) jeu[cell] = static_cast<uint8_t>(colour);
    return played;
}

bool jouer_coup_liste(uint8_t* jeu, int cell, int& colour) {
    if (jouer_coup(jeu, cell, colour)) {
        colour ^= 3;
        return true;
    }
    return jouer_coup(jeu, cell, colour ^ 3);
}

namespace {

// Whether `colour` has a move on `b` after which none of the 100 cells holds
// the opponent's colour.
bool has_wipe_out(const uint8_t* b, int colour) {
    const int victim = colour ^ 3;
    for (int cell : ORDRE_CASES) {
        if (!jouable(b, cell, colour)) continue;
        Board copy;
        std::copy(b, b + BOARD_SIZE, copy.begin());
        jouer_coup(copy.data(), cell, colour);
        if (std::none_of(copy.begin(), copy.end(), [victim](uint8_t v) { return v == victim; })) return true;
    }
    return false;
}

}  // namespace

bool joueur_evapore(const uint8_t* jeu, int colour) {
    const int opponent = colour ^ 3;
    bool any_move = false;
    for (int cell : ORDRE_CASES) {
        if (!jouable(jeu, cell, colour)) continue;
        any_move = true;
        Board copy;
        std::copy(jeu, jeu + BOARD_SIZE, copy.begin());
        jouer_coup(copy.data(), cell, colour);
        if (!has_wipe_out(copy.data(), opponent)) return false;
    }
    if (any_move) return true;
    return has_wipe_out(jeu, opponent);
}

}  // namespace quorva

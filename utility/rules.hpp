// The flanking rule and everything built directly on it: legal moves, playing
// a move, playing a move list with implicit passes, the wipe-out test, and
// reading square names out of a game string.
//
// A move of colour c on an empty cell flanks in direction d when the next
// cell holds the opponent a = c XOR 3 and the first cell after that run of
// a-discs holds c; it flips the union of those runs.  Legality tests stop at
// the first flanking direction (in DIRECTIONS order), counts add all runs.
//
// Every walk reads the caller's bytes directly and is bounded by RAY_LENGTH,
// so it stays inside the 64 playing cells whatever the border or the colour
// number holds.  Cells passed in must be 0..99; cells that are not playing
// cells have rays of length 0 and are never legal.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "utility/tables.hpp"

namespace quorva {

// Length of the run of `opponent` discs between `cell` and a disc of `colour`
// along DIRECTIONS[k]; 0 when that direction does not flank.
inline int flank_run(const uint8_t* jeu, int cell, int k, int colour, int opponent) {
    const int n = RAY_LENGTH[cell][k];
    const int d = DIRECTIONS[k];
    int p = cell + d;
    int run = 0;
    while (run < n && jeu[p] == opponent) {
        ++run;
        p += d;
    }
    return (run > 0 && run < n && jeu[p] == colour) ? run : 0;
}

// Directions (bit k for DIRECTIONS[k]) whose ray from `cell` is long enough
// to flank: at least two playing cells.  0 for every non-playing cell.
inline constexpr std::array<uint8_t, BOARD_SIZE> FLANK_DIRECTIONS = [] {
    std::array<uint8_t, BOARD_SIZE> t{};
    for (int c = 0; c < BOARD_SIZE; ++c)
        for (int k = 0; k < 8; ++k)
            if (RAY_LENGTH[c][k] >= 2) t[c] = static_cast<uint8_t>(t[c] | (1u << k));
    return t;
}();

// Bit k set when the neighbour of `cell` along DIRECTIONS[k] holds `value`;
// `cell` must be 11..88 so that every neighbour is inside the buffer.
// Computed without branches: a walk is then spent only on real candidates.
inline unsigned neighbours_holding(const uint8_t* jeu, int cell, int value) {
    unsigned m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<unsigned>(jeu[cell + DIRECTIONS[k]] == value) << k;
    return m;
}

// Flip count of `colour` on the empty playing cell `cell`, walking only the
// directions of `candidates` (the others cannot flank).
inline int flips_in(const uint8_t* jeu, int cell, int colour, unsigned candidates) {
    int total = 0;
    for (unsigned m = candidates & FLANK_DIRECTIONS[cell]; m != 0; m &= m - 1)
        total += flank_run(jeu, cell, std::countr_zero(m), colour, colour ^ 3);
    return total;
}

// Whether `colour` flanks from the empty playing cell `cell` in one of the
// directions of `candidates`; stops at the first that flanks.
inline bool flanks_in(const uint8_t* jeu, int cell, int colour, unsigned candidates) {
    for (unsigned m = candidates & FLANK_DIRECTIONS[cell]; m != 0; m &= m - 1)
        if (flank_run(jeu, cell, std::countr_zero(m), colour, colour ^ 3) > 0) return true;
    return false;
}

// True when `cell` is empty and `colour` flanks in at least one direction.
inline bool jouable(const uint8_t* jeu, int cell, int colour) {
    if (jeu[cell] != 0 || FLANK_DIRECTIONS[cell] == 0) return false;
    return flanks_in(jeu, cell, colour, neighbours_holding(jeu, cell, colour ^ 3));
}

// Discs a move of `colour` on `cell` would flip (0 when it is not legal).
inline int flip_count(const uint8_t* jeu, int cell, int colour) {
    if (jeu[cell] != 0 || FLANK_DIRECTIONS[cell] == 0) return 0;
    return flips_in(jeu, cell, colour, neighbours_holding(jeu, cell, colour ^ 3));
}

// Writes the legal moves of `colour` in increasing cell order; returns how many.
int liste_jouables(const uint8_t* jeu, int colour, uint8_t out[64]);

// True when `colour` has no legal move.
bool coince(const uint8_t* jeu, int colour);

// Plays `cell` for `colour` in place; false (board untouched) when illegal.
bool jouer_coup(uint8_t* jeu, int cell, int colour);

// One step of a move list: plays `cell` for `colour` and hands the turn over,
// or, failing that, plays it for the opponent after an implicit pass and
// leaves the turn unchanged.  False when neither colour can play it.
bool jouer_coup_liste(uint8_t* jeu, int cell, int& colour);

// True when every reply of `colour` (or its pass, when it has none) lets the
// opponent remove all of `colour`'s discs with its next move.
bool joueur_evapore(const uint8_t* jeu, int colour);

// The game string's move symmetry: the one that carries the first move onto F5.
constexpr int32_t chaine_symmetry(int32_t first_move) {
    switch (first_move) {
        case 34: return 3;
        case 43: return 4;
        case 65: return 7;
        default: return 0;
    }
}

// Cell named by a letter code (already upper-cased) and a digit code, or -1
// when the pair is not a square name and the reading stops there.
constexpr int cell_from_name(uint32_t letter, uint32_t digit) {
    if (letter == '-') return -1;
    const int64_t col = static_cast<int64_t>(letter) - 64;
    const int64_t lgn = static_cast<int64_t>(digit) - 48;
    if (col < 1 || col > 8 || lgn < 1 || lgn > 8) return -1;
    return static_cast<int>(10 * lgn + col);
}

}  // namespace quorva

// Counts and features of a position: discs over fixed regions, legal moves
// and where they fall, flip statistics, potential mobility and frontier.
//
// Terms: an empty cell is a cell of 11..88 holding 0; a hole is an empty cell
// none of whose eight neighbours holds 0 (a border neighbour counts as
// filled); a frontier disc has an empty neighbour; the potential mobility of
// a colour counts the empty cells next to an opponent disc.  Scans run over
// the cells 11..88 and read neighbours directly from the caller's bytes (a
// neighbour of a cell in 11..88 is always inside the buffer); legality comes
// from the bounded flanking rule of rules.hpp.  Pairs are (Black, White).
#pragma once

#include <cstdint>

#include "utility/rules.hpp"
#include "utility/tables.hpp"

namespace quorva {

inline bool has_neighbour(const uint8_t* jeu, int cell, int value) { return neighbours_holding(jeu, cell, value) != 0; }

inline bool is_hole(const uint8_t* jeu, int cell) { return !has_neighbour(jeu, cell, 0); }

int nombre_pions(const uint8_t* jeu, int colour);
Counts nombres_centre(const uint8_t* jeu);
Counts nombres_diagonale(const uint8_t* jeu);
Counts nombres_perimetre(const uint8_t* jeu);
int nombre_bord(const uint8_t* jeu, int colour);
int nombre_jouables(const uint8_t* jeu, int colour);
int coins_jouables(const uint8_t* jeu, int colour);
int x_jouables(const uint8_t* jeu, int colour);
int trous_jouables(const uint8_t* jeu, int colour);

// Flip counts over the legal moves of one colour: `min` starts at 18 and only
// takes smaller counts, `max` starts at 0.
struct FlipStats {
    int moves;
    int total;
    int min;
    int max;
};
FlipStats flip_stats(const uint8_t* jeu, int colour);

Counts mobilites(const uint8_t* jeu);
Counts perimetres(const uint8_t* jeu);
Counts nombres_jouables(const uint8_t* jeu);

}  // namespace quorva

// Position keys, colour masks, pattern keys and the CRC-32.
//
// A position key (K1, K2) reads the 64 playing cells as two 32-digit base-3
// numbers: K1 over CASES_INTERIEUR and K2 over CASES_EXTERIEUR, first cell
// most significant, digit = cell value (0 empty, 1 White, 2 Black).  Each
// half is below 3^32 and fits a signed 64-bit integer.  Reading a key back
// takes digits with division rounding down and a non-negative remainder, so
// every integer, negative ones included, names some position.
//
// The canonical key of a board is the key of the smallest of its eight
// symmetric images, images compared cell by cell in row order (A1, B1, ...,
// H8) with 0 < 1 < 2 (any byte by its value), the lowest symmetry number
// winning ties.  Candidate s holds at cell c the board's value at
// TABLE_SYMETRIES[s][c]; the engine's canonical_image (engine/board/symmetry.hpp)
// chooses it, and the key is read through that symmetry's cell orders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utility/tables.hpp"

namespace quorva {

struct Cle {
    int64_t k1;
    int64_t k2;
};

// (Black, White) masks; bit k is Square k, the cell ORDRE_CASES[k].
struct ColourMasks {
    uint64_t bb_n;
    uint64_t bb_b;
};

// Key of the board as it stands.  Cell values are taken as they are; on a
// board whose playing cells hold only 0..2 the halves are exact.
Cle cle_simple(const uint8_t* jeu);

// Writes the key's position into the board: start-position border (4) and
// all 64 playing cells.
void calcul_position(uint8_t* jeu, Cle cle);

// Key of the canonical image of the board.
Cle cle_unique(const uint8_t* jeu);

// Canonical key of the colour-exchanged position of a key.  A digit 0 keeps
// the start-position value of its cell, so an empty centre cell comes back
// holding its start disc (never the case in a real game).
Cle cle_inverse(Cle cle);

// Non-zero digits among the 32 lowest of each half, minus the 4 start discs.
int cle_joues(Cle cle);

// Keys of the key's position turned by symmetries 1..7, in that order.
void liste_symetriques(Cle cle, Cle out[7]);

ColourMasks calcul_bitboards(const uint8_t* jeu);
ColourMasks bitboards_cle(Cle cle);

// Base-3 digit of `cell` (0..99) of a pattern read under `sym` (0..7): the
// value of its image cell masked with 3.
inline unsigned pattern_digit(const uint8_t* jeu, int32_t sym, int32_t cell) {
    return jeu[TABLE_SYMETRIES[sym][cell]] & 3u;
}

// Key of the corner triangle CASES_TRI10 read under `sym` (0..7):
// 0..59048 on a well-formed board.
int cle_tri10(const uint8_t* jeu, int32_t sym);

// Standard reflected CRC-32 (IEEE 802.3, as zlib and PNG), continuing from
// `crc`: crc32(crc32(0, a), b) is the CRC of a followed by b.
uint32_t crc32(uint32_t crc, const uint8_t* buf, std::size_t len);

}  // namespace quorva

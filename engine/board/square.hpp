// Square codes and the two encodings a position has in the engine.
//
//   Board         100 bytes at the Python boundary, cell 10 x row + column (rows and
//                 columns 1..8 for the playing cells 11..88, border cells hold 4).
//   Square        bit index 0..63 inside the engine, 8 x (row - 1) + (column - 1):
//                 A1 = 0, H1 = 7, A8 = 56, H8 = 63.  +1 is one column right, +8 one row on,
//                 +9 the diagonal towards H8, +7 the anti-diagonal towards A8.
//   Bitboards     (player to move, opponent), what every search works on.
//
// A Board becomes Bitboards once, as it enters the engine (board_to_bitboards), and a
// square becomes a Board cell once, as a result leaves it (square_to_cell).
//
// Cell values: 0 empty, 1 White, 2 Black, 4 border; the opponent of colour c is c ^ 3.
// NO_MOVE (127) is "no move / pass / end of list" in every move encoding: each
// conversion below hands it back unchanged and never uses it as a table index.
//
// Every table here is generated from its formula at compile time, so nothing in
// this header runs before the processor check.
#pragma once

#include <array>
#include <cstdint>

namespace brakka {

inline constexpr int NO_MOVE = 127;
inline constexpr float NO_SCORE = -4096.0f;

inline constexpr uint8_t EMPTY = 0;
inline constexpr uint8_t WHITE = 1;
inline constexpr uint8_t BLACK = 2;
inline constexpr uint8_t BORDER = 4;

// Square numbers of the four start discs; they are never played in a game.
inline constexpr int SQUARE_D4 = 27;
inline constexpr int SQUARE_E4 = 28;
inline constexpr int SQUARE_D5 = 35;
inline constexpr int SQUARE_E5 = 36;

// Side to move first.  As a 128-bit pair the player is the low lane.
struct Bitboards {
    uint64_t player;
    uint64_t opponent;
    friend constexpr bool operator==(const Bitboards&, const Bitboards&) = default;
};

constexpr uint64_t square_bit(int square) { return uint64_t{1} << square; }

// Masks of Square bitboards.
inline constexpr uint64_t CORNERS = 0x8100000000000081;  // A1, H1, A8, H8
inline constexpr uint64_t FILE_A = 0x0101010101010101;
inline constexpr uint64_t FILE_H = 0x8080808080808080;
inline constexpr uint64_t RANK_1 = 0x00000000000000FF;
inline constexpr uint64_t RANK_8 = 0xFF00000000000000;

// Board cell of a square: 10 x (s / 8 + 1) + s % 8 + 1.
inline constexpr std::array<int32_t, 64> SQUARE_TO_CELL = [] {
    std::array<int32_t, 64> table{};
    for (int s = 0; s < 64; ++s) table[s] = 10 * (s / 8 + 1) + (s % 8 + 1);
    return table;
}();

// Board cell of a move's square, NO_MOVE kept.
constexpr int square_to_cell(int move) { return move == NO_MOVE ? NO_MOVE : SQUARE_TO_CELL[move]; }

// The 64 playing cells of a 100-byte Board as bitboards for the side `side` to move
// (Black when it is 2, White otherwise); border cells are never read.  Bit 0 of a cell
// value marks White and bit 1 Black; a cell holding both (3, 7, ...) reads as empty, so
// that player AND opponent = 0 holds whatever the bytes.
constexpr Bitboards board_to_bitboards(const uint8_t* board, int side) {
    uint64_t black = 0, white = 0;
    for (int s = 0; s < 64; ++s) {
        const uint8_t value = board[SQUARE_TO_CELL[s]];
        white |= uint64_t{value & 1u} << s;
        black |= uint64_t{(value >> 1) & 1u} << s;
    }
    const uint64_t both = black & white;
    black &= ~both;
    white &= ~both;
    return side == BLACK ? Bitboards{black, white} : Bitboards{white, black};
}

}  // namespace brakka

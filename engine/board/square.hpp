// Square codes and the encodings a position travels through.
//
//   Board         100 bytes at the Python boundary, cell 10 x row + column (rows and
//                 columns 1..8 for the playing cells 11..88, border cells hold 4).
//   MailboxBoard  96 bytes in the analysis request, index 10 + 9 x (row - 1) + (column - 1),
//                 every other index holds BORDER.
//   Square        bit index 0..63 inside the engine, 8 x (row - 1) + (column - 1):
//                 A1 = 0, H1 = 7, A8 = 56, H8 = 63.  +1 is one column right, +8 one row on,
//                 +9 the diagonal towards H8, +7 the anti-diagonal towards A8.
//   ColourMasks   (colour 2 = Black, colour 1 = White), absolute colours.
//   Bitboards     (player to move, opponent), what every search works on.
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

// Colour 2 (Black) first, colour 1 (White) second.  As a 128-bit pair Black is the low lane.
struct ColourMasks {
    uint64_t black;
    uint64_t white;
    friend constexpr bool operator==(const ColourMasks&, const ColourMasks&) = default;
};

using MailboxBoard = std::array<uint8_t, 96>;

constexpr uint64_t square_bit(int square) { return uint64_t{1} << square; }

// Masks of Square bitboards.
inline constexpr uint64_t CORNERS = 0x8100000000000081;  // A1, H1, A8, H8
inline constexpr uint64_t FILE_A = 0x0101010101010101;
inline constexpr uint64_t FILE_H = 0x8080808080808080;
inline constexpr uint64_t RANK_1 = 0x00000000000000FF;
inline constexpr uint64_t RANK_8 = 0xFF00000000000000;

namespace square_detail {

constexpr bool mailbox_is_playing(int index) {
    return index >= 10 && index <= 80 && (index - 10) % 9 != 8;
}

constexpr std::array<int32_t, 96> make_mailbox_to_cell() {
    std::array<int32_t, 96> table{};
    for (int m = 0; m < 96; ++m) {
        if (mailbox_is_playing(m)) {
            const int row = (m - 10) / 9 + 1, column = (m - 10) % 9 + 1;
            table[m] = 10 * row + column;
        } else {
            table[m] = BORDER;
        }
    }
    return table;
}

constexpr std::array<uint8_t, 64> make_square_to_mailbox() {
    std::array<uint8_t, 64> table{};
    for (int s = 0; s < 64; ++s) table[s] = static_cast<uint8_t>(10 + 9 * (s / 8) + s % 8);
    return table;
}

constexpr std::array<uint8_t, 81> make_mailbox_to_square() {
    std::array<uint8_t, 81> table{};
    for (int s = 0; s < 64; ++s) table[10 + 9 * (s / 8) + s % 8] = static_cast<uint8_t>(s);
    return table;
}

constexpr std::array<int32_t, 64> make_square_to_cell() {
    std::array<int32_t, 64> table{};
    for (int s = 0; s < 64; ++s) table[s] = 10 * (s / 8 + 1) + (s % 8 + 1);
    return table;
}

constexpr MailboxBoard make_start_mailbox() {
    MailboxBoard board{};
    for (int m = 0; m < 96; ++m) board[m] = mailbox_is_playing(m) ? EMPTY : BORDER;
    board[40] = WHITE;  // D4
    board[41] = BLACK;  // E4
    board[49] = BLACK;  // D5
    board[50] = WHITE;  // E5
    return board;
}

}  // namespace square_detail

// Board cell of a mailbox index; BORDER (4) for border indices.
inline constexpr std::array<int32_t, 96> MAILBOX_TO_CELL = square_detail::make_mailbox_to_cell();
// Mailbox index of a square: 10 + 9 x (s / 8) + s % 8.
inline constexpr std::array<uint8_t, 64> SQUARE_TO_MAILBOX = square_detail::make_square_to_mailbox();
// Square of a playing mailbox index; 0 on border indices, which are never looked up.
inline constexpr std::array<uint8_t, 81> MAILBOX_TO_SQUARE = square_detail::make_mailbox_to_square();
// Board cell of a square: 10 x (s / 8 + 1) + s % 8 + 1.
inline constexpr std::array<int32_t, 64> SQUARE_TO_CELL = square_detail::make_square_to_cell();
// The standard start position: White on D4 and E5, Black on E4 and D5.
inline constexpr MailboxBoard START_MAILBOX = square_detail::make_start_mailbox();

// Move code conversions.  Each takes a valid code of its source encoding or NO_MOVE.
constexpr int square_to_cell(int move) { return move == NO_MOVE ? NO_MOVE : SQUARE_TO_CELL[move]; }
constexpr int square_to_mailbox(int move) { return move == NO_MOVE ? NO_MOVE : SQUARE_TO_MAILBOX[move]; }
constexpr int mailbox_to_cell(int index) { return index == NO_MOVE ? NO_MOVE : MAILBOX_TO_CELL[index]; }
constexpr int mailbox_to_square(int index) { return index == NO_MOVE ? NO_MOVE : MAILBOX_TO_SQUARE[index]; }

// Copies the 64 playing cells of a 100-byte Board into `out`; the Board's border
// cells are never read and `out` gets its own border.
inline void load_board(MailboxBoard& out, const uint8_t* board100) {
    out = START_MAILBOX;
    for (int m = 10; m <= 80; ++m) {
        if (MAILBOX_TO_CELL[m] != BORDER) out[m] = board100[MAILBOX_TO_CELL[m]];
    }
}

// Bit 0 of a cell value marks White, bit 1 Black; border indices are not read.
constexpr ColourMasks board_to_colour_masks(const MailboxBoard& board) {
    ColourMasks masks{0, 0};
    for (int s = 0; s < 64; ++s) {
        const uint8_t value = board[SQUARE_TO_MAILBOX[s]];
        masks.white |= uint64_t{value & 1u} << s;
        masks.black |= uint64_t{(value >> 1) & 1u} << s;
    }
    return masks;
}

// Side 2 (Black) to move keeps the lanes, any other side swaps them.
constexpr Bitboards colour_masks_to_bitboards(ColourMasks masks, int side) {
    return side == BLACK ? Bitboards{masks.black, masks.white} : Bitboards{masks.white, masks.black};
}

}  // namespace brakka

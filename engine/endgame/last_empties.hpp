// The solvers of the last empty squares: exact scores and null-window tests for
// positions with few empty squares, without tables, orderings, threads or stop checks.
//
// Scores are final disc differences from the side to move, empty squares to the
// winner (`final_score`), hence always even and in -64..64.  The exact solver is
// fail-soft: with alpha < score < beta the result is the score, a result <= alpha
// is an upper bound of it and a result >= beta a lower bound.
//
// The caller lists the empty squares of the position once (`build_empties_list`) in
// a fixed static order, best first, and the whole recursion below shares that list:
// a node plays the live entries in list order and a child sees the list with the
// played entry masked out.  The list is never reordered, so `solve_small` returns the
// same fail-soft value however it is implemented inside.
//
// Every function accepts any number of empty squares, also fewer than its usual
// range (a test meeting two empty squares answers through the two-empty test, a
// full board through `final_score`), and never reads a list entry that is not live.
#pragma once

#include <array>
#include <cstdint>

#include "engine/board/square.hpp"

namespace brakka {

// The endgame's tests and searches of n empty squares (from four on) bound the score by the
// opponent's stable discs (stability_bound) only when the bound they test is at least this
// high, where the bound may decide it.  Near the edge of the score range it is what makes
// a proof short; elsewhere a lower threshold cuts a few more nodes but costs more time in
// computing stable discs than it saves.
constexpr int stability_threshold(int n) { return 2 * n + 8; }

// Static value of each square (row 1 first, columns A to H): corners best, the
// squares diagonally next to a corner worst.
inline constexpr std::array<int8_t, 64> SQUARE_VALUE = {
    3,  1,  0,  -2, -2, 0,  1,  3,   //
    1,  -3, 1,  -1, -1, 1,  -3, 1,   //
    0,  1,  0,  0,  0,  0,  1,  0,   //
    -2, -1, 0,  0,  0,  0,  -1, -2,  //
    -2, -1, 0,  0,  0,  0,  -1, -2,  //
    0,  1,  0,  0,  0,  0,  1,  0,   //
    1,  -3, 1,  -1, -1, 1,  -3, 1,   //
    3,  1,  0,  -2, -2, 0,  1,  3,
};

// The empty squares of one position, best first.  Entry i is live while bit i of
// `live` is set; entries at or beyond the listed count are never read.  The list
// of a search position has at most 14 entries; room for 64 lets any position be
// listed.
struct EmptiesList {
    uint64_t live;
    std::array<uint8_t, 64> squares;
};

// Lists the empty squares by decreasing priority SQUARE_VALUE[s] - 4 x (empty
// neighbours of s), the higher square first among equals, marks them all live and
// returns their number.
int build_empties_list(Bitboards position, EmptiesList& list);

// Child of the first legal move among the live entries with index >= cursor, in
// list order; cursor becomes that entry's index.  With no such move, cursor becomes
// NO_MOVE and the position comes back unchanged.  Continue with cursor + 1.
Bitboards next_list_move(Bitboards position, const EmptiesList& list, int& cursor);

// Exact score, fail-soft in (alpha, beta); `list` holds exactly the empty squares
// of `position` (as built for it, or masked down by the caller's own moves).  Meant
// for 2 to 14 empty squares.  The list is unchanged on return.
int solve_small(Bitboards position, int alpha, int beta, const EmptiesList& list);

// Exact score of a position with one empty square (a full board scores as
// `final_score`).
int solve_last(Bitboards position);

// score >= c and score > c, for 4 to 9 empty squares listed in `list`.
bool test_small_ge(Bitboards position, int c, const EmptiesList& list);
bool test_small_gt(Bitboards position, int c, const EmptiesList& list);

// The same tests unrolled for exactly three, two and one empty squares.
bool test3_ge(Bitboards position, int c);
bool test3_gt(Bitboards position, int c);
bool test2_ge(Bitboards position, int c);
bool test2_gt(Bitboards position, int c);
// `square` is the only empty square.
bool test1_ge(uint64_t player, uint64_t opponent, int c, int square);
bool test1_gt(uint64_t player, uint64_t opponent, int c, int square);

}  // namespace brakka

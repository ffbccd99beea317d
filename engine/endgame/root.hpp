// The endgame roots: exact solving, win/draw/loss solving, and the last ply.
//
// The two solving roots first order (and, unless the root is complete, thin) the
// root moves with a few midgame root iterations (the root's `iterate`), then solve one root move after
// the other inside a window derived from the stable discs.  From 16 empty
// squares on each root move is tested and solved by tasks, one per thread: from
// splitRootMinEmpties on (exact root) one task searches and the others take moves
// at the split points it opens, below it identical tasks share the work through
// the tables and spread over different subtrees by the busy marks; the evaluation
// pool's workers are idle meanwhile (the root holds the pool), so their processors
// search too.  Below 16 empty squares the root solves each move itself
// with the table-free solvers.  All three fill the records of the root they are
// given (engine/search/root_records.hpp) and return the index of the chosen record.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "engine/board/square.hpp"
#include "engine/search/root_records.hpp"

namespace brakka {

// Exact roots with at least this many empty squares share each child's search through
// split points (root.cpp says why from 22); tests lower it to search small roots so.
inline int splitRootMinEmpties = 22;

// Exact roots with at least this many empty squares (those with a presearch) run selective
// passes over every root move before the exact pass (solve.hpp, root.cpp), one per
// confidence of SELECTIVE_ROOT_CONFIDENCES in order, each with the order and estimate the one
// before left: a pass at a confidence of one sigma costs a small fraction of the next, and
// the second's estimate is most often the exact score.  Tests raise the threshold to solve
// without them.
inline int selectiveRootMinEmpties = 16;
inline constexpr float SELECTIVE_ROOT_CONFIDENCES[] = {1.0f, 2.0f};

// Depth of the presearch by number of empty squares (0..33).  The presearch only orders
// the root moves (and drops the clearly worse ones), so it pays only while a deeper one
// changes the order: from 23 empties on, 10 plies order the first move well enough (8 can
// put first a move several discs worse than the best, from which the later tests must
// climb), and deeper ones cost more than they save.
inline constexpr std::array<int8_t, 34> PRESEARCH_DEPTH = [] {
    std::array<int8_t, 34> depth{};
    for (int e = 0; e < 34; ++e) {
        depth[e] = e <= 9 ? 0 : e <= 18 ? 4 : e <= 20 ? 6 : e <= 22 ? 8 : 10;
    }
    return depth;
}();

// The presearch of the solving roots, run by the root's `iterate` at
// PRESEARCH_DEPTH[empty squares]: the midgame root's first iterations with wider
// windows, then that depth without the final test.
inline constexpr ScheduleStep PRESEARCH_SCHEDULE[] = {
    {-1, 2, MODE_MINIMAX, 64.0f, false, true, 0.0f, 0},
    {-1, 4, MODE_ASPIRATION, 64.0f, false, true, 0.0f, 0},
    {7, 6, MODE_ASPIRATION, 2.0f, true, true, 12.0f, 6},
    {9, 8, MODE_ASPIRATION, 1.8f, true, true, 10.0f, 6},
    {11, 10, MODE_ASPIRATION, 1.6f, true, true, 8.0f, 5},
    {13, 12, MODE_ASPIRATION, 1.4f, true, true, 6.0f, 3},
    {4, 0, MODE_ASPIRATION, 1.0f, true, false, 0.0f, 0},
};

// The stable discs (player, opponent) that bound the root window (stable_discs of
// engine/board/stability.hpp), counted only when a corner is occupied: without a corner
// disc, a disc is stable only on four full lines, which the roots' positions hardly ever
// have, and the window stays the full range.
std::pair<int, int> count_stable(uint64_t player, uint64_t opponent);

// Each solves the position of `root`.  The solving roots run its `iterate` (the
// win/draw/loss root always, the exact root from 16 empty squares on).
int solve_exact_root(RootSearch& root);
int solve_wld_root(RootSearch& root);
int solve_last_ply(RootSearch& root);

}  // namespace brakka

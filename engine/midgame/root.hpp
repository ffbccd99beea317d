// The midgame root of an analysis: one record per legal move (root_records.hpp), scored
// by iterative deepening over a fixed schedule of depths, each root move searched by K
// concurrent root tasks inside an aspiration window, clearly inferior moves dropped
// between iterations, and a final iteration that rejects, with a cheap test, every move
// that cannot come within one disc of the best.  The endgame roots run the same iterations
// as their presearch, through RootSearch::iterate.
#pragma once

#include <cstdint>

#include "engine/board/square.hpp"
#include "engine/search/root_records.hpp"

namespace brakka {

// Saves the records after an iteration of `depth` that ended without a stop (throws the
// stop otherwise, so a cut iteration is never saved), and reports the iteration to the
// stop rules' iterationDone.
void save_completed_iteration(RootSearch& root, int depth);

// Window half-width unit for a ply: 2.2 + ply / 37.5, as one fused multiply-add.
float window_base(int ply);

// Stable insertion sort of the first n entries of the order: higher score first, equal
// scores by the time spent on them, longer first.
void sort_root_moves(RootSearch& root, int n);

// The value of a root move from its K task values (root player's view): the
// minimum as soon as one fails low (<= alpha), else the maximum when one
// reaches beta, else their mean.
float combine_task_values(const float* values, int count, float alpha, float beta);

// Unless the root is complete, drops from the tail of the first n entries of
// the order every move scoring below best - margin, keeping at least
// min(n, keep); returns the new count.  Dropped moves stay behind the kept ones
// with the scores of the last iteration that searched them.
int drop_inferior_moves(RootSearch& root, int n, float margin, int keep);

// Searches the first n moves of the order at depth d and re-sorts them.
void search_root_iteration(RootSearch& root, int depth, int n, RootMode mode, float halfWidth, bool quick);

// The midgame root's schedule: depths 2 (minimax) and 4 always, 6..12 as the
// requested depth allows, then the requested depth with the final test.
inline constexpr ScheduleStep MIDGAME_SCHEDULE[] = {
    {-1, 2, MODE_MINIMAX, 64.0f, false, true, 0.0f, 0},
    {-1, 4, MODE_ASPIRATION, 64.0f, false, true, 0.0f, 0},
    {6, 6, MODE_ASPIRATION, 2.0f, true, true, 12.0f, 6},
    {8, 8, MODE_ASPIRATION, 1.6f, true, true, 10.0f, 6},
    {10, 10, MODE_ASPIRATION, 1.4f, true, true, 8.0f, 5},
    {12, 12, MODE_ASPIRATION, 1.2f, true, false, 6.0f, 3},
    {4, 0, MODE_FINAL, 1.0f, true, false, 0.0f, 0},
};

// The selective search's schedule for a requested depth (at most MAX_SCHEDULE_STEPS steps):
// MIDGAME_SCHEDULE with its step of depth 12 repeated every two plies up to the requested
// depth, those repeats with the half-width SELECTIVE_WIDTH wb, dropping below best -
// SELECTIVE_DROP_MARGIN and keeping at least SELECTIVE_KEEP moves, before the final step.
// Returns the number of steps written.
inline constexpr int MAX_SCHEDULE_STEPS = 40;
inline constexpr float SELECTIVE_WIDTH = 0.05f;
inline constexpr float SELECTIVE_DROP_MARGIN = 4.0f;
inline constexpr int SELECTIVE_KEEP = 2;
int selective_schedule(int requested, ScheduleStep* steps);

// Runs `steps` in order on the first n entries of the order for a requested
// depth, with the windows of the root's ply; returns how many moves remain.  When
// `stopBeforeLast` is set and fewer than two moves remain before the last step,
// returns without running it.  A RootSchedule (root_records.hpp).
int run_root_schedule(RootSearch& root, int n, int requested, const ScheduleStep* steps, int count,
                      bool stopBeforeLast = false);

// Lists the root moves and applies the schedule of depths for a requested depth;
// returns the index of the chosen record in root.moves, or MAX_ROOT_MOVES when there
// is no move.
int search_midgame_root(RootSearch& root, int depth);

}  // namespace brakka

// The root of an analysis: one record per legal move, scored by iterative
// deepening over a fixed schedule of depths, each root move searched by K
// concurrent root tasks inside an aspiration window, clearly inferior moves
// dropped between iterations, and a final iteration that rejects, with a cheap
// test, every move that cannot come within one disc of the best.  The endgame
// roots run the same iterations as their presearch.
//
// The records, the order and the root globals are engine-wide: the analysis
// request publishes its inputs here, the roots fill the records on the request
// thread, and the request reads them back once the root has returned.
#pragma once

#include <cstdint>

#include "engine/board/square.hpp"

namespace brakka {

inline constexpr int MAX_ROOT_MOVES = 32;

// Result kinds of a root record.
enum RootResultKind : int {
    RESULT_NONE = 0,
    RESULT_WIN = 1,
    RESULT_DRAW = 2,
    RESULT_LOSS = 3,
    RESULT_EXACT = 4,
    RESULT_MIDGAME = 5,
};

struct RootMove {
    uint64_t move;           // square of the root move
    float score;             // root player's view; NO_SCORE when rejected by the final test
    int depth;               // depth of the last search of this move
    int resultKind;          // RootResultKind
    float time;              // seconds spent on this move, summed over iterations
    uint8_t variation[16];   // principal variation, NO_MOVE-terminated
};

enum RootMode : int { MODE_MINIMAX = 0, MODE_ASPIRATION = 1, MODE_FINAL = 2 };

// Records and order of the current analysis, and the number of root moves.
inline RootMove root_moves[MAX_ROOT_MOVES];
inline int root_order[MAX_ROOT_MOVES];
inline int rootMoveCount = 0;

// Inputs the request publishes for the roots, and what the dispatch leaves.
inline ColourMasks rootPosition{};
inline int rootSide = 0;
inline int rootPly = 0;
inline int exactThreshold = 0;
inline int wldThreshold = 0;
inline int midgameDepth = 0;
inline bool completeFlag = false;

// The root records as the last iteration that ran to its end left them: what an analysis
// stopped by a limit reports instead of the records of the iteration it cut short.
struct CompletedIteration {
    RootMove moves[MAX_ROOT_MOVES];
    int order[MAX_ROOT_MOVES];
    int moveCount = 0;
    int depth = 0;
    bool valid = false;
};
inline CompletedIteration completedIteration;

// Saves the records after an iteration of `depth` that ended without a stop (throws the
// stop otherwise, so a cut iteration is never saved).
void save_completed_iteration(int depth);

// Window half-width unit for a ply: 2.2 + ply / 37.5, as one fused multiply-add.
float window_base(int ply);

// Lists the legal moves in square order as fresh records (at most 32: a
// position with more keeps the first 32 in square order); returns their number.
int build_root_moves(Bitboards position);

// Stable insertion sort of root_order[0..n-1]: higher score first, equal scores
// by the time spent on them, longer first.
void sort_root_moves(int n);

// The value of a root move from its K task values (root player's view): the
// minimum as soon as one fails low (<= alpha), else the maximum when one
// reaches beta, else their mean.
float combine_task_values(const float* values, int count, float alpha, float beta);

// Unless the complete flag is set, drops from the tail of the first n entries
// of root_order every move scoring below best - margin, keeping at least
// min(n, keep); returns the new count.  Dropped moves stay behind the kept ones
// with the scores of the last iteration that searched them.
int drop_inferior_moves(int n, float margin, int keep);

// Searches the first n moves of root_order at depth d and re-sorts them.
void search_root_iteration(Bitboards position, int depth, int n, RootMode mode, float halfWidth, bool quick);

// One iteration of a root schedule.  It runs when the requested depth exceeds
// `after` (always when negative), searches at `depth` (0: the requested depth)
// with half-width `width` (times window_base(ply) when `scaled`), and then,
// when `dropMargin` is positive, drops the moves that far behind the best,
// keeping at least `keep`.
struct ScheduleStep {
    int after;
    int depth;
    RootMode mode;
    float width;
    bool scaled;
    bool quick;
    float dropMargin;
    int keep;
};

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

// Runs `steps` in order on the first n entries of root_order for a requested
// depth; returns how many moves remain.  When `stopBeforeLast` is set and fewer
// than two moves remain before the last step, returns without running it.
int run_root_schedule(Bitboards position, int n, int requested, int ply, const ScheduleStep* steps, int count,
                      bool stopBeforeLast = false);

// Applies the schedule of depths for a requested depth; returns the index of
// the chosen record in root_moves, or MAX_ROOT_MOVES when there is no move.
int search_midgame_root(Bitboards position, int depth, int ply);

}  // namespace brakka

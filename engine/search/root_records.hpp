// The root of one analysis, shared by the midgame and the endgame roots: its position and
// flags, one record per legal move, their order, and the records of the last iteration
// that ran to its end.
//
// The request fills a RootSearch, runs exactly one root on it, and reads the records back
// once the root has returned; the roots take it by reference and keep nothing of an
// analysis elsewhere (the engine-wide control lives in control.hpp).  Records are written
// by the analysing thread only; root tasks on other threads read the records' moves, which
// stay in place while they run.
#pragma once

#include <cstdint>

#include "engine/board/square.hpp"

namespace brakka {

// Room for every legal move: a position has at most 60 empty squares.
inline constexpr int MAX_ROOT_MOVES = 64;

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
    float time;              // seconds spent on this move, summed over the midgame iterations
    uint8_t variation[16];   // principal variation, NO_MOVE-terminated
};

// How a midgame root iteration searches each move (engine/midgame/root.hpp).
enum RootMode : int { MODE_MINIMAX = 0, MODE_ASPIRATION = 1, MODE_FINAL = 2 };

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

// The root records as the last iteration that ran to its end left them: what an analysis
// stopped by a limit reports instead of the records of the iteration it cut short.
struct CompletedIteration {
    RootMove moves[MAX_ROOT_MOVES];
    int order[MAX_ROOT_MOVES];
    int moveCount = 0;
    int depth = 0;
    bool valid = false;
};

struct RootSearch;

// Runs the steps of a schedule of midgame root iterations in order on the first n entries
// of the order, for a requested depth; returns how many moves remain.  With
// `stopBeforeLast`, returns before the last step when fewer than two moves remain.
using RootSchedule = int (*)(RootSearch& root, int n, int requested, const ScheduleStep* steps, int count,
                             bool stopBeforeLast);

// A shallow midgame search (engine/midgame/shallow_search.hpp): the fail-soft value of the
// position at `depth` plies inside (alpha, beta), in discs for the side to move, leaving
// the transposition tables untouched.  The endgame's selective tests decide by it.
using ShallowSearch = float (*)(Bitboards position, float alpha, float beta, int depth);

struct RootSearch {
    Bitboards position{};   // side to move first
    int ply = 0;            // 60 minus the empty squares
    bool complete = false;  // every move gets a score: nothing is dropped or rejected
    // The root lists at most this many legal moves, the first in square order: the public
    // entry points, whose callers' arrays hold 32 results, search the first 32 of a
    // position with more.
    int moveLimit = MAX_ROOT_MOVES;
    // The midgame root's iterations (run_root_schedule of engine/midgame/root.hpp), which
    // the solving roots run as their presearch: whoever sets up the root plugs them in, so
    // that the endgame does not depend on the midgame.
    RootSchedule iterate = nullptr;
    // The shallow search of the exact root's selective passes, plugged in the same way;
    // without it the exact root runs no selective pass.
    ShallowSearch shallow = nullptr;

    RootMove moves[MAX_ROOT_MOVES]{};
    int order[MAX_ROOT_MOVES]{};  // best first, as far as the root has sorted
    int moveCount = 0;
    CompletedIteration completed;
};

// Lists the legal moves of the root position in square order as fresh records (at most
// root.moveLimit: a position with more keeps the first ones in square order); returns their
// number.
int build_root_moves(RootSearch& root);

}  // namespace brakka

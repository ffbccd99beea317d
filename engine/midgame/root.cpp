// Root midgame search: iterative deepening over a fixed schedule.
//
//   step  runs when  depth  mode        half-width  quick  then drop below best - X, keeping at least
//   1     always     2      minimax     64          yes
//   2     always     4      aspiration  64          yes
//   3     D > 6      6      aspiration  2.0 wb      yes    X = 12, 6 moves
//   4     D > 8      8      aspiration  1.6 wb      yes    X = 10, 6 moves
//   5     D > 10     10     aspiration  1.4 wb      yes    X = 8,  5 moves
//   6     D > 12     12     aspiration  1.2 wb      no     X = 6,  3 moves
//   7     D > 4      D      final       wb          no
//
// A selective search (search.hpp) goes on from step 6 every two plies up to the requested
// depth, and a time limit answers with the deepest iteration completed.  Those repeats differ
// from step 6 in two ways, as its depths reach far beyond the full-width ones:
//   - the half-width is 0.05 wb, nearly a null window: the root tasks run alpha-beta, whose
//     every node inherits the root's window, and a wide one both costs more and keeps the
//     shallow searches of the cuts from deciding; a move that leaves its window is searched
//     again by the K tasks, with the window widened by doubling steps;
//   - moves below best - 4 are dropped, keeping at least 2: so far down the tree a move 4
//     discs behind rarely comes back, while its exact value costs as much as the best move's.
//
// wb = window_base(ply) widens the windows as the game goes on.  Every
// iteration starts from the tables the previous one filled, so the deeper ones
// find their move orders and bounds ready.  With the complete flag set nothing
// is dropped or rejected: every move gets a score inside a window (or at a
// limit of -64..64).
//
// A root move's search is split over K concurrent root tasks running the same
// alpha-beta on the same child (in the quick iterations from depth 6 on, in the
// others always); they share the tables and spread over different subtrees through
// the busy marks.  Their values may differ (search instability); the combination
// below takes the side of the window the tasks agree on.
#include "engine/midgame/root.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <iterator>

#include "engine/board/moves.hpp"
#include "engine/midgame/search.hpp"
#include "engine/search/control.hpp"
#include "engine/search/root_tasks.hpp"
#include "engine/search/tables.hpp"

namespace brakka {

namespace {

constexpr float LOWEST = -64.0f;
constexpr float HIGHEST = 64.0f;

// The quick iterations search a root move with the K root tasks from this depth on: a
// depth-6 iteration searched on the request thread alone keeps every other thread idle
// for a large part of a depth-8 analysis, and below it a move's subtree is too small.
constexpr int QUICK_TASK_MIN_DEPTH = 6;

// The K task values of one root move, from the root player's view (negated
// task results), in task order.  `count` is how many were obtained: fewer than
// K when an abort ended some tasks.
struct TaskValues {
    float values[MAX_ROOT_TASKS];
    int count = 0;
    bool aborted = false;
};

TaskValues run_k_tasks(Bitboards child, float alpha, float beta, int depth) {
    const auto search = [](Bitboards c, float a, float b, int d) { return search_alphabeta(c, a, b, d); };
    const RootTaskResults<float> results =
        root_tasks_run(root_task_count(threadCount), search, child, -beta, -alpha, depth - 1);
    TaskValues out;
    out.aborted = results.aborted;
    for (int t = 0; t < results.delivered; ++t) out.values[out.count++] = -results.value[t];
    return out;
}

// The search again of a root move whose value fell outside its window, with the wider window
// (alpha, beta): by one pvs search, or in a selective analysis, whose narrow windows fail more
// often, by the K tasks, so that no re-search leaves the other threads idle.  `last` is the
// value to keep when an abort leaves no task value.
float research(Bitboards child, float alpha, float beta, int depth, float last) {
    if (midgameCutWidth.load(std::memory_order_relaxed) == 0.0f) return -search_pvs(child, -beta, -alpha, depth - 1);
    check_abort();  // a stop ends the iteration, as the pvs search would throw it
    const TaskValues v = run_k_tasks(child, alpha, beta, depth);
    return v.count == 0 ? last : v.aborted ? v.values[v.count - 1] : combine_task_values(v.values, v.count, alpha, beta);
}

}  // namespace

// Combination of the K values: their maximum when all lie above alpha and one
// reaches beta, their mean when all lie inside the window, their minimum as
// soon as one fails low.  Equal values give that value: a float sum of six or
// more equal values, divided by their count, can miss it by a unit in the last place.
float combine_task_values(const float* values, int count, float alpha, float beta) {
    float lo = values[0], hi = values[0], sum = 0.0f;
    for (int t = 0; t < count; ++t) {
        lo = std::min(lo, values[t]);
        hi = std::max(hi, values[t]);
        sum += values[t];
    }
    if (lo <= alpha) return lo;
    if (hi >= beta) return hi;
    return lo == hi ? lo : sum / static_cast<float>(count);
}

int drop_inferior_moves(RootSearch& root, int n, float margin, int keep) {
    if (root.complete) return n;
    keep = std::min(n, keep);
    const float best = root.moves[root.order[0]].score;
    while (n > keep && root.moves[root.order[n - 1]].score < best - margin) --n;
    return n;
}

float window_base(int ply) {
    return std::fma(std::bit_cast<float>(0x3CDA740Du), static_cast<float>(ply), 2.2f);
}

void sort_root_moves(RootSearch& root, int n) {
    for (int i = 1; i < n; ++i) {
        const int index = root.order[i];
        const RootMove& r = root.moves[index];
        int j = i;
        while (j > 0) {
            const RootMove& ahead = root.moves[root.order[j - 1]];
            if (r.score > ahead.score || (r.score == ahead.score && r.time > ahead.time)) {
                root.order[j] = root.order[j - 1];
                --j;
            } else {
                break;
            }
        }
        root.order[j] = index;
    }
}

void search_root_iteration(RootSearch& root, int depth, int n, RootMode mode, float halfWidth, bool quick) {
    const Bitboards position = root.position;
    float best = NO_SCORE;
    for (int i = 0; i < n; ++i) {
        // A stop ends the iteration here (it is not saved either way): the later moves' tasks
        // would only start to throw it.
        check_abort();
        RootMove& r = root.moves[root.order[i]];
        const uint64_t t0 = now_ns();
        float alpha = std::max(r.score - halfWidth, LOWEST);
        float beta = std::min(r.score + halfWidth, HIGHEST);
        const Bitboards child = play_move(position, static_cast<int>(r.move));
        float s;
        bool rejected = false;

        if (mode == MODE_MINIMAX) {
            s = -search_minimax(child, depth - 1);
        } else if (quick) {
            if (depth >= QUICK_TASK_MIN_DEPTH) {
                const TaskValues v = run_k_tasks(child, alpha, beta, depth);
                s = v.count == 0 ? r.score
                    : v.aborted  ? v.values[v.count - 1]
                                 : combine_task_values(v.values, v.count, alpha, beta);
            } else {
                s = -search_alphabeta(child, -beta, -alpha, depth - 1);
            }
        } else {
            // The value the root falls back on when an abort cuts a collection
            // short: the last value obtained for this move, else its old score.
            float last = r.score;
            if (mode == MODE_FINAL && !root.complete && i > 0) {
                float test;
                if (depth > 7) {
                    const TaskValues v = run_k_tasks(child, alpha, beta, depth);
                    test = v.count == 0   ? last
                           : v.aborted      ? v.values[v.count - 1]
                                            : *std::max_element(v.values, v.values + v.count);
                } else {
                    test = -search_alphabeta(child, -best - NULL_WINDOW, -best, depth - 1);
                }
                last = test;
                rejected = test < best - 1.0f;
            }
            if (!rejected) {
                const TaskValues v = run_k_tasks(child, alpha, beta, depth);
                s = v.count == 0 ? last
                    : v.aborted  ? v.values[v.count - 1]
                                 : combine_task_values(v.values, v.count, alpha, beta);
                // A selective analysis's narrow windows widen by doubling steps: a value that moved
                // by discs is found in a few searches instead of dozens.
                const float growth = midgameCutWidth.load(std::memory_order_relaxed) > 0.0f ? 2.0f : 1.0f;
                float step = 0.75f * halfWidth;
                while (s < alpha && s > LOWEST) {
                    alpha = std::max(alpha - step, LOWEST);
                    step *= growth;
                    s = research(child, alpha, beta, depth, s);
                }
                step = 0.75f * halfWidth;
                while (s > beta && s < HIGHEST) {
                    beta = std::min(beta + step, HIGHEST);
                    step *= growth;
                    s = research(child, alpha, beta, depth, s);
                }
            } else {
                s = NO_SCORE;
            }
        }

        if (!rejected) {
            best = std::max(best, s);
            r.time += static_cast<float>(static_cast<double>(now_ns() - t0) * 1e-9);
        }
        extract_pv(position.player, position.opponent, static_cast<int>(r.move), r.variation, s == NO_SCORE ? 2 : depth);
        r.score = s;
        r.resultKind = s == NO_SCORE ? RESULT_NONE : RESULT_MIDGAME;
        r.depth = depth;
    }
    sort_root_moves(root, n);
    save_completed_iteration(root, depth);
}

void save_completed_iteration(RootSearch& root, int depth) {
    // A stop may have cut the tasks of some move short, which the loop above absorbs.
    check_abort();
    CompletedIteration& completed = root.completed;
    std::copy(std::begin(root.moves), std::end(root.moves), completed.moves);
    std::copy(std::begin(root.order), std::end(root.order), completed.order);
    completed.moveCount = root.moveCount;
    completed.depth = depth;
    completed.valid = true;
    if (stopRules.iterationDone != nullptr && analysingThread && stopRules.iterationDone(stopRules.context)) {
        stop_analysis(StopCause::Poll);
        check_abort();
    }
}

int run_root_schedule(RootSearch& root, int n, int requested, const ScheduleStep* steps, int count,
                      bool stopBeforeLast) {
    const float wb = window_base(root.ply);
    for (int i = 0; i < count; ++i) {
        const ScheduleStep& step = steps[i];
        if (stopBeforeLast && i == count - 1 && n < 2) break;
        if (step.after >= 0 && requested <= step.after) continue;
        const float width = step.scaled ? step.width * wb : step.width;
        search_root_iteration(root, step.depth == 0 ? requested : step.depth, n, step.mode, width, step.quick);
        if (step.dropMargin > 0.0f) n = drop_inferior_moves(root, n, step.dropMargin, step.keep);
    }
    return n;
}

int selective_schedule(int requested, ScheduleStep* steps) {
    constexpr int fixed = static_cast<int>(std::size(MIDGAME_SCHEDULE));
    int count = 0;
    for (int i = 0; i < fixed - 1; ++i) steps[count++] = MIDGAME_SCHEDULE[i];
    ScheduleStep step = MIDGAME_SCHEDULE[fixed - 2];
    step.dropMargin = SELECTIVE_DROP_MARGIN;
    step.keep = SELECTIVE_KEEP;
    step.width = SELECTIVE_WIDTH;
    for (int depth = step.depth + 2; depth < requested; depth += 2) {
        step.after = depth;
        step.depth = depth;
        steps[count++] = step;
    }
    steps[count++] = MIDGAME_SCHEDULE[fixed - 1];
    return count;
}

int search_midgame_root(RootSearch& root, int depth) {
    const int n = build_root_moves(root);
    root.moveCount = n;
    if (n == 0) return MAX_ROOT_MOVES;
    if (midgameCutWidth.load(std::memory_order_relaxed) > 0.0f) {
        ScheduleStep steps[MAX_SCHEDULE_STEPS];
        run_root_schedule(root, n, depth, steps, selective_schedule(depth, steps));
    } else {
        run_root_schedule(root, n, depth, MIDGAME_SCHEDULE, static_cast<int>(std::size(MIDGAME_SCHEDULE)));
    }
    return root.order[0];
}

}  // namespace brakka

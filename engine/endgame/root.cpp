// Endgame roots; see root.hpp for their roles.
//
// Root window: every score of the root lies strictly inside
//   (max(2 ps - 64, -64) - 2,  min(64 - 2 os, 64) + 2)
// where ps and os are the stable discs of the two sides: the player ends with
// at least ps discs and the opponent with at least os.
//
// Exact root without the complete flag: v is the best score so far; a later
// move is first tested (can it beat v?) and solved only when it can, so only
// the best move's score is exact and the others report no score.  With the
// complete flag every move is solved in the full root window.
//
// Selective passes, from selectiveRootMinEmpties on: before the exact pass, the whole root
// is searched with the tests selective (solve.hpp), once per confidence of
// SELECTIVE_ROOT_CONFIDENCES, each pass a fraction of the next one's cost: the first move's
// score by the tests around the estimate, every later move tested against the best and
// scored when it beats it.  A pass leaves its best move first in the order, its score as the
// next pass's estimate, and the move lists of its nodes in the table; a guess-free subtree's
// outcomes too, which are exact.  The exact pass then meets good move lists and starts its
// null-window tests next to the score.  What a pass guessed orders the exact pass only: the
// exact pass decides every move by its own tests and solves.
//
// Threads, from 13 empty squares on: the first move's exact score comes from
// null-window tests around the presearch's estimate (below 16 empty squares, where
// there is no presearch, from a window search; after selective passes, around the last
// pass's score), then every later move is
// tested against it, one move per thread (see LaterTests).  A test or solve of
// one child is shared by the tasks (shared_search): from splitRootMinEmpties on,
// it runs on the root's thread while the other tasks take the later moves of the
// nodes it splits (split_points.hpp); below, every task searches the child and
// the first to answer stops the others.  Null-window tests share out among the
// threads better than a window search, and split points better than one tree
// searched by every task, once the roots are large.
//
// Win/draw/loss root: each move is solved in the window (F, 2) from the root's
// view, which tells a win (>= 2) from a draw (0) and measures a loss only when
// it beats the best loss so far; once a draw is known, later moves are only
// tested for a win.  With root tasks, once the first move has its verdict every
// later move is tested at once, one move per thread (LaterTests), against the best
// loss F or, after a draw, for a win; a move that cannot beat F is then a loss
// without a solve of its own, which spares most solves of a lost root.
#include "engine/endgame/root.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <iterator>
#include <optional>
#include <type_traits>

#include "engine/board/moves.hpp"
#include "engine/board/stability.hpp"
#include "engine/endgame/last_empties.hpp"
#include "engine/endgame/selective_table.hpp"
#include "engine/endgame/solve.hpp"
#include "engine/endgame/split_points.hpp"
#include "engine/search/control.hpp"
#include "engine/search/pool.hpp"
#include "engine/search/root_tasks.hpp"
#include "engine/search/tables.hpp"

namespace brakka {

namespace {

constexpr int TASK_MIN_EMPTIES = 16;
// Below TASK_MIN_EMPTIES the exact root has no presearch, but from here on its moves are
// still solved by one task per thread; below, the tasks gain nothing.
constexpr int SHARED_SOLVE_MIN_EMPTIES = 13;

// Runs the presearch of a solving root on the first n entries of the order and
// returns how many it kept.  With `stopBeforeLast`, the last iteration is
// skipped when fewer than two moves remain (the caller then decides alone).
int presearch(RootSearch& root, int n, int empties, bool stopBeforeLast) {
    const int depth = empties < static_cast<int>(PRESEARCH_DEPTH.size()) ? PRESEARCH_DEPTH[empties] : 0;
    return root.iterate(root, n, depth, PRESEARCH_SCHEDULE, static_cast<int>(std::size(PRESEARCH_SCHEDULE)),
                        stopBeforeLast);
}

// Moves order[i] up among the first i + 1 entries past every entry with a
// strictly lower score.
void raise_in_order(RootSearch& root, int i) {
    const int index = root.order[i];
    const float score = root.moves[index].score;
    int j = i;
    while (j > 0 && root.moves[root.order[j - 1]].score < score) {
        root.order[j] = root.order[j - 1];
        --j;
    }
    root.order[j] = index;
}

// Holds the evaluation pool for the whole solving root, presearch included: every search
// thread then evaluates its positions itself, and the processors of the pool's workers,
// which would otherwise wait for batches, run search tasks instead (see
// solving_task_count).  Handing a node's few children to the workers costs more than
// evaluating them on the spot.  The presearch's K stays root_task_count: more tasks there
// speed the presearch up but leave the solve after it a worse order.
class PoolHeld {
public:
    PoolHeld() : held_(pool_try_acquire()) {}
    ~PoolHeld() {
        if (held_) pool_release();
    }
    PoolHeld(const PoolHeld&) = delete;
    PoolHeld& operator=(const PoolHeld&) = delete;

private:
    bool held_;
};

// Tasks per root move while solving: one per thread, the pool's included, at least two but on
// one thread (root_task_count says why).
int solving_task_count() { return threadCount == 1 ? 1 : std::clamp(threadCount, 2, MAX_ROOT_TASKS); }

// Split points only from splitRootMinEmpties (root.hpp) empty squares on: below, they cost
// more time than they save.

// Runs the search as k tasks on one child, split points or shared tree as `split` says (see
// splitRootMinEmpties), and returns its value.  A stopped task throws at its next node
// and stores nothing for the nodes it leaves.  Empty when an abort ended the search.
template <class F, class... Args>
auto shared_search(bool split, int k, const F& search, const Args&... args)
    -> std::optional<std::invoke_result_t<const F&, const Args&...>> {
    using R = std::invoke_result_t<const F&, const Args&...>;
    std::atomic<bool> done{false};
    std::atomic<bool> answered{false};
    std::optional<R> value;
    const auto task = [split, &search, &done, &answered, &value](const Args&... a) -> int {
        if (split && rootTaskIndex != 0) {
            help_splits(done);
            return 0;
        }
        struct Done {
            std::atomic<bool>& done;
            ~Done() { done.store(true, std::memory_order_release); }
        } const finished{done};
        const R r = search(a...);
        bool expected = false;
        if (answered.compare_exchange_strong(expected, true)) {
            value = r;
            if (!split) abortFlag.fetch_or(STOP_SIBLINGS, std::memory_order_relaxed);
        }
        return 0;
    };
    root_tasks_run(k, task, args...);
    if (!split) abortFlag.fetch_and(~STOP_SIBLINGS, std::memory_order_relaxed);
    return value;
}

// The pre-tests of the later root moves ("can it beat v?"), spread over the threads: each
// task takes the next untested root move and tests it alone, so the threads work on
// different subtrees without meeting.  Once every move is taken, a task that is done helps
// at the split points of the tests still running, or on roots without split points tests
// a move still open again (the same test on the same child: the tables and busy marks
// share the work, whichever ends first gives the answer).  Entries are positions in
// the root's order, which the root's loop only reorders below the move it is at.
//
// On roots without split points, the helpers still testing a move are stopped once every
// move has its answer (the stop bit of shared_search, which the caller clears): the root
// waits for every task, and a helper that joined a move late would keep it waiting for a
// test whose answer is known.
struct LaterTests {
    std::atomic<int> next{1};
    std::atomic<int> answered{0};
    std::atomic<bool> allAnswered{false};
    std::array<std::atomic<int>, MAX_ROOT_MOVES> state{};  // 0 open, 1 cannot beat, 2 can beat

    int against = NO_SCORE_INT;                             // the v tested, once run_all has run

    static constexpr int OPEN = 0, CANNOT_BEAT = 1, CAN_BEAT = 2;

    // Tests the later moves against v on `tasks` root tasks; a task cut short by an abort
    // leaves its move open.
    void run_all(const RootSearch& root, int tasks, int m, int empties, int v, bool split) {
        const auto task = [this, &root, m, empties, v, split](int) {
            run(root, m, empties, v, split);
            return 0;
        };
        root_tasks_run(tasks, task, 0);
        abortFlag.fetch_and(~STOP_SIBLINGS, std::memory_order_relaxed);
        against = v;
    }

    // What the tests say of entry i: OPEN before run_all and for the first move.
    int known(int i) const { return i == 0 || against == NO_SCORE_INT ? OPEN : state[i].load(); }

    void run(const RootSearch& root, int m, int empties, int v, bool split) {
        int j;
        while ((j = take(m, split)) > 0) {
            const Bitboards child = play_move(root.position, static_cast<int>(root.moves[root.order[j]].move));
            const int answer = test_ge(child, -v, empties - 1) ? CANNOT_BEAT : CAN_BEAT;
            int open = OPEN;
            if (state[j].compare_exchange_strong(open, answer)) {
                if (answered.fetch_add(1) + 1 == m - 1) {
                    allAnswered.store(true, std::memory_order_release);
                    if (!split) abortFlag.fetch_or(STOP_SIBLINGS, std::memory_order_relaxed);
                }
            }
        }
        if (split) help_splits(allAnswered);
    }

private:
    // The next untested move, else without split points one still open, else 0.
    int take(int m, bool split) {
        const int j = next.fetch_add(1);
        if (j < m) return j;
        if (!split)
            for (int k = 1; k < m; ++k)
                if (state[k].load() == OPEN) return k;
        return 0;
    }
};

// Makes the tests selective for its lifetime (solve.hpp), an abort's unwinding included.
class SelectiveTests {
public:
    SelectiveTests(float confidence, int below, ShallowSearch shallow) {
        selectiveConfidence.store(confidence, std::memory_order_relaxed);
        selectiveBelowEmpties.store(below, std::memory_order_relaxed);
        selectiveSearch.store(shallow, std::memory_order_relaxed);
        selective_table_new_pass();
    }
    ~SelectiveTests() {
        selectiveConfidence.store(0.0f, std::memory_order_relaxed);
        selectiveBelowEmpties.store(65, std::memory_order_relaxed);
        selectiveSearch.store(nullptr, std::memory_order_relaxed);
    }
    SelectiveTests(const SelectiveTests&) = delete;
    SelectiveTests& operator=(const SelectiveTests&) = delete;
};

// The exact score s of a root move, known to lie strictly between `low` and `high`, by
// null-window tests "s >= g" around an estimate, each run by every task, moving g two discs
// at a time towards the answer.  The threads share a null-window test better than a
// window search, whose principal nodes they all enter together.  NO_SCORE_INT when an
// abort cut a test short.
int exact_by_tests(Bitboards child, float estimate, int low, int high, int tasks, int e, bool split) {
    const auto opponent_above = [](Bitboards c, int bound, int n) { return test_gt(c, bound, n); };
    int g = 2 * static_cast<int>(std::lround(estimate / 2.0f));
    while (low + 2 < high - 2) {
        g = std::clamp(g, low + 2, high - 2);
        const std::optional<bool> above = shared_search(split, tasks, opponent_above, child, -g, e);
        if (!above) return NO_SCORE_INT;
        if (!*above) {  // s >= g
            low = g - 2;
            g += 2;
        } else {
            high = g;
            g -= 2;
        }
    }
    return low + 2;
}

// Exact score of a child below the presearch's range, solved on this thread: from ten empty
// squares by the ordered search with its tables, below by the last-empties solvers (which,
// without tables or orderings, search far more nodes from there on).
int solve_child(Bitboards child, int alpha, int beta, int empties) {
    if (empties >= 10) return solve_exact(child, alpha, beta, empties);
    if (empties >= 2) {
        EmptiesList list;
        build_empties_list(child, list);
        return solve_small(child, alpha, beta, list);
    }
    return solve_last(child);
}

// One selective pass over the root (see root.hpp): the first move's score by the tests
// around `estimate`, then every later move tested against the best so far and scored the same
// way when it beats it, all with the tests selective at `confidence`.  Moves the best move of
// the pass to the front of the order (ahead of the others, which keep their order) and
// returns its score, the next pass's estimate; NO_SCORE_INT when an abort cut it short.
int selective_pass(RootSearch& root, int m, int empties, float confidence, float estimate, int low, int high,
                   int tasks, bool split) {
    const SelectiveTests selective(confidence, empties - 1, root.shallow);
    const auto test = [](Bitboards c, int bound, int e) { return test_ge(c, bound, e); };
    int best = 0, v = NO_SCORE_INT;
    for (int i = 0; i < m; ++i) {
        const Bitboards child = play_move(root.position, static_cast<int>(root.moves[root.order[i]].move));
        if (i > 0) {
            const std::optional<bool> cannotBeat = shared_search(split, tasks, test, child, -v, empties - 1);
            if (!cannotBeat) return NO_SCORE_INT;
            if (*cannotBeat) continue;
        }
        const int s = exact_by_tests(child, i == 0 ? estimate : static_cast<float>(v + 2), i == 0 ? low : v, high,
                                     tasks, empties - 1, split);
        if (s == NO_SCORE_INT) return NO_SCORE_INT;
        if (i == 0 || s > v) {
            v = s;
            best = i;
        }
        if (v >= high) break;
    }
    const int index = root.order[best];
    for (int j = best; j > 0; --j) root.order[j] = root.order[j - 1];
    root.order[0] = index;
    return v;
}

}  // namespace

std::pair<int, int> count_stable(uint64_t player, uint64_t opponent) {
    if (((player | opponent) & CORNERS) == 0) return {0, 0};
    return {std::popcount(stable_discs(player, opponent)), std::popcount(stable_discs(opponent, player))};
}

int solve_exact_root(RootSearch& root) {
    const Bitboards position = root.position;
    const int n = build_root_moves(root);
    root.moveCount = n;
    if (n == 0) return 0;
    const int empties = 64 - std::popcount(position.player | position.opponent);
    const int tasks = empties >= SHARED_SOLVE_MIN_EMPTIES ? solving_task_count() : 1;
    const bool presearched = empties >= TASK_MIN_EMPTIES;
    const bool split = empties >= splitRootMinEmpties;
    const PoolHeld pool;
    const int m = presearched ? presearch(root, n, empties, false) : n;
    const auto [ps, os] = count_stable(position.player, position.opponent);
    const int alpha0 = std::max(2 * ps - 64, -64) - 2;
    const int beta = std::min(64 - 2 * os, 64) + 2;
    int v = alpha0;
    const auto solve = [](Bitboards c, int a, int b, int e) { return solve_exact(c, a, b, e); };
    const auto test = [](Bitboards c, int bound, int e) { return test_ge(c, bound, e); };
    LaterTests later;

    // The selective passes: each orders the root and estimates its score for the next, the
    // exact pass last.
    float estimate = m > 0 ? root.moves[root.order[0]].score : 0.0f;
    if (presearched && root.shallow != nullptr && empties >= selectiveRootMinEmpties && m > 0) {
        for (const float confidence : SELECTIVE_ROOT_CONFIDENCES) {
            const int guess = selective_pass(root, m, empties, confidence, estimate, alpha0, beta, tasks, split);
            if (guess != NO_SCORE_INT) estimate = static_cast<float>(guess);
        }
    }

    for (int i = 0; i < m; ++i) {
        // A stop ends the root here: the later moves' tasks would only start to throw it.
        check_abort();
        RootMove& r = root.moves[root.order[i]];
        const Bitboards child = play_move(position, static_cast<int>(r.move));
        int f = NO_SCORE_INT;
        if (tasks > 1) {
            if (i == 1 && !root.complete && m > 2) {
                // Every later move is tested once against the first move's score, one move
                // per thread.
                later.run_all(root, tasks, m, empties, v, split);
            }
            // A move that cannot beat an earlier v cannot beat this one (v only rises); one
            // that could is tested again only if v rose since.  A test cut short by an abort
            // proves nothing; the solve below then aborts as well.
            bool cannotBeat = false;
            if (i > 0 && !root.complete) {
                const int known = later.known(i);
                if (known == LaterTests::CANNOT_BEAT) {
                    cannotBeat = true;
                } else if (known == LaterTests::OPEN || v != later.against) {
                    const std::optional<bool> tested = shared_search(split, tasks, test, child, -v, empties - 1);
                    cannotBeat = tested.value_or(false);
                }
            }
            if (i == 0 && presearched && r.score > NO_SCORE) {
                f = exact_by_tests(child, estimate, v, beta, tasks, empties - 1, split);
            } else if (!cannotBeat) {
                if (const std::optional<int> solved = shared_search(split, tasks, solve, child, -beta, -v, empties - 1))
                    f = -*solved;
            }
        } else {
            f = -solve_child(child, -beta, -v, empties - 1);
        }
        if (f > v) {
            if (!root.complete) v = f;
        } else {
            f = NO_SCORE_INT;
        }
        extract_pv(position.player, position.opponent, static_cast<int>(r.move), r.variation,
                   f == NO_SCORE_INT ? 2 : empties);
        r.depth = empties;
        r.resultKind = RESULT_EXACT;
        r.score = static_cast<float>(f);
        raise_in_order(root, i);
        if (!root.complete && v >= beta) {
            root.moveCount = i + 1;
            break;
        }
    }
    return root.order[0];
}

int solve_wld_root(RootSearch& root) {
    const Bitboards position = root.position;
    const int n = build_root_moves(root);
    root.moveCount = n;
    if (n == 0) return 0;
    const int empties = 64 - std::popcount(position.player | position.opponent);
    const int tasks = empties >= TASK_MIN_EMPTIES ? solving_task_count() : 1;
    // Its solves share a child's tree without split points, which only cost time here.
    const bool split = false;
    const PoolHeld pool;
    const int m = presearch(root, n, empties, true);
    // A lone move still gets its verdict: a caller asking for win/draw/loss must
    // not receive a midgame estimate in its place, so it is solved below like
    // any other move (the presearch's last iteration is of no use for it).

    int result = root.order[0];
    const auto [ps, os] = count_stable(position.player, position.opponent);
    int best = std::max(2 * ps - 64, -64) - 2;  // F: the best loss so far, or 0 once a draw is known
    bool drawFound = false;
    const auto solve = [](Bitboards c, int a, int b, int e) { return solve_exact(c, a, b, e); };
    const auto test = [](Bitboards c, int bound, int e) { return test_ge(c, bound, e); };

    LaterTests later;

    for (int i = 0; i < m; ++i) {
        check_abort();  // as in the exact root
        RootMove& r = root.moves[root.order[i]];
        r.resultKind = RESULT_NONE;
        const Bitboards child = play_move(position, static_cast<int>(r.move));
        if (i == 1 && tasks > 1 && m > 2) {
            // Every later move is tested once, one move per thread, against what decides it
            // now: a win once a draw is known, else beating the best loss F.
            later.run_all(root, tasks, m, empties, best, split);
        }
        // A move that cannot beat the tested F cannot beat the best loss since (it only
        // rises) nor win; it keeps the verdict its own solve would give it.
        const int known = later.known(i);
        if (known == LaterTests::CANNOT_BEAT) {
            if (!drawFound) r.resultKind = RESULT_LOSS;
        } else if (drawFound) {
            const bool win = known == LaterTests::CAN_BEAT && later.against == 0;
            const std::optional<bool> tested =
                win ? std::optional<bool>(false) : shared_search(split, tasks, test, child, 0, empties - 1);
            if (tested && !*tested) {
                r.resultKind = RESULT_WIN;
                result = root.order[i];
            }
        } else {
            const std::optional<int> solved = shared_search(split, tasks, solve, child, -2, -best, empties - 1);
            // A solve cut short by an abort stays undetermined (kind 0), not a loss.
            if (solved) {
                const int f = -*solved;
                if (f >= 1) {
                    r.resultKind = RESULT_WIN;
                    result = root.order[i];
                } else if (f == 0) {
                    r.resultKind = RESULT_DRAW;
                    if (best < 0) {
                        r.score = 0.0f;
                        best = 0;
                        result = root.order[i];
                    }
                    drawFound = true;
                } else {
                    r.resultKind = RESULT_LOSS;
                    if (f > best) {
                        r.score = static_cast<float>(f);
                        best = f;
                        result = root.order[i];
                    }
                }
            }
        }
        extract_pv(position.player, position.opponent, static_cast<int>(r.move), r.variation, empties);
        r.depth = empties;
        if (r.resultKind == RESULT_WIN) {
            root.moveCount = i + 1;
            break;
        }
    }
    return result;
}

int solve_last_ply(RootSearch& root) {
    const Bitboards position = root.position;
    int bestSquare = NO_MOVE, bestDiff = -64;
    for (uint64_t m = legal_moves(position.player, position.opponent); m != 0; m &= m - 1) {
        const int square = std::countr_zero(m);
        const Bitboards child = play_move(position, square);
        const int diff = std::popcount(child.opponent) - std::popcount(child.player);
        if (bestSquare == NO_MOVE || diff > bestDiff) {
            bestSquare = square;
            bestDiff = diff;
        }
    }
    RootMove& r = root.moves[0];
    r = RootMove{};
    r.move = static_cast<uint64_t>(bestSquare);
    r.score = static_cast<float>(bestDiff);
    r.depth = 1;
    r.resultKind = RESULT_MIDGAME;
    r.variation[0] = static_cast<uint8_t>(bestSquare);
    r.variation[1] = NO_MOVE;
    root.moveCount = 1;
    root.order[0] = 0;
    return 0;
}

}  // namespace brakka

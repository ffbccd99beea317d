// The analysis entry points.  Each turns the caller's Board into bitboards once
// (board_to_bitboards), sets up one RootSearch on its own stack, runs exactly one root
// on it, and turns the records' squares into Board cells once as it writes its results.
//
//   entry point -> the root's position, ply and flags -> run_analysis: the stop rules,
//   a new table generation, then dispatch to exactly one root search by the number of
//   empty squares -> the entry point reads the records, best first.
//
// Which root runs: at most one empty square the last-ply solver; otherwise the
// exact endgame root up to exactThreshold empty squares, the win/draw/loss root
// up to wldThreshold, else the midgame root at midgameDepth.  engine_solve sets
// exactThreshold to the number of empty squares, engine_wld wldThreshold, so
// each reaches its own root whatever that number is.
//
// Results leave out what is not a result of the question asked: a move without
// a score, a move the root could not play (NO_MOVE), and, for the solving
// roots, the moves the presearch dropped, which carry only a midgame estimate.
#include "engine/interface/request.hpp"

#include <algorithm>
#include <bit>
#include <iterator>

#include "engine/board/square.hpp"
#include "engine/endgame/root.hpp"
#include "engine/interface/lifecycle.hpp"
#include "engine/midgame/cut_table.hpp"
#include "engine/midgame/root.hpp"
#include "engine/midgame/shallow_search.hpp"
#include "engine/midgame/search.hpp"
#include "engine/search/control.hpp"
#include "engine/search/root_records.hpp"
#include "engine/search/tables.hpp"

namespace brakka {

static_assert(ANALYSIS_CAPACITY == MAX_ROOT_MOVES, "engine_analyse writes a record per root move");

namespace {

// Which root a request runs (see the top of this file).
struct RootChoice {
    int exactThreshold = 0;
    int wldThreshold = 0;
    int midgameDepth = 0;
};

// The root of the analysis running now, for engine_iteration_records; null between analyses.
const RootSearch* activeRoot = nullptr;
// The confidence of its cuts, percent (0: full width).
double activeConfidence = 0.0;

// The confidence of a midgame record of root depth `depth`: the root searches its children one
// ply less deep, and no node below MIN_CUT_DEPTH is cut.
float record_confidence(double confidence, int depth) {
    return confidence > 0.0 && depth - 1 >= cut_table::MIN_CUT_DEPTH ? static_cast<float>(confidence) : 100.0f;
}

// The root's position, ply and flags from the caller's Board, and how many moves it lists
// (the capacity of the caller's results); the midgame iterations are plugged in for the
// solving roots' presearch.
void set_up(RootSearch& root, const uint8_t* board, int colour, bool complete, int capacity) {
    root.position = board_to_bitboards(board, colour);
    root.ply = std::popcount(root.position.player | root.position.opponent) - 4;
    root.complete = complete;
    root.moveLimit = capacity;
    root.iterate = run_root_schedule;
    root.shallow = search_shallow;
}

// Whether a record holds what a solving root proved: an exact score or a win/draw/loss
// verdict.  A solve that a stop cut short leaves its move without either (no score, or
// RESULT_NONE), so a proven record comes from a search that ran to its end.
bool proven(const RootMove& r) {
    return (r.resultKind == RESULT_EXACT && r.score != NO_SCORE) || r.resultKind == RESULT_WIN ||
           r.resultKind == RESULT_DRAW || r.resultKind == RESULT_LOSS;
}

// Back to the records of the last completed iteration, when a limit stopped the analysis,
// keeping in place of their estimates what a solving root proved before the stop (the
// midgame roots prove nothing); false when there is nothing to report.  Without a
// completed iteration (a solve too small for a presearch) the proven records alone remain.
bool restore_completed_iteration(RootSearch& root) {
    if (stopCause.load() != static_cast<int>(StopCause::Limit)) return false;
    RootMove kept[MAX_ROOT_MOVES];
    int provenCount = 0;
    for (int i = 0; i < std::min(root.moveCount, MAX_ROOT_MOVES); ++i)
        if (proven(root.moves[i])) kept[provenCount++] = root.moves[i];
    const CompletedIteration& completed = root.completed;
    if (!completed.valid) {
        for (int i = 0; i < std::min(root.moveCount, MAX_ROOT_MOVES); ++i)
            if (!proven(root.moves[i])) root.moves[i].resultKind = RESULT_NONE;
        return provenCount > 0;
    }
    std::copy(std::begin(completed.moves), std::end(completed.moves), root.moves);
    std::copy(std::begin(completed.order), std::end(completed.order), root.order);
    root.moveCount = completed.moveCount;
    for (int k = 0; k < provenCount; ++k)
        for (int i = 0; i < std::min(root.moveCount, MAX_ROOT_MOVES); ++i)
            if (root.moves[i].move == kept[k].move) root.moves[i] = kept[k];
    return true;
}

// The span in which engine_stop reaches the analysis: it starts after the stop signal
// was reset for this analysis.
struct StopWindow {
    StopWindow() { lifecycle_analysis_running(true); }
    ~StopWindow() { lifecycle_analysis_running(false); }
    StopWindow(const StopWindow&) = delete;
    StopWindow& operator=(const StopWindow&) = delete;
};

// Sets the stop rules of one analysis on the calling thread, and reads back what they did.
// The caller's poll applies from the start, the limits (and the analysis's clock) from
// start_search on: the zeroing of the tables that a new generation may need is no part of
// the search, and a time limit leaves the search its whole time.
class StopScope {
public:
    StopScope(const AnalysisControl* control, AnalysisReport* report, const RootSearch* root)
        : control_(control), report_(report), root_(root), start_(now_ns()) {
        StopRules rules;
        if (control != nullptr) {
            rules.poll = control->poll;
            rules.iterationDone = control->iterationDone;
            rules.context = control->context;
        }
        stopRules = rules;
        stopCause.store(static_cast<int>(StopCause::None));
        analysingThread = true;
    }
    ~StopScope() {
        analysingThread = false;
        stopRules = StopRules{};
        abortFlag.fetch_and(~STOP_REQUESTED, std::memory_order_relaxed);
        const int cause = stopCause.exchange(static_cast<int>(StopCause::None));
        if (report_ == nullptr) return;
        report_->nodes = take_nodes();
        report_->seconds = static_cast<double>(now_ns() - start_) * 1e-9;
        report_->polledStop = cause == static_cast<int>(StopCause::Poll);
        report_->cutShort = cause == static_cast<int>(StopCause::Limit);
        const bool completed = root_ != nullptr && root_->completed.valid;
        report_->depth = report_->cutShort && completed ? root_->completed.depth : 0;
    }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

    // A new table generation, whose zeroing (when one is due) runs the caller's poll and
    // ends on a stop, which this throws; then the limits and the clock start.
    void start_search() {
        if (!tablesCleared && !tables_new_generation_stoppable()) check_abort();
        tablesCleared = false;
        start_ = now_ns();
        if (control_ == nullptr) return;
        if (control_->seconds > 0.0)
            stopRules.deadlineNs = start_ + static_cast<uint64_t>(std::min(control_->seconds, 1e7) * 1e9);
        stopRules.maxNodes = control_->nodes;
    }

private:
    const AnalysisControl* control_;
    AnalysisReport* report_;
    const RootSearch* root_;
    uint64_t start_;
};

// Runs the one root the request asks for; false when a stop left no records to report.
bool dispatch_analysis(RootSearch& root, const RootChoice& choice, StopScope& scope) {
    abortFlag.store(0, std::memory_order_relaxed);
    take_nodes();
    const StopWindow window;
    const int empties = 60 - root.ply;
    try {
        scope.start_search();
        if (root.ply >= 59)
            solve_last_ply(root);
        else if (empties <= choice.exactThreshold)
            solve_exact_root(root);
        else if (empties <= choice.wldThreshold)
            solve_wld_root(root);
        else
            search_midgame_root(root, choice.midgameDepth);
        // A stop that only cut the tasks of the last root move short, which the root absorbs,
        // ends the analysis all the same: that move has no answer.
        check_abort();
        return true;
    } catch (RESULTAT_ANALYSE) {
        return restore_completed_iteration(root);
    }
}

// Runs the analysis; returns how many records it leaves to read, in root.order order
// (0 when a stop left none).
int run_analysis(RootSearch& root, const RootChoice& choice, const AnalysisControl* control, AnalysisReport* report) {
    StopScope scope(control, report, &root);
    activeRoot = &root;
    const bool found = dispatch_analysis(root, choice, scope);
    activeRoot = nullptr;
    return found ? std::min(root.moveCount, MAX_ROOT_MOVES) : 0;
}

// The midgame records in the order a reader takes for best first: those of the deepest
// search (the final iteration) first, best first, then the moves dropped by earlier
// iterations, deeper before shallower, each group best first.  The root keeps the dropped
// moves behind the others in the order it dropped them, whatever their values.
// Sorts the record indices order[0..n) so, stably.
void by_depth_then_score(const RootMove* moves, int* order, int n) {
    std::stable_sort(order, order + n, [moves](int a, int b) {
        const RootMove &x = moves[a], &y = moves[b];
        if (x.depth != y.depth) return x.depth > y.depth;
        return x.score > y.score;
    });
}

// The analysis records of root records moves[order[0..n)], those without a result left out.
int records_of(const RootMove* moves, const int* order, int n, int ply, AnalysedMove out[ANALYSIS_CAPACITY],
               double confidence) {
    const int empties = 60 - ply;
    int k = 0;
    for (int i = 0; i < n; ++i) {
        const RootMove& r = moves[order[i]];
        if (r.move == NO_MOVE) continue;
        AnalysedMove& a = out[k];
        switch (r.resultKind) {
            case RESULT_EXACT: a.kind = RecordKind::Exact; break;
            case RESULT_WIN: a.kind = RecordKind::Win; break;
            case RESULT_DRAW: a.kind = RecordKind::Draw; break;
            case RESULT_LOSS: a.kind = RecordKind::Loss; break;
            case RESULT_MIDGAME: a.kind = RecordKind::Midgame; break;
            default:
                // The last ply is played out exactly, whatever the root was asked.
                if (ply < 59 || r.score == NO_SCORE) continue;
                a.kind = RecordKind::Exact;
        }
        if (a.kind != RecordKind::Win && a.kind != RecordKind::Draw && a.kind != RecordKind::Loss &&
            r.score == NO_SCORE)
            continue;
        a.cell = square_to_cell(static_cast<int>(r.move));
        a.score = a.kind == RecordKind::Win ? 1.0f : a.kind == RecordKind::Loss ? -1.0f
                  : a.kind == RecordKind::Draw ? 0.0f : r.score;
        a.depth = ply >= 59 ? empties : r.depth;
        a.confidence = a.kind == RecordKind::Midgame ? record_confidence(confidence, a.depth) : 100.0f;
        a.variationLength = 0;
        for (int j = 0; j < 16 && r.variation[j] < 64; ++j) a.variation[a.variationLength++] = square_to_cell(r.variation[j]);
        if (a.variationLength == 0) a.variation[a.variationLength++] = a.cell;
        ++k;
    }
    return k;
}

}  // namespace

int engine_solve(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], int scores[RESULT_CAPACITY],
                 bool complete, const AnalysisControl* control, AnalysisReport* report) {
    RootSearch root;
    set_up(root, board, colour, complete, RESULT_CAPACITY);
    RootChoice choice;
    choice.exactThreshold = 60 - root.ply;
    const int n = run_analysis(root, choice, control, report);
    int k = 0;
    for (int i = 0; i < n && k < RESULT_CAPACITY; ++i) {
        const RootMove& r = root.moves[root.order[i]];
        // The last-ply solver's score is exact too (a board whose border bytes
        // read as empty can pass the caller's count with one empty square).
        const bool exact = r.resultKind == RESULT_EXACT || root.ply >= 59;
        if (r.score == NO_SCORE || r.move == NO_MOVE || !exact) continue;
        moves[k] = square_to_cell(static_cast<int>(r.move));
        scores[k] = static_cast<int>(r.score);
        ++k;
    }
    return k;
}

int engine_wld(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], int outcomes[RESULT_CAPACITY],
               const AnalysisControl* control, AnalysisReport* report) {
    RootSearch root;
    set_up(root, board, colour, false, RESULT_CAPACITY);
    RootChoice choice;
    choice.wldThreshold = 60 - root.ply;
    const int n = run_analysis(root, choice, control, report);
    int k = 0;
    for (int i = 0; i < n && k < RESULT_CAPACITY; ++i) {
        const RootMove& r = root.moves[root.order[i]];
        if (r.move == NO_MOVE) continue;
        int outcome;
        switch (r.resultKind) {
            case RESULT_WIN: outcome = 1; break;
            case RESULT_DRAW: outcome = 0; break;
            case RESULT_LOSS: outcome = -1; break;
            default:
                // The last ply is played out exactly: its verdict is the sign of
                // its score.  Any other record has no verdict (not solved, or only
                // a presearch estimate) and is left out.
                if (root.ply < 59) continue;
                outcome = r.score > 0.0f ? 1 : r.score < 0.0f ? -1 : 0;
        }
        moves[k] = square_to_cell(static_cast<int>(r.move));
        outcomes[k] = outcome;
        ++k;
    }
    return k;
}

int engine_evaluate(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], float values[RESULT_CAPACITY],
                    int depth, bool complete, const AnalysisControl* control, AnalysisReport* report) {
    RootSearch root;
    set_up(root, board, colour, complete, RESULT_CAPACITY);
    RootChoice choice;
    choice.midgameDepth = depth;
    const int n = run_analysis(root, choice, control, report);
    int order[MAX_ROOT_MOVES];
    std::copy(root.order, root.order + n, order);
    by_depth_then_score(root.moves, order, n);
    int k = 0;
    for (int i = 0; i < n && k < RESULT_CAPACITY; ++i) {
        const RootMove& r = root.moves[order[i]];
        if (r.score == NO_SCORE || r.move == NO_MOVE) continue;
        moves[k] = square_to_cell(static_cast<int>(r.move));
        values[k] = r.score;
        ++k;
    }
    return k;
}

float engine_alphabeta(const uint8_t* board, int colour, int depth, const AnalysisControl* control,
                       AnalysisReport* report) {
    const Bitboards position = board_to_bitboards(board, colour);
    StopScope scope(control, report, nullptr);
    abortFlag.store(0, std::memory_order_relaxed);
    const StopWindow window;
    try {
        scope.start_search();
        return search_alphabeta(position, -64.0f, 64.0f, depth);
    } catch (RESULTAT_ANALYSE) {
        return 0.0f;
    }
}

int engine_analyse(const uint8_t* board, int colour, AnalysisKind kind, int depth, bool complete,
                   AnalysedMove out[ANALYSIS_CAPACITY], const AnalysisControl* control, AnalysisReport* report,
                   double confidence) {
    RootSearch root;
    set_up(root, board, colour, kind != AnalysisKind::WinDrawLoss && complete, ANALYSIS_CAPACITY);
    const int empties = 60 - root.ply;
    if (kind != AnalysisKind::Midgame) confidence = 0.0;
    RootChoice choice;
    switch (kind) {
        case AnalysisKind::Exact: choice.exactThreshold = empties; break;
        case AnalysisKind::WinDrawLoss: choice.wldThreshold = empties; break;
        case AnalysisKind::Midgame:
            // Every line of a search as deep as the empty squares reaches the end of the game.
            choice.midgameDepth = confidence > 0.0 ? std::max(2, std::min(depth, empties)) : depth;
            break;
    }
    activeConfidence = confidence;
    const SelectiveScope selective(confidence);
    const int n = run_analysis(root, choice, control, report);
    activeConfidence = 0.0;
    int order[MAX_ROOT_MOVES];
    std::copy(root.order, root.order + n, order);
    if (kind == AnalysisKind::Midgame || (report != nullptr && report->cutShort)) by_depth_then_score(root.moves, order, n);
    return records_of(root.moves, order, n, root.ply, out, confidence);
}

int engine_iteration_records(AnalysedMove out[ANALYSIS_CAPACITY], int& depth, uint64_t& nodes) {
    nodes = nodes_so_far();
    if (activeRoot == nullptr) {
        depth = 0;
        return 0;
    }
    const CompletedIteration& done = activeRoot->completed;
    depth = done.depth;
    // Record indices in square order, as the iteration left them.
    const int n = std::min(done.moveCount, MAX_ROOT_MOVES);
    int order[MAX_ROOT_MOVES];
    for (int i = 0; i < n; ++i) order[i] = i;
    by_depth_then_score(done.moves, order, n);
    return records_of(done.moves, order, n, activeRoot->ply, out, activeConfidence);
}

}  // namespace brakka

// The analysis request: one engine-wide record through which every analysis
// passes.
//
//   entry point -> reset (a new table generation) -> load the board ->
//   set side, ply and the three limits -> run_analysis: publish the root
//   globals, dispatch to exactly one root search by the number of empty
//   squares, copy the root records into the record's entry for this ply ->
//   the entry point reads them back as (cell, value) pairs, best first.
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
#include <cstdlib>
#include <cstring>

#include "engine/board/square.hpp"
#include "engine/endgame/root.hpp"
#include "engine/midgame/root.hpp"
#include "engine/midgame/search.hpp"
#include "engine/search/control.hpp"
#include "engine/search/tables.hpp"

namespace brakka {

struct PlyEntry {
    int32_t moveCount;
    RootMove moves[MAX_ROOT_MOVES];  // move field as a MailboxBoard index (NO_MOVE stays)
};

struct AnalysisRequest {
    MailboxBoard board;
    int32_t sideToMove;
    int32_t ply;
    int32_t exactThreshold;
    int32_t wldThreshold;
    int32_t midgameDepth;
    PlyEntry plies[60];
};

AnalysisRequest* analysisRequest = nullptr;

namespace {

constexpr std::size_t REQUEST_BLOCK = (sizeof(AnalysisRequest) + 63) / 64 * 64;

// The record keeps one entry per ply 0..59; a hand-made board with no empty
// cell (ply 60) or with fewer than four discs (ply below 0) uses the nearest.
int entry_index(int ply) { return std::clamp(ply, 0, 59); }

void reset_request(AnalysisRequest& request) {
    std::memset(&request, 0, sizeof request);
    request.board = START_MAILBOX;
    request.sideToMove = BLACK;
    request.ply = 0;
    tables_new_generation();
}

// Reset, then the caller's 64 playing cells, side and ply.
void common_setup(AnalysisRequest& request, const uint8_t* board, int colour) {
    reset_request(request);
    load_board(request.board, board);
    request.sideToMove = colour;
    int empties = 0;
    for (int m = 10; m <= 80; ++m)
        if (MAILBOX_TO_CELL[m] != BORDER && request.board[m] == EMPTY) ++empties;
    request.ply = 60 - empties;
}

void clear_root_globals() {
    rootPosition = {};
    rootSide = 0;
    rootPly = 0;
    exactThreshold = wldThreshold = midgameDepth = 0;
    completeFlag = false;
    abortFlag.store(0, std::memory_order_relaxed);
    rootMoveCount = 0;
    std::memset(root_moves, 0, sizeof root_moves);
    std::memset(root_order, 0, sizeof root_order);
}

void publish(const AnalysisRequest& request, bool complete) {
    clear_root_globals();
    exactThreshold = request.exactThreshold;
    wldThreshold = request.wldThreshold;
    midgameDepth = request.midgameDepth;
    completeFlag = complete;
    rootSide = request.sideToMove;
    rootPly = request.ply;
    rootPosition = board_to_colour_masks(request.board);
}

// Back to the records of the last completed iteration, when a limit stopped the analysis
// after one; false when there is none to report.
bool restore_completed_iteration() {
    if (stopCause.load() != static_cast<int>(StopCause::Limit) || !completedIteration.valid) return false;
    std::copy(std::begin(completedIteration.moves), std::end(completedIteration.moves), root_moves);
    std::copy(std::begin(completedIteration.order), std::end(completedIteration.order), root_order);
    rootMoveCount = completedIteration.moveCount;
    return true;
}

// Runs the one root the request asks for; false when a stop left no records to report.
bool dispatch_analysis() {
    if (!tablesCleared) tables_new_generation();
    tablesCleared = false;
    abortFlag.store(0, std::memory_order_relaxed);
    take_nodes();
    const int empties = 60 - rootPly;
    try {
        if (rootPly >= 59)
            solve_last_ply();
        else if (empties <= exactThreshold)
            solve_exact_root();
        else if (empties <= wldThreshold)
            solve_wld_root();
        else
            search_midgame_root(colour_masks_to_bitboards(rootPosition, rootSide), midgameDepth, rootPly);
        return true;
    } catch (RESULTAT_ANALYSE) {
        return restore_completed_iteration();
    }
}

// Sets the stop rules of one analysis on the calling thread, and reads back what they did.
class StopScope {
public:
    StopScope(const AnalysisControl* control, AnalysisReport* report) : report_(report), start_(now_ns()) {
        StopRules rules;
        if (control != nullptr) {
            rules.poll = control->poll;
            rules.iterationDone = control->iterationDone;
            rules.context = control->context;
            if (control->seconds > 0.0)
                rules.deadlineNs = start_ + static_cast<uint64_t>(std::min(control->seconds, 1e7) * 1e9);
            rules.maxNodes = control->nodes;
        }
        stopRules = rules;
        stopCause.store(static_cast<int>(StopCause::None));
        completedIteration.valid = false;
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
        report_->depth = report_->cutShort && completedIteration.valid ? completedIteration.depth : 0;
    }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    AnalysisReport* report_;
    uint64_t start_;
};

void copy_results(AnalysisRequest& request) {
    PlyEntry& entry = request.plies[entry_index(request.ply)];
    entry.moveCount = std::min(rootMoveCount, MAX_ROOT_MOVES);
    for (int i = 0; i < entry.moveCount; ++i) {
        entry.moves[i] = root_moves[root_order[i]];
        entry.moves[i].move = static_cast<uint64_t>(square_to_mailbox(static_cast<int>(entry.moves[i].move)));
    }
}

void run_analysis(AnalysisRequest& request, bool complete, const AnalysisControl* control, AnalysisReport* report) {
    const StopScope scope(control, report);
    publish(request, complete);
    if (dispatch_analysis()) copy_results(request);
}

const PlyEntry& results_of(const AnalysisRequest& request) { return request.plies[entry_index(request.ply)]; }

// The midgame records in the order a reader takes for best first: those of the deepest
// search (the final iteration) first, best first, then the moves dropped by earlier
// iterations, deeper before shallower, each group best first.  The root keeps the dropped
// moves behind the others in the order it dropped them, whatever their values.
int by_depth_then_score(const RootMove* moves, int count, int order[MAX_ROOT_MOVES]) {
    const int n = std::min(count, MAX_ROOT_MOVES);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order, order + n, [moves](int a, int b) {
        const RootMove &x = moves[a], &y = moves[b];
        if (x.depth != y.depth) return x.depth > y.depth;
        return x.score > y.score;
    });
    return n;
}

int by_depth_then_score(const PlyEntry& entry, int order[MAX_ROOT_MOVES]) {
    return by_depth_then_score(entry.moves, entry.moveCount, order);
}

// The analysis records of root records moves[order[0..n)], those without a result left out;
// `cell` gives the Board cell of a record's move field.
template <class Cell>
int records_of(const RootMove* moves, const int* order, int n, int ply, Cell cell, AnalysedMove out[RESULT_CAPACITY]) {
    const int empties = 60 - ply;
    int k = 0;
    for (int i = 0; i < n && k < RESULT_CAPACITY; ++i) {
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
        a.cell = cell(r);
        a.score = a.kind == RecordKind::Win ? 1.0f : a.kind == RecordKind::Loss ? -1.0f
                  : a.kind == RecordKind::Draw ? 0.0f : r.score;
        a.depth = ply >= 59 ? empties : r.depth;
        a.variationLength = 0;
        for (int j = 0; j < 16 && r.variation[j] < 64; ++j) a.variation[a.variationLength++] = square_to_cell(r.variation[j]);
        if (a.variationLength == 0) a.variation[a.variationLength++] = a.cell;
        ++k;
    }
    return k;
}

}  // namespace

int request_allocate() {
    if (analysisRequest != nullptr) return 0;
    void* block = std::aligned_alloc(64, REQUEST_BLOCK);
    if (block == nullptr) return 8;
    std::memset(block, 0, REQUEST_BLOCK);
    analysisRequest = static_cast<AnalysisRequest*>(block);
    return 0;
}

void request_release() {
    std::free(analysisRequest);
    analysisRequest = nullptr;
}

int engine_solve(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], int scores[RESULT_CAPACITY],
                 bool complete, const AnalysisControl* control, AnalysisReport* report) {
    AnalysisRequest& request = *analysisRequest;
    common_setup(request, board, colour);
    request.exactThreshold = 60 - request.ply;
    run_analysis(request, complete, control, report);
    const PlyEntry& entry = results_of(request);
    int k = 0;
    for (int i = 0; i < entry.moveCount && k < RESULT_CAPACITY; ++i) {
        const RootMove& r = entry.moves[i];
        // The last-ply solver's score is exact too (a board whose border bytes
        // read as empty can pass the caller's count with one empty square).
        const bool exact = r.resultKind == RESULT_EXACT || request.ply >= 59;
        if (r.score == NO_SCORE || r.move == NO_MOVE || !exact) continue;
        moves[k] = mailbox_to_cell(static_cast<int>(r.move));
        scores[k] = static_cast<int>(r.score);
        ++k;
    }
    return k;
}

int engine_wld(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], int outcomes[RESULT_CAPACITY],
               const AnalysisControl* control, AnalysisReport* report) {
    AnalysisRequest& request = *analysisRequest;
    common_setup(request, board, colour);
    request.wldThreshold = 60 - request.ply;
    run_analysis(request, false, control, report);
    const PlyEntry& entry = results_of(request);
    int k = 0;
    for (int i = 0; i < entry.moveCount && k < RESULT_CAPACITY; ++i) {
        const RootMove& r = entry.moves[i];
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
                if (request.ply < 59) continue;
                outcome = r.score > 0.0f ? 1 : r.score < 0.0f ? -1 : 0;
        }
        moves[k] = mailbox_to_cell(static_cast<int>(r.move));
        outcomes[k] = outcome;
        ++k;
    }
    return k;
}

int engine_evaluate(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], float values[RESULT_CAPACITY],
                    int depth, bool complete, const AnalysisControl* control, AnalysisReport* report) {
    AnalysisRequest& request = *analysisRequest;
    common_setup(request, board, colour);
    request.midgameDepth = depth;
    run_analysis(request, complete, control, report);
    const PlyEntry& entry = results_of(request);
    int order[MAX_ROOT_MOVES];
    const int n = by_depth_then_score(entry, order);
    int k = 0;
    for (int i = 0; i < n && k < RESULT_CAPACITY; ++i) {
        const RootMove& r = entry.moves[order[i]];
        if (r.score == NO_SCORE || r.move == NO_MOVE) continue;
        moves[k] = mailbox_to_cell(static_cast<int>(r.move));
        values[k] = r.score;
        ++k;
    }
    return k;
}

float engine_alphabeta(const uint8_t* board, int colour, int depth, const AnalysisControl* control,
                       AnalysisReport* report) {
    AnalysisRequest& request = *analysisRequest;
    common_setup(request, board, colour);
    request.midgameDepth = depth;
    const StopScope scope(control, report);
    publish(request, false);
    tablesCleared = false;
    try {
        return search_alphabeta(colour_masks_to_bitboards(rootPosition, rootSide), -64.0f, 64.0f, depth);
    } catch (RESULTAT_ANALYSE) {
        return 0.0f;
    }
}

int engine_analyse(const uint8_t* board, int colour, AnalysisKind kind, int depth, bool complete,
                   AnalysedMove out[RESULT_CAPACITY], const AnalysisControl* control, AnalysisReport* report) {
    AnalysisRequest& request = *analysisRequest;
    common_setup(request, board, colour);
    const int empties = 60 - request.ply;
    switch (kind) {
        case AnalysisKind::Exact: request.exactThreshold = empties; break;
        case AnalysisKind::WinDrawLoss: request.wldThreshold = empties; break;
        case AnalysisKind::Midgame: request.midgameDepth = depth; break;
    }
    run_analysis(request, kind != AnalysisKind::WinDrawLoss && complete, control, report);
    const PlyEntry& entry = results_of(request);
    int order[MAX_ROOT_MOVES];
    int n = std::min(entry.moveCount, MAX_ROOT_MOVES);
    if (kind == AnalysisKind::Midgame || (report != nullptr && report->cutShort)) {
        n = by_depth_then_score(entry, order);
    } else {
        for (int i = 0; i < n; ++i) order[i] = i;
    }
    return records_of(entry.moves, order, n, request.ply,
                      [](const RootMove& r) { return mailbox_to_cell(static_cast<int>(r.move)); }, out);
}

int engine_iteration_records(AnalysedMove out[RESULT_CAPACITY], int& depth, uint64_t& nodes) {
    const CompletedIteration& done = completedIteration;
    depth = done.depth;
    nodes = nodes_so_far();
    int order[MAX_ROOT_MOVES];
    const int n = by_depth_then_score(done.moves, done.moveCount, order);
    return records_of(done.moves, order, n, rootPly,
                      [](const RootMove& r) { return square_to_cell(static_cast<int>(r.move)); }, out);
}

}  // namespace brakka

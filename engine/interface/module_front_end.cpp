// What the front end's private module brakka._engine adds to the public functions:
//
//   analyse   every record of an analysis with its depth and principal variation, node
//             counts, time and node limits and a progress function;
//   init      the engine started from the paths of its files, not from the working
//             directory, with a chosen thread count and table size;
//   stop      the running analysis stopped from another thread;
//
// and underscored functions for tests only, which reach the engine's thread rules:
// _set_test_processors (so that analyses run on machines with fewer than 4 logical
// processors), _set_test_split (the evaluation pool's split of the threads, to time it)
// and _test_state.  The public module brakkamod has none of them.
#include "bindings/arguments.hpp"
#include "bindings/integers.hpp"
#include "bindings/results.hpp"
#include "engine/interface/lifecycle.hpp"
#include "engine/interface/module.hpp"
#include "engine/search/tables.hpp"

namespace brakka::binding {

PyObject* record_list(const brakka::AnalysedMove* records, int count) {
    return bindings::new_list(count, [&](Py_ssize_t i) -> PyObject* {
        const brakka::AnalysedMove& r = records[i];
        PyObject* variation =
            bindings::new_tuple(r.variationLength, [&](Py_ssize_t j) { return PyLong_FromLong(r.variation[j]); });
        if (variation == nullptr) return nullptr;
        return Py_BuildValue("(idiiNd)", r.cell, static_cast<double>(r.score), static_cast<int>(r.kind), r.depth,
                             variation, static_cast<double>(r.confidence));
    });
}

namespace {

const char* const ANALYSE_PARAMS[] = {"board",   "colour", "kind",     "depth",    "complete",
                                      "seconds", "nodes",  "progress", "selective"};
// The depths of a selective analysis: up to the last empty square.
constexpr int MAX_SELECTIVE_DEPTH = 60;
// The confidences a selective analysis takes, in percent: below 50 a cut is a guess, and 100
// would need infinitely wide cuts (that is the full-width search).
constexpr double MIN_CONFIDENCE = 50.0, MAX_CONFIDENCE = 99.9;
const char* const INIT_PARAMS[] = {"weights", "library", "threads", "table_mb"};

// Bytes of one slot over the four search tables: two entries and two busy signatures.
constexpr long long SLOT_BYTES = 2 * sizeof(brakka::TableEntry) + 2 * sizeof(uint64_t);
constexpr long long MIN_TABLE_MB = (SLOT_BYTES << brakka::MIN_TABLE_BITS) >> 20;
constexpr long long MAX_TABLE_MB = (SLOT_BYTES << brakka::MAX_TABLE_BITS) >> 20;
static_assert(MIN_TABLE_MB == 6 && MAX_TABLE_MB == 12288 && (SLOT_BYTES << brakka::TABLE_BITS) >> 20 == 768);

// The table size of `megabytes` MiB: the most slots (a power of two) whose tables fit in it.
int table_bits_for(long long megabytes) {
    int bits = brakka::MAX_TABLE_BITS;
    while (bits > brakka::MIN_TABLE_BITS && (SLOT_BYTES << bits) > (megabytes << 20)) --bits;
    return bits;
}

// The start options of init: None keeps a default (0); out of range is a ValueError.
bool to_start_options(PyObject* threads, PyObject* tableMb, brakka::StartOptions& options) {
    if (threads != nullptr && threads != Py_None) {
        int32_t count;
        if (!bindings::to_int32(threads, count)) return false;
        if (count < brakka::MIN_CHOSEN_THREADS || count > brakka::MAX_THREADS) {
            PyErr_Format(PyExc_ValueError, "threads must be %d..%d (got %d)", brakka::MIN_CHOSEN_THREADS,
                         brakka::MAX_THREADS, count);
            return false;
        }
        options.threads = count;
    }
    if (tableMb != nullptr && tableMb != Py_None) {
        int64_t megabytes;
        if (!bindings::to_int64(tableMb, megabytes)) return false;
        if (megabytes < MIN_TABLE_MB || megabytes > MAX_TABLE_MB) {
            PyErr_Format(PyExc_ValueError, "table_mb must be %lld..%lld MiB (got %lld)", MIN_TABLE_MB, MAX_TABLE_MB,
                         static_cast<long long>(megabytes));
            return false;
        }
        options.tableBits = table_bits_for(megabytes);
    }
    return true;
}
const char* const PROCESSOR_PARAMS[] = {"count"};
const char* const SPLIT_PARAMS[] = {"pooled"};

bool to_nonnegative_double(PyObject* o, const char* name, double& value) {
    value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred()) return false;
    if (!(value >= 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s must be a number of at least 0", name);
        return false;
    }
    return true;
}

// The confidence of a selective analysis: None (or 0) for full width, else a percent within
// MIN_CONFIDENCE..MAX_CONFIDENCE (ValueError outside).
bool to_confidence(PyObject* o, double& percent) {
    percent = 0.0;
    if (o == nullptr || o == Py_None) return true;
    if (PyBool_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "selective must be None or a confidence in percent, not a bool");
        return false;
    }
    percent = PyFloat_AsDouble(o);
    if (percent == -1.0 && PyErr_Occurred()) return false;
    if (percent == 0.0 || (percent >= MIN_CONFIDENCE && percent <= MAX_CONFIDENCE)) return true;
    // (PyErr_Format has no floating-point conversion: the bounds are written out.)
    static_assert(MIN_CONFIDENCE == 50.0 && MAX_CONFIDENCE == 99.9);
    PyErr_SetString(PyExc_ValueError, "selective must be a confidence of 50 to 99.9 percent, or 0 for none");
    return false;
}

// analyse(board, colour, kind, depth, complete, seconds, nodes, progress=None, selective=None):
// kind 0 exact, 1 win/draw/loss, 2 midgame (depth 2..16); seconds and nodes limit the analysis
// (0: no limit); progress(records, nodes, depth) is called after each completed search
// iteration (an exception it raises stops the analysis and reaches the caller).  `selective`,
// a confidence in percent, makes a midgame analysis selective (engine/midgame/search.hpp):
// depth 2..60 then, searched to the empty squares at most.
// Returns (records, nodes, seconds, cut_short, depth_reached), each record
// (cell, score, kind, depth, variation, confidence): kind 0 exact, 1 win, 2 draw, 3 loss,
// 4 midgame, the variation a tuple of cells starting with the move, the confidence the percent
// with which the cuts behind the score hold (100: none).  Cut short by a limit, the
// records are those of the last completed iteration, of depth depth_reached (none
// when no iteration was complete), but for what a solve proved before the stop: its
// exact scores and verdicts, first.
PyObject* front_analyse(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"analyse", ANALYSE_PARAMS, 9, 7};
    bindings::Arguments<9> a;
    if (!a.parse(sig, args, kwargs)) return nullptr;
    int32_t colour, kind, depth;
    bool complete;
    double seconds, confidence;
    if (!bindings::board_data(a[0], BOARD) || !bindings::to_int32(a[1], colour) || !bindings::to_int32(a[2], kind) ||
        !bindings::to_int32(a[3], depth) || !to_truth(a[4], complete) ||
        !to_nonnegative_double(a[5], "seconds", seconds) || !to_confidence(a[8], confidence))
        return nullptr;
    const unsigned long long nodes = PyLong_AsUnsignedLongLong(a[6]);
    if (nodes == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    const uint8_t* board = bindings::board_data(a[0], BOARD);
    if (board == nullptr) return nullptr;
    PyObject* progress = a[7] != nullptr && a[7] != Py_None ? a[7] : nullptr;
    if (progress != nullptr && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    if (kind < 0 || kind > 2) return PyErr_Format(PyExc_ValueError, "kind must be 0, 1 or 2 (got %d)", kind);
    if (kind == 2 && confidence > 0.0) {
        if (depth < MIN_DEPTH || depth > MAX_SELECTIVE_DEPTH) return raise_range_error(module, depth, MAX_SELECTIVE_DEPTH);
    } else if (kind == 2 ? !depth_in_range(module, depth) : !empties_in_range(module, board)) {
        return nullptr;
    }
    brakka::AnalysedMove records[brakka::ANALYSIS_CAPACITY];
    brakka::AnalysisReport report;
    brakka::AnalysisControl control;
    control.seconds = seconds;
    control.nodes = nodes;
    int count = 0;
    const auto analysis = static_cast<brakka::AnalysisKind>(kind);
    if (!searched(module, a[0], control, report, [&](const uint8_t* cells, const brakka::AnalysisControl* c,
                                                    brakka::AnalysisReport* r) {
            count = brakka::engine_analyse(cells, colour, analysis, depth, complete, records, c, r, confidence);
        }, progress))
        return nullptr;
    PyObject* list = record_list(records, count);
    if (list == nullptr) return nullptr;
    return Py_BuildValue("(NKdOi)", list, static_cast<unsigned long long>(report.nodes), report.seconds,
                         report.cutShort ? Py_True : Py_False, report.depth);
}

// A file path argument (str, bytes or os.PathLike) as the bytes of the file system's
// encoding; None gives an empty Owned when `optional`.
bool to_path(PyObject* o, bool optional, bindings::Owned& path) {
    if (optional && (o == nullptr || o == Py_None)) return true;
    PyObject* converted = nullptr;
    if (PyUnicode_FSConverter(o, &converted) == 0) return false;
    path.reset(converted);
    return true;
}

// init(weights, library=None, threads=None, table_mb=None): BRAKKA_INIT with the files at
// these paths (the library only when given); the working directory is neither read nor
// written.  Same results and errors.  `threads` (1..8) searches with that many threads on any
// processor count; `table_mb` (6..12288) gives the search tables the most slots that fit in
// that many MiB, a power of two (768: the default 2^23).
PyObject* front_init(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"init", INIT_PARAMS, 4, 1};
    bindings::Arguments<4> a;
    bindings::Owned weights, library;
    brakka::StartOptions options;
    if (!a.parse(sig, args, kwargs) || !to_path(a[0], false, weights) || !to_path(a[1], true, library) ||
        !to_start_options(a[2], a[3], options))
        return nullptr;
    const EngineLock lock;
    if (!lock.acquired(module)) return nullptr;
    return init_result(module, brakka::engine_init_with(PyBytes_AsString(weights.get()),
                                                        library ? PyBytes_AsString(library.get()) : nullptr,
                                                        options));
}

// stop(): the running analysis ends at once as when its poll stops it, and its call raises
// BrakkaError; nothing when no analysis runs.  Any thread may call it: it does not wait
// for the engine lock, which the analysing thread holds.
PyObject* front_stop(PyObject*, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"stop", nullptr, 0, 0};
    if (!bindings::parse(sig, args, kwargs, nullptr)) return nullptr;
    brakka::engine_stop();
    Py_RETURN_NONE;
}

// Test only. _set_test_processors(count): the logical processor count the next engine
// start sees; 0 restores the operating system's.
PyObject* hook_set_processors(PyObject*, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"_set_test_processors", PROCESSOR_PARAMS, 1, 1};
    bindings::Arguments<1> a;
    int32_t count;
    if (!a.parse(sig, args, kwargs) || !bindings::to_int32(a[0], count)) return nullptr;
    brakka::lifecycle_override_processors(count);
    Py_RETURN_NONE;
}

// Test only. _set_test_split(pooled): the thread split the next engine start takes, the
// pooled one (part of the threads evaluate for the others) when `pooled` is true, else
// every thread searching; for tests and timings of the two.
PyObject* hook_set_split(PyObject*, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"_set_test_split", SPLIT_PARAMS, 1, 1};
    bindings::Arguments<1> a;
    if (!a.parse(sig, args, kwargs)) return nullptr;
    const int pooled = PyObject_IsTrue(a[0]);
    if (pooled < 0) return nullptr;
    brakka::lifecycle_override_split(pooled != 0);
    Py_RETURN_NONE;
}

// Test only. _test_state(): (state, search threads, live evaluation workers), the state
// one of "uninitialised", "ready", "failed".
PyObject* hook_state(PyObject*, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"_test_state", nullptr, 0, 0};
    if (!bindings::parse(sig, args, kwargs, nullptr)) return nullptr;
    const brakka::EngineReport report = brakka::engine_report();
    const char* state = report.state == brakka::EngineState::Ready    ? "ready"
                        : report.state == brakka::EngineState::Failed ? "failed"
                                                                      : "uninitialised";
    return Py_BuildValue("(sii)", state, report.threads, report.poolWorkers);
}

}  // namespace

PyMethodDef FRONT_END_METHODS[] = {
    {"analyse", as_function(front_analyse), CALL,
     "analyse($module, /, board, colour, kind, depth, complete, seconds, nodes, progress=None, selective=None)"
     "\n--\n\n"
     "Every record of an analysis (kind 0 exact, 1 win/draw/loss, 2 midgame), with node count and limits; "
     "`selective`, a confidence in percent, makes a midgame analysis selective (depth 2..60)."},
    {"init", as_function(front_init), CALL,
     "init($module, /, weights, library=None, threads=None, table_mb=None)\n--\n\n"
     "Start the engine from the weights file at `weights` (and the opening library at `library`), "
     "with `threads` search threads (1..8) and `table_mb` MiB of search tables (6..12288); "
     "returns \"9.3d\"."},
    {"stop", as_function(front_stop), CALL,
     "stop($module, /)\n--\n\n"
     "Stop the running analysis (its call raises BrakkaError); from any thread; nothing when none runs."},
    {"_set_test_processors", as_function(hook_set_processors), CALL,
     "_set_test_processors($module, /, count)\n--\n\n"
     "For tests: the logical processor count the next start sees (0: the real one)."},
    {"_set_test_split", as_function(hook_set_split), CALL,
     "_set_test_split($module, /, pooled)\n--\n\n"
     "For tests: the thread split the next start takes (true: with the evaluation pool)."},
    {"_test_state", as_function(hook_state), CALL,
     "_test_state($module, /)\n--\n\nFor tests: (state, search threads, evaluation workers) of the engine."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace brakka::binding

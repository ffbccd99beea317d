// The engine binding's internals, shared by its two source files: module.cpp (the
// public functions, the method table and the module's initialisation) and
// module_front_end.cpp (what the front end's private module adds).
//
// Built for the stable ABI of Python 3.10 and for baseline x86-64, like everything the
// binding compiles: it calls the engine only through declaration-only headers, and calls
// nothing of the engine core but the lifecycle's entries (engine_init, engine_init_from,
// engine_terminate, engine_stop: they guard themselves) until the engine is ready.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include "bindings/board.hpp"
#include "bindings/owned.hpp"
#include "engine/interface/lifecycle.hpp"
#include "engine/interface/request.hpp"

#ifndef BRAKKA_MODULE_NAME
#define BRAKKA_MODULE_NAME brakkamod
#endif
#ifndef BRAKKA_FRONT_END
#define BRAKKA_FRONT_END 0
#endif
#ifndef BRAKKA_QUALIFIED_NAME
#define BRAKKA_QUALIFIED_NAME BRAKKA_MODULE_NAME
#endif
#define BRAKKA_STRINGIFY2(x) #x
#define BRAKKA_STRINGIFY(x) BRAKKA_STRINGIFY2(x)

namespace brakka::binding {

inline constexpr const char* MODULE_NAME = BRAKKA_STRINGIFY(BRAKKA_QUALIFIED_NAME);
inline constexpr const char* VERSION = "9.3d";

// The external Board: cells 11..88 are the playing area, so 89 bytes must be there.
inline constexpr bindings::BoardRules BOARD{"JEU", 89, bindings::BoardWording::Engine};

inline constexpr int MIN_EMPTIES = 2, MAX_EMPTIES = 32;
inline constexpr int MIN_DEPTH = 2, MAX_DEPTH = 16;

inline constexpr const char* NOT_READY_MESSAGE = "Engine not initialised: call BRAKKA_INIT first";
inline constexpr const char* INHERITED_MESSAGE =
    "The engine belongs to the parent process: start it again in this process with BRAKKA_INIT";
inline constexpr const char* REENTERED_MESSAGE = "The engine is busy with an analysis on this thread";
inline constexpr const char* STOPPED_MESSAGE = "The analysis was stopped";
inline constexpr const char* UNEXPECTED_MESSAGE = "Unexpected error";

// ------------------------------------------------------------------ errors

// Raises the module-level BrakkaError (looked up at raise time) with `message`; returns nullptr.
PyObject* raise_brakka_error(PyObject* module, PyObject* message);
PyObject* raise_brakka_error(PyObject* module, const char* message);
// "Invalid search depth <value> <2 or ><max>".
PyObject* raise_range_error(PyObject* module, long value, int maximum);
// BrakkaError for a failed engine_init (an ERREURS code), or the version when it succeeded.
PyObject* init_result(PyObject* module, int code);

// The engine can analyse; else BrakkaError is set.
bool engine_ready(PyObject* module);

bool to_truth(PyObject* o, bool& value);

// The empty squares of a board to solve (zero bytes of cells 11..88, the border cells
// between the rows included), and the depth of a search: in range, else the range error.
bool empties_in_range(PyObject* module, const uint8_t* board);
bool depth_in_range(PyObject* module, int depth);

// ------------------------------------------------------------------ the engine lock

inline std::mutex engineLock;
// The engine lock is held by this thread (a signal handler run by an analysis's signal
// check may call the module again: that call is refused, not deadlocked).
inline thread_local bool holdingEngine = false;

// After a fork the lock may be held by a thread that does not exist in the child.
inline void reset_engine_lock_in_child() { new (&engineLock) std::mutex; }

// The engine lock for one call, taken without holding the interpreter lock while waiting.
class EngineLock {
public:
    EngineLock() {
        if (holdingEngine) return;
        if (!engineLock.try_lock()) {
            Py_BEGIN_ALLOW_THREADS
            engineLock.lock();
            Py_END_ALLOW_THREADS
        }
        held_ = holdingEngine = true;
    }
    ~EngineLock() {
        if (!held_) return;
        holdingEngine = false;
        engineLock.unlock();
    }
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;
    // False when this thread already held the lock (a re-entered call); BrakkaError is set.
    bool acquired(PyObject* module) const {
        if (!held_) raise_brakka_error(module, REENTERED_MESSAGE);
        return held_;
    }

private:
    bool held_ = false;
};

// The board of a call under the engine lock: fetched again (other threads ran while this
// one waited for the lock), the engine ready and, for the searches, the playing cells valid.
// nullptr with the exception set.
const uint8_t* locked_board(PyObject* module, const EngineLock& lock, PyObject* arg, bool search);
inline constexpr bool SEARCH = true;

// ------------------------------------------------------------------ running an analysis

// Runs an engine call, turning a C++ failure (a thread or memory the system
// refused) into a Python exception instead of letting it cross into C.
template <class Call>
bool guarded(PyObject* module, Call&& call) {
    try {
        call();
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_brakka_error(module, e.what());
    } catch (...) {
        raise_brakka_error(module, UNEXPECTED_MESSAGE);
    }
    return false;
}

// ------------------------------------------------------------------ interpreter exit
//
// A thread that takes the interpreter lock back while the interpreter finalizes is ended
// on the spot (pthread_exit), whatever C++ frames it stands in: inside a search that
// leaves the engine's threads mid-task and ends in "exception not rethrown".  So a thread
// other than the main one never takes the lock inside an analysis: its poll needs no lock
// (only the main thread handles signals), and a progress callback is skipped once the
// interpreter is exiting.  An exit function (module.cpp), which runs before finalization
// starts, tells running analyses to stop and waits (lock released) until they have left
// the engine; their threads then end quietly with SystemExit, or are ended by the
// interpreter as any daemon thread is.
inline std::atomic<bool> interpreterExiting{false};
inline std::atomic<int> analysesRunning{0};

// Registers the exit function with the atexit module (not as a module attribute: the
// module's surface stays what it is).
bool register_exit_function();

// Whether the calling thread is the interpreter's main thread (the one that handles signals).
bool on_main_thread();

struct SignalCheck {
    PyThreadState* thread = nullptr;
    bool mainThread = true;
    bool raised = false;
    bool exiting = false;          // stopped because the interpreter is exiting
    PyObject* progress = nullptr;  // called after each completed iteration, when given
};

// Whether an analysis on a thread other than the main one must stop because the
// interpreter is exiting (the thread must not take the interpreter lock then).
inline bool stop_for_exit(SignalCheck& check) {
    if (check.mainThread || !interpreterExiting.load()) return false;
    check.exiting = true;
    return true;
}

// The engine's poll: the interpreter's signal check on the main thread.
inline bool check_signals(void* context) {
    SignalCheck& check = *static_cast<SignalCheck*>(context);
    if (!check.mainThread) return stop_for_exit(check);
    PyEval_RestoreThread(check.thread);
    if (PyErr_CheckSignals() < 0) check.raised = true;
    check.thread = PyEval_SaveThread();
    return check.raised;
}

#if BRAKKA_FRONT_END
// [(cell, score, kind, depth, variation)] of analysis records (see `analyse`).
PyObject* record_list(const brakka::AnalysedMove* records, int count);

// The engine's iteration hook: the records of the iteration just completed, handed to the
// caller's progress function on the calling thread; an exception it raises stops the analysis.
inline bool report_iteration(void* context) {
    SignalCheck& check = *static_cast<SignalCheck*>(context);
    if (stop_for_exit(check)) return true;
    brakka::AnalysedMove records[brakka::ANALYSIS_CAPACITY];
    int depth = 0;
    uint64_t nodes = 0;
    const int count = brakka::engine_iteration_records(records, depth, nodes);
    PyEval_RestoreThread(check.thread);
    PyObject* list = record_list(records, count);
    PyObject* result = list == nullptr ? nullptr
                                       : PyObject_CallFunction(check.progress, "(NKi)", list,
                                                               static_cast<unsigned long long>(nodes), depth);
    if (result == nullptr)
        check.raised = true;
    else
        Py_DECREF(result);
    check.thread = PyEval_SaveThread();
    return check.raised;
}
#endif

// Runs an analysis (call(control)) with the interpreter released, the signal check as
// its poll; false with the Python exception set when a signal handler raised or the
// engine failed.  The engine lock must be held.
template <class Call>
bool analysed(PyObject* module, brakka::AnalysisControl& control, Call&& call, PyObject* progress = nullptr) {
    SignalCheck check;
    check.progress = progress;
    check.mainThread = on_main_thread();
    control.poll = check_signals;
#if BRAKKA_FRONT_END
    control.iterationDone = progress != nullptr ? report_iteration : nullptr;
#endif
    control.context = &check;
    std::exception_ptr failure;
    // Counted while the interpreter lock is still held, so that the exit function sees it.
    analysesRunning.fetch_add(1);
    check.thread = PyEval_SaveThread();
    try {
        call(control);
    } catch (abi::__forced_unwind&) {
        analysesRunning.fetch_sub(1);
        throw;  // a thread being cancelled must unwind to its end
    } catch (...) {
        failure = std::current_exception();
    }
    analysesRunning.fetch_sub(1);
    // During finalization this ends the thread (the interpreter's rule for threads that
    // come back); before it, the thread goes on and leaves quietly below.
    PyEval_RestoreThread(check.thread);
    if (check.exiting) {
        PyErr_SetNone(PyExc_SystemExit);
        return false;
    }
    if (check.raised) return false;
    if (failure) return guarded(module, [&] { std::rethrow_exception(failure); });
    return true;
}

// After `analysed`: false with BrakkaError set when engine_stop (the private module's
// `stop`) ended the analysis, which then has no results.
inline bool not_stopped(PyObject* module, const brakka::AnalysisReport& report) {
    if (!report.polledStop) return true;
    raise_brakka_error(module, STOPPED_MESSAGE);
    return false;
}

// ------------------------------------------------------------------ method tables

inline PyCFunction as_function(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

inline constexpr int CALL = METH_VARARGS | METH_KEYWORDS;

// One search on the board argument `arg`: under the engine lock, on a copy of the board,
// with the interpreter released (`analysed`); call(cells, control, report) enters the
// engine.  False with the Python exception set when the search gave no answer.
template <class Call>
bool searched(PyObject* module, PyObject* arg, brakka::AnalysisControl& control, brakka::AnalysisReport& report,
              Call&& call, PyObject* progress = nullptr) {
    const EngineLock lock;
    const uint8_t* board = locked_board(module, lock, arg, SEARCH);
    if (board == nullptr) return false;
    const bindings::BoardCopy copy(board, BOARD);
    return analysed(module, control, [&](const brakka::AnalysisControl& c) { call(copy.cells, &c, &report); },
                    progress) &&
           not_stopped(module, report);
}

template <class Call>
bool searched(PyObject* module, PyObject* arg, Call&& call) {
    brakka::AnalysisControl control;
    brakka::AnalysisReport report;
    return searched(module, arg, control, report, call);
}

#if BRAKKA_FRONT_END
// The functions the front end's private module adds (module_front_end.cpp).
extern PyMethodDef FRONT_END_METHODS[];
#endif

}  // namespace brakka::binding

// The Python binding of the engine: the exception class BrakkaError and eight
// module-level functions, each a thin layer of argument conversion and checks
// over one engine entry point.
//
// Built for the stable ABI of Python 3.10 and for baseline x86-64: the module
// must import on any processor, and BRAKKA_INIT must refuse a processor without
// AVX2 with its own message rather than crash.  So this file calls the engine
// only through declaration-only headers, and calls nothing of the engine core
// but engine_init / engine_terminate until the engine is ready.
//
// Conventions a caller relies on:
//   - Arguments are converted in parameter order, then the empty count or the
//     depth is checked, then the engine's readiness: a bad call gives the same
//     error whatever the engine's state.
//   - Every analysis before a successful BRAKKA_INIT, after a failed one or after
//     BRAKKA_TERMINER raises BrakkaError; the engine is never entered uninitialised.
//   - BRAKKA_INIT on a ready engine changes nothing and returns "9.3d" again;
//     BRAKKA_INIT(True) loads the library then (a damaged one raises, and the
//     engine stays ready without it).
//   - JEU is read in place and never written.  A bytearray may be resized by any
//     Python code that runs during conversion (__int__, __bool__), so its buffer
//     is fetched only after the last conversion.
//
//   - Every call that reaches the engine holds the engine lock, so calls from
//     several Python threads run one after the other.  The analyses release the
//     interpreter lock while they search (on a copy of the board); on the main
//     thread they take it back every 20 ms, only to run the interpreter's signal
//     check: a signal whose handler raises (KeyboardInterrupt, an alarm's
//     exception) stops the analysis at once, and its exception reaches the
//     caller.  An analysis on another thread is abandoned when the interpreter
//     exits, and that thread ends with SystemExit.  The interpreter
//     lock is never held while waiting for the engine lock, since the holder may
//     need it for that check.
//   - A forked child inherits the engine but not its threads: there every call
//     but BRAKKA_INIT and BRAKKA_TERMINER raises BrakkaError, BRAKKA_TERMINER
//     releases the memory without waiting for the parent's threads, and
//     BRAKKA_INIT starts a new engine.
//
// The same file builds the front end's private module brakka._engine
// (BRAKKA_FRONT_END), which adds `analyse`: every record with its depth and
// principal variation, node counts, and time and node limits; and the test
// module _brakkatest (BRAKKA_TEST_HOOKS and BRAKKA_FRONT_END), which adds two
// underscored functions to reach the engine's thread rules.
#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <type_traits>

#include "bindings/pyargs.hpp"
#include "engine/interface/engine.hpp"
#include "engine/interface/lifecycle.hpp"
#include "engine/interface/request.hpp"

#ifndef BRAKKA_MODULE_NAME
#define BRAKKA_MODULE_NAME brakkamod
#endif
#ifndef BRAKKA_TEST_HOOKS
#define BRAKKA_TEST_HOOKS 0
#endif
#ifndef BRAKKA_FRONT_END
#define BRAKKA_FRONT_END 0
#endif
#ifndef BRAKKA_QUALIFIED_NAME
#define BRAKKA_QUALIFIED_NAME BRAKKA_MODULE_NAME
#endif
#define BRAKKA_STRINGIFY2(x) #x
#define BRAKKA_STRINGIFY(x) BRAKKA_STRINGIFY2(x)
#define BRAKKA_CONCAT2(a, b) a##b
#define BRAKKA_CONCAT(a, b) BRAKKA_CONCAT2(a, b)

namespace {

constexpr const char* MODULE_NAME = BRAKKA_STRINGIFY(BRAKKA_QUALIFIED_NAME);
constexpr const char* VERSION = "9.3d";

// The external Board: cells 11..88 are the playing area, so 89 bytes must be there.
constexpr Py_ssize_t BOARD_MIN_SIZE = 89;
constexpr int FIRST_CELL = 11;
constexpr int LAST_CELL = 88;

constexpr int MIN_EMPTIES = 2, MAX_EMPTIES = 32;
constexpr int MIN_DEPTH = 2, MAX_DEPTH = 16;

constexpr const char* NOT_READY_MESSAGE = "Engine not initialised: call BRAKKA_INIT first";
constexpr const char* INHERITED_MESSAGE =
    "The engine belongs to the parent process: start it again in this process with BRAKKA_INIT";
constexpr const char* REENTERED_MESSAGE = "The engine is busy with an analysis on this thread";

// Message of each engine_init result (the ERREURS codes); index = code.
constexpr const char* INIT_MESSAGES[] = {
    nullptr,
    "Initialization error",
    "CPU does not support Popcnt",
    "CPU does not support AVX2",
    "CPU has less than 4 Cores",
    "brakkamod.dat file missing or corrupted",
    "Opening libray is corrupted",
    "File error",
    "Memory allocation error",
};
constexpr const char* UNEXPECTED_MESSAGE = "Unexpected error";

const char* init_message(int code) {
    constexpr int known = static_cast<int>(sizeof(INIT_MESSAGES) / sizeof(INIT_MESSAGES[0]));
    return code > 0 && code < known ? INIT_MESSAGES[code] : UNEXPECTED_MESSAGE;
}

// The class body is Python so that BrakkaError is an ordinary exception class
// (picklable, subclassable) whatever the ABI the module is built for.
constexpr const char* ERROR_CLASS_SOURCE =
    "class BrakkaError(Exception):\n"
    "    \"\"\"An engine failure; ERREUR holds the message.\"\"\"\n"
    "\n"
    "    def __init__(self, ERREUR):\n"
    "        self.ERREUR = ERREUR\n"
    "\n"
    "    def __str__(self):\n"
    "        return repr(self.ERREUR)\n";

// Raises the module-level BrakkaError (looked up at raise time) with `message`.
PyObject* raise_brakka_error(PyObject* module, PyObject* message) {
    PyObject* cls = PyObject_GetAttrString(module, "BrakkaError");
    if (cls == nullptr) return nullptr;
    PyObject* error = PyObject_CallFunctionObjArgs(cls, message, nullptr);
    Py_DECREF(cls);
    if (error == nullptr) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    return nullptr;
}

PyObject* raise_brakka_error(PyObject* module, const char* message) {
    PyObject* text = PyUnicode_FromString(message);
    if (text == nullptr) return nullptr;
    raise_brakka_error(module, text);
    Py_DECREF(text);
    return nullptr;
}

// "Invalid search depth <value> <2 or ><max>".
PyObject* raise_range_error(PyObject* module, long value, int maximum) {
    PyObject* text = PyUnicode_FromFormat("Invalid search depth %ld <2 or >%d", value, maximum);
    if (text == nullptr) return nullptr;
    raise_brakka_error(module, text);
    Py_DECREF(text);
    return nullptr;
}

bool engine_ready(PyObject* module) {
    if (brakka::engine_inherited()) {
        raise_brakka_error(module, INHERITED_MESSAGE);
        return false;
    }
    if (brakka::engine_state() == brakka::EngineState::Ready) return true;
    raise_brakka_error(module, NOT_READY_MESSAGE);
    return false;
}

// ------------------------------------------------------------------ the engine lock

std::mutex engineLock;
// The engine lock is held by this thread (a signal handler run by an analysis's signal
// check may call the module again: that call is refused, not deadlocked).
thread_local bool holdingEngine = false;

// After a fork the lock may be held by a thread that does not exist in the child.
void reset_engine_lock_in_child() { new (&engineLock) std::mutex; }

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

// The caller's board, copied so that the interpreter can run (and change the
// caller's bytearray) while the engine reads it.
struct BoardCopy {
    uint8_t cells[100] = {};
    explicit BoardCopy(const uint8_t* board) { std::memcpy(cells, board, 89); }
};

// ------------------------------------------------------------------ interpreter exit
//
// A thread that takes the interpreter lock back while the interpreter finalizes is ended
// on the spot (pthread_exit), whatever C++ frames it stands in: inside a search that
// leaves the engine's threads mid-task and ends in "exception not rethrown".  So a thread
// other than the main one never takes the lock inside an analysis: its poll needs no lock
// (only the main thread handles signals), and a progress callback is skipped once the
// interpreter is exiting.  An exit function, which runs before finalization starts, tells
// running analyses to stop and waits (lock released) until they have left the engine;
// their threads then end quietly with SystemExit, or are ended by the interpreter as any
// daemon thread is.
std::atomic<bool> interpreterExiting{false};
std::atomic<int> analysesRunning{0};

// Long enough for any analysis to notice its poll (every 20 ms) and unwind.
constexpr int EXIT_WAIT_MS = 5000;

PyObject* at_interpreter_exit(PyObject*, PyObject*) {
    interpreterExiting.store(true);
    if (analysesRunning.load() > 0) {
        Py_BEGIN_ALLOW_THREADS
        for (int waited = 0; analysesRunning.load() > 0 && waited < EXIT_WAIT_MS; ++waited) usleep(1000);
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyMethodDef AT_EXIT_DEF = {"_stop_analyses_at_exit", at_interpreter_exit, METH_NOARGS, nullptr};

// Registers at_interpreter_exit with the atexit module (not as a module attribute: the
// module's surface stays what it is).
bool register_exit_function() {
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (atexit == nullptr) return false;
    PyObject* function = PyCFunction_New(&AT_EXIT_DEF, nullptr);
    PyObject* result = function == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "O", function);
    Py_XDECREF(function);
    Py_DECREF(atexit);
    if (result == nullptr) return false;
    Py_DECREF(result);
    return true;
}

// Whether the calling thread is the interpreter's main thread (the one that handles
// signals).  Asked of threading at each call: after a fork the forking thread is the
// child's main thread.
bool on_main_thread() {
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* main = threading == nullptr ? nullptr : PyObject_CallMethod(threading, "main_thread", nullptr);
    PyObject* ident = main == nullptr ? nullptr : PyObject_GetAttrString(main, "ident");
    const unsigned long mainIdent = ident == nullptr ? 0 : PyLong_AsUnsignedLong(ident);
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    if (PyErr_Occurred()) {
        // Unknown: treat it as the main thread, which keeps signal handling.
        PyErr_Clear();
        return true;
    }
    return mainIdent == PyThread_get_thread_ident();
}

struct SignalCheck {
    PyThreadState* thread = nullptr;
    bool mainThread = true;
    bool raised = false;
    bool exiting = false;          // stopped because the interpreter is exiting
    PyObject* progress = nullptr;  // called after each completed iteration, when given
};

// Whether an analysis on a thread other than the main one must stop because the
// interpreter is exiting (the thread must not take the interpreter lock then).
bool stop_for_exit(SignalCheck& check) {
    if (check.mainThread || !interpreterExiting.load()) return false;
    check.exiting = true;
    return true;
}

// The engine's poll: the interpreter's signal check on the main thread.
bool check_signals(void* context) {
    SignalCheck& check = *static_cast<SignalCheck*>(context);
    if (!check.mainThread) return stop_for_exit(check);
    PyEval_RestoreThread(check.thread);
    if (PyErr_CheckSignals() < 0) check.raised = true;
    check.thread = PyEval_SaveThread();
    return check.raised;
}

// The buffer of a JEU argument: bytes or bytearray (or a subclass), at least
// BOARD_MIN_SIZE bytes.
bool board_view(PyObject* o, const uint8_t*& board) {
    if (!PyBytes_Check(o) && !PyByteArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "Argument 'JEU' has incorrect type (expected bytes or bytearray, got %.200s)",
                     pyargs::type_name(o).c_str());
        return false;
    }
    pyargs::Bytes bytes;
    if (!pyargs::to_bytes(o, bytes)) return false;
    if (bytes.size < BOARD_MIN_SIZE) {
        PyErr_Format(PyExc_ValueError, "JEU must hold at least %zd bytes (got %zd)", BOARD_MIN_SIZE, bytes.size);
        return false;
    }
    board = bytes.data;
    return true;
}

bool to_truth(PyObject* o, bool& value) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    value = truth != 0;
    return true;
}

// The analyses read the 64 playing cells as 0 empty, 1 White, 2 Black; any
// other value would make the two colour masks overlap or disagree with the
// empty count, so it is refused rather than guessed at.
bool playing_cells_valid(const uint8_t* board) {
    for (int cell = FIRST_CELL; cell <= LAST_CELL; ++cell) {
        const int column = cell % 10;
        if (column == 0 || column == 9 || board[cell] <= 2) continue;
        PyErr_Format(PyExc_ValueError, "JEU cell %d holds %d: playing cells hold 0, 1 or 2", cell,
                     static_cast<int>(board[cell]));
        return false;
    }
    return true;
}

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

#if BRAKKA_FRONT_END
// [(cell, score, kind, depth, variation)] of analysis records (see `analyse`).
PyObject* record_list(const brakka::AnalysedMove* records, int count) {
    PyObject* list = PyList_New(count);
    if (list == nullptr) return nullptr;
    for (int i = 0; i < count; ++i) {
        const brakka::AnalysedMove& r = records[i];
        PyObject* variation = PyTuple_New(r.variationLength);
        if (variation == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        for (int j = 0; j < r.variationLength; ++j) {
            PyObject* cell = PyLong_FromLong(r.variation[j]);
            if (cell == nullptr) {
                Py_DECREF(variation);
                Py_DECREF(list);
                return nullptr;
            }
            PyTuple_SetItem(variation, j, cell);
        }
        PyObject* record = Py_BuildValue("(idiiN)", r.cell, static_cast<double>(r.score), static_cast<int>(r.kind),
                                         r.depth, variation);
        if (record == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, record);
    }
    return list;
}

// The engine's iteration hook: the records of the iteration just completed, handed to the
// caller's progress function on the calling thread; an exception it raises stops the analysis.
bool report_iteration(void* context) {
    SignalCheck& check = *static_cast<SignalCheck*>(context);
    if (stop_for_exit(check)) return true;
    brakka::AnalysedMove records[brakka::RESULT_CAPACITY];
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

// Zero bytes of cells 11..88, the border cells between the rows included.
int empty_count(const uint8_t* board) {
    int n = 0;
    for (int cell = FIRST_CELL; cell <= LAST_CELL; ++cell) n += board[cell] == 0;
    return n;
}

template <class Value>
PyObject* pair_list(const int* moves, const Value* values, int count) {
    PyObject* list = PyList_New(count);
    if (list == nullptr) return nullptr;
    for (int i = 0; i < count; ++i) {
        PyObject* pair;
        if constexpr (std::is_same_v<Value, float>) {
            pair = Py_BuildValue("(id)", moves[i], static_cast<double>(values[i]));
        } else {
            pair = Py_BuildValue("(ii)", moves[i], values[i]);
        }
        if (pair == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, pair);
    }
    return list;
}

// ------------------------------------------------------------------ the functions

const char* const INIT_PARAMS[] = {"LIBRAIRIE"};
const char* const BOARD_PARAMS[] = {"JEU", "JOUEUR"};
const char* const SOLVE_PARAMS[] = {"JEU", "JOUEUR", "COMPLETE"};
const char* const EVALUATE_PARAMS[] = {"JEU", "JOUEUR", "PROFONDEUR", "COMPLETE"};
const char* const ALPHABETA_PARAMS[] = {"JEU", "JOUEUR", "PROFONDEUR"};

PyObject* brakka_init(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"BRAKKA_INIT", INIT_PARAMS, 1, 0};
    PyObject* a[1];
    if (!pyargs::parse(sig, args, kwargs, a)) return nullptr;
    bool loadLibrary = false;
    if (a[0] != nullptr && !to_truth(a[0], loadLibrary)) return nullptr;
    const EngineLock lock;
    if (!lock.acquired(module)) return nullptr;
    const int code = brakka::engine_init(loadLibrary);
    if (code != brakka::ERREURS_NONE) return raise_brakka_error(module, init_message(code));
    return PyUnicode_FromString(VERSION);
}

PyObject* brakka_terminate(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"BRAKKA_TERMINER", nullptr, 0, 0};
    if (!pyargs::parse(sig, args, kwargs, nullptr)) return nullptr;
    const EngineLock lock;
    if (!lock.acquired(module)) return nullptr;
    brakka::engine_terminate();
    Py_RETURN_NONE;
}

PyObject* brakka_solve(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"BRAKKA_RESOUDRE", SOLVE_PARAMS, 3, 3};
    PyObject* a[3];
    if (!pyargs::parse(sig, args, kwargs, a)) return nullptr;
    const uint8_t* board;
    int32_t colour;
    bool complete;
    if (!board_view(a[0], board) || !pyargs::to_int32(a[1], colour) || !to_truth(a[2], complete) ||
        !board_view(a[0], board))
        return nullptr;
    const int empties = empty_count(board);
    if (empties < MIN_EMPTIES || empties > MAX_EMPTIES) return raise_range_error(module, empties, MAX_EMPTIES);
    const EngineLock lock;
    if (!lock.acquired(module) || !board_view(a[0], board) || !engine_ready(module) || !playing_cells_valid(board)) return nullptr;
    const BoardCopy copy(board);
    int moves[brakka::RESULT_CAPACITY], scores[brakka::RESULT_CAPACITY];
    int count = 0;
    brakka::AnalysisControl control;
    if (!analysed(module, control, [&](const brakka::AnalysisControl& c) {
            count = brakka::engine_solve(copy.cells, colour, moves, scores, complete, &c);
        }))
        return nullptr;
    return pair_list(moves, scores, count);
}

PyObject* brakka_wld(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"BRAKKA_WLD", BOARD_PARAMS, 2, 2};
    PyObject* a[2];
    if (!pyargs::parse(sig, args, kwargs, a)) return nullptr;
    const uint8_t* board;
    int32_t colour;
    if (!board_view(a[0], board) || !pyargs::to_int32(a[1], colour) || !board_view(a[0], board)) return nullptr;
    const int empties = empty_count(board);
    if (empties < MIN_EMPTIES || empties > MAX_EMPTIES) return raise_range_error(module, empties, MAX_EMPTIES);
    const EngineLock lock;
    if (!lock.acquired(module) || !board_view(a[0], board) || !engine_ready(module) || !playing_cells_valid(board)) return nullptr;
    const BoardCopy copy(board);
    int moves[brakka::RESULT_CAPACITY], outcomes[brakka::RESULT_CAPACITY];
    int count = 0;
    brakka::AnalysisControl control;
    if (!analysed(module, control, [&](const brakka::AnalysisControl& c) {
            count = brakka::engine_wld(copy.cells, colour, moves, outcomes, &c);
        }))
        return nullptr;
    return pair_list(moves, outcomes, count);
}

PyObject* brakka_evaluate(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"BRAKKA_EVALUER", EVALUATE_PARAMS, 4, 4};
    PyObject* a[4];
    if (!pyargs::parse(sig, args, kwargs, a)) return nullptr;
    const uint8_t* board;
    int32_t colour, depth;
    bool complete;
    if (!board_view(a[0], board) || !pyargs::to_int32(a[1], colour) || !pyargs::to_int32(a[2], depth) ||
        !to_truth(a[3], complete) || !board_view(a[0], board))
        return nullptr;
    if (depth < MIN_DEPTH || depth > MAX_DEPTH) return raise_range_error(module, depth, MAX_DEPTH);
    const EngineLock lock;
    if (!lock.acquired(module) || !board_view(a[0], board) || !engine_ready(module) || !playing_cells_valid(board)) return nullptr;
    const BoardCopy copy(board);
    int moves[brakka::RESULT_CAPACITY];
    float values[brakka::RESULT_CAPACITY];
    int count = 0;
    brakka::AnalysisControl control;
    if (!analysed(module, control, [&](const brakka::AnalysisControl& c) {
            count = brakka::engine_evaluate(copy.cells, colour, moves, values, depth, complete, &c);
        }))
        return nullptr;
    return pair_list(moves, values, count);
}

PyObject* brakka_alphabeta(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"BRAKKA_ALPHABETA", ALPHABETA_PARAMS, 3, 3};
    PyObject* a[3];
    if (!pyargs::parse(sig, args, kwargs, a)) return nullptr;
    const uint8_t* board;
    int32_t colour, depth;
    if (!board_view(a[0], board) || !pyargs::to_int32(a[1], colour) || !pyargs::to_int32(a[2], depth) ||
        !board_view(a[0], board))
        return nullptr;
    if (depth < MIN_DEPTH || depth > MAX_DEPTH) return raise_range_error(module, depth, MAX_DEPTH);
    const EngineLock lock;
    if (!lock.acquired(module) || !board_view(a[0], board) || !engine_ready(module) || !playing_cells_valid(board)) return nullptr;
    const BoardCopy copy(board);
    float value = 0.0f;
    brakka::AnalysisControl control;
    if (!analysed(module, control, [&](const brakka::AnalysisControl& c) {
            value = brakka::engine_alphabeta(copy.cells, colour, depth, &c);
        }))
        return nullptr;
    return PyFloat_FromDouble(static_cast<double>(value));
}

PyObject* brakka_network(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"BRAKKA_NEURONE", BOARD_PARAMS, 2, 2};
    PyObject* a[2];
    if (!pyargs::parse(sig, args, kwargs, a)) return nullptr;
    const uint8_t* board;
    int32_t colour;
    if (!board_view(a[0], board) || !pyargs::to_int32(a[1], colour) || !board_view(a[0], board)) return nullptr;
    const EngineLock lock;
    if (!lock.acquired(module) || !board_view(a[0], board) || !engine_ready(module)) return nullptr;
    return PyFloat_FromDouble(static_cast<double>(brakka::engine_network_value(board, colour)));
}

PyObject* brakka_rank(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"BRAKKA_CLASSER", BOARD_PARAMS, 2, 2};
    PyObject* a[2];
    if (!pyargs::parse(sig, args, kwargs, a)) return nullptr;
    const uint8_t* board;
    int32_t colour;
    if (!board_view(a[0], board) || !pyargs::to_int32(a[1], colour) || !board_view(a[0], board)) return nullptr;
    const EngineLock lock;
    if (!lock.acquired(module) || !board_view(a[0], board) || !engine_ready(module)) return nullptr;
    int moves[brakka::RANK_CAPACITY];
    const int count = brakka::engine_rank_moves(board, colour, moves);
    PyObject* list = PyList_New(count);
    if (list == nullptr) return nullptr;
    for (int i = 0; i < count; ++i) {
        PyObject* move = PyLong_FromLong(moves[i]);
        if (move == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, move);
    }
    return list;
}

#if BRAKKA_FRONT_END
const char* const ANALYSE_PARAMS[] = {"board", "colour", "kind", "depth", "complete", "seconds", "nodes", "progress"};

bool to_nonnegative_double(PyObject* o, const char* name, double& value) {
    value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred()) return false;
    if (!(value >= 0.0)) {
        PyErr_Format(PyExc_ValueError, "%s must be a number of at least 0", name);
        return false;
    }
    return true;
}

// analyse(board, colour, kind, depth, complete, seconds, nodes, progress=None): kind 0 exact,
// 1 win/draw/loss, 2 midgame (depth 2..16); seconds and nodes limit the analysis (0: no
// limit); progress(records, nodes, depth) is called after each completed search iteration
// (an exception it raises stops the analysis and reaches the caller).
// Returns (records, nodes, seconds, cut_short, depth_reached), each record
// (cell, score, kind, depth, variation): kind 0 exact, 1 win, 2 draw, 3 loss, 4 midgame,
// the variation a tuple of cells starting with the move.  Cut short by a limit, the
// records are those of the last completed iteration, of depth depth_reached (none
// when no iteration was complete).
PyObject* front_analyse(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"analyse", ANALYSE_PARAMS, 8, 7};
    PyObject* a[8];
    if (!pyargs::parse(sig, args, kwargs, a)) return nullptr;
    const uint8_t* board;
    int32_t colour, kind, depth;
    bool complete;
    double seconds;
    if (!board_view(a[0], board) || !pyargs::to_int32(a[1], colour) || !pyargs::to_int32(a[2], kind) ||
        !pyargs::to_int32(a[3], depth) || !to_truth(a[4], complete) || !to_nonnegative_double(a[5], "seconds", seconds))
        return nullptr;
    const unsigned long long nodes = PyLong_AsUnsignedLongLong(a[6]);
    if (nodes == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    if (!board_view(a[0], board)) return nullptr;
    PyObject* progress = a[7] != nullptr && a[7] != Py_None ? a[7] : nullptr;
    if (progress != nullptr && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    if (kind < 0 || kind > 2) return PyErr_Format(PyExc_ValueError, "kind must be 0, 1 or 2 (got %d)", kind);
    if (kind == 2) {
        if (depth < MIN_DEPTH || depth > MAX_DEPTH) return raise_range_error(module, depth, MAX_DEPTH);
    } else if (const int empties = empty_count(board); empties < MIN_EMPTIES || empties > MAX_EMPTIES) {
        return raise_range_error(module, empties, MAX_EMPTIES);
    }
    const EngineLock lock;
    if (!lock.acquired(module) || !board_view(a[0], board) || !engine_ready(module) || !playing_cells_valid(board))
        return nullptr;
    const BoardCopy copy(board);
    brakka::AnalysedMove records[brakka::RESULT_CAPACITY];
    brakka::AnalysisReport report;
    brakka::AnalysisControl control;
    control.seconds = seconds;
    control.nodes = nodes;
    int count = 0;
    if (!analysed(module, control, [&](const brakka::AnalysisControl& c) {
            count = brakka::engine_analyse(copy.cells, colour, static_cast<brakka::AnalysisKind>(kind), depth,
                                           complete, records, &c, &report);
        }, progress))
        return nullptr;
    PyObject* list = record_list(records, count);
    if (list == nullptr) return nullptr;
    return Py_BuildValue("(NKdOi)", list, static_cast<unsigned long long>(report.nodes), report.seconds,
                         report.cutShort ? Py_True : Py_False, report.depth);
}
#endif

#if BRAKKA_TEST_HOOKS
const char* const PROCESSOR_PARAMS[] = {"PROCESSEURS"};

// _FIXER_PROCESSEURS(PROCESSEURS): the logical processor count the next
// BRAKKA_INIT sees; 0 restores the operating system's.
PyObject* hook_set_processors(PyObject*, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"_FIXER_PROCESSEURS", PROCESSOR_PARAMS, 1, 1};
    PyObject* a[1];
    if (!pyargs::parse(sig, args, kwargs, a)) return nullptr;
    int32_t count;
    if (!pyargs::to_int32(a[0], count)) return nullptr;
    brakka::lifecycle_override_processors(count);
    Py_RETURN_NONE;
}

// _ETAT(): (state, search threads, live evaluation workers), the state one of
// "uninitialised", "ready", "failed".
PyObject* hook_state(PyObject*, PyObject* args, PyObject* kwargs) {
    static const pyargs::Signature sig{"_ETAT", nullptr, 0, 0};
    if (!pyargs::parse(sig, args, kwargs, nullptr)) return nullptr;
    const brakka::EngineReport report = brakka::engine_report();
    const char* state = report.state == brakka::EngineState::Ready    ? "ready"
                        : report.state == brakka::EngineState::Failed ? "failed"
                                                                      : "uninitialised";
    return Py_BuildValue("(sii)", state, report.threads, report.poolWorkers);
}
#endif

PyCFunction as_function(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int CALL = METH_VARARGS | METH_KEYWORDS;

PyMethodDef METHODS[] = {
    {"BRAKKA_INIT", as_function(brakka_init), CALL,
     "BRAKKA_INIT($module, /, LIBRAIRIE=False)\n--\n\n"
     "Start the engine (and load the opening library \"BRAKKA.bib\" when LIBRAIRIE is true); "
     "returns \"9.3d\"."},
    {"BRAKKA_TERMINER", as_function(brakka_terminate), CALL,
     "BRAKKA_TERMINER($module, /)\n--\n\nStop the engine's threads and release its memory."},
    {"BRAKKA_RESOUDRE", as_function(brakka_solve), CALL,
     "BRAKKA_RESOUDRE($module, /, JEU, JOUEUR, COMPLETE)\n--\n\n"
     "Solve an endgame of 2..32 empty squares exactly: [(move, final disc difference)], best first."},
    {"BRAKKA_WLD", as_function(brakka_wld), CALL,
     "BRAKKA_WLD($module, /, JEU, JOUEUR)\n--\n\n"
     "Solve an endgame of 2..32 empty squares for win/draw/loss: [(move, +1 | 0 | -1)]."},
    {"BRAKKA_EVALUER", as_function(brakka_evaluate), CALL,
     "BRAKKA_EVALUER($module, /, JEU, JOUEUR, PROFONDEUR, COMPLETE)\n--\n\n"
     "Midgame search to depth 2..16: [(move, value)], best first."},
    {"BRAKKA_ALPHABETA", as_function(brakka_alphabeta), CALL,
     "BRAKKA_ALPHABETA($module, /, JEU, JOUEUR, PROFONDEUR)\n--\n\n"
     "Value of the position from one alpha-beta search of depth 2..16."},
    {"BRAKKA_NEURONE", as_function(brakka_network), CALL,
     "BRAKKA_NEURONE($module, /, JEU, JOUEUR)\n--\n\nStatic network value of the position for JOUEUR."},
    {"BRAKKA_CLASSER", as_function(brakka_rank), CALL,
     "BRAKKA_CLASSER($module, /, JEU, JOUEUR)\n--\n\nThe legal moves of JOUEUR, most promising first."},
#if BRAKKA_FRONT_END
    {"analyse", as_function(front_analyse), CALL,
     "analyse($module, /, board, colour, kind, depth, complete, seconds, nodes, progress=None)\n--\n\n"
     "Every record of an analysis (kind 0 exact, 1 win/draw/loss, 2 midgame), with node count and limits."},
#endif
#if BRAKKA_TEST_HOOKS
    {"_FIXER_PROCESSEURS", as_function(hook_set_processors), CALL,
     "_FIXER_PROCESSEURS($module, /, PROCESSEURS)\n--\n\n"
     "Logical processor count the next BRAKKA_INIT sees (0: the real one)."},
    {"_ETAT", as_function(hook_state), CALL,
     "_ETAT($module, /)\n--\n\n(state, search threads, evaluation workers) of the engine."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    MODULE_NAME,
    "Othello engine: exact and win/draw/loss endgame solving, midgame search, network value and "
    "move classing of a 100-byte board.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

pyargs::InitGuard initGuard;

// Creates BrakkaError by running its class body in a namespace named after the
// module, so that its __module__ is the module.
PyObject* make_error_class() {
    PyObject* code = Py_CompileString(ERROR_CLASS_SOURCE, MODULE_NAME, Py_file_input);
    if (code == nullptr) return nullptr;
    PyObject* cls = nullptr;
    PyObject* globals = PyDict_New();
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* name = PyUnicode_FromString(MODULE_NAME);
    if (globals != nullptr && builtins != nullptr && name != nullptr &&
        PyDict_SetItemString(globals, "__builtins__", builtins) == 0 &&
        PyDict_SetItemString(globals, "__name__", name) == 0) {
        PyObject* result = PyEval_EvalCode(code, globals, globals);
        if (result != nullptr) {
            Py_DECREF(result);
            cls = PyDict_GetItemString(globals, "BrakkaError");
            Py_XINCREF(cls);
        }
    }
    Py_XDECREF(name);
    Py_XDECREF(builtins);
    Py_XDECREF(globals);
    Py_DECREF(code);
    return cls;
}

}  // namespace

PyMODINIT_FUNC BRAKKA_CONCAT(PyInit_, BRAKKA_MODULE_NAME)(void) {
    if (!initGuard.enter(MODULE_NAME)) return nullptr;
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, reset_engine_lock_in_child) == 0;
    static_cast<void>(forkHandled);
    PyObject* module = PyModule_Create(&MODULE_DEF);
    if (module == nullptr) return nullptr;
    // BrakkaError first, then the functions: the order in which the module defines them.
    PyObject* cls = make_error_class();
    if (cls == nullptr || PyModule_AddObjectRef(module, "BrakkaError", cls) < 0 ||
        PyModule_AddFunctions(module, METHODS) < 0) {
        Py_XDECREF(cls);
        Py_DECREF(module);
        return nullptr;
    }
    Py_DECREF(cls);
    if (!register_exit_function()) {
        Py_DECREF(module);
        return nullptr;
    }
#if BRAKKA_FRONT_END
    if (PyModule_AddStringConstant(module, "__version__", VERSION) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    initGuard.succeeded();
    return module;
}

// The Python binding of the engine: the exception class BrakkaError and eight
// module-level functions, each a thin layer of argument conversion and checks
// over one engine entry point.
//
// Built for the stable ABI of Python 3.10 and for baseline x86-64: the module
// must import on any processor, and BRAKKA_INIT must refuse a processor without
// AVX2 with its own message rather than crash (see module.hpp).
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
//   - JEU is read in place and never written (bindings/board.hpp: fetched after the
//     last conversion, copied before the interpreter is released).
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
// (BRAKKA_FRONT_END), which adds the functions of module_front_end.cpp.
#include <pthread.h>
#include <unistd.h>

#include <type_traits>

#include "bindings/arguments.hpp"
#include "bindings/integers.hpp"
#include "bindings/module_guard.hpp"
#include "bindings/results.hpp"
#include "engine/interface/engine.hpp"
#include "engine/interface/module.hpp"

#define BRAKKA_CONCAT2(a, b) a##b
#define BRAKKA_CONCAT(a, b) BRAKKA_CONCAT2(a, b)

namespace brakka::binding {

namespace {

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

}  // namespace

PyObject* raise_brakka_error(PyObject* module, PyObject* message) {
    const bindings::Owned cls(PyObject_GetAttrString(module, "BrakkaError"));
    if (!cls) return nullptr;
    const bindings::Owned error(PyObject_CallFunctionObjArgs(cls.get(), message, nullptr));
    if (!error) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

PyObject* raise_brakka_error(PyObject* module, const char* message) {
    const bindings::Owned text(PyUnicode_FromString(message));
    return text ? raise_brakka_error(module, text.get()) : nullptr;
}

PyObject* raise_range_error(PyObject* module, long value, int maximum) {
    const bindings::Owned text(PyUnicode_FromFormat("Invalid search depth %ld <2 or >%d", value, maximum));
    return text ? raise_brakka_error(module, text.get()) : nullptr;
}

PyObject* init_result(PyObject* module, int code) {
    if (code != brakka::ERREURS_NONE) return raise_brakka_error(module, init_message(code));
    return PyUnicode_FromString(VERSION);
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

bool to_truth(PyObject* o, bool& value) {
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return false;
    value = truth != 0;
    return true;
}

bool empties_in_range(PyObject* module, const uint8_t* board) {
    int empties = 0;
    for (int cell = bindings::FIRST_PLAYING_CELL; cell <= bindings::LAST_PLAYING_CELL; ++cell)
        empties += board[cell] == 0;
    if (empties >= MIN_EMPTIES && empties <= MAX_EMPTIES) return true;
    raise_range_error(module, empties, MAX_EMPTIES);
    return false;
}

bool depth_in_range(PyObject* module, int depth) {
    if (depth >= MIN_DEPTH && depth <= MAX_DEPTH) return true;
    raise_range_error(module, depth, MAX_DEPTH);
    return false;
}

const uint8_t* locked_board(PyObject* module, const EngineLock& lock, PyObject* arg, bool search) {
    if (!lock.acquired(module)) return nullptr;
    const uint8_t* board = bindings::board_data(arg, BOARD);
    if (board == nullptr || !engine_ready(module) || (search && !bindings::playing_cells_valid(board, BOARD)))
        return nullptr;
    return board;
}

namespace {

template <class Value>
PyObject* pair_list(const int* moves, const Value* values, int count) {
    return bindings::new_list(count, [&](Py_ssize_t i) {
        if constexpr (std::is_same_v<Value, float>)
            return Py_BuildValue("(id)", moves[i], static_cast<double>(values[i]));
        else
            return Py_BuildValue("(ii)", moves[i], values[i]);
    });
}

// ------------------------------------------------------------------ the functions

const char* const INIT_PARAMS[] = {"LIBRAIRIE"};
const char* const BOARD_PARAMS[] = {"JEU", "JOUEUR"};
const char* const SOLVE_PARAMS[] = {"JEU", "JOUEUR", "COMPLETE"};
const char* const EVALUATE_PARAMS[] = {"JEU", "JOUEUR", "PROFONDEUR", "COMPLETE"};
const char* const ALPHABETA_PARAMS[] = {"JEU", "JOUEUR", "PROFONDEUR"};

PyObject* brakka_init(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"BRAKKA_INIT", INIT_PARAMS, 1, 0};
    bindings::Arguments<1> a;
    if (!a.parse(sig, args, kwargs)) return nullptr;
    bool loadLibrary = false;
    if (a[0] != nullptr && !to_truth(a[0], loadLibrary)) return nullptr;
    const EngineLock lock;
    if (!lock.acquired(module)) return nullptr;
    return init_result(module, brakka::engine_init(loadLibrary));
}

PyObject* brakka_terminate(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"BRAKKA_TERMINER", nullptr, 0, 0};
    if (!bindings::parse(sig, args, kwargs, nullptr)) return nullptr;
    const EngineLock lock;
    if (!lock.acquired(module)) return nullptr;
    brakka::engine_terminate();
    Py_RETURN_NONE;
}

// The arguments (JEU, JOUEUR): converted in order, then the board fetched again (the
// conversion may have run Python code that resized it).
bool board_and_colour(const bindings::Signature& sig, PyObject* args, PyObject* kwargs, bindings::Arguments<2>& a,
                      int32_t& colour) {
    return a.parse(sig, args, kwargs) && bindings::board_data(a[0], BOARD) && bindings::to_int32(a[1], colour) &&
           bindings::board_data(a[0], BOARD);
}

// What `searched` hands to an engine entry: the copied board, the stop rules, the report.
using Cells = const uint8_t*;
using Control = const brakka::AnalysisControl*;
using Report = brakka::AnalysisReport*;

PyObject* brakka_solve(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"BRAKKA_RESOUDRE", SOLVE_PARAMS, 3, 3};
    bindings::Arguments<3> a;
    if (!a.parse(sig, args, kwargs)) return nullptr;
    int32_t colour;
    bool complete;
    const uint8_t* board;
    if (!bindings::board_data(a[0], BOARD) || !bindings::to_int32(a[1], colour) || !to_truth(a[2], complete) ||
        (board = bindings::board_data(a[0], BOARD)) == nullptr || !empties_in_range(module, board))
        return nullptr;
    int moves[brakka::RESULT_CAPACITY], scores[brakka::RESULT_CAPACITY];
    int count = 0;
    if (!searched(module, a[0], [&](Cells cells, Control c, Report r) {
            count = brakka::engine_solve(cells, colour, moves, scores, complete, c, r);
        }))
        return nullptr;
    return pair_list(moves, scores, count);
}

PyObject* brakka_wld(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"BRAKKA_WLD", BOARD_PARAMS, 2, 2};
    bindings::Arguments<2> a;
    int32_t colour;
    if (!board_and_colour(sig, args, kwargs, a, colour) ||
        !empties_in_range(module, bindings::board_data(a[0], BOARD)))
        return nullptr;
    int moves[brakka::RESULT_CAPACITY], outcomes[brakka::RESULT_CAPACITY];
    int count = 0;
    if (!searched(module, a[0], [&](Cells cells, Control c, Report r) {
            count = brakka::engine_wld(cells, colour, moves, outcomes, c, r);
        }))
        return nullptr;
    return pair_list(moves, outcomes, count);
}

PyObject* brakka_evaluate(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"BRAKKA_EVALUER", EVALUATE_PARAMS, 4, 4};
    bindings::Arguments<4> a;
    if (!a.parse(sig, args, kwargs)) return nullptr;
    int32_t colour, depth;
    bool complete;
    if (!bindings::board_data(a[0], BOARD) || !bindings::to_int32(a[1], colour) || !bindings::to_int32(a[2], depth) ||
        !to_truth(a[3], complete) || !bindings::board_data(a[0], BOARD) || !depth_in_range(module, depth))
        return nullptr;
    int moves[brakka::RESULT_CAPACITY];
    float values[brakka::RESULT_CAPACITY];
    int count = 0;
    if (!searched(module, a[0], [&](Cells cells, Control c, Report r) {
            count = brakka::engine_evaluate(cells, colour, moves, values, depth, complete, c, r);
        }))
        return nullptr;
    return pair_list(moves, values, count);
}

PyObject* brakka_alphabeta(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"BRAKKA_ALPHABETA", ALPHABETA_PARAMS, 3, 3};
    bindings::Arguments<3> a;
    if (!a.parse(sig, args, kwargs)) return nullptr;
    int32_t colour, depth;
    if (!bindings::board_data(a[0], BOARD) || !bindings::to_int32(a[1], colour) || !bindings::to_int32(a[2], depth) ||
        !bindings::board_data(a[0], BOARD) || !depth_in_range(module, depth))
        return nullptr;
    float value = 0.0f;
    if (!searched(module, a[0], [&](Cells cells, Control c, Report r) {
            value = brakka::engine_alphabeta(cells, colour, depth, c, r);
        }))
        return nullptr;
    return PyFloat_FromDouble(static_cast<double>(value));
}

// BRAKKA_NEURONE and BRAKKA_CLASSER: answer(board, colour) reads the board under the engine
// lock, without a search.
template <class Answer>
PyObject* without_search(PyObject* module, const bindings::Signature& sig, PyObject* args, PyObject* kwargs,
                         Answer&& answer) {
    bindings::Arguments<2> a;
    int32_t colour;
    if (!board_and_colour(sig, args, kwargs, a, colour)) return nullptr;
    const EngineLock lock;
    const uint8_t* board = locked_board(module, lock, a[0], !SEARCH);
    if (board == nullptr) return nullptr;
    return answer(board, colour);
}

PyObject* brakka_network(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"BRAKKA_NEURONE", BOARD_PARAMS, 2, 2};
    return without_search(module, sig, args, kwargs, [](const uint8_t* board, int32_t colour) {
        return PyFloat_FromDouble(static_cast<double>(brakka::engine_network_value(board, colour)));
    });
}

PyObject* brakka_rank(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const bindings::Signature sig{"BRAKKA_CLASSER", BOARD_PARAMS, 2, 2};
    return without_search(module, sig, args, kwargs, [](const uint8_t* board, int32_t colour) {
        int moves[brakka::RANK_CAPACITY];
        const int count = brakka::engine_rank_moves(board, colour, moves);
        return bindings::new_list(count, [&](Py_ssize_t i) { return PyLong_FromLong(moves[i]); });
    });
}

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

bindings::InitGuard initGuard;

// Creates BrakkaError by running its class body in a namespace named after the
// module, so that its __module__ is the module.
PyObject* make_error_class() {
    const bindings::Owned code(Py_CompileString(ERROR_CLASS_SOURCE, MODULE_NAME, Py_file_input));
    if (!code) return nullptr;
    const bindings::Owned globals(PyDict_New());
    const bindings::Owned builtins(PyImport_ImportModule("builtins"));
    const bindings::Owned name(PyUnicode_FromString(MODULE_NAME));
    if (!globals || !builtins || !name || PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) != 0 ||
        PyDict_SetItemString(globals.get(), "__name__", name.get()) != 0)
        return nullptr;
    const bindings::Owned result(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!result) return nullptr;
    return bindings::Owned::borrowed(PyDict_GetItemString(globals.get(), "BrakkaError")).release();
}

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

}  // namespace

bool register_exit_function() {
    const bindings::Owned atexit(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    const bindings::Owned function(PyCFunction_New(&AT_EXIT_DEF, nullptr));
    if (!function) return false;
    const bindings::Owned result(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
    return static_cast<bool>(result);
}

// Asked of threading at each call: after a fork the forking thread is the child's main thread.
bool on_main_thread() {
    const bindings::Owned threading(PyImport_ImportModule("threading"));
    const bindings::Owned main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
    const bindings::Owned ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
    const unsigned long mainIdent = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    if (PyErr_Occurred()) {
        // Unknown: treat it as the main thread, which keeps signal handling.
        PyErr_Clear();
        return true;
    }
    return mainIdent == PyThread_get_thread_ident();
}

}  // namespace brakka::binding

PyMODINIT_FUNC BRAKKA_CONCAT(PyInit_, BRAKKA_MODULE_NAME)(void) {
    using namespace brakka::binding;
    if (!initGuard.enter(MODULE_NAME)) return nullptr;
    static const bool forkHandled = pthread_atfork(nullptr, nullptr, reset_engine_lock_in_child) == 0;
    static_cast<void>(forkHandled);
    bindings::Owned module(PyModule_Create(&MODULE_DEF));
    if (!module) return nullptr;
    // BrakkaError first, then the functions: the order in which the module defines them.
    const bindings::Owned cls(make_error_class());
    if (!cls || PyModule_AddObjectRef(module.get(), "BrakkaError", cls.get()) < 0 ||
        PyModule_AddFunctions(module.get(), METHODS) < 0 || !register_exit_function())
        return nullptr;
#if BRAKKA_FRONT_END
    if (PyModule_AddFunctions(module.get(), FRONT_END_METHODS) < 0 ||
        PyModule_AddStringConstant(module.get(), "__version__", VERSION) < 0)
        return nullptr;
#endif
    initGuard.succeeded();
    return module.release();
}

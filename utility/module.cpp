// quorvamod: the Python binding of the board utilities.
//
// Each function converts its arguments in parameter order (board buffers by
// type, plain integers to 32 bits, key halves to 64 bits, typed arguments by
// exact type), then checks what the core needs to stay inside the caller's
// buffer and its own tables, then calls the core and builds the result.
//
// What must hold for memory safety:
//  - A board's data pointer is fetched only after every conversion that can
//    run Python code (__int__, list items), and fetched again after each such
//    conversion inside a loop: that code may resize the very bytearray.
//  - Arguments are owned for the whole call (the keyword dict may be the
//    caller's own and can be emptied by that code).
//  - Boards are at least 100 bytes; cells used as indices are 0..99 and
//    symmetry numbers used as table rows 0..7; everything else the core
//    bounds itself (rays, masked digits).
//  - Functions that call back into Python while reading a board (printing,
//    dictionary lookups) read it first, into a snapshot or into the keys.
#include <array>
#include <cstdint>
#include <string>

#include "bindings/pyargs.hpp"
#include "utility/display.hpp"
#include "utility/features.hpp"
#include "utility/keys.hpp"
#include "utility/rules.hpp"
#include "utility/stability.hpp"
#include "utility/symmetry.hpp"
#include "utility/tables.hpp"

namespace {

// Built-ins resolved once at import; never released (the module cannot be
// initialised twice in a process).
PyObject* builtin_print = nullptr;
PyObject* builtin_reversed = nullptr;
pyargs::InitGuard init_guard;

constexpr int MAX_PATTERN_CELLS = 40;  // 3^40 - 1 still fits an unsigned 64-bit key

// ------------------------------------------------------------------ arguments

// The parsed arguments of one call, owned until the call returns.
struct Args {
    static constexpr int MAX = 3;
    PyObject* v[MAX] = {};

    bool parse(const char* name, const char* const* params, int count, PyObject* args, PyObject* kwargs) {
        pyargs::Signature sig{name, params, count, count};
        PyObject* kw = nullptr;
        if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
            kw = PyDict_Copy(kwargs);
            if (kw == nullptr) return false;
        }
        PyObject* parsed[MAX] = {};
        const bool ok = pyargs::parse(sig, args, kw, parsed);
        if (ok) {
            for (int i = 0; i < count; ++i) {
                Py_XINCREF(parsed[i]);
                v[i] = parsed[i];
            }
        }
        Py_XDECREF(kw);
        return ok;
    }

    ~Args() {
        for (PyObject* o : v) Py_XDECREF(o);
    }
};

// A board or byte buffer argument: bytearray or bytes; functions that write
// refuse bytes, which are immutable.
bool check_buffer_type(PyObject* o, const char* function, const char* param, bool write) {
    if (PyByteArray_Check(o)) return true;
    if (PyBytes_Check(o)) {
        if (!write) return true;
        PyErr_Format(PyExc_TypeError, "%s() writes into %s, which must be a bytearray, not bytes", function, param);
        return false;
    }
    pyargs::Bytes unused;
    return pyargs::to_bytes(o, unused);
}

// The buffer as it is now, refused when shorter than `min` bytes.
uint8_t* buffer_data(PyObject* o, const char* param, Py_ssize_t min, Py_ssize_t* size = nullptr) {
    pyargs::Bytes b;
    if (!pyargs::to_bytes(o, b)) return nullptr;
    if (b.size < min) {
        PyErr_Format(PyExc_ValueError, "%s must hold at least %zd bytes (a 10 x 10 board), got %zd", param, min,
                     b.size);
        return nullptr;
    }
    if (size != nullptr) *size = b.size;
    return b.data;
}

uint8_t* board_data(PyObject* o) { return buffer_data(o, "JEU", quorva::BOARD_SIZE); }

bool check_cell(int32_t cell, const char* param, Py_ssize_t index = -1) {
    if (cell >= 0 && cell < quorva::BOARD_SIZE) return true;
    if (index < 0)
        PyErr_Format(PyExc_ValueError, "%s must be a cell index in 0..99, got %d", param, static_cast<int>(cell));
    else
        PyErr_Format(PyExc_ValueError, "%s[%zd] must be a cell index in 0..99, got %d", param, index,
                     static_cast<int>(cell));
    return false;
}

bool check_sym(int32_t sym) {
    if (sym >= 0 && sym < 8) return true;
    PyErr_Format(PyExc_ValueError, "SYM must be a symmetry number in 0..7, got %d", static_cast<int>(sym));
    return false;
}

// A key tuple: exactly two components, each a signed 64-bit integer.
bool to_cle(PyObject* o, quorva::Cle& cle) {
    if (o == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return false;
    }
    PyObject* first;
    PyObject* second;
    return pyargs::unpack2(o, first, second) && pyargs::to_int64(first, cle.k1) && pyargs::to_int64(second, cle.k2);
}

// Calls whose first parameter is the board and whose others are plain
// integers: all converted, then the board fetched and its length checked.
struct BoardCall {
    Args args;
    uint8_t* jeu = nullptr;
    int32_t ints[Args::MAX - 1] = {};

    bool parse(const char* name, const char* const* params, int count, bool write, PyObject* a, PyObject* kw) {
        if (!args.parse(name, params, count, a, kw)) return false;
        if (!check_buffer_type(args.v[0], name, "JEU", write)) return false;
        for (int i = 1; i < count; ++i)
            if (!pyargs::to_int32(args.v[i], ints[i - 1])) return false;
        jeu = board_data(args.v[0]);
        return jeu != nullptr;
    }
};

constexpr bool READ = false;
constexpr bool WRITE = true;

// ------------------------------------------------------------------ results

PyObject* pair(PyObject* a, PyObject* b) {
    if (a == nullptr || b == nullptr) {
        Py_XDECREF(a);
        Py_XDECREF(b);
        return nullptr;
    }
    PyObject* t = PyTuple_New(2);
    if (t == nullptr) {
        Py_DECREF(a);
        Py_DECREF(b);
        return nullptr;
    }
    PyTuple_SetItem(t, 0, a);
    PyTuple_SetItem(t, 1, b);
    return t;
}

PyObject* int_pair(long long a, long long b) { return pair(PyLong_FromLongLong(a), PyLong_FromLongLong(b)); }
PyObject* counts(quorva::Counts c) { return int_pair(c.n, c.b); }
PyObject* key(quorva::Cle c) { return int_pair(c.k1, c.k2); }
PyObject* masks(quorva::ColourMasks m) {
    return pair(PyLong_FromUnsignedLongLong(m.bb_n), PyLong_FromUnsignedLongLong(m.bb_b));
}

// Item i of a list, owned, or nullptr when the list has become shorter.
PyObject* list_item(PyObject* list, Py_ssize_t i) {
    if (i >= PyList_Size(list)) return nullptr;
    PyObject* item = PyList_GetItem(list, i);
    Py_XINCREF(item);
    return item;
}

bool item_to_int32(PyObject* item, int32_t& v) {
    const bool ok = pyargs::to_int32(item, v);
    Py_DECREF(item);
    return ok;
}

#define QUORVA_PARAMS(...) static const char* const params[] = {__VA_ARGS__}
#define QUORVA_COUNT (static_cast<int>(sizeof(params) / sizeof(params[0])))

// ------------------------------------------------------------------ moves and game records

PyObject* JOUABLE(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "COUP", "JOUEUR");
    BoardCall c;
    if (!c.parse("JOUABLE", params, QUORVA_COUNT, READ, args, kwargs) || !check_cell(c.ints[0], "COUP"))
        return nullptr;
    return PyBool_FromLong(quorva::jouable(c.jeu, c.ints[0], c.ints[1]));
}

PyObject* LISTE_JOUABLES(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "JOUEUR");
    BoardCall c;
    if (!c.parse("LISTE_JOUABLES", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    uint8_t moves[64];
    const int n = quorva::liste_jouables(c.jeu, c.ints[0], moves);
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    for (int i = 0; i < n; ++i) {
        PyObject* m = PyLong_FromLong(moves[i]);
        if (m == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, i, m);
    }
    return list;
}

PyObject* COINCE(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "JOUEUR");
    BoardCall c;
    if (!c.parse("COINCE", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    return PyBool_FromLong(quorva::coince(c.jeu, c.ints[0]));
}

PyObject* JOUER_COUP(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "COUP", "JOUEUR");
    BoardCall c;
    if (!c.parse("JOUER_COUP", params, QUORVA_COUNT, WRITE, args, kwargs) || !check_cell(c.ints[0], "COUP"))
        return nullptr;
    return PyLong_FromLong(quorva::jouer_coup(c.jeu, c.ints[0], c.ints[1]));
}

PyObject* JOUER_LISTE_COUPS(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "LISTE_COUPS", "JOUEUR");
    Args a;
    int32_t colour;
    if (!a.parse("JOUER_LISTE_COUPS", params, QUORVA_COUNT, args, kwargs) ||
        !check_buffer_type(a.v[0], "JOUER_LISTE_COUPS", "JEU", WRITE) ||
        !pyargs::check_type(a.v[1], &PyList_Type, "LISTE_COUPS", "list") || !pyargs::to_int32(a.v[2], colour) ||
        board_data(a.v[0]) == nullptr)
        return nullptr;
    PyObject* list = a.v[1];
    if (list == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return nullptr;
    }
    Py_ssize_t n = 0;
    for (PyObject* item; (item = list_item(list, n)) != nullptr; ++n) {
        int32_t cell;
        if (!item_to_int32(item, cell) || !check_cell(cell, "LISTE_COUPS", n)) return nullptr;
        uint8_t* jeu = board_data(a.v[0]);
        if (jeu == nullptr) return nullptr;
        if (!quorva::jouer_coup_liste(jeu, cell, colour)) break;
    }
    return int_pair(n, colour);
}

PyObject* JOUEUR_EVAPORE(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "JOUEUR");
    BoardCall c;
    if (!c.parse("JOUEUR_EVAPORE", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    return PyLong_FromLong(quorva::joueur_evapore(c.jeu, c.ints[0]));
}

// Upper-cased code of one character, as str.upper gives it.
bool upper_code(Py_UCS4 ch, Py_UCS4& out) {
    if (ch < 128) {
        out = (ch >= 'a' && ch <= 'z') ? ch - 32 : ch;
        return true;
    }
    PyObject* one = PyUnicode_FromOrdinal(static_cast<int>(ch));
    if (one == nullptr) return false;
    PyObject* upper = PyObject_CallMethod(one, "upper", nullptr);
    Py_DECREF(one);
    if (upper == nullptr) return false;
    const Py_ssize_t length = PyUnicode_GetLength(upper);
    if (length == 1) out = PyUnicode_ReadChar(upper, 0);
    Py_DECREF(upper);
    if (length == 1) return true;
    if (length >= 0)
        PyErr_Format(PyExc_ValueError, "only single character unicode strings can be converted to Py_UCS4, got length %zd",
                     length);
    return false;
}

PyObject* LISTE_COUPS(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("CHAINE", "NB_COUPS");
    Args a;
    int32_t count;
    if (!a.parse("LISTE_COUPS", params, QUORVA_COUNT, args, kwargs) ||
        !pyargs::check_type(a.v[0], &PyUnicode_Type, "CHAINE", "str") || !pyargs::to_int32(a.v[1], count))
        return nullptr;
    PyObject* text = a.v[0];
    if (text == Py_None) {
        PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
        return nullptr;
    }
    int64_t length = PyUnicode_GetLength(text);
    if (length < 0) return nullptr;
    if (2 * static_cast<int64_t>(count) < length) length = 2 * static_cast<int64_t>(count);
    PyObject* moves = PyList_New(0);
    if (moves == nullptr || length < 2) return moves;
    for (Py_ssize_t i = 0;; i += 2) {
        Py_UCS4 letter;
        if (!upper_code(PyUnicode_ReadChar(text, i), letter)) {
            Py_DECREF(moves);
            return nullptr;
        }
        const int cell = quorva::cell_from_name(letter, PyUnicode_ReadChar(text, i + 1));
        if (cell < 0) break;
        PyObject* m = PyLong_FromLong(cell);
        if (m == nullptr || PyList_Append(moves, m) < 0) {
            Py_XDECREF(m);
            Py_DECREF(moves);
            return nullptr;
        }
        Py_DECREF(m);
        if (i + 3 >= length) break;
    }
    return moves;
}

PyObject* CHAINE_PARTIE(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("LISTE_COUPS");
    Args a;
    if (!a.parse("CHAINE_PARTIE", params, QUORVA_COUNT, args, kwargs) ||
        !pyargs::check_type(a.v[0], &PyList_Type, "LISTE_COUPS", "list"))
        return nullptr;
    PyObject* list = a.v[0];
    if (list == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
        return nullptr;
    }
    PyObject* first = list_item(list, 0);
    if (first == nullptr) return PyUnicode_FromStringAndSize("", 0);
    int32_t first_move;
    if (!item_to_int32(first, first_move)) return nullptr;
    const int32_t sym = quorva::chaine_symmetry(first_move);
    std::string game;
    for (Py_ssize_t i = 0;; ++i) {
        PyObject* item = list_item(list, i);
        if (item == nullptr) break;
        int32_t move;
        if (!item_to_int32(item, move)) return nullptr;
        char name[2];
        if (!quorva::square_name(move, sym, name)) {
            PyErr_Format(PyExc_IndexError, "move %d at LISTE_COUPS[%zd] has no square name", static_cast<int>(move), i);
            return nullptr;
        }
        game.append(name, 2);
    }
    return PyUnicode_FromStringAndSize(game.data(), static_cast<Py_ssize_t>(game.size()));
}

// ------------------------------------------------------------------ symmetries

PyObject* SYMETRIE_JEU(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "SYM");
    BoardCall c;
    if (!c.parse("SYMETRIE_JEU", params, QUORVA_COUNT, WRITE, args, kwargs) || !check_sym(c.ints[0])) return nullptr;
    quorva::symetrie_jeu(c.jeu, c.ints[0]);
    Py_RETURN_NONE;
}

PyObject* TRANSFORMER(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("INDEX", "SYM");
    Args a;
    int32_t index, sym;
    if (!a.parse("TRANSFORMER", params, QUORVA_COUNT, args, kwargs) || !pyargs::to_int32(a.v[0], index) ||
        !pyargs::to_int32(a.v[1], sym))
        return nullptr;
    return PyLong_FromLongLong(quorva::transformer(index, sym));
}

PyObject* INVERSER_PIONS(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU");
    BoardCall c;
    if (!c.parse("INVERSER_PIONS", params, QUORVA_COUNT, WRITE, args, kwargs)) return nullptr;
    quorva::inverser_pions(c.jeu);
    Py_RETURN_NONE;
}

// ------------------------------------------------------------------ features

template <int (*F)(const uint8_t*, int)>
PyObject* colour_count(const char* name, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "JOUEUR");
    BoardCall c;
    if (!c.parse(name, params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    return PyLong_FromLong(F(c.jeu, c.ints[0]));
}

template <quorva::Counts (*F)(const uint8_t*)>
PyObject* board_counts(const char* name, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU");
    BoardCall c;
    if (!c.parse(name, params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    return counts(F(c.jeu));
}

#define QUORVA_COLOUR_COUNT(NAME, F) \
    PyObject* NAME(PyObject*, PyObject* args, PyObject* kwargs) { return colour_count<F>(#NAME, args, kwargs); }
#define QUORVA_BOARD_COUNTS(NAME, F) \
    PyObject* NAME(PyObject*, PyObject* args, PyObject* kwargs) { return board_counts<F>(#NAME, args, kwargs); }

QUORVA_COLOUR_COUNT(NOMBRE_PIONS, quorva::nombre_pions)
QUORVA_COLOUR_COUNT(NOMBRE_BORD, quorva::nombre_bord)
QUORVA_COLOUR_COUNT(NOMBRE_JOUABLES, quorva::nombre_jouables)
QUORVA_COLOUR_COUNT(COINS_JOUABLES, quorva::coins_jouables)
QUORVA_COLOUR_COUNT(X_JOUABLES, quorva::x_jouables)
QUORVA_COLOUR_COUNT(TROUS_JOUABLES, quorva::trous_jouables)
QUORVA_BOARD_COUNTS(NOMBRES_CENTRE, quorva::nombres_centre)
QUORVA_BOARD_COUNTS(NOMBRES_DIAGONALE, quorva::nombres_diagonale)
QUORVA_BOARD_COUNTS(NOMBRES_PERIMETRE, quorva::nombres_perimetre)
QUORVA_BOARD_COUNTS(MOBILITES, quorva::mobilites)
QUORVA_BOARD_COUNTS(PERIMETRES, quorva::perimetres)
QUORVA_BOARD_COUNTS(NOMBRES_JOUABLES, quorva::nombres_jouables)
QUORVA_BOARD_COUNTS(DEFINITIFS, quorva::definitifs)

PyObject* MINMAX_RETOURNES(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "JOUEUR");
    BoardCall c;
    if (!c.parse("MINMAX_RETOURNES", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    const quorva::FlipStats s = quorva::flip_stats(c.jeu, c.ints[0]);
    return int_pair(s.min, s.max);
}

PyObject* MOY_RETOURNES(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "JOUEUR");
    BoardCall c;
    if (!c.parse("MOY_RETOURNES", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    const quorva::FlipStats s = quorva::flip_stats(c.jeu, c.ints[0]);
    if (s.moves == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        return nullptr;
    }
    return PyFloat_FromDouble(static_cast<double>(s.total) / static_cast<double>(s.moves));
}

// ------------------------------------------------------------------ stability

PyObject* DEF_BORDS(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU");
    BoardCall c;
    if (!c.parse("DEF_BORDS", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    const quorva::EdgeStability s = quorva::def_bords(c.jeu);
    return pair(PyFloat_FromDouble(s.n), PyFloat_FromDouble(s.b));
}

PyObject* PARAMETRES_POS(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU");
    BoardCall c;
    if (!c.parse("PARAMETRES_POS", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    const auto values = quorva::parametres_pos(c.jeu);
    PyObject* t = PyTuple_New(quorva::PARAMETER_COUNT);
    if (t == nullptr) return nullptr;
    for (int i = 0; i < quorva::PARAMETER_COUNT; ++i) {
        PyObject* v = PyFloat_FromDouble(values[i]);
        if (v == nullptr) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SetItem(t, i, v);
    }
    return t;
}

// ------------------------------------------------------------------ keys

PyObject* CLE_SIMPLE(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU");
    BoardCall c;
    if (!c.parse("CLE_SIMPLE", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    return key(quorva::cle_simple(c.jeu));
}

PyObject* CLE_UNIQUE(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU");
    BoardCall c;
    if (!c.parse("CLE_UNIQUE", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    return key(quorva::cle_unique(c.jeu));
}

PyObject* CALCUL_BITBOARDS(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU");
    BoardCall c;
    if (!c.parse("CALCUL_BITBOARDS", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    return masks(quorva::calcul_bitboards(c.jeu));
}

// Calls whose only parameter is a key.
bool key_call(Args& a, const char* name, PyObject* args, PyObject* kwargs, quorva::Cle& cle) {
    QUORVA_PARAMS("CLE");
    return a.parse(name, params, QUORVA_COUNT, args, kwargs) &&
           pyargs::check_type(a.v[0], &PyTuple_Type, "CLE", "tuple") && to_cle(a.v[0], cle);
}

PyObject* CLE_INVERSE(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a;
    quorva::Cle cle;
    if (!key_call(a, "CLE_INVERSE", args, kwargs, cle)) return nullptr;
    return key(quorva::cle_inverse(cle));
}

PyObject* CLE_JOUES(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a;
    quorva::Cle cle;
    if (!key_call(a, "CLE_JOUES", args, kwargs, cle)) return nullptr;
    return PyLong_FromLong(quorva::cle_joues(cle));
}

PyObject* BITBOARDS_CLE(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a;
    quorva::Cle cle;
    if (!key_call(a, "BITBOARDS_CLE", args, kwargs, cle)) return nullptr;
    return masks(quorva::bitboards_cle(cle));
}

PyObject* LISTE_SYMETRIQUES(PyObject*, PyObject* args, PyObject* kwargs) {
    Args a;
    quorva::Cle cle;
    if (!key_call(a, "LISTE_SYMETRIQUES", args, kwargs, cle)) return nullptr;
    quorva::Cle images[7];
    quorva::liste_symetriques(cle, images);
    PyObject* list = PyList_New(8);
    if (list == nullptr) return nullptr;
    Py_INCREF(a.v[0]);
    PyList_SetItem(list, 0, a.v[0]);
    for (int s = 1; s < 8; ++s) {
        PyObject* k = key(images[s - 1]);
        if (k == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SetItem(list, s, k);
    }
    return list;
}

PyObject* CALCUL_POSITION(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "CLE");
    Args a;
    quorva::Cle cle;
    if (!a.parse("CALCUL_POSITION", params, QUORVA_COUNT, args, kwargs) ||
        !check_buffer_type(a.v[0], "CALCUL_POSITION", "JEU", WRITE) ||
        !pyargs::check_type(a.v[1], &PyTuple_Type, "CLE", "tuple") || !to_cle(a.v[1], cle))
        return nullptr;
    uint8_t* jeu = board_data(a.v[0]);
    if (jeu == nullptr) return nullptr;
    quorva::calcul_position(jeu, cle);
    Py_RETURN_NONE;
}

PyObject* CLE_CONFIG(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("CASES", "JEU", "SYM");
    Args a;
    int32_t sym;
    if (!a.parse("CLE_CONFIG", params, QUORVA_COUNT, args, kwargs) ||
        !pyargs::check_type(a.v[0], &PyTuple_Type, "CASES", "tuple") ||
        !check_buffer_type(a.v[1], "CLE_CONFIG", "JEU", READ) || !pyargs::to_int32(a.v[2], sym) ||
        board_data(a.v[1]) == nullptr || !check_sym(sym))
        return nullptr;
    PyObject* cells = a.v[0];
    if (cells == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_Size(cells);
    if (n > MAX_PATTERN_CELLS) {
        PyErr_Format(PyExc_ValueError, "CASES may hold at most %d cells, got %zd", MAX_PATTERN_CELLS, n);
        return nullptr;
    }
    uint64_t pattern = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int32_t cell;
        if (!pyargs::to_int32(PyTuple_GetItem(cells, i), cell) || !check_cell(cell, "CASES", i)) return nullptr;
        const uint8_t* jeu = board_data(a.v[1]);
        if (jeu == nullptr) return nullptr;
        pattern = 3 * pattern + quorva::pattern_digit(jeu, sym, cell);
    }
    return PyLong_FromUnsignedLongLong(pattern);
}

PyObject* CLE_TRI10(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "SYM");
    BoardCall c;
    if (!c.parse("CLE_TRI10", params, QUORVA_COUNT, READ, args, kwargs) || !check_sym(c.ints[0])) return nullptr;
    return PyLong_FromLong(quorva::cle_tri10(c.jeu, c.ints[0]));
}

// The eight triangle keys of a board argument, read before any dictionary
// lookup can run Python code.
bool triangle_keys(PyObject* board, std::array<int, 8>& keys) {
    const uint8_t* jeu = board_data(board);
    if (jeu == nullptr) return false;
    for (int s = 0; s < 8; ++s) keys[s] = quorva::cle_tri10(jeu, s);
    return true;
}

PyObject* TRIANGLES_POS(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "DICT_TRI10");
    Args a;
    std::array<int, 8> keys;
    if (!a.parse("TRIANGLES_POS", params, QUORVA_COUNT, args, kwargs) ||
        !check_buffer_type(a.v[0], "TRIANGLES_POS", "JEU", READ) ||
        !pyargs::check_type(a.v[1], &PyDict_Type, "DICT_TRI10", "dict") || !triangle_keys(a.v[0], keys))
        return nullptr;
    PyObject* values = PyTuple_New(8);
    if (values == nullptr) return nullptr;
    for (int s = 0; s < 8; ++s) {
        PyObject* k = PyLong_FromLong(keys[s]);
        PyObject* v = k != nullptr ? PyObject_GetItem(a.v[1], k) : nullptr;
        Py_XDECREF(k);
        if (v == nullptr) {
            Py_DECREF(values);
            return nullptr;
        }
        PyTuple_SetItem(values, s, v);
    }
    return values;
}

PyObject* OCCUR_TRI10(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU", "DICT");
    Args a;
    std::array<int, 8> keys;
    if (!a.parse("OCCUR_TRI10", params, QUORVA_COUNT, args, kwargs) ||
        !check_buffer_type(a.v[0], "OCCUR_TRI10", "JEU", READ) ||
        !pyargs::check_type(a.v[1], &PyDict_Type, "DICT", "dict") || !triangle_keys(a.v[0], keys))
        return nullptr;
    PyObject* dict = a.v[1];
    if (dict == Py_None) {
        PyObject* no_get = PyObject_GetAttrString(dict, "get");  // raises the interpreter's AttributeError
        Py_XDECREF(no_get);
        return nullptr;
    }
    double sum = 0.0;
    for (int s = 0; s < 8; ++s) {
        PyObject* k = PyLong_FromLong(keys[s]);
        if (k == nullptr) return nullptr;
        PyObject* v = PyDict_GetItemWithError(dict, k);
        Py_DECREF(k);
        if (v == nullptr) {
            if (PyErr_Occurred()) return nullptr;
            continue;  // a missing key adds 0.0
        }
        Py_INCREF(v);
        PyObject* s_obj = PyFloat_FromDouble(sum);
        PyObject* total = s_obj != nullptr ? PyNumber_Add(s_obj, v) : nullptr;
        Py_XDECREF(s_obj);
        Py_DECREF(v);
        if (total == nullptr) return nullptr;
        sum = PyFloat_AsDouble(total);
        Py_DECREF(total);
        if (sum == -1.0 && PyErr_Occurred()) return nullptr;
    }
    return PyFloat_FromDouble(sum);
}

PyObject* CRC32(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("CRC", "BUF", "LEN");
    Args a;
    uint32_t crc;
    int32_t length;
    if (!a.parse("CRC32", params, QUORVA_COUNT, args, kwargs) || !pyargs::to_uint32(a.v[0], crc) ||
        !check_buffer_type(a.v[1], "CRC32", "BUF", READ) || !pyargs::to_int32(a.v[2], length))
        return nullptr;
    Py_ssize_t size = 0;
    const uint8_t* buf = buffer_data(a.v[1], "BUF", 0, &size);
    if (buf == nullptr) return nullptr;
    if (length < 0 || length > size) {
        PyErr_Format(PyExc_ValueError, "LEN must be in 0..%zd (the length of BUF), got %d", size,
                     static_cast<int>(length));
        return nullptr;
    }
    return PyLong_FromUnsignedLong(quorva::crc32(crc, buf, static_cast<std::size_t>(length)));
}

// ------------------------------------------------------------------ display

PyObject* REPRESENTATION(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("COUP");
    Args a;
    int32_t move;
    if (!a.parse("REPRESENTATION", params, QUORVA_COUNT, args, kwargs) || !pyargs::to_int32(a.v[0], move))
        return nullptr;
    char name[2];
    if (!quorva::square_name(move, 0, name)) {
        PyErr_Format(PyExc_IndexError, "COUP %d has no square name: its row and column must be 0..8",
                     static_cast<int>(move));
        return nullptr;
    }
    return PyUnicode_FromStringAndSize(name, 2);
}

// print(text) or print(text, end=""), through the interpreter's print.
bool print_text(const char* text, Py_ssize_t length, PyObject* end_kwargs) {
    PyObject* s = PyUnicode_FromStringAndSize(text, length);
    if (s == nullptr) return false;
    PyObject* call_args = PyTuple_Pack(1, s);
    Py_DECREF(s);
    if (call_args == nullptr) return false;
    PyObject* r = PyObject_Call(builtin_print, call_args, end_kwargs);
    Py_DECREF(call_args);
    Py_XDECREF(r);
    return r != nullptr;
}

PyObject* AFFICHER_JEU(PyObject*, PyObject* args, PyObject* kwargs) {
    QUORVA_PARAMS("JEU");
    BoardCall c;
    if (!c.parse("AFFICHER_JEU", params, QUORVA_COUNT, READ, args, kwargs)) return nullptr;
    // print may run arbitrary code (a replaced sys.stdout), so the cells are
    // read before the first line goes out.
    quorva::Board cells;
    for (int i = 0; i < quorva::BOARD_SIZE; ++i) cells[i] = c.jeu[i];
    PyObject* end = Py_BuildValue("{s:s}", "end", "");
    if (end == nullptr) return nullptr;
    PyObject* no_args = PyTuple_New(0);
    bool ok = no_args != nullptr && print_text(quorva::HEADER, sizeof(quorva::HEADER) - 1, nullptr);
    for (int row = 1; ok && row <= 8; ++row) {
        const char digit = static_cast<char>('0' + row);
        ok = print_text(&digit, 1, end);
        for (int col = 1; ok && col <= 8; ++col) {
            const char piece[2] = {' ', quorva::cell_character(cells[10 * row + col])};
            ok = print_text(piece, 2, end);
        }
        if (ok) {
            PyObject* r = PyObject_Call(builtin_print, no_args, nullptr);
            ok = r != nullptr;
            Py_XDECREF(r);
        }
    }
    Py_XDECREF(no_args);
    Py_DECREF(end);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// ------------------------------------------------------------------ module

#define QUORVA_METHOD(NAME, DOC) \
    {#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(NAME)), METH_VARARGS | METH_KEYWORDS, DOC}

PyMethodDef methods[] = {
    QUORVA_METHOD(AFFICHER_JEU, "AFFICHER_JEU(JEU): print the board on standard output."),
    QUORVA_METHOD(REPRESENTATION, "REPRESENTATION(COUP): the square name of a cell, e.g. 'F5'."),
    QUORVA_METHOD(CHAINE_PARTIE, "CHAINE_PARTIE(LISTE_COUPS): game string of a move list, turned to open with F5."),
    QUORVA_METHOD(INVERSER_PIONS, "INVERSER_PIONS(JEU): exchange the colours in place."),
    QUORVA_METHOD(LISTE_SYMETRIQUES, "LISTE_SYMETRIQUES(CLE): the key and the keys of its images under symmetries 1..7."),
    QUORVA_METHOD(SYMETRIE_JEU, "SYMETRIE_JEU(JEU, SYM): turn the board in place by symmetry 0..7."),
    QUORVA_METHOD(TRANSFORMER, "TRANSFORMER(INDEX, SYM): the image of a cell index under a symmetry."),
    QUORVA_METHOD(JOUABLE, "JOUABLE(JEU, COUP, JOUEUR): whether the move is legal."),
    QUORVA_METHOD(LISTE_JOUABLES, "LISTE_JOUABLES(JEU, JOUEUR): the legal moves, in increasing cell order."),
    QUORVA_METHOD(LISTE_COUPS, "LISTE_COUPS(CHAINE, NB_COUPS): at most NB_COUPS moves read from a game string."),
    QUORVA_METHOD(JOUER_COUP, "JOUER_COUP(JEU, COUP, JOUEUR): play the move in place; 1, or 0 if illegal."),
    QUORVA_METHOD(JOUER_LISTE_COUPS,
                  "JOUER_LISTE_COUPS(JEU, LISTE_COUPS, JOUEUR): play a move list in place; (moves played, colour to move)."),
    QUORVA_METHOD(JOUEUR_EVAPORE, "JOUEUR_EVAPORE(JEU, JOUEUR): 1 if the opponent can always wipe JOUEUR out next move."),
    QUORVA_METHOD(COINCE, "COINCE(JEU, JOUEUR): whether JOUEUR has no legal move."),
    QUORVA_METHOD(DEFINITIFS, "DEFINITIFS(JEU): stable discs (Black, White)."),
    QUORVA_METHOD(DEF_BORDS, "DEF_BORDS(JEU): stable edge discs (Black, White) by table, with the corner bonus."),
    QUORVA_METHOD(NOMBRE_PIONS, "NOMBRE_PIONS(JEU, JOUEUR): discs of JOUEUR."),
    QUORVA_METHOD(NOMBRES_CENTRE, "NOMBRES_CENTRE(JEU): discs (Black, White) in the 16 centre cells."),
    QUORVA_METHOD(NOMBRES_DIAGONALE, "NOMBRES_DIAGONALE(JEU): centre diagonals held entirely (Black, White)."),
    QUORVA_METHOD(NOMBRES_PERIMETRE, "NOMBRES_PERIMETRE(JEU): discs (Black, White) on the second ring."),
    QUORVA_METHOD(NOMBRE_BORD, "NOMBRE_BORD(JEU, JOUEUR): discs of JOUEUR on the edges."),
    QUORVA_METHOD(NOMBRE_JOUABLES, "NOMBRE_JOUABLES(JEU, JOUEUR): number of legal moves."),
    QUORVA_METHOD(COINS_JOUABLES, "COINS_JOUABLES(JEU, JOUEUR): legal moves on corners."),
    QUORVA_METHOD(X_JOUABLES, "X_JOUABLES(JEU, JOUEUR): legal moves on X-squares."),
    QUORVA_METHOD(TROUS_JOUABLES, "TROUS_JOUABLES(JEU, JOUEUR): legal moves into holes."),
    QUORVA_METHOD(MINMAX_RETOURNES, "MINMAX_RETOURNES(JEU, JOUEUR): (fewest, most) discs flipped by a legal move."),
    QUORVA_METHOD(MOY_RETOURNES, "MOY_RETOURNES(JEU, JOUEUR): mean discs flipped by a legal move."),
    QUORVA_METHOD(MOBILITES, "MOBILITES(JEU): potential mobility (Black, White)."),
    QUORVA_METHOD(PERIMETRES, "PERIMETRES(JEU): frontier discs (Black, White)."),
    QUORVA_METHOD(NOMBRES_JOUABLES, "NOMBRES_JOUABLES(JEU): legal moves (Black, White)."),
    QUORVA_METHOD(TRIANGLES_POS, "TRIANGLES_POS(JEU, DICT_TRI10): the dictionary values of the eight triangle keys."),
    QUORVA_METHOD(PARAMETRES_POS, "PARAMETRES_POS(JEU): the 23-entry parameter vector."),
    QUORVA_METHOD(CLE_SIMPLE, "CLE_SIMPLE(JEU): the position key (K1, K2)."),
    QUORVA_METHOD(CLE_UNIQUE, "CLE_UNIQUE(JEU): the key of the canonical image of the board."),
    QUORVA_METHOD(CLE_INVERSE, "CLE_INVERSE(CLE): canonical key of the colour-exchanged position."),
    QUORVA_METHOD(CLE_JOUES, "CLE_JOUES(CLE): discs of the key's position minus 4."),
    QUORVA_METHOD(CALCUL_POSITION, "CALCUL_POSITION(JEU, CLE): write the key's position into the board."),
    QUORVA_METHOD(CALCUL_BITBOARDS, "CALCUL_BITBOARDS(JEU): the colour masks (Black, White)."),
    QUORVA_METHOD(BITBOARDS_CLE, "BITBOARDS_CLE(CLE): the colour masks (Black, White) of the key's position."),
    QUORVA_METHOD(CLE_CONFIG, "CLE_CONFIG(CASES, JEU, SYM): base-3 key of a cell pattern under a symmetry."),
    QUORVA_METHOD(CLE_TRI10, "CLE_TRI10(JEU, SYM): key of the corner triangle under a symmetry."),
    QUORVA_METHOD(OCCUR_TRI10, "OCCUR_TRI10(JEU, DICT): sum of DICT.get(key, 0.0) over the eight triangle keys."),
    QUORVA_METHOD(CRC32, "CRC32(CRC, BUF, LEN): CRC-32 of the first LEN bytes of BUF, continuing from CRC."),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvamod",
    "Othello board utilities on the 100-byte board: legal moves, game records, symmetries, features, "
    "position keys and a CRC-32.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* builtin(const char* name) {
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (builtins == nullptr) return nullptr;
    PyObject* f = PyObject_GetAttrString(builtins, name);
    Py_DECREF(builtins);
    return f;
}

}  // namespace

PyMODINIT_FUNC PyInit_quorvamod() {
    if (!init_guard.enter("quorvamod")) return nullptr;
    PyObject* print = builtin("print");
    PyObject* reversed = print != nullptr ? builtin("reversed") : nullptr;
    PyObject* module = reversed != nullptr ? PyModule_Create(&module_def) : nullptr;
    if (module == nullptr) {
        Py_XDECREF(print);
        Py_XDECREF(reversed);
        return nullptr;
    }
    builtin_print = print;
    builtin_reversed = reversed;
    init_guard.succeeded();
    return module;
}

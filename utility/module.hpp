// quorvamod, the Python binding of the board utilities: what its source files share.
//
// One source file per family of functions (module_moves.cpp, module_records.cpp,
// module_symmetry.cpp, module_features.cpp, module_keys.cpp, module_display.cpp) and
// module.cpp with the method table and the module's initialisation.
//
// Each function converts its arguments in parameter order (board buffers by type, plain
// integers to 32 bits, key halves to 64 bits, typed arguments by exact type), then checks
// what the core needs to stay inside the caller's buffer and its own tables, then calls the
// core and builds the result.
//
// What must hold for memory safety (besides the board rules of bindings/board.hpp):
//  - Arguments are owned for the whole call (bindings::Arguments).
//  - Boards are at least 100 bytes; cells used as indices are 0..99 and symmetry numbers
//    used as table rows 0..7; everything else the core bounds itself (rays, masked digits).
//  - Functions that call back into Python while reading a board (printing, dictionary
//    lookups) read it first, into a snapshot or into the keys.
#pragma once

#include <cstdint>

#include "bindings/arguments.hpp"
#include "bindings/board.hpp"
#include "bindings/integers.hpp"
#include "bindings/owned.hpp"
#include "bindings/results.hpp"
#include "utility/keys.hpp"
#include "utility/tables.hpp"

namespace quorva::binding {

using bindings::Owned;

// Every function of the module takes at most three arguments, all required.
using Args = bindings::Arguments<3>;

template <int N>
bool parse(Args& a, const char* name, const char* const (&params)[N], PyObject* args, PyObject* kwargs) {
    static_assert(N <= 3);
    return a.parse(bindings::Signature{name, params, N, N}, args, kwargs);
}

inline constexpr bindings::BoardRules BOARD{"JEU", BOARD_SIZE, bindings::BoardWording::Utility};
inline constexpr bool READ = false;
inline constexpr bool WRITE = true;

// Calls whose first parameter is the board and whose others are plain
// integers: all converted, then the board fetched and its length checked.
struct BoardCall {
    Args args;
    uint8_t* jeu = nullptr;
    int32_t ints[2] = {};

    template <int N>
    bool parse(const char* name, const char* const (&params)[N], bool write, PyObject* a, PyObject* kw) {
        if (!binding::parse(args, name, params, a, kw) || !bindings::board_type_ok(args[0], BOARD, name, write))
            return false;
        for (int i = 1; i < N; ++i)
            if (!bindings::to_int32(args[i], ints[i - 1])) return false;
        jeu = bindings::board_data(args[0], BOARD);
        return jeu != nullptr;
    }
};

inline bool check_cell(int32_t cell, const char* param, Py_ssize_t index = -1) {
    if (cell >= 0 && cell < BOARD_SIZE) return true;
    if (index < 0)
        PyErr_Format(PyExc_ValueError, "%s must be a cell index in 0..99, got %d", param, static_cast<int>(cell));
    else
        PyErr_Format(PyExc_ValueError, "%s[%zd] must be a cell index in 0..99, got %d", param, index,
                     static_cast<int>(cell));
    return false;
}

inline bool check_sym(int32_t sym) {
    if (sym >= 0 && sym < 8) return true;
    PyErr_Format(PyExc_ValueError, "SYM must be a symmetry number in 0..7, got %d", static_cast<int>(sym));
    return false;
}

// Item i of a list, owned, or an empty Owned when the list has become shorter.
inline Owned list_item(PyObject* list, Py_ssize_t i) {
    if (i >= PyList_Size(list)) return Owned();
    return Owned::borrowed(PyList_GetItem(list, i));
}

// The interpreter's message for None where an argument is iterated.
inline bool refuse_none(PyObject* o, const char* message) {
    if (o != Py_None) return true;
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}
inline constexpr const char* NOT_ITERABLE = "'NoneType' object is not iterable";

inline PyObject* int_pair(long long a, long long b) {
    return bindings::new_pair(PyLong_FromLongLong(a), PyLong_FromLongLong(b));
}
inline PyObject* counts(Counts c) { return int_pair(c.n, c.b); }
inline PyObject* key(Cle c) { return int_pair(c.k1, c.k2); }
inline PyObject* masks(ColourMasks m) {
    return bindings::new_pair(PyLong_FromUnsignedLongLong(m.bb_n), PyLong_FromUnsignedLongLong(m.bb_b));
}

// The signature of every function of the module.
#define QUORVA_FUNCTION(NAME) PyObject* NAME(PyObject*, PyObject* args, PyObject* kwargs)

// The functions F(JEU) and F(JEU, JOUEUR) whose result `Make` turns into a Python object.
template <auto F, auto Make>
PyObject* board_function(const char* name, PyObject* args, PyObject* kwargs) {
    static const char* const params[] = {"JEU"};
    BoardCall c;
    if (!c.parse(name, params, READ, args, kwargs)) return nullptr;
    return Make(F(c.jeu));
}

template <auto F, auto Make>
PyObject* colour_function(const char* name, PyObject* args, PyObject* kwargs) {
    static const char* const params[] = {"JEU", "JOUEUR"};
    BoardCall c;
    if (!c.parse(name, params, READ, args, kwargs)) return nullptr;
    return Make(F(c.jeu, c.ints[0]));
}

#define QUORVA_BOARD_FUNCTION(NAME, F, MAKE) \
    QUORVA_FUNCTION(NAME) { return board_function<F, MAKE>(#NAME, args, kwargs); }
#define QUORVA_COLOUR_FUNCTION(NAME, F, MAKE) \
    QUORVA_FUNCTION(NAME) { return colour_function<F, MAKE>(#NAME, args, kwargs); }

// module_moves.cpp
QUORVA_FUNCTION(JOUABLE);
QUORVA_FUNCTION(LISTE_JOUABLES);
QUORVA_FUNCTION(COINCE);
QUORVA_FUNCTION(JOUER_COUP);
QUORVA_FUNCTION(JOUER_LISTE_COUPS);
QUORVA_FUNCTION(JOUEUR_EVAPORE);
// module_records.cpp
QUORVA_FUNCTION(LISTE_COUPS);
QUORVA_FUNCTION(CHAINE_PARTIE);
// module_symmetry.cpp
QUORVA_FUNCTION(SYMETRIE_JEU);
QUORVA_FUNCTION(TRANSFORMER);
QUORVA_FUNCTION(INVERSER_PIONS);
// module_features.cpp: counts, flips, stability and the parameter vector
QUORVA_FUNCTION(NOMBRE_PIONS);
QUORVA_FUNCTION(NOMBRE_BORD);
QUORVA_FUNCTION(NOMBRE_JOUABLES);
QUORVA_FUNCTION(COINS_JOUABLES);
QUORVA_FUNCTION(X_JOUABLES);
QUORVA_FUNCTION(TROUS_JOUABLES);
QUORVA_FUNCTION(NOMBRES_CENTRE);
QUORVA_FUNCTION(NOMBRES_DIAGONALE);
QUORVA_FUNCTION(NOMBRES_PERIMETRE);
QUORVA_FUNCTION(MOBILITES);
QUORVA_FUNCTION(PERIMETRES);
QUORVA_FUNCTION(NOMBRES_JOUABLES);
QUORVA_FUNCTION(MINMAX_RETOURNES);
QUORVA_FUNCTION(MOY_RETOURNES);
QUORVA_FUNCTION(DEFINITIFS);
QUORVA_FUNCTION(DEF_BORDS);
QUORVA_FUNCTION(PARAMETRES_POS);
// module_keys.cpp: position keys, pattern keys and the checksum
QUORVA_FUNCTION(CLE_SIMPLE);
QUORVA_FUNCTION(CLE_UNIQUE);
QUORVA_FUNCTION(CLE_INVERSE);
QUORVA_FUNCTION(CLE_JOUES);
QUORVA_FUNCTION(CALCUL_POSITION);
QUORVA_FUNCTION(CALCUL_BITBOARDS);
QUORVA_FUNCTION(BITBOARDS_CLE);
QUORVA_FUNCTION(LISTE_SYMETRIQUES);
QUORVA_FUNCTION(CLE_CONFIG);
QUORVA_FUNCTION(CLE_TRI10);
QUORVA_FUNCTION(TRIANGLES_POS);
QUORVA_FUNCTION(OCCUR_TRI10);
QUORVA_FUNCTION(CRC32);
// module_display.cpp
QUORVA_FUNCTION(REPRESENTATION);
QUORVA_FUNCTION(AFFICHER_JEU);

// The interpreter's print, resolved by the module's initialisation.
extern PyObject* builtinPrint;

}  // namespace quorva::binding

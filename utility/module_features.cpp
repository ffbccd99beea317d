// quorvamod: measures of a position (disc counts over regions, mobility, frontier, flips),
// stable discs and the parameter vector that gathers them.
#include "utility/features.hpp"
#include "utility/module.hpp"
#include "utility/stability.hpp"

namespace quorva::binding {

namespace {

// MINMAX_RETOURNES keeps only the fewest and most flips over the legal moves. The total and the
// move count of FlipStats are used by MOY_RETOURNES instead.
PyObject* fewest_and_most(FlipStats s) { return int_pair(s.min, s.max); }

// Black's value first (field n), then White's (field b), each as a Python float.
PyObject* float_pair(EdgeStability s) { return bindings::new_pair(PyFloat_FromDouble(s.n), PyFloat_FromDouble(s.b)); }

// The PARAMETER_COUNT values of parametres_pos, kept in its order, as a tuple of Python floats.
PyObject* float_tuple(const std::array<double, PARAMETER_COUNT>& values) {
    return bindings::new_tuple(PARAMETER_COUNT, [&](Py_ssize_t i) { return PyFloat_FromDouble(values[i]); });
}

}  // namespace

// In each binding, the third argument converts the feature's C++ result into the Python object
// that is returned.
QUORVA_COLOUR_FUNCTION(NOMBRE_PIONS, nombre_pions, PyLong_FromLong)
QUORVA_COLOUR_FUNCTION(NOMBRE_BORD, nombre_bord, PyLong_FromLong)
QUORVA_COLOUR_FUNCTION(NOMBRE_JOUABLES, nombre_jouables, PyLong_FromLong)
QUORVA_COLOUR_FUNCTION(COINS_JOUABLES, coins_jouables, PyLong_FromLong)
QUORVA_COLOUR_FUNCTION(X_JOUABLES, x_jouables, PyLong_FromLong)
QUORVA_COLOUR_FUNCTION(TROUS_JOUABLES, trous_jouables, PyLong_FromLong)
QUORVA_COLOUR_FUNCTION(MINMAX_RETOURNES, flip_stats, fewest_and_most)
QUORVA_BOARD_FUNCTION(NOMBRES_CENTRE, nombres_centre, counts)
QUORVA_BOARD_FUNCTION(NOMBRES_DIAGONALE, nombres_diagonale, counts)
QUORVA_BOARD_FUNCTION(NOMBRES_PERIMETRE, nombres_perimetre, counts)
QUORVA_BOARD_FUNCTION(MOBILITES, mobilites, counts)
QUORVA_BOARD_FUNCTION(PERIMETRES, perimetres, counts)
QUORVA_BOARD_FUNCTION(NOMBRES_JOUABLES, nombres_jouables, counts)
QUORVA_BOARD_FUNCTION(DEFINITIFS, definitifs, counts)
QUORVA_BOARD_FUNCTION(DEF_BORDS, def_bords, float_pair)
QUORVA_BOARD_FUNCTION(PARAMETRES_POS, parametres_pos, float_tuple)

QUORVA_FUNCTION(MOY_RETOURNES) {
    static const char* const params[] = {"JEU", "JOUEUR"};
    BoardCall c;
    if (!c.parse("MOY_RETOURNES", params, READ, args, kwargs)) return nullptr;
    // c.ints[0] is JOUEUR. The mean is the flips summed over all of that colour's legal moves,
    // divided by the number of those moves.
    const FlipStats s = flip_stats(c.jeu, c.ints[0]);
    // With no legal move the mean has no value. The call raises the same ZeroDivisionError that
    // Python's own float division would.
    if (s.moves == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        return nullptr;
    }
    // For example, 12 flips over 4 moves gives 3.0.
    return PyFloat_FromDouble(static_cast<double>(s.total) / static_cast<double>(s.moves));
}

}  // namespace quorva::binding

// quorvamod: the two game-record formats, a move list and a game string of square names.
#include <string>

#include "utility/display.hpp"
#include "utility/module.hpp"
#include "utility/rules.hpp"

namespace quorva::binding {

namespace {

// Upper-cased code of one character, as str.upper gives it.
bool upper_code(Py_UCS4 ch, Py_UCS4& out) {
    // ASCII letters are shifted directly. Any other character goes through str.upper, which can
    // return several characters (for example 'ß' gives 'SS'), and that case raises the ValueError
    // below.
    if (ch < 128) {
        out = (ch >= 'a' && ch <= 'z') ? ch - 32 : ch;
        return true;
    }
    const Owned one(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    if (!one) return false;
    const Owned upper(PyObject_CallMethod(one.get(), "upper", nullptr));
    if (!upper) return false;
    const Py_ssize_t length = PyUnicode_GetLength(upper.get());
    if (length == 1) {
        out = PyUnicode_ReadChar(upper.get(), 0);
        return true;
    }
    // A negative length means PyUnicode_GetLength has already set an error.
    if (length >= 0)
        PyErr_Format(PyExc_ValueError, "only single character unicode strings can be converted to Py_UCS4, got length %zd",
                     length);
    return false;
}

}  // namespace

QUORVA_FUNCTION(LISTE_COUPS) {
    static const char* const params[] = {"CHAINE", "NB_COUPS"};
    Args a;
    int32_t count;
    if (!parse(a, "LISTE_COUPS", params, args, kwargs) ||
        !bindings::check_type(a[0], &PyUnicode_Type, "CHAINE", "str") || !bindings::to_int32(a[1], count) ||
        !refuse_none(a[0], "object of type 'NoneType' has no len()"))
        return nullptr;
    PyObject* text = a[0];
    int64_t length = PyUnicode_GetLength(text);
    if (length < 0) return nullptr;
    // Only the first NB_COUPS names are read. A 9-character string with NB_COUPS 3 is cut to 6
    // characters, and a zero or negative NB_COUPS gives an empty list.
    if (2 * static_cast<int64_t>(count) < length) length = 2 * static_cast<int64_t>(count);
    Owned moves(PyList_New(0));
    if (!moves || length < 2) return moves.release();
    for (Py_ssize_t i = 0;; i += 2) {
        Py_UCS4 letter;
        if (!upper_code(PyUnicode_ReadChar(text, i), letter)) return nullptr;
        const int cell = cell_from_name(letter, PyUnicode_ReadChar(text, i + 1));
        if (cell < 0) break;
        const Owned move(PyLong_FromLong(cell));
        if (!move || PyList_Append(moves.get(), move.get()) < 0) return nullptr;
        // Reading stops when no full pair remains. With length 5, pairs start at 0 and 2, and i +
        // 3 = 5 ends the loop after the second pair.
        if (i + 3 >= length) break;
    }
    return moves.release();
}

QUORVA_FUNCTION(CHAINE_PARTIE) {
    static const char* const params[] = {"LISTE_COUPS"};
    Args a;
    if (!parse(a, "CHAINE_PARTIE", params, args, kwargs) ||
        !bindings::check_type(a[0], &PyList_Type, "LISTE_COUPS", "list") ||
        !refuse_none(a[0], "'NoneType' object is not subscriptable"))
        return nullptr;
    PyObject* list = a[0];
    const Owned first = list_item(list, 0);
    // An empty list gives an empty string.
    if (!first) return PyUnicode_FromStringAndSize("", 0);
    int32_t first_move;
    if (!bindings::to_int32(first.get(), first_move)) return nullptr;
    // The symmetry is taken from the first move only and then applied to every move, the first one
    // included.
    const int32_t sym = chaine_symmetry(first_move);
    std::string game;
    for (Py_ssize_t i = 0;; ++i) {
        const Owned item = list_item(list, i);
        if (!item) break;
        int32_t move;
        if (!bindings::to_int32(item.get(), move)) return nullptr;
        char name[2];
        if (!square_name(move, sym, name)) {
            PyErr_Format(PyExc_IndexError, "move %d at LISTE_COUPS[%zd] has no square name", static_cast<int>(move), i);
            return nullptr;
        }
        // Each move adds exactly two characters to the game string.
        game.append(name, 2);
    }
    return PyUnicode_FromStringAndSize(game.data(), static_cast<Py_ssize_t>(game.size()));
}

}  // namespace quorva::binding

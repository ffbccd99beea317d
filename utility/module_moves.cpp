// quorvamod: legal moves and playing them (the flanking rule of utility/rules.hpp).
#include "utility/module.hpp"
#include "utility/rules.hpp"

namespace quorva::binding {

namespace {

// The functions F(JEU, COUP, JOUEUR) of one move, whose result `Make` turns into a Python object.
template <auto F, auto Make, bool Write>
PyObject* move_function(const char* name, PyObject* args, PyObject* kwargs) {
    // After JEU, c.ints[0] is COUP and c.ints[1] is JOUEUR. Write asks for a writable board, which
    // jouer_coup needs. COUP is range-checked before F indexes the board.
    static const char* const params[] = {"JEU", "COUP", "JOUEUR"};
    BoardCall c;
    if (!c.parse(name, params, Write, args, kwargs) || !check_cell(c.ints[0], "COUP")) return nullptr;
    return Make(F(c.jeu, c.ints[0], c.ints[1]));
}

}  // namespace

// JOUABLE only reads the board. JOUER_COUP changes it and returns 1 when the move was played and 0
// when it was illegal.
QUORVA_FUNCTION(JOUABLE) { return move_function<jouable, PyBool_FromLong, READ>("JOUABLE", args, kwargs); }

QUORVA_FUNCTION(JOUER_COUP) { return move_function<jouer_coup, PyLong_FromLong, WRITE>("JOUER_COUP", args, kwargs); }

QUORVA_FUNCTION(LISTE_JOUABLES) {
    static const char* const params[] = {"JEU", "JOUEUR"};
    BoardCall c;
    if (!c.parse("LISTE_JOUABLES", params, READ, args, kwargs)) return nullptr;
    // The size matches the out[64] parameter of liste_jouables, and the list returned has exactly
    // n entries.
    uint8_t moves[64];
    const int n = liste_jouables(c.jeu, c.ints[0], moves);
    return bindings::new_list(n, [&](Py_ssize_t i) { return PyLong_FromLong(moves[i]); });
}

QUORVA_COLOUR_FUNCTION(COINCE, coince, PyBool_FromLong)

QUORVA_FUNCTION(JOUER_LISTE_COUPS) {
    static const char* const params[] = {"JEU", "LISTE_COUPS", "JOUEUR"};
    Args a;
    int32_t colour;
    if (!parse(a, "JOUER_LISTE_COUPS", params, args, kwargs) ||
        !bindings::board_type_ok(a[0], BOARD, "JOUER_LISTE_COUPS", WRITE) ||
        !bindings::check_type(a[1], &PyList_Type, "LISTE_COUPS", "list") || !bindings::to_int32(a[2], colour) ||
        bindings::board_data(a[0], BOARD) == nullptr || !refuse_none(a[1], NOT_ITERABLE))
        return nullptr;
    // n counts the moves played. The loop ends at the end of the list, or at the first cell that
    // neither colour can play. The call returns (moves played, colour to move). Starting with
    // colour 1, two normal moves return (2, 1).
    Py_ssize_t n = 0;
    for (Owned item; (item = list_item(a[1], n)); ++n) {
        int32_t cell;
        if (!bindings::to_int32(item.get(), cell) || !check_cell(cell, "LISTE_COUPS", n)) return nullptr;
        // The conversion may have run Python code that resized the board.
        uint8_t* jeu = bindings::board_data(a[0], BOARD);
        if (jeu == nullptr) return nullptr;
        if (!jouer_coup_liste(jeu, cell, colour)) break;
    }
    return int_pair(n, colour);
}

QUORVA_COLOUR_FUNCTION(JOUEUR_EVAPORE, joueur_evapore, PyLong_FromLong)

}  // namespace quorva::binding

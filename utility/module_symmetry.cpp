// quorvamod: the eight symmetries of the board and the exchange of colours.
#include "utility/module.hpp"
#include "utility/symmetry.hpp"

namespace quorva::binding {

QUORVA_FUNCTION(SYMETRIE_JEU) {
    static const char* const params[] = {"JEU", "SYM"};
    BoardCall c;
    // SYM is checked before the board is changed in place, which is why the board must be
    // writable.
    if (!c.parse("SYMETRIE_JEU", params, WRITE, args, kwargs) || !check_sym(c.ints[0])) return nullptr;
    symetrie_jeu(c.jeu, c.ints[0]);
    Py_RETURN_NONE;
}

QUORVA_FUNCTION(TRANSFORMER) {
    static const char* const params[] = {"INDEX", "SYM"};
    Args a;
    int32_t index, sym;
    if (!parse(a, "TRANSFORMER", params, args, kwargs) || !bindings::to_int32(a[0], index) ||
        !bindings::to_int32(a[1], sym))
        return nullptr;
    // Both arguments only need to fit in 32-bit ints. The result of transformer is returned as a
    // Python int.
    return PyLong_FromLongLong(transformer(index, sym));
}

QUORVA_FUNCTION(INVERSER_PIONS) {
    static const char* const params[] = {"JEU"};
    BoardCall c;
    // The colours are exchanged in place, so the board must be writable.
    if (!c.parse("INVERSER_PIONS", params, WRITE, args, kwargs)) return nullptr;
    inverser_pions(c.jeu);
    Py_RETURN_NONE;
}

}  // namespace quorva::binding

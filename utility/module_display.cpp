// quorvamod: text for people, a square's name and the printed board.
#include "utility/display.hpp"
#include "utility/module.hpp"

namespace quorva::binding {

namespace {

// print(text) or print(text, end=""), through the interpreter's print.
bool print_text(const char* text, Py_ssize_t length, PyObject* end_kwargs) {
    const Owned s(PyUnicode_FromStringAndSize(text, length));
    if (!s) return false;
    const Owned call_args(PyTuple_Pack(1, s.get()));
    if (!call_args) return false;
    return Owned(PyObject_Call(builtinPrint, call_args.get(), end_kwargs)).get() != nullptr;
}

}  // namespace

QUORVA_FUNCTION(REPRESENTATION) {
    static const char* const params[] = {"COUP"};
    Args a;
    int32_t move;
    if (!parse(a, "REPRESENTATION", params, args, kwargs) || !bindings::to_int32(a[0], move)) return nullptr;
    char name[2];
    if (!square_name(move, 0, name)) {
        PyErr_Format(PyExc_IndexError, "COUP %d has no square name: its row and column must be 0..8",
                     static_cast<int>(move));
        return nullptr;
    }
    return PyUnicode_FromStringAndSize(name, 2);
}

QUORVA_FUNCTION(AFFICHER_JEU) {
    static const char* const params[] = {"JEU"};
    BoardCall c;
    if (!c.parse("AFFICHER_JEU", params, READ, args, kwargs)) return nullptr;
    // print may run arbitrary code (a replaced sys.stdout), so the cells are
    // read before the first line goes out.
    const bindings::BoardCopy cells(c.jeu, BOARD);
    const Owned end(Py_BuildValue("{s:s}", "end", ""));
    if (!end) return nullptr;
    const Owned no_args(PyTuple_New(0));
    bool ok = no_args && print_text(HEADER, sizeof(HEADER) - 1, nullptr);
    for (int row = 1; ok && row <= 8; ++row) {
        const char digit = static_cast<char>('0' + row);
        ok = print_text(&digit, 1, end.get());
        for (int col = 1; ok && col <= 8; ++col) {
            const char piece[2] = {' ', cell_character(cells.cells[10 * row + col])};
            ok = print_text(piece, 2, end.get());
        }
        if (ok) ok = Owned(PyObject_Call(builtinPrint, no_args.get(), nullptr)).get() != nullptr;
    }
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace quorva::binding

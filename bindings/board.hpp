// Board arguments: the 100-byte board (cell 10 * row + column, playing cells 11..88)
// that both modules take as bytes or bytearray, and any other byte buffer argument.
//
// What must hold for memory safety:
//  - A buffer's data pointer is fetched (board_data) only after every conversion that
//    can run Python code (__int__, __bool__, list items), and fetched again after each
//    such conversion inside a loop: that code may resize the very bytearray.
//  - Code that releases the interpreter, or calls back into it while reading the board,
//    works on a BoardCopy taken before.
//
// The two modules word the refusal of a bad board differently (the engine names the
// argument's expected types, the utility module the interpreter's buffer message and the
// 10 x 10 board), and each keeps its own wording: BoardRules says which.
#pragma once

#include <cstdint>
#include <cstring>

#include "bindings/arguments.hpp"

namespace bindings {

inline constexpr Py_ssize_t BOARD_BYTES = 100;
inline constexpr int FIRST_PLAYING_CELL = 11;
inline constexpr int LAST_PLAYING_CELL = 88;

enum class BoardWording { Engine, Utility };

// How one module takes one buffer parameter.
struct BoardRules {
    const char* param;     // the parameter's name in messages
    Py_ssize_t minBytes;   // shorter buffers are refused
    BoardWording wording;
};

// A byte buffer argument: a bytearray (or subclass) is used in place and may
// be written; a bytes object is read-only; anything else is refused.
struct Bytes {
    unsigned char* data = nullptr;
    Py_ssize_t size = 0;
    bool writable = false;
};

inline bool to_bytes(PyObject* o, Bytes& b) {
    if (PyByteArray_Check(o)) {
        b.data = reinterpret_cast<unsigned char*>(PyByteArray_AsString(o));
        b.size = PyByteArray_Size(o);
        b.writable = true;
        return b.data != nullptr;
    }
    if (PyBytes_Check(o)) {
        b.data = reinterpret_cast<unsigned char*>(PyBytes_AsString(o));
        b.size = PyBytes_Size(o);
        b.writable = false;
        return b.data != nullptr;
    }
    PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", type_name(o).c_str());
    return false;
}

// The type of a buffer argument: bytes or bytearray (or a subclass); a function that
// writes into it (`function`, given for the message) takes only a bytearray.
inline bool board_type_ok(PyObject* o, const BoardRules& rules, const char* function = nullptr, bool write = false) {
    if (PyByteArray_Check(o)) return true;
    if (PyBytes_Check(o)) {
        if (!write) return true;
        PyErr_Format(PyExc_TypeError, "%s() writes into %s, which must be a bytearray, not bytes", function,
                     rules.param);
        return false;
    }
    if (rules.wording == BoardWording::Engine) {
        PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected bytes or bytearray, got %.200s)",
                     rules.param, type_name(o).c_str());
        return false;
    }
    Bytes refused;
    return to_bytes(o, refused);
}

// The buffer as it is now, refused when it is no bytes or bytearray or is shorter than
// rules.minBytes; its length in `size` when asked for.  nullptr with the exception set.
inline uint8_t* board_data(PyObject* o, const BoardRules& rules, Py_ssize_t* size = nullptr) {
    Bytes bytes;
    if (!board_type_ok(o, rules) || !to_bytes(o, bytes)) return nullptr;
    if (bytes.size < rules.minBytes) {
        if (rules.wording == BoardWording::Engine)
            PyErr_Format(PyExc_ValueError, "%s must hold at least %zd bytes (got %zd)", rules.param, rules.minBytes,
                         bytes.size);
        else
            PyErr_Format(PyExc_ValueError, "%s must hold at least %zd bytes (a 10 x 10 board), got %zd", rules.param,
                         rules.minBytes, bytes.size);
        return nullptr;
    }
    if (size != nullptr) *size = bytes.size;
    return bytes.data;
}

// A board read by code that lets the interpreter run meanwhile (which may change or
// resize the caller's bytearray): its first rules.minBytes bytes, the rest zero.
struct BoardCopy {
    uint8_t cells[BOARD_BYTES] = {};
    BoardCopy(const uint8_t* board, const BoardRules& rules) {
        std::memcpy(cells, board, static_cast<std::size_t>(rules.minBytes));
    }
};

// Refuses a board whose playing cells hold anything but 0, 1 or 2 (the border cells may
// hold anything).  Code that reads a cell as one colour or the other needs this: any other
// value would count as both colours, or as neither and not empty.
inline bool playing_cells_valid(const uint8_t* board, const BoardRules& rules) {
    for (int cell = FIRST_PLAYING_CELL; cell <= LAST_PLAYING_CELL; ++cell) {
        const int column = cell % 10;
        if (column == 0 || column == 9 || board[cell] <= 2) continue;
        PyErr_Format(PyExc_ValueError, "%s cell %d holds %d: playing cells hold 0, 1 or 2", rules.param, cell,
                     static_cast<int>(board[cell]));
        return false;
    }
    return true;
}

}  // namespace bindings

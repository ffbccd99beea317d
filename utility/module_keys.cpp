// quorvamod: position keys (plain, canonical, colour-exchanged) and their conversions,
// base-3 keys of cell patterns with their dictionary lookups, and the CRC-32.
#include <array>

#include "utility/module.hpp"

namespace quorva::binding {

namespace {

// CLE_CONFIG rejects a longer CASES tuple before reading any cell, so the base-3 accumulation
// never wraps.
constexpr int MAX_PATTERN_CELLS = 40;  // 3^40 - 1 still fits an unsigned 64-bit key

// A key tuple: exactly two components, each a signed 64-bit integer.
bool to_cle(PyObject* o, Cle& cle) {
    // Every failing step leaves a Python error set, so callers can pass a false return straight up
    // as nullptr.
    if (!refuse_none(o, NOT_ITERABLE)) return false;
    PyObject* first;
    PyObject* second;
    return bindings::unpack2(o, first, second) && bindings::to_int64(first, cle.k1) &&
           bindings::to_int64(second, cle.k2);
}

// The one argument of the functions of a key.
bool key_argument(Args& a, const char* name, PyObject* args, PyObject* kwargs, Cle& cle) {
    // The tuple type is checked before to_cle. A wrong type is then reported with the "tuple"
    // wording, not with an unpacking error.
    static const char* const params[] = {"CLE"};
    return parse(a, name, params, args, kwargs) && bindings::check_type(a[0], &PyTuple_Type, "CLE", "tuple") &&
           to_cle(a[0], cle);
}

// The functions F(CLE) whose result `Make` turns into a Python object.
template <auto F, auto Make>
PyObject* key_function(const char* name, PyObject* args, PyObject* kwargs) {
    // The key is decoded completely before F runs, so F only ever sees plain integers.
    Args a;
    Cle cle;
    if (!key_argument(a, name, args, kwargs, cle)) return nullptr;
    return Make(F(cle));
}

// Defines the Python entry point NAME and passes its own name as the text used in argument errors.
#define QUORVA_KEY_FUNCTION(NAME, F, MAKE) \
    QUORVA_FUNCTION(NAME) { return key_function<F, MAKE>(#NAME, args, kwargs); }

// The eight triangle keys of a board argument, read before any dictionary
// lookup can run Python code.
bool triangle_keys(PyObject* board, std::array<int, 8>& keys) {
    // board_data gives null, with the error already set, when the board argument cannot be read.
    const uint8_t* jeu = bindings::board_data(board, BOARD);
    if (jeu == nullptr) return false;
    // One key for each symmetry 0..7, copied into plain ints.
    for (int s = 0; s < 8; ++s) keys[s] = cle_tri10(jeu, s);
    return true;
}

// The arguments (JEU, a dict) of the triangle lookups, and the board's eight triangle keys.
bool triangle_arguments(Args& a, const char* name, const char* const (&params)[2], PyObject* args,
                        PyObject* kwargs, std::array<int, 8>& keys) {
    // The types of the board and the dict are checked before triangle_keys reads the board.
    return parse(a, name, params, args, kwargs) && bindings::board_type_ok(a[0], BOARD) &&
           bindings::check_type(a[1], &PyDict_Type, params[1], "dict") && triangle_keys(a[0], keys);
}

}  // namespace

QUORVA_BOARD_FUNCTION(CLE_SIMPLE, cle_simple, key)
QUORVA_BOARD_FUNCTION(CLE_UNIQUE, cle_unique, key)
QUORVA_BOARD_FUNCTION(CALCUL_BITBOARDS, calcul_bitboards, masks)
QUORVA_KEY_FUNCTION(CLE_INVERSE, cle_inverse, key)
QUORVA_KEY_FUNCTION(CLE_JOUES, cle_joues, PyLong_FromLong)
QUORVA_KEY_FUNCTION(BITBOARDS_CLE, bitboards_cle, masks)

QUORVA_FUNCTION(LISTE_SYMETRIQUES) {
    // The result is an 8-element list. The key as given comes first, followed by one key for each
    // of symmetries 1..7.
    Args a;
    Cle cle;
    if (!key_argument(a, "LISTE_SYMETRIQUES", args, kwargs, cle)) return nullptr;
    Cle images[7];
    liste_symetriques(cle, images);
    // The key itself first, as given; then its images under symmetries 1..7.
    return bindings::new_list(8, [&](Py_ssize_t s) {
        // Index 0 reuses the caller's tuple with a new reference instead of rebuilding it from
        // cle.
        return s == 0 ? Owned::borrowed(a[0]).release() : key(images[s - 1]);
    });
}

QUORVA_FUNCTION(CALCUL_POSITION) {
    static const char* const params[] = {"JEU", "CLE"};
    Args a;
    Cle cle;
    // The board must be writable because calcul_position fills it from the key.
    if (!parse(a, "CALCUL_POSITION", params, args, kwargs) ||
        !bindings::board_type_ok(a[0], BOARD, "CALCUL_POSITION", WRITE) ||
        !bindings::check_type(a[1], &PyTuple_Type, "CLE", "tuple") || !to_cle(a[1], cle))
        return nullptr;
    // The pointer is fetched only after to_cle, whose integer conversions can run Python code. It
    // therefore cannot go stale before calcul_position writes through it.
    uint8_t* jeu = bindings::board_data(a[0], BOARD);
    if (jeu == nullptr) return nullptr;
    calcul_position(jeu, cle);
    Py_RETURN_NONE;
}

QUORVA_FUNCTION(CLE_CONFIG) {
    static const char* const params[] = {"CASES", "JEU", "SYM"};
    Args a;
    int32_t sym;
    // SYM and the board are both validated before any cell is read.
    if (!parse(a, "CLE_CONFIG", params, args, kwargs) || !bindings::check_type(a[0], &PyTuple_Type, "CASES", "tuple") ||
        !bindings::board_type_ok(a[1], BOARD, "CLE_CONFIG", READ) || !bindings::to_int32(a[2], sym) ||
        bindings::board_data(a[1], BOARD) == nullptr || !check_sym(sym) || !refuse_none(a[0], NOT_ITERABLE))
        return nullptr;
    PyObject* cells = a[0];
    const Py_ssize_t n = PyTuple_Size(cells);
    // For example, 40 cells give at most 3^40 - 1, but a 41st digit could overflow 64 bits.
    if (n > MAX_PATTERN_CELLS) {
        PyErr_Format(PyExc_ValueError, "CASES may hold at most %d cells, got %zd", MAX_PATTERN_CELLS, n);
        return nullptr;
    }
    // Each cell adds one base-3 digit from pattern_digit, with the first cell most significant.
    // Digits 2, 0, 1 give ((0*3+2)*3+0)*3+1 = 19.
    uint64_t pattern = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int32_t cell;
        if (!bindings::to_int32(PyTuple_GetItem(cells, i), cell) || !check_cell(cell, "CASES", i)) return nullptr;
        // The conversion may have run Python code that resized the board.
        const uint8_t* jeu = bindings::board_data(a[1], BOARD);
        if (jeu == nullptr) return nullptr;
        pattern = 3 * pattern + pattern_digit(jeu, sym, cell);
    }
    return PyLong_FromUnsignedLongLong(pattern);
}

QUORVA_FUNCTION(CLE_TRI10) {
    static const char* const params[] = {"JEU", "SYM"};
    BoardCall c;
    // SYM is checked before cle_tri10 uses it to choose the symmetry.
    if (!c.parse("CLE_TRI10", params, READ, args, kwargs) || !check_sym(c.ints[0])) return nullptr;
    return PyLong_FromLong(cle_tri10(c.jeu, c.ints[0]));
}

QUORVA_FUNCTION(TRIANGLES_POS) {
    static const char* const params[] = {"JEU", "DICT_TRI10"};
    Args a;
    std::array<int, 8> keys;
    if (!triangle_arguments(a, "TRIANGLES_POS", params, args, kwargs, keys)) return nullptr;
    // Element s is the dict value stored under the key for symmetry s. A missing key raises
    // KeyError and the call fails.
    return bindings::new_tuple(8, [&](Py_ssize_t s) -> PyObject* {
        const Owned k(PyLong_FromLong(keys[s]));
        return k ? PyObject_GetItem(a[1], k.get()) : nullptr;
    });
}

QUORVA_FUNCTION(OCCUR_TRI10) {
    static const char* const params[] = {"JEU", "DICT"};
    Args a;
    std::array<int, 8> keys;
    if (!triangle_arguments(a, "OCCUR_TRI10", params, args, kwargs, keys)) return nullptr;
    PyObject* dict = a[1];
    // For None, the result is the AttributeError from looking up get on None, and nothing is
    // summed.
    if (dict == Py_None) {
        const Owned no_get(PyObject_GetAttrString(dict, "get"));  // raises the interpreter's AttributeError
        return nullptr;
    }
    // Values are added through Python addition, so any numeric type adds as Python would. The
    // result is turned back into a double after each step. For example, values 0.5 and 2 give 2.5.
    double sum = 0.0;
    for (int s = 0; s < 8; ++s) {
        const Owned k(PyLong_FromLong(keys[s]));
        if (!k) return nullptr;
        const Owned v = Owned::borrowed(PyDict_GetItemWithError(dict, k.get()));
        if (!v) {
            if (PyErr_Occurred()) return nullptr;
            continue;  // a missing key adds 0.0
        }
        const Owned so_far(PyFloat_FromDouble(sum));
        const Owned total(so_far ? PyNumber_Add(so_far.get(), v.get()) : nullptr);
        if (!total) return nullptr;
        sum = PyFloat_AsDouble(total.get());
        // A sum of -1.0 is also valid, so only PyErr_Occurred can tell a failed conversion apart.
        if (sum == -1.0 && PyErr_Occurred()) return nullptr;
    }
    return PyFloat_FromDouble(sum);
}

QUORVA_FUNCTION(CRC32) {
    static const char* const params[] = {"CRC", "BUF", "LEN"};
    // BUF goes through the board buffer checks under its own name. Its byte size is read back
    // through board_data.
    static constexpr bindings::BoardRules BUFFER{"BUF", 0, bindings::BoardWording::Utility};
    Args a;
    uint32_t crc;
    int32_t length;
    if (!parse(a, "CRC32", params, args, kwargs) || !bindings::to_uint32(a[0], crc) ||
        !bindings::board_type_ok(a[1], BUFFER) || !bindings::to_int32(a[2], length))
        return nullptr;
    Py_ssize_t size = 0;
    const uint8_t* buf = bindings::board_data(a[1], BUFFER, &size);
    if (buf == nullptr) return nullptr;
    // LEN may cover the whole buffer but not go past it. With a 100-byte BUF, values 0..100 pass
    // and 101 raises ValueError. The CRC continues from CRC.
    if (length < 0 || length > size) {
        PyErr_Format(PyExc_ValueError, "LEN must be in 0..%zd (the length of BUF), got %d", size,
                     static_cast<int>(length));
        return nullptr;
    }
    return PyLong_FromUnsignedLong(crc32(crc, buf, static_cast<std::size_t>(length)));
}

}  // namespace quorva::binding

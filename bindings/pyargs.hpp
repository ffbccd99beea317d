// Argument handling shared by the two extension bindings.
//
// Both modules promise the interpreter-style argument errors their callers have
// always seen ("f() takes exactly 3 positional arguments (2 given)", "got an
// unexpected keyword argument", "Argument 'CLE' has incorrect type ..."), so the
// parsing is done here rather than by PyArg_ParseTupleAndKeywords, whose wording
// differs.  Everything below uses only the stable ABI of Python 3.10.
//
// Header-only on purpose: each module compiles its own copy, so the two modules
// still share no code at run time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

namespace pyargs {

// A function's parameters: the first `required` have no default.
struct Signature {
    const char* name;
    const char* const* params;
    int count;
    int required;
};

inline void raise_count(const Signature& sig, Py_ssize_t given) {
    const bool exact = sig.required == sig.count;
    Py_ssize_t expected;
    const char* more_or_less;
    if (given < sig.required) {
        expected = sig.required;
        more_or_less = "at least";
    } else {
        expected = sig.count;
        more_or_less = "at most";
    }
    if (exact) more_or_less = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name,
                 more_or_less, expected, expected == 1 ? "" : "s", given);
}

// Fills out[0..count-1] with borrowed references; absent optional parameters
// stay nullptr.  Returns false with a TypeError set on a call error.
//
// The order of checks matters for which message a caller sees: too many
// positional arguments first, then a missing required parameter (reported as
// "(i given)" with i its position), then stray or duplicated keywords.
inline bool parse(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t npos = PyTuple_Size(args);
    for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
    if (npos > sig.count) {
        raise_count(sig, npos);
        return false;
    }
    for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs == nullptr || PyDict_Size(kwargs) == 0) {
        if (npos < sig.required) {
            raise_count(sig, npos);
            return false;
        }
        return true;
    }
    Py_ssize_t left = PyDict_Size(kwargs);
    for (int i = static_cast<int>(npos); i < sig.count; ++i) {
        PyObject* value = left > 0 ? PyDict_GetItemString(kwargs, sig.params[i]) : nullptr;
        if (value != nullptr) {
            out[i] = value;
            --left;
        } else if (i < sig.required) {
            raise_count(sig, i);
            return false;
        }
    }
    if (left == 0) return true;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        int index = -1;
        for (int i = 0; i < sig.count; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
            return false;
        }
        if (index < npos) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, key);
            return false;
        }
    }
    return true;
}

// The name of an object's type, as the interpreter shows it in messages.
inline std::string type_name(PyObject* o) {
    std::string name = "?";
    PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
    if (n != nullptr) {
        const char* s = PyUnicode_Check(n) ? PyUnicode_AsUTF8AndSize(n, nullptr) : nullptr;
        if (s != nullptr) name = s;
        Py_DECREF(n);
    }
    PyErr_Clear();
    return name;
}

// Converts through the integer protocol: ints as they are, other objects
// through __int__ (a float truncates towards zero), never by parsing text.
// Returns a new reference to an int, or nullptr with TypeError set.
inline PyObject* as_index_object(PyObject* o) {
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        return o;
    }
    auto nb_int = reinterpret_cast<unaryfunc>(PyType_GetSlot(Py_TYPE(o), Py_nb_int));
    if (nb_int == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject* r = nb_int(o);
    if (r != nullptr && !PyLong_Check(r)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", type_name(r).c_str());
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

// 32-bit signed integer; OverflowError outside its range.
inline bool to_int32(PyObject* o, int32_t& v) {
    PyObject* n = as_index_object(o);
    if (n == nullptr) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(n, &overflow);
    Py_DECREF(n);
    if (x == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || x < INT32_MIN || x > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    v = static_cast<int32_t>(x);
    return true;
}

// 64-bit signed integer; OverflowError outside its range.
inline bool to_int64(PyObject* o, int64_t& v) {
    PyObject* n = as_index_object(o);
    if (n == nullptr) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(n, &overflow);
    Py_DECREF(n);
    if (x == -1 && PyErr_Occurred()) return false;
    if (overflow != 0) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int64_t");
        return false;
    }
    v = static_cast<int64_t>(x);
    return true;
}

// 32-bit unsigned integer; a negative value gets the interpreter's own message.
inline bool to_uint32(PyObject* o, uint32_t& v) {
    PyObject* n = as_index_object(o);
    if (n == nullptr) return false;
    unsigned long long x = PyLong_AsUnsignedLongLong(n);
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        Py_DECREF(n);
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            int overflow = 0;
            PyObject* again = as_index_object(o);
            long long s = again ? PyLong_AsLongLongAndOverflow(again, &overflow) : 0;
            Py_XDECREF(again);
            if (s < 0 || overflow < 0)
                PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned long");
            else
                PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned int");
        }
        return false;
    }
    Py_DECREF(n);
    if (x > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned int");
        return false;
    }
    v = static_cast<uint32_t>(x);
    return true;
}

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

// Exact-type check of a typed parameter; None passes (and fails later inside
// the function with the interpreter's message for None).
inline bool check_type(PyObject* o, PyTypeObject* type, const char* param, const char* expected) {
    if (o == Py_None || Py_IS_TYPE(o, type)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected, type_name(o).c_str());
    return false;
}

// Unpacks a 2-tuple, with the interpreter's messages for the wrong length.
inline bool unpack2(PyObject* tuple, PyObject*& first, PyObject*& second) {
    const Py_ssize_t n = PyTuple_Size(tuple);
    if (n > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", static_cast<Py_ssize_t>(2));
        return false;
    }
    if (n < 2) {
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
        return false;
    }
    first = PyTuple_GetItem(tuple, 0);
    second = PyTuple_GetItem(tuple, 1);
    return true;
}

// Guards single-phase module initialisation: the module state is process-wide,
// so a second module object, or a second interpreter, is refused.
struct InitGuard {
    int64_t interpreter = -1;
    bool done = false;

    bool enter(const char* module_name) {
        const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (interpreter != -1 && interpreter != id) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into one interpreter per "
                            "process.");
            return false;
        }
        if (done) {
            PyErr_Format(PyExc_RuntimeError,
                         "Module '%s' has already been imported. Re-initialisation is not supported.", module_name);
            return false;
        }
        interpreter = id;
        return true;
    }
    void succeeded() { done = true; }
};

}  // namespace pyargs

// The argument list of a binding function: parsing positional and keyword arguments
// against a signature, and the checks of typed parameters.
//
// Both modules promise the interpreter-style argument errors their callers have
// always seen ("f() takes exactly 3 positional arguments (2 given)", "got an
// unexpected keyword argument", "Argument 'CLE' has incorrect type ..."), so the
// parsing is done here rather than by PyArg_ParseTupleAndKeywords, whose wording
// differs.  Everything in bindings/ uses only the stable ABI of Python 3.10, and is
// header-only on purpose: each module compiles its own copy, so the two modules
// share no code at run time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "bindings/owned.hpp"

namespace bindings {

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

// Fills out[0..count-1] with borrowed references (see Arguments for owned ones); absent
// optional parameters stay nullptr.  Returns false with a TypeError set on a call error.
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

// The parsed arguments of one call, owned until the call returns: converting one
// argument can run Python code (__int__, __bool__, list items) that may empty the keyword
// dict (it can be the caller's own) and free the values borrowed from it.  Absent optional
// parameters are nullptr.
template <int N>
class Arguments {
public:
    bool parse(const Signature& sig, PyObject* args, PyObject* kwargs) {
        Owned keywords;
        if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
            keywords.reset(PyDict_Copy(kwargs));
            if (!keywords) return false;
        }
        PyObject* parsed[N] = {};
        if (!bindings::parse(sig, args, keywords.get(), parsed)) return false;
        for (int i = 0; i < sig.count; ++i) values_[i] = Owned::borrowed(parsed[i]);
        return true;
    }

    PyObject* operator[](int i) const { return values_[i].get(); }

private:
    Owned values_[N];
};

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

}  // namespace bindings

// Integer arguments: converted through the integer protocol to the C width a function
// takes, with the interpreter's messages for values that do not fit.
#pragma once

#include <cstdint>

#include "bindings/arguments.hpp"

namespace bindings {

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
    Owned r(nb_int(o));
    if (r && !PyLong_Check(r.get())) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", type_name(r.get()).c_str());
        return nullptr;
    }
    return r.release();
}

// The value as a long long; `overflow` says which way it did not fit.  False with the
// exception set when the conversion failed.
inline bool to_long_long(PyObject* o, long long& x, int& overflow) {
    const Owned n(as_index_object(o));
    if (!n) return false;
    overflow = 0;
    x = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    return !(x == -1 && PyErr_Occurred());
}

// 32-bit signed integer; OverflowError outside its range.
inline bool to_int32(PyObject* o, int32_t& v) {
    long long x;
    int overflow;
    if (!to_long_long(o, x, overflow)) return false;
    if (overflow != 0 || x < INT32_MIN || x > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    v = static_cast<int32_t>(x);
    return true;
}

// 64-bit signed integer; OverflowError outside its range.
inline bool to_int64(PyObject* o, int64_t& v) {
    long long x;
    int overflow;
    if (!to_long_long(o, x, overflow)) return false;
    if (overflow != 0) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int64_t");
        return false;
    }
    v = static_cast<int64_t>(x);
    return true;
}

// 32-bit unsigned integer; a negative value gets the interpreter's own message.
inline bool to_uint32(PyObject* o, uint32_t& v) {
    const Owned n(as_index_object(o));
    if (!n) return false;
    const unsigned long long x = PyLong_AsUnsignedLongLong(n.get());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            int overflow = 0;
            const long long s = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
            if (s < 0 || overflow < 0)
                PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned long");
            else
                PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned int");
        }
        return false;
    }
    if (x > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned int");
        return false;
    }
    v = static_cast<uint32_t>(x);
    return true;
}

}  // namespace bindings

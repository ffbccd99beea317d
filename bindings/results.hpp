// Result objects built from parts that may each fail: lists and tuples filled item by
// item, and pairs.  On a failure the partial result is released and nullptr returned, with
// the failing item's exception set.
#pragma once

#include "bindings/owned.hpp"

namespace bindings {

// A new list or tuple of `count` items, item(i) giving each as a new reference (nullptr:
// failure).
template <PyObject* (*New)(Py_ssize_t), int (*Set)(PyObject*, Py_ssize_t, PyObject*), class Item>
PyObject* new_sequence(Py_ssize_t count, Item&& item) {
    Owned sequence(New(count));
    if (!sequence) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* value = item(i);
        if (value == nullptr) return nullptr;
        Set(sequence.get(), i, value);
    }
    return sequence.release();
}

template <class Item>
PyObject* new_list(Py_ssize_t count, Item&& item) {
    return new_sequence<PyList_New, PyList_SetItem>(count, item);
}

template <class Item>
PyObject* new_tuple(Py_ssize_t count, Item&& item) {
    return new_sequence<PyTuple_New, PyTuple_SetItem>(count, item);
}

// (first, second), taking over both new references (either may be nullptr: failure).
inline PyObject* new_pair(PyObject* first, PyObject* second) {
    Owned a(first), b(second);
    if (!a || !b) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) return nullptr;
    PyTuple_SetItem(pair, 0, a.release());
    PyTuple_SetItem(pair, 1, b.release());
    return pair;
}

}  // namespace bindings

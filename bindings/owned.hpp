// An owned reference to a Python object.
//
// The C API hands out new references that the receiver must release exactly once, on
// every path; error paths are where a hand-written chain of Py_DECREF leaks one or releases
// one twice.  An Owned holds one new reference (or none) and releases it when it goes out
// of scope, so a binding function returns early without a release chain.  release() hands
// the reference on: to a list or tuple slot that steals it, or to the caller.
//
// Header-only, like every file of bindings/: each module compiles its own copy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace bindings {

class Owned {
public:
    Owned() = default;
    // Takes over `object`: a new reference, or nullptr (a failed call; its exception is set).
    explicit Owned(PyObject* object) noexcept : object_(object) {}
    Owned(Owned&& other) noexcept : object_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { Py_XDECREF(object_); }

    // A reference of one's own to a borrowed object (nullptr stays nullptr).
    static Owned borrowed(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Owned(object);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives the reference up without releasing it.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    // Releases the reference held, then holds `object`.
    void reset(PyObject* object = nullptr) noexcept {
        PyObject* previous = std::exchange(object_, object);
        Py_XDECREF(previous);
    }

private:
    PyObject* object_ = nullptr;
};

}  // namespace bindings

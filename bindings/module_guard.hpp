// Single-phase initialisation of a module whose state is process-wide.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace bindings {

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

}  // namespace bindings

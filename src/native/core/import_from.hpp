// `from module import name` for a module's init.
#pragma once

#include <pybind11/pybind11.h>

namespace kovrel {

namespace py = pybind11;

// Imports `module_name` and returns its attribute `name`; a missing attribute
// raises the interpreter's ImportError "cannot import name ...", as the
// statement does.
inline py::object import_from(const char* module_name, const char* name) {
    py::module_ module = py::module_::import(module_name);
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module_name);
    throw py::error_already_set();
}

}  // namespace kovrel

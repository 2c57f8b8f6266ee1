// Paths named to the engine: the engine runs elsewhere, so it gets them absolute.
#pragma once

#include <pybind11/pybind11.h>

namespace kovrel {

namespace py = pybind11;

// os.path.abspath(path): joined to the current working directory at the time
// of the call and normalised ("." and ".." resolved, an empty path giving the
// working directory itself). Its TypeError for None or a number passes through.
inline py::object absolute_path(py::handle path) {
    static PyObject* const abspath = py::object(py::module_::import("os.path").attr("abspath")).release().ptr();
    return py::reinterpret_borrow<py::object>(abspath)(path);
}

}  // namespace kovrel

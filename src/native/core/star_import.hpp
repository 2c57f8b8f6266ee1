// `from module import *` for a module's init.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kovrel {

namespace py = pybind11;

// Binds in `target` every public name of `module_name`, as the statement does:
// the names in its `__all__` where it has one, else every name that does not
// start with an underscore.
inline void import_public_names(py::module_ target, const char* module_name) {
    py::module_ source = py::module_::import(module_name);
    if (py::hasattr(source, "__all__")) {
        for (py::handle name : source.attr("__all__")) target.attr(name) = source.attr(name);
        return;
    }
    py::dict names = source.attr("__dict__");
    for (auto [name, value] : names) {
        if (py::str(name).cast<std::string>().rfind('_', 0) == 0) continue;
        target.attr(name) = value;
    }
}

}  // namespace kovrel

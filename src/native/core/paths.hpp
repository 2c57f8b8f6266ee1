// Paths named to the engine: the engine runs elsewhere, so it gets them absolute.
#pragma once

#include "pyclass.hpp"

namespace kovrel {

// os.path.abspath(path): joined to the current working directory at the time
// of the call and normalised ("." and ".." resolved, an empty path giving the
// working directory itself). Its TypeError for None or a number passes through.
inline py::object absolute_path(py::handle path) {
    static PyObject* const abspath = py::object(py::module_::import("os.path").attr("abspath")).release().ptr();
    return py::reinterpret_borrow<py::object>(abspath)(path);
}

// self.proto.filepath.append(path): one more entry at the end of the
// envelope's list of files; nothing is merged or replaced.
inline void append_filepath(py::handle self, py::handle path) {
    static const Name proto("proto"), filepath("filepath"), append("append");
    call_method(get(get(self, proto), filepath), append, path);
}

}  // namespace kovrel

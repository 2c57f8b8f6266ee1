// kovrel._file_beside: the native core's one way of replacing a file whole,
// for the stand-in model conversion, whose libraries write only to a path.
#include "file_beside.hpp"
#include "module_def.hpp"

namespace {

namespace py = pybind11;

// Adapts a Python callable to the native kovrel::replace_file_written: the lambda calls `write`
// with the file that helper prepares beside the target. Any exception `write` raises surfaces in
// C++ as py::error_already_set and leaves the lambda by way of that helper.
void replace_file_written(py::handle path, py::handle write) {
    kovrel::replace_file_written(path, [&](py::handle written) { write(written); });
}

}  // namespace

KOVREL_MODULE(_file_beside, m) {
    m.doc() = "The native core's way of replacing a file whole, for writers that take a path.";
    // The pybind11 argument names make `path` and `write` usable as keywords. The docstring states
    // the behaviour seen from Python and is the contract that callers rely on.
    m.def("replace_file_written", &replace_file_written, py::arg("path"), py::arg("write"),
          "Writes the file `path` (str, bytes or os.PathLike) whole: `write(beside)` writes the content into "
          "`beside`, a new empty file in the same folder named with the target's extension (the libraries "
          "take the format from it), which is synced and only then moved over `path`, with the permission "
          "bits of a file it replaces. A symbolic link is written through and stays a link. Before `write` "
          "runs, a target is refused that exists and is no regular file once links are followed (a folder: "
          "IsADirectoryError; a pipe, a device: OSError EINVAL; a loop of links: OSError ELOOP), that may "
          "not be written (PermissionError), or that holds a NUL (ValueError). A failure on the way leaves "
          "an earlier file of that name as it was and no new file; an OSError of writing, syncing or "
          "moving names the file replaced, and one of another file passes unchanged.");
}

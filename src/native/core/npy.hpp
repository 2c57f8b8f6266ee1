// The NPY file of one array, as NumPy's `save` writes it with pickling off.
//
// For plain arrays the core writes the file itself, straight into the bytes
// object it returns: the header made from the dtype, shape and memory order,
// then the data, copied once. Whatever that does not handle (array
// subclasses, values that are not arrays yet, structured, object or user
// dtypes, dtypes with metadata, headers too long for format 1.0) goes to
// NumPy's `save`, looked up on the numpy module at each call.
//
// The core's own writer is used only once npy_check_against_numpy() has
// found that it writes what this NumPy's `save` writes; kovrel.array_codec
// runs that check when it is imported, and every module that encodes arrays
// imports kovrel.array_codec. Loading the core does not import NumPy: its C
// API is loaded on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace kovrel {

namespace py = pybind11;

// The complete NPY file of `value` as one new bytes object. NumPy's errors
// and warnings (object arrays, metadata dropped) pass on unchanged.
py::bytes npy_file(py::handle value);

// Compares the core's writer with this NumPy's `save` on a C-ordered, a
// Fortran-ordered and a zero-dimensional array, and lets npy_file use the
// writer from then on only when all three files are equal. Returns whether
// they were.
bool npy_check_against_numpy();

}  // namespace kovrel

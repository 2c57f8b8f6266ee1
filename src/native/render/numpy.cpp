// kovrel.render.numpy: `Numpy`, the scene object of one tensor.
//
// It puts NumPy arrays into the `numpy` payload of its Kobj message as NPY
// byte strings (one complete file per array, made by the core's NPY writer), or names
// array files for the engine to read by appending their absolute paths to the
// envelope's `filepath` list. Values that are neither NumPy values nor text
// paths are skipped without notice; nothing is cleared here but by
// `_clear_data`, except the arrays of a failed `update(data=...)` that the
// next `update(data=...)` replaces (see `update`).
#include "module_def.hpp"
#include "npy.hpp"
#include "scene.hpp"

#include <optional>

namespace {

namespace py = pybind11;
using kovrel::Name;

using namespace kovrel::scene;  // Field, Write and the row flags

// Bound when the module is imported.
kovrel::Kept Numpy;
kovrel::Kept Sequence;    // collections.abc.Sequence
kovrel::Kept numpy_name;  // numpy.__name__

namespace names {
const Name numpy("numpy"), np_array("np_array"), visualize("visualize"), append("append"), module("__module__");
// the object's own operations, called through it so that overrides run
const Name data_("_data"), filepath_("_filepath");
// np_array[start:stop]: the arrays that a failed update(data=...) added
const Name undelivered("_undelivered_arrays");
}  // namespace names

// --- what the tests accept ------------------------------------------------------

// A value whose type NumPy declares under its own module name: arrays and
// NumPy scalars, not lists, numbers or array subclasses of other modules.
bool is_numpy_value(py::handle value) {
    py::object module = kovrel::get(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), names::module);
    return module.equal(numpy_name);
}

bool is_sequence(py::handle value) {
    int result = PyObject_IsInstance(value.ptr(), Sequence.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

// --- reading and writing the message ----------------------------------------------

// self.proto.numpy, read afresh for every write.
py::object payload(py::handle self) { return kovrel::scene::payload(self, names::numpy); }

// The payload, one row per field; `_clear_data` clears the arrays and the
// switch to show them, and keeps the one-dimensional reading and the paths.
const Field fields[] = {
    // field, flags, setter, parameter, attribute, write, transform, help text
    {"np_array", cleared},  // _data()
    {"read_as_1d", kept, "read_as_1d_data", "read_as_1d=False", nullptr, Write::plain, nullptr,
     "Whether the engine reads the tensor as one-dimensional data."},
    {"visualize", cleared, "visualize", "viz=True", nullptr, Write::plain, nullptr, "Whether the engine shows the tensor."},
};

void add_array(py::handle self, py::handle array) {
    kovrel::call_method(kovrel::get(payload(self), names::np_array), names::append, kovrel::npy_file(array));
}

void add_path(py::handle self, py::handle path) { kovrel::append_filepath(self, kovrel::absolute_path(path)); }

// filepath when given (None is "not given"), else data when given.
void add_paths_or_arrays(py::handle self, py::handle data, py::handle filepath) {
    if (!filepath.is_none())
        kovrel::call_method(self, names::filepath_, filepath);
    else if (!data.is_none())
        kovrel::call_method(self, names::data_, data);
}

// --- the class ----------------------------------------------------------------------

void construct(py::handle self, py::handle nsocket, py::handle data, py::handle filepath) {
    // The kind comes from Numpy itself, also for a Vector.
    kovrel::scene::init_base(self, nsocket, Numpy);
    kovrel::set(payload(self), names::visualize, Py_True);
    add_paths_or_arrays(self, data, filepath);
}

// One array, or the arrays at the top level of a sequence; everything else is
// skipped.
void add_arrays(py::handle self, py::handle nparray) {
    if (is_sequence(nparray)) {
        for (py::handle element : nparray)
            if (is_numpy_value(element)) add_array(self, element);
    } else if (is_numpy_value(nparray)) {
        add_array(self, nparray);
    }
}

// One path text, or the path texts of a sequence, each made absolute against
// the working directory of the moment.
void add_files(py::handle self, py::handle filepath) {
    if (is_text(filepath)) {
        add_path(self, filepath);
    } else if (is_sequence(filepath)) {
        for (py::handle element : filepath)
            if (is_text(element)) add_path(self, element);
    }
}

// --- arrays that never reached the engine ------------------------------------------

// Which arrays of the message a failed update(data=...) added: np_array[start:stop].
struct Span {
    Py_ssize_t start, stop;
};

// The span kept in the attribute `_undelivered_arrays`, when there is one and
// it still lies within `arrays`, the message's np_array; a span that does not
// (the message was cleared or changed since) counts as none.
std::optional<Span> undelivered(py::handle self, py::handle arrays) {
    PyObject* kept = PyObject_GetAttr(self.ptr(), names::undelivered.ptr());
    if (!kept) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    py::object span = kovrel::steal(kept);
    Py_ssize_t start, stop, step;
    if (!PySlice_Check(span.ptr())) return std::nullopt;
    if (PySlice_Unpack(span.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    if (step != 1 || start < 0 || start > stop || stop > static_cast<Py_ssize_t>(py::len(arrays))) return std::nullopt;
    return Span{start, stop};
}

void remember_undelivered(py::handle self, Span span) {
    kovrel::set(self, names::undelivered, kovrel::steal(PySlice_New(py::int_(span.start).ptr(),
                                                                    py::int_(span.stop).ptr(), nullptr)));
}

void forget_undelivered(py::handle self) {
    if (PyObject_DelAttr(self.ptr(), names::undelivered.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
}

// Adds the arrays of `data` in place of those a failed update(data=...) left
// undelivered: the new ones are added first, so a value that cannot be encoded
// leaves the old ones in the message. Returns where the new ones lie.
Span replace_undelivered(py::handle self, py::handle data) {
    const Py_ssize_t before = static_cast<Py_ssize_t>(py::len(kovrel::get(payload(self), names::np_array)));
    kovrel::call_method(self, names::data_, data);
    py::object arrays = kovrel::get(payload(self), names::np_array);
    Span added{before, static_cast<Py_ssize_t>(py::len(arrays))};
    if (std::optional<Span> old = undelivered(self, arrays); old && old->stop <= before) {
        if (PySequence_DelSlice(arrays.ptr(), old->start, old->stop) < 0) throw py::error_already_set();
        added.start -= old->stop - old->start;
        added.stop -= old->stop - old->start;
    }
    return added;
}

// The rule for retries: an update whose send fails keeps what it added in the
// message, so a single failed update loses nothing; the arrays that a failed
// update(data=...) added are remembered (in `_undelivered_arrays`, as a slice
// of np_array), and the next update(data=...) replaces them instead of adding
// to them, so a loop that retries while the engine is away holds one set of
// arrays. Arrays set otherwise (the constructor, `_data`) always stay until
// they are delivered. An update that goes through forgets the span.
py::object update(py::handle self, py::handle data, py::handle filepath) {
    std::optional<Span> added;
    if (filepath.is_none() && !data.is_none())
        added = replace_undelivered(self, data);
    else
        add_paths_or_arrays(self, data, filepath);
    py::object answer;
    try {
        answer = kovrel::scene::send(self);
    } catch (...) {
        if (added) remember_undelivered(self, *added);
        throw;
    }
    forget_undelivered(self);
    return answer;
}

}  // namespace

KOVREL_MODULE(numpy, m) {
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    numpy_name = np.attr("__name__");
    Sequence = kovrel::import_from("collections.abc", "Sequence");
    m.attr("np_to_binary") = kovrel::import_from("kovrel.array_codec", "np_to_binary");
    py::module_::import("kovrel.socket");
    kovrel::scene::import_base(m);

    using kovrel::as_is;
    Numpy = kovrel::scene::Class(m, "Numpy", "numpy",
                                 "A tensor: NumPy arrays sent as NPY bytes, or array files (.npy, .npz) named by path.")
        .method<construct>("__init__", "nsocket, data=None, filepath=None")
        .fields<fields>()
        .clear_data()
        .method<add_arrays>("_data", "nparray", as_is,
                            "Adds one NumPy value, or the NumPy values at the top level of a sequence.")
        .method<add_files>("_filepath", "filepath", as_is,
                           "Adds one path text, or the path texts of a sequence, made absolute.")
        .method<update>("update", "data=None, filepath=None", as_is,
                        "Adds the files of filepath, or else the arrays of data, then sends the tensor. If the "
                        "send fails, what was added stays for the next update; an update(data=...) after a "
                        "failed one replaces the arrays that the failed update(data=...) added instead of "
                        "adding to them.")
        .setters({"read_as_1d_data", "visualize"})
        .finish();
}

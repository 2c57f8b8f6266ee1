// kovrel.render.numpy: `Numpy`, the scene object of one tensor.
//
// It puts NumPy arrays into the `numpy` payload of its Kobj message as NPY
// byte strings (one complete file per array, made by the core's NPY writer), or names
// array files for the engine to read by appending their absolute paths to the
// envelope's `filepath` list. A value given as data that adds no array at all,
// or as filepath that adds no path at all, is refused with a TypeError before
// anything is added; within a sequence that adds some, the other elements are
// skipped without notice. A call that raises part way adds nothing: every
// array is encoded and every path checked before any is added, and all are
// added in one step. Nothing is cleared here but by `_clear_data`,
// except what a failed send added, which the next update of the same kind
// replaces (see `update`).
#include "module_def.hpp"
#include "npy.hpp"
#include "scene.hpp"

#include <optional>
#include <vector>

namespace {

namespace py = pybind11;
using kovrel::Name;

using namespace kovrel::scene;  // Field, Write and the row flags

// Bound when the module is imported.
kovrel::Kept Numpy;
kovrel::Kept Sequence;    // collections.abc.Sequence
kovrel::Kept PathLike;    // os.PathLike
kovrel::Kept numpy_name;  // numpy.__name__

namespace names {
const Name numpy("numpy"), np_array("np_array"), visualize("visualize"), append("append"), module("__module__"),
    proto("proto"), filepath("filepath"), extend("extend");
// the object's own operations, called through it so that overrides run
const Name data_("_data"), filepath_("_filepath");
// what a failed update(data=...) or update(filepath=...) added (see `Added`)
const Name undelivered_arrays("_undelivered_arrays"), undelivered_paths("_undelivered_paths");
}  // namespace names

// --- what the tests accept ------------------------------------------------------

// A value whose type NumPy declares under its own module name: arrays and
// NumPy scalars, not lists, numbers or array subclasses of other modules.
bool is_numpy_value(py::handle value) {
    py::object module = kovrel::get(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), names::module);
    return module.equal(numpy_name);
}

bool is_instance(py::handle value, py::handle cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_sequence(py::handle value) { return is_instance(value, Sequence); }

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()); }

// The path text of a path given as text, as bytes (decoded as the file system
// does, os.fsdecode) or as a path object (its os.fspath, itself text or
// bytes); nothing for any other value. Bytes come before sequences: they are
// one path, not a sequence of numbers.
std::optional<py::object> path_text(py::handle value) {
    if (is_text(value)) return py::reinterpret_borrow<py::object>(value);
    if (!PyBytes_Check(value.ptr()) && !is_instance(value, PathLike)) return std::nullopt;
    // str or bytes (subclasses too), or the interpreter's TypeError for what __fspath__ gave
    py::object path = kovrel::steal(PyOS_FSPath(value.ptr()));
    if (PyUnicode_Check(path.ptr())) return path;
    return kovrel::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.ptr()), PyBytes_GET_SIZE(path.ptr())));
}

// The refusal of a value that adds nothing: `sequence` says it is a sequence
// whose elements held none of what is expected.
[[noreturn]] void refuse(const char* argument, const char* expected, const char* one, py::handle value,
                         bool sequence, const char* advice) {
    PyErr_Format(PyExc_TypeError, "%s expects %s, not %.200s%s%s%s", argument, expected, Py_TYPE(value.ptr())->tp_name,
                 sequence ? " holding no " : "", sequence ? one : "", advice);
    throw py::error_already_set();
}

[[noreturn]] void refuse_data(py::handle value, bool sequence) {
    refuse("data", "NumPy arrays (an array, or a sequence holding arrays)", "array", value, sequence,
           "; convert it first, for example with np.asarray(data)");
}

[[noreturn]] void refuse_filepath(py::handle value, bool sequence) {
    refuse("filepath", "paths (str, bytes or os.PathLike, or a sequence holding them)", "path", value, sequence, "");
}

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

// The lists of arrays and of paths, read afresh.
py::object array_list(py::handle self) { return kovrel::get(payload(self), names::np_array); }
py::object path_list(py::handle self) { return kovrel::get(kovrel::get(self, names::proto), names::filepath); }

// Entries [start, stop) of a list.
struct Span {
    Py_ssize_t start, stop;
};

// Adds `entries` to `list` in one step, and says where they lie: no other
// thread's write can fall between the count and the addition.
Span extend(py::handle list, py::handle entries) {
    const auto start = static_cast<Py_ssize_t>(py::len(list));
    if (PyList_GET_SIZE(entries.ptr()) > 0) kovrel::call_method(list, names::extend, entries);
    return {start, static_cast<Py_ssize_t>(py::len(list))};
}

// The absolute form of the path `text` that `given` gave, refused unless the
// engine can be sent it: a ValueError names filepath and `given` for a path
// with a NUL in it (the C-level path would end there and name another file)
// and for one that is not Unicode text (bytes that no encoding decoded, kept
// as lone surrogates), which the message cannot carry.
py::object sendable_path(py::handle given, py::handle text) {
    py::object path = kovrel::absolute_path(text);
    if (!PyUnicode_Check(path.ptr())) return path;  // a str subclass's abspath: the message judges it
    const Py_ssize_t nul = PyUnicode_FindChar(path.ptr(), 0, 0, PyUnicode_GET_LENGTH(path.ptr()), 1);
    if (nul == -2) throw py::error_already_set();
    if (nul >= 0) {
        PyErr_Format(PyExc_ValueError, "filepath holds a path with a NUL in it: %R", given.ptr());
        throw py::error_already_set();
    }
    if (!PyUnicode_AsUTF8AndSize(path.ptr(), nullptr)) {
        py::error_already_set cause;
        std::string message = py::str("filepath holds a path that is not Unicode text and cannot be sent: {!r}")
                                  .format(given)
                                  .cast<std::string>();
        py::raise_from(cause, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    return path;
}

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

// The NPY files of one array, or of the arrays at the top level of a
// sequence, whose other elements are skipped. None and an empty sequence give
// none; any other value that gives no array (a number, a list of numbers) is
// refused. The elements are counted as they come, so a sequence whose length
// and iteration disagree is judged by what it gives. An array that cannot be
// encoded raises its error.
py::list encoded_arrays(py::handle nparray) {
    py::list files;
    if (is_sequence(nparray)) {
        bool empty = true;
        for (py::handle element : nparray) {
            empty = false;
            if (is_numpy_value(element)) files.append(kovrel::npy_file(element));
        }
        if (!empty && files.empty()) refuse_data(nparray, !is_text(nparray));  // a text is no container of arrays
    } else if (is_numpy_value(nparray)) {
        files.append(kovrel::npy_file(nparray));
    } else if (!nparray.is_none()) {
        refuse_data(nparray, false);
    }
    return files;
}

// Every array is encoded before the first is added, and all are added in one
// step, to the message of the moment: a call that raises adds nothing, and
// what a call adds lies together. The list is read only once the encoding,
// which runs Python code, is over: a message that an update replaced meanwhile
// is one that no one sends.
void add_arrays(py::handle self, py::handle nparray) {
    py::list files = encoded_arrays(nparray);
    extend(array_list(self), files);
}

// The absolute forms of one path, or of the paths of a sequence, whose other
// elements are skipped; each path (text, bytes or a path object) is made
// absolute against the working directory of the moment. None and an empty
// sequence give none; any other value that gives no path is refused. Every
// path is made absolute and checked (see sendable_path).
py::list sendable_paths(py::handle filepath) {
    py::list sendable;
    if (std::optional<py::object> path = path_text(filepath)) {
        sendable.append(sendable_path(filepath, *path));
    } else if (is_sequence(filepath)) {
        bool empty = true;
        for (py::handle element : filepath) {
            empty = false;
            if (std::optional<py::object> element_path = path_text(element))
                sendable.append(sendable_path(element, *element_path));
        }
        if (!empty && sendable.empty()) refuse_filepath(filepath, true);
    } else if (!filepath.is_none()) {
        refuse_filepath(filepath, false);
    }
    return sendable;
}

// Every path is checked before the first is added, and all are added in one
// step, to the message of the moment (read once the paths are made): a call
// that raises adds nothing.
void add_files(py::handle self, py::handle filepath) {
    py::list paths = sendable_paths(filepath);
    extend(path_list(self), paths);
}

// --- what never reached the engine ---------------------------------------------------

// The two kinds of entry that an update adds: arrays to the payload's
// np_array, through the object's `_data`, and paths to the envelope's
// filepath, through its `_filepath`.
struct Kind {
    py::object (*list)(py::handle self);  // the list, read afresh
    const Name& add;                      // the object's own method that adds to it
    py::list (*entries)(py::handle value);  // what that method adds, when it is this module's own
    const Name& record;                   // the attribute that keeps what a failed update added
};

const Kind arrays{array_list, names::data_, encoded_arrays, names::undelivered_arrays};
const Kind paths{path_list, names::filepath_, sendable_paths, names::undelivered_paths};

// What a failed update added to a list: where it begins, and the hash of each
// entry. It is kept in the kind's attribute as the tuple (start, (hash, ...)).
struct Added {
    Py_ssize_t start;
    std::vector<Py_hash_t> hashes;
};

std::vector<Py_hash_t> hashes(py::handle list, Span span) {
    std::vector<Py_hash_t> result;
    for (Py_ssize_t i = span.start; i < span.stop; ++i) {
        py::object entry = kovrel::steal(PySequence_GetItem(list.ptr(), i));
        Py_hash_t hash = PyObject_Hash(entry.ptr());
        if (hash == -1) throw py::error_already_set();
        result.push_back(hash);
    }
    return result;
}

// The record in the kind's attribute; a missing one, or anything but a tuple
// of the form that `remember` writes, counts as none.
std::optional<Added> recorded(py::handle self, const Kind& kind) {
    py::object record = kovrel::get_optional(self, kind.record);
    if (!record) return std::nullopt;
    if (!PyTuple_CheckExact(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 2) return std::nullopt;
    PyObject* start = PyTuple_GET_ITEM(record.ptr(), 0);
    PyObject* entries = PyTuple_GET_ITEM(record.ptr(), 1);
    if (!PyLong_CheckExact(start) || !PyTuple_CheckExact(entries)) return std::nullopt;
    Added added{PyLong_AsSsize_t(start), {}};
    if (added.start == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries); ++i) {
        PyObject* hash = PyTuple_GET_ITEM(entries, i);
        if (!PyLong_CheckExact(hash)) return std::nullopt;
        added.hashes.push_back(PyLong_AsSsize_t(hash));
        if (added.hashes.back() == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
    }
    return added;
}

// Whether entries [start, stop) of `list`, all before `end`, are still those
// that the record says were added there. A message cleared or changed since
// holds others, or fewer, and the record no longer matches.
std::optional<Span> still_held(py::handle list, const Added& added, Py_ssize_t end) {
    const auto count = static_cast<Py_ssize_t>(added.hashes.size());
    if (added.start < 0 || added.start > end - count) return std::nullopt;
    Span span{added.start, added.start + count};
    if (hashes(list, span) != added.hashes) return std::nullopt;
    return span;
}

void forget(py::handle self, const Kind& kind) {
    if (PyObject_DelAttr(self.ptr(), kind.record.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
}

// Records what a failed update added, where the message still holds it.
void remember(py::handle self, const Kind& kind, Span span) {
    py::object list = kind.list(self);
    if (span.stop > static_cast<Py_ssize_t>(py::len(list))) return forget(self, kind);  // changed meanwhile
    py::list entries;
    for (Py_hash_t hash : hashes(list, span)) entries.append(py::int_(hash));
    kovrel::set(self, kind.record, py::make_tuple(span.start, py::tuple(entries)));
}

// Adds `value` through the object's method of the kind and says where its
// entries lie. The module's own method adds them in one step, so the span is
// theirs alone, whatever other threads add meanwhile; an override of it is
// judged by the list's length before and after.
Span add(py::handle self, const Kind& kind, py::handle value) {
    py::object method = kovrel::get(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())), kind.add);
    if (method.is(kovrel::get(Numpy, kind.add))) {
        py::list entries = kind.entries(value);  // before the list is read, as in the method
        return extend(kind.list(self), entries);
    }
    const auto before = static_cast<Py_ssize_t>(py::len(kind.list(self)));
    kovrel::call_method(self, kind.add, value);
    return {before, static_cast<Py_ssize_t>(py::len(kind.list(self)))};
}

// Adds `value` through the kind's method, in place of what a failed update of
// the same kind added, when the list still holds that: the new entries are
// added first, so a value that cannot be added leaves the old ones in the
// message. Returns where the new ones lie.
Span replace_undelivered(py::handle self, const Kind& kind, py::handle value) {
    Span added = add(self, kind, value);
    const Py_ssize_t before = added.start;
    py::object list = kind.list(self);
    if (std::optional<Added> record = recorded(self, kind)) {
        if (std::optional<Span> old = still_held(list, *record, before)) {
            if (PySequence_DelSlice(list.ptr(), old->start, old->stop) < 0) throw py::error_already_set();
            added.start -= old->stop - old->start;
            added.stop -= old->stop - old->start;
        }
    }
    return added;
}

// The rule for retries: an update whose send fails keeps what it added in the
// message, so a single failed update loses nothing; what a failed
// update(data=...) or update(filepath=...) added is remembered (in
// `_undelivered_arrays` or `_undelivered_paths`: where it lies and the hash of
// each entry), and the next update of the same kind replaces it instead of
// adding to it, so a loop that retries while the engine is away holds one set
// of arrays and one of paths. A record that the message no longer matches (it
// was cleared or changed since) removes nothing. Arrays and paths set
// otherwise (the constructor, `_data`, `_filepath`) always stay until they are
// delivered. An update that goes through forgets both records. A failed or
// interrupted one leaves the message compact, so that replaced arrays keep no
// memory; both steps run here, where no signal handler can come between.
// Updates of one tensor run one at a time, from adding to the send's end: the
// base's update that this one ends in joins its turn.
py::object update(py::handle self, py::handle data, py::handle filepath) {
    kovrel::scene::UpdateTurn turn(self);
    const Kind* kind = !filepath.is_none() ? &paths : !data.is_none() ? &arrays : nullptr;
    Span added{};
    if (kind) added = replace_undelivered(self, *kind, kind == &paths ? filepath : data);
    py::object answer;
    try {
        answer = kovrel::scene::send_in_turn(self);
    } catch (kovrel::ThreadEnd&) {
        throw;
    } catch (...) {
        if (kind) {
            remember(self, *kind, added);
            kovrel::scene::compact(self);
        }
        throw;
    }
    forget(self, arrays);
    forget(self, paths);
    return answer;
}

}  // namespace

KOVREL_MODULE(numpy, m) {
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;
    numpy_name = np.attr("__name__");
    Sequence = kovrel::import_from("collections.abc", "Sequence");
    PathLike = kovrel::import_from("os", "PathLike");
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
                            "Adds one NumPy value, or the NumPy values at the top level of a sequence; a "
                            "value that adds none raises TypeError, and a call that raises adds nothing.")
        .method<add_files>("_filepath", "filepath", as_is,
                           "Adds one path (str, bytes or os.PathLike), or the paths of a sequence, made "
                           "absolute; a value that adds none raises TypeError, a path that cannot be sent (a "
                           "NUL in it, or no Unicode text) ValueError, and a call that raises adds nothing.")
        .method<update>("update", "data=None, filepath=None", as_is,
                        "Adds the files of filepath, or else the arrays of data, then sends the tensor. If the "
                        "send fails, what was added stays for the next update; an update(data=...) after a "
                        "failed one replaces the arrays that the failed update(data=...) added instead of "
                        "adding to them, and an update(filepath=...) after a failed one likewise replaces the "
                        "paths that the failed update(filepath=...) added. Threads may share the tensor: its "
                        "updates run one at a time, and what another thread writes meanwhile goes with this "
                        "update or the next. An update begun inside another update or exchange of its thread "
                        "(from a signal handler, or from code that an update runs) never waits for a turn: it "
                        "is refused at once with EngineError when the object is in an update already.")
        .setters({"read_as_1d_data", "visualize"})
        .finish();
}

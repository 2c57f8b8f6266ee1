// kovrel.snapshot: Snapshot, which keeps the client-side state of scene
// objects (one Kobj message each, with a time stamp) and writes it to a
// ".kvlx" file.
//
// For objects of the kind "Onnx" it stores the contents of the array file and
// the model file in the kept message in place of their paths, so that the
// snapshot stands on its own. Those files are outside input: arrays are loaded
// without pickle support, and a model's external data is read only from inside
// the model's own folder.
#include "file_beside.hpp"
#include "module_def.hpp"
#include "npy.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace {

// The optional group that brings the ONNX library, imported when a model is stored.
const kovrel::OptionalGroup group("onnx");

// Bound when the module is imported.
kovrel::Kept numpy, os, uuid;
kovrel::Kept snapshot_message;  // snapshot_pb2.Snapshot

py::object os_path() { return os.attr("path"); }

namespace names {
const kovrel::Name socket("socket"), proto("proto"), kobj_pack("kobj_pack"), append("append"),
    timestamp("timestamp"), items("items"), copy("copy"), type("type"), onnx("onnx"), np_bytes("np_bytes"),
    numpy_filepath("numpy_filepath"), onnx_bytes("onnx_bytes"), onnx_filepath("onnx_filepath"), close("close"),
    SerializeToString("SerializeToString"), name("name"), Onnx("Onnx");
}  // namespace names

// --- Snapshot(nsocket) ---------------------------------------------------------

void init(py::handle self, py::handle nsocket) {
    kovrel::set(self, names::socket, nsocket);
    kovrel::set(self, names::proto, snapshot_message());
}

// --- append(item) --------------------------------------------------------------

// The list keeps its own copy of the message.
void append(py::handle self, py::handle item) {
    kovrel::call_method(kovrel::get(kovrel::get(self, names::proto), names::kobj_pack), names::append, item);
}

// --- capture(objects) ----------------------------------------------------------

bool is_empty(py::handle value) { return py::len(value) == 0; }

// The only array of an open .npz archive.
py::object only_array(py::handle archive, py::handle path) {
    py::list names(archive.attr("files"));
    if (names.size() != 1) {
        PyErr_Format(PyExc_ValueError, "%R holds %zd arrays, not one", path.ptr(),
                     static_cast<Py_ssize_t>(names.size()));
        throw py::error_already_set();
    }
    return archive[names[0]];
}

// The array of an array file, loaded without pickle support. For a .npz
// file NumPy opens an archive, which is closed here, also on errors.
py::object load_array(py::handle path) {
    py::object loaded = numpy.attr("load")(path, py::arg("allow_pickle") = false);
    if (py::isinstance(loaded, numpy.attr("ndarray"))) return loaded;
    py::object array;
    try {
        array = only_array(loaded, path);
    } catch (kovrel::ThreadEnd&) {
        throw;
    } catch (...) {
        kovrel::call_method(loaded, names::close);
        throw;
    }
    kovrel::call_method(loaded, names::close);
    return array;
}

// The array file's NPY bytes in place of its path.
void inline_array(py::handle payload) {
    if (!is_empty(kovrel::get(payload, names::np_bytes))) return;
    py::object path = kovrel::get(payload, names::numpy_filepath);
    if (path.equal(py::str(""))) return;
    if (!os_path().attr("isfile")(path).cast<bool>()) return;

    kovrel::set(payload, names::np_bytes, kovrel::npy_file(load_array(path)));
    kovrel::set(payload, names::numpy_filepath, py::str(""));
}

// Refuses external data whose location is absolute or leads, by ".." or a
// symbolic link, outside the model's folder.
void expect_inside(const py::object& folder, py::handle tensor, py::handle helper) {
    py::object path = os_path();
    py::object location = helper.attr("ExternalDataInfo")(tensor).attr("location");
    py::object root = path.attr("realpath")(folder);
    py::object target = path.attr("realpath")(path.attr("join")(folder, location));
    bool absolute = path.attr("isabs")(location).cast<bool>();
    if (absolute || !path.attr("commonpath")(py::make_tuple(root, target)).equal(root)) {
        PyErr_Format(PyExc_ValueError, "External data of tensor %R lies outside the model's folder: %R",
                     kovrel::get(tensor, names::name).ptr(), location.ptr());
        throw py::error_already_set();
    }
}

// onnx.load(path), reading external data only from inside the model's folder.
// The tensors checked are the loader's own list, exactly those it reads.
py::object load_model(py::handle onnx, py::handle path) {
    py::object model = onnx.attr("load")(path, py::arg("load_external_data") = false);
    py::module_ helper = group.import("onnx.external_data_helper");
    py::object folder = os_path().attr("dirname")(path);
    for (py::handle tensor : helper.attr("_get_all_tensors")(model))
        if (helper.attr("uses_external_data")(tensor).cast<bool>()) expect_inside(folder, tensor, helper);
    helper.attr("load_external_data_for_model")(model, folder);
    return model;
}

// The serialised model in place of its path. The ONNX library is loaded
// before the file is looked at.
void inline_model(py::handle payload) {
    if (!is_empty(kovrel::get(payload, names::onnx_bytes))) return;
    py::object path = kovrel::get(payload, names::onnx_filepath);
    if (path.equal(py::str(""))) return;
    py::module_ onnx = group.import("onnx");
    if (!os_path().attr("isfile")(path).cast<bool>()) return;

    py::object model = load_model(onnx, path);
    kovrel::set(payload, names::onnx_bytes, kovrel::call_method(model, names::SerializeToString));
    kovrel::set(payload, names::onnx_filepath, py::str(""));
}

// `first, second = pair`, with the interpreter's own errors.
// `_, obj = pair`
py::object second_of(py::handle pair) { return kovrel::unpack(pair, 2)[1]; }

void capture(py::handle self, py::handle objects) {
    kovrel::get(kovrel::get(self, names::proto), names::timestamp).attr("GetCurrentTime")();
    for (py::handle pair : kovrel::call_method(objects, names::items)) {
        py::object entry = kovrel::get(second_of(pair), names::copy);
        if (kovrel::get(entry, names::type).equal(names::Onnx)) {
            py::object payload = kovrel::get(entry, names::onnx);
            inline_array(payload);
            inline_model(payload);
        }
        kovrel::call_method(self, names::append, entry);
    }
}

// --- serialize(filename="") ----------------------------------------------------

// The time stamp in nanoseconds, eight random hexadecimal digits, ".kvlx".
py::object generated_name(py::handle self) {
    py::object nanoseconds = kovrel::get(kovrel::get(self, names::proto), names::timestamp).attr("ToNanoseconds")();
    py::str random = uuid.attr("uuid4")().attr("hex")[py::slice(0, 8, 1)];
    return py::str(nanoseconds) + random + py::str(".kvlx");
}

void serialize(py::handle self, py::handle filename) {
    py::object name = py::len(filename) == 0 ? generated_name(self)
                                              : py::reinterpret_borrow<py::object>(filename) + py::str(".kvlx");
    kovrel::print("Saving ", name);
    py::bytes content = kovrel::call_method(kovrel::get(self, names::proto), names::SerializeToString);
    // Synced, then moved over an earlier file: a failure leaves that file as it was.
    kovrel::replace_file(name, std::string_view(content));
}

}  // namespace

KOVREL_MODULE(snapshot, m) {
    numpy = py::module_::import("numpy");
    os = py::module_::import("os");
    uuid = py::module_::import("uuid");
    py::module_::import("kovrel.proto.envelope_schema");
    snapshot_message = kovrel::import_from("kovrel.proto.snapshot_pb2", "Snapshot");
    py::module_::import("kovrel.array_codec");  // checks the NPY writer against NumPy

    kovrel::Class(m, "Snapshot", reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                  "The client-side state of scene objects, written to a \".kvlx\" file.")
        .method<init>("__init__", "nsocket")
        .method<append>("append", "item", kovrel::as_is, "Adds a copy of one Kobj message.")
        .method<capture>("capture", "objects", kovrel::as_is,
                         "Stamps the snapshot with the current time and adds the message of every object of "
                         "the map, with the array and model files of \"Onnx\" objects stored inline.")
        .method<serialize>("serialize", "filename=''", kovrel::as_is,
                           "Writes the snapshot to filename + \".kvlx\", or to a generated name when filename "
                           "is empty.")
        .finish();
}

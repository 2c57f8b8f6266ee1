// kovrel.KovrelViz: viewers that put a user's model into the engine's scene,
// feed it inputs and show the current input image beside it.
//
// A viewer does no model work of its own: it makes its own engine context and
// forwards every request, in a fixed call form, to the model object and the
// image object that this context hands out.
#include "module_def.hpp"
#include "pyclass.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

namespace py = pybind11;
using kovrel::Name;

// The module's namespace. It binds at import the package top level (the
// engine context) as kvl, the utilities (remap) as kutils, NumPy as np and
// time; the functions look these names up on every call, as a Python module's
// functions do, so what a caller puts there runs.
kovrel::Kept globals;

namespace names {
const Name kvl("kvl"), kutils("kutils"), np("np"), time("time");
const Name Context("Context"), image("image"), position("position"), scale("scale"), model("model"),
    purge("purge"), context("context"), iimage("iimage"), vmodel("vmodel"), detach("detach"), cpu("cpu"),
    numpy("numpy"), moveaxis("moveaxis"), remap("remap"), update("update"), torch("torch"),
    keras("keras"), onnx("onnx"), inputs("inputs"), debug("debug"), sleep("sleep"), ndarray("ndarray");
}  // namespace names

// Where the input image stands in the scene, and its size.
constexpr double image_position[] = {-10.0, 2.5, 0.0};
constexpr double image_scale[] = {0.25, 0.25, 0.0};

// image.position(...).scale(...): the image object placed where the input image goes.
py::object placed(py::handle image) {
    py::object moved = kovrel::call_method(image, names::position, image_position[0], image_position[1],
                                           image_position[2]);
    return kovrel::call_method(moved, names::scale, image_scale[0], image_scale[1], image_scale[2]);
}

// tensor.detach().cpu().numpy(): the values in host memory, out of gradient tracking.
py::object host_array(py::handle tensor) {
    py::object detached = kovrel::call_method(tensor, names::detach);
    return kovrel::call_method(kovrel::call_method(detached, names::cpu), names::numpy);
}

py::object vmodel(py::handle self) { return kovrel::get(self, names::vmodel); }

// Pauses the caller after an inference, unless `sleep` is None (0 still pauses).
void pause(py::handle sleep) {
    if (!sleep.is_none()) kovrel::call_method(kovrel::module_global(globals, names::time), names::sleep, sleep);
}

// --- KovrelViz ---------------------------------------------------------------------

void construct(py::handle self) {
    py::object context = kovrel::call_method(kovrel::module_global(globals, names::kvl), names::Context);
    kovrel::set(self, names::context, context);
    kovrel::set(self, names::iimage, placed(kovrel::call_method(context, names::image)));
    kovrel::set(self, names::vmodel, kovrel::call_method(context, names::model));
    kovrel::call_method(context, names::purge);
}

void show_input(py::handle self, py::handle inputs) {
    // the first sample, (channels, height, width), as a (height, width, channels) array
    py::slice all{py::none(), py::none(), py::none()};
    py::object sample = inputs[py::make_tuple(0, all, all, all)];
    py::object np = kovrel::module_global(globals, names::np);
    py::object channels_last = kovrel::call_method(np, names::moveaxis, host_array(sample), 0, -1);
    py::object data = kovrel::call_method(kovrel::module_global(globals, names::kutils), names::remap, channels_last);
    py::object image = placed(kovrel::get(self, names::iimage));
    kovrel::get(image, names::update)(py::arg("data") = data);
}

// --- model creation ------------------------------------------------------------------

void create_torch_model(py::handle self, py::handle model, py::handle inputs) {
    py::object loaded = kovrel::get(vmodel(self), names::torch)(model, inputs, py::arg("name") = py::none());
    kovrel::call_method(loaded, names::update);
}

void create_keras_model(py::handle self, py::handle model, py::handle input_spec) {
    py::object loaded =
        kovrel::get(vmodel(self), names::keras)(model, input_spec, py::arg("output_path") = py::none());
    kovrel::call_method(loaded, names::update);
}

void create_onnx_model(py::handle self, py::handle path) {
    kovrel::call_method(kovrel::call_method(vmodel(self), names::onnx, path), names::update);
}

// --- feeding inputs ------------------------------------------------------------------

// vmodel.inputs(inputs).<run>(): `run` is update (inference) or debug.
void feed(py::handle self, py::handle inputs, const Name& run) {
    kovrel::call_method(kovrel::call_method(vmodel(self), names::inputs, inputs), run);
}

// A tensor: what offers `detach` (looked up on its type, as on the tensor's).
bool is_tensor(py::handle value) {
    return PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), names::detach.ptr());
}

constexpr int k_most_dimensions = 64;  // NumPy's

bool is_sequence(py::handle value) { return PyTuple_Check(value.ptr()) || PyList_Check(value.ptr()); }

bool is_number(py::handle value) {
    PyObject* object = value.ptr();
    return PyFloat_CheckExact(object) || PyLong_CheckExact(object) || PyBool_Check(object);
}

// A tuple's or list's items, as stored (a list subclass's own iteration aside).
py::tuple stored_items(py::handle sequence) {
    if (PyTuple_Check(sequence.ptr())) return py::reinterpret_borrow<py::tuple>(sequence);
    return py::reinterpret_borrow<py::tuple>(kovrel::steal(PyList_AsTuple(sequence.ptr())));
}

// What a tuple or list given as inputs holds, looked through its nested
// tuples and lists (which NumPy would stack into one array) as deep as NumPy's
// arrays go, each tuple or list once: one met again, or inside itself, adds
// nothing.
class HeldInputs {
public:
    explicit HeldInputs(py::handle inputs)
        : ndarray_(kovrel::get(kovrel::module_global(globals, names::np), names::ndarray)) {
        look_through(inputs, 0);
    }

    Py_ssize_t count = 0;  // the arrays (NumPy's) and tensors in it
    bool tensors = false;  // some of them are tensors
    bool merged = false;   // a tuple or list of two or more items holds one

private:
    // Whether `value` is or holds an array or tensor.
    bool look_through(py::handle value, int depth) {
        if (is_tensor(value)) {
            tensors = true;
            ++count;
            return true;
        }
        int array = PyObject_IsInstance(value.ptr(), ndarray_.ptr());
        if (array < 0) throw py::error_already_set();
        if (array) {
            ++count;
            return true;
        }
        if (depth == k_most_dimensions || !is_sequence(value)) return false;
        auto [entry, first] = seen_.emplace(value.ptr(), false);
        if (!first) return entry->second;
        kept_.push_back(py::reinterpret_borrow<py::object>(value));
        py::tuple items = stored_items(value);
        bool holds = false;
        for (py::handle item : items) {
            if (is_number(item)) continue;  // most items of nested lists: they hold nothing
            holds |= look_through(item, depth + 1);
        }
        merged |= holds && PyTuple_GET_SIZE(items.ptr()) >= 2;
        seen_[value.ptr()] = holds;
        return holds;
    }

    py::object ndarray_;
    std::unordered_map<PyObject*, bool> seen_;  // each tuple or list looked through: whether it holds one
    std::vector<py::object> kept_;              // those tuples and lists, alive while they are keys
};

// The model object carries one input array. Several arrays or tensors in a
// tuple or list, however nested, are a model's several inputs (as its export
// takes them), which would reach the model object stacked into one array that
// no input of the model matches: refused with TypeError, before anything is
// sent. So is, when `tensors_too`, a tuple or list that holds a tensor at all.
void expect_one_input(py::handle inputs, bool tensors_too) {
    if (!is_sequence(inputs)) return;
    HeldInputs held(inputs);
    if (!held.merged && !(tensors_too && held.tensors)) return;
    const char* kind = held.tensors ? "tensor" : "array";
    Py_ssize_t count = std::max(held.count, PyTuple_GET_SIZE(stored_items(inputs).ptr()));
    PyErr_Format(PyExc_TypeError,
                 "inputs: the model object takes one input array, not a %s of %zd inputs holding %ss; "
                 "pass the one input %s itself",
                 Py_TYPE(inputs.ptr())->tp_name, count, kind, kind);
    throw py::error_already_set();
}

// A PyTorch model gets its inputs as a host array; when that fails anywhere
// (inputs that are no tensor, a model object that refuses the array), once more
// as they came. Only ordinary errors lead to the second attempt: an interrupt
// or an exit passes through. Several inputs, and tensors in a tuple or list,
// are refused before either attempt.
void feed_torch(py::handle self, py::handle inputs, const Name& run) {
    expect_one_input(inputs, true);
    try {
        feed(self, host_array(inputs), run);
        return;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    feed(self, inputs, run);
}

void torch_model_inference(py::handle self, py::handle inputs, py::handle sleep) {
    feed_torch(self, inputs, names::update);
    pause(sleep);
}

void torch_model_debug(py::handle self, py::handle inputs) { feed_torch(self, inputs, names::debug); }

// An ONNX model gets its inputs as they came; several are refused before they are sent.
void feed_onnx(py::handle self, py::handle inputs, const Name& run) {
    expect_one_input(inputs, false);
    feed(self, inputs, run);
}

void onnx_model_inference(py::handle self, py::handle inputs, py::handle sleep) {
    feed_onnx(self, inputs, names::update);
    pause(sleep);
}

void onnx_model_debug(py::handle self, py::handle inputs) { feed_onnx(self, inputs, names::debug); }

void keras_model_inference(py::handle self, py::handle inputs, py::handle sleep) {
    feed(self, inputs, names::update);
    pause(sleep);
}

void keras_model_debug(py::handle self, py::handle inputs) { feed(self, inputs, names::debug); }

const char* const torch_inputs_doc = "Args:\n    inputs (torch.tensor): Input torch tensor(s)";

}  // namespace

KOVREL_MODULE(KovrelViz, m) {
    m.attr("kvl") = py::module_::import("kovrel");
    m.attr("kutils") = py::module_::import("kovrel.utils");
    m.attr("np") = py::module_::import("numpy");
    m.attr("time") = py::module_::import("time");
    globals = m.attr("__dict__");

    py::object KovrelViz = kovrel::Class(m, "KovrelViz", py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))
        .method<construct>("__init__")
        .method<show_input>("show_input", "inputs")
        .finish();

    kovrel::Class(m, "TorchViz", KovrelViz)
        .method<create_torch_model>("create_torch_model", "model, inputs")
        .method<torch_model_inference>("model_inference", "inputs, sleep=None", kovrel::as_is, torch_inputs_doc)
        .method<torch_model_debug>("model_debug", "inputs", kovrel::as_is, torch_inputs_doc)
        .finish();

    kovrel::Class(m, "OnnxViz", KovrelViz)
        .method<create_onnx_model>("create_onnx_model", "path")
        .method<onnx_model_inference>("model_inference", "inputs, sleep=None")
        .method<onnx_model_debug>("model_debug", "inputs")
        .finish();

    kovrel::Class(m, "KerasViz", KovrelViz)
        .method<create_keras_model>("create_keras_model", "model, input_spec")
        .method<keras_model_inference>("model_inference", "inputs, sleep=None")
        .method<keras_model_debug>("model_debug", "inputs")
        .finish();
}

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
    keras("keras"), onnx("onnx"), inputs("inputs"), debug("debug"), sleep("sleep"), ndarray("ndarray"),
    generic("generic"), array_("__array__"), array_interface("__array_interface__"), array_struct("__array_struct__");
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

// What a value is to the look for several inputs, read as NumPy reads the
// items of nested sequences when it makes them one array.
enum class Held {
    nothing,   // one element: a number, a string, anything NumPy does not look into
    tensor,    // what offers `detach`
    array,     // NumPy's array, or what NumPy takes as one (a buffer, __array__ and its kin)
    stored,    // a tuple or list: its items as stored (a subclass's own iteration aside)
    sequence,  // any other sequence: its items as iterating it gives them
};

// What a sequence given as inputs holds, looked through its nested sequences
// as NumPy looks through them when it stacks them into one array, as deep as
// NumPy's arrays go.
//
// NumPy stacks the items of a sequence only where they are alike: all
// elements, or all arrays and sequences of one shape. So a sequence that holds
// an element anywhere, or that is empty, is a row of elements: anything else
// in it NumPy refuses to stack, or takes as an element (an array of no
// dimension). A row whose first item is an element is not read past it; one
// whose element comes later holds nothing either, whatever came before it. In
// any other sequence every item is read and its sequences are looked through,
// except that where one of them is a row of elements, the sequences beside it
// (before it or after) are rows of elements too, or NumPy refuses them: they
// hold nothing, and those after it are not looked into. So the verdict does
// not depend on the order of the items. Each sequence that holds more than
// elements is looked through once: one met again, or inside itself, adds
// nothing new. How a value is read depends on its type, read once a look for
// each type, and on the value's own attributes where its type lets a value
// answer for itself (as NumPy reads them, on the value).
class HeldInputs {
public:
    // `every_item`: every item of `inputs` itself is read, and its elements
    // do not make it a row.
    HeldInputs(py::handle inputs, bool every_item) {
        py::object np = kovrel::module_global(globals, names::np);
        ndarray_ = kovrel::get(np, names::ndarray);
        generic_ = kovrel::get(np, names::generic);
        Held kind = kind_of(inputs.ptr(), false);  // an element, or an array: nothing to look through
        if (kind != Held::stored && kind != Held::sequence) return;
        Found found = look_through(inputs.ptr(), kind, 0, every_item, &size);
        tensors = found.tensors;
        merged = found.merged;
    }

    Py_ssize_t size = 0;   // the items of the inputs, where they are a sequence
    Py_ssize_t count = 0;  // the arrays (NumPy's) and tensors found in it
    bool tensors = false;  // some of them are tensors
    bool merged = false;   // a sequence of two or more items holds one

private:
    // What looking through a sequence found: whether it holds an array or
    // tensor, whether a tensor is among them, and whether it or a sequence in
    // it is two or more items that hold one; or that it is a row of elements,
    // which holds nothing.
    struct Found {
        bool holds = false, tensors = false, merged = false, row = false;
    };

    // How the values of one type are read: as `kind`, unless `asks_value`,
    // where a value may offer what NumPy reads an array from itself.
    struct TypeRead {
        Held kind;
        bool asks_value;
    };

    // An element known at once: an exact number, or of the type of the last
    // element read.
    bool is_element(PyTypeObject* type) const {
        return type == last_element_ || type == &PyFloat_Type || type == &PyLong_Type;
    }

    static bool is_row(PyObject* item) { return PyList_CheckExact(item) || PyTuple_CheckExact(item); }

    // How `value` is read: by its type, except exact numbers, tuples and lists
    // and the type of the last element read, which are known at once; and,
    // where its type lets it, by what the value itself offers (asked of an
    // element only when `elements_too`).
    Held kind_of(PyObject* value, bool elements_too = true) {
        PyTypeObject* type = Py_TYPE(value);
        if (is_element(type) || PyBool_Check(value)) return Held::nothing;
        if (is_row(value)) return Held::stored;
        auto known = std::find_if(kinds_.begin(), kinds_.end(), [&](const auto& entry) {
            return entry.first.ptr() == reinterpret_cast<PyObject*>(type);
        });
        bool kept = known != kinds_.end();
        TypeRead read_as = kept ? known->second : read(value);
        if (!kept && kinds_.size() < k_kept_types) {
            kinds_.emplace_back(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)), read_as);
            kept = true;
        }
        if (read_as.asks_value) {
            bool asked = elements_too || read_as.kind != Held::nothing;
            return asked && offers_an_array(value) ? Held::array : read_as.kind;
        }
        if (read_as.kind == Held::nothing && kept) last_element_ = type;
        return read_as.kind;
    }

    // How NumPy reads a value of this type: an array before a number, a
    // number before what offers an array (a buffer, or __array__ and its kin),
    // that before a sequence; its scalars, strings and bytes as elements.
    // Where the type offers no array and is no number, NumPy asks the value:
    // one whose attributes are read by code of its own, or that has
    // attributes of its own, may offer an array itself.
    TypeRead read(PyObject* value) {
        if (is_tensor(value)) return {Held::tensor, false};
        PyTypeObject* type = Py_TYPE(value);
        auto is_a = [&](py::handle base) {
            int is = PyObject_IsSubclass(reinterpret_cast<PyObject*>(type), base.ptr());
            if (is < 0) throw py::error_already_set();
            return is != 0;
        };
        if (is_a(ndarray_)) return {Held::array, false};
        if (is_a(generic_) || PyUnicode_Check(value) || PyBytes_Check(value) || PyFloat_Check(value) ||
            PyLong_Check(value) || PyComplex_Check(value))
            return {Held::nothing, false};
        for (const Name* name : {&names::array_, &names::array_interface, &names::array_struct})
            if (PyObject_HasAttr(reinterpret_cast<PyObject*>(type), name->ptr())) return {Held::array, false};
        if (PyObject_CheckBuffer(value)) return {Held::array, false};
        // a class, whose array attributes are its instances', is asked nothing
        bool asks = !PyType_Check(value) && (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0);
        if (PyTuple_Check(value) || PyList_Check(value)) return {Held::stored, asks};
        return {PySequence_Check(value) ? Held::sequence : Held::nothing, asks};
    }

    // Whether `value` itself offers what NumPy reads an array from, looked up
    // on the value in NumPy's order. Where code of its own reads its
    // attributes, an error other than AttributeError passes on, as it does
    // from NumPy. Where they are read the common way, only attributes of its
    // own can hold one (its type's hold none) and no code runs: they are
    // looked up without an AttributeError made and dropped for each name,
    // which would cost about a microsecond a value.
    static bool offers_an_array(PyObject* value) {
        bool read_the_common_way = Py_TYPE(value)->tp_getattro == PyObject_GenericGetAttr;
        for (const Name* name : {&names::array_struct, &names::array_interface, &names::array_}) {
            if (read_the_common_way ? PyObject_HasAttr(value, name->ptr()) == 1
                                    : static_cast<bool>(kovrel::get_optional(value, *name)))
                return true;
        }
        return false;
    }

    // The items of a sequence that is no tuple or list, as NumPy takes them (a
    // tuple or list), or null where NumPy takes the sequence as an element:
    // it has no length, or it is a mapping that refuses its indices.
    static py::object items_of(PyObject* sequence) {
        if (PySequence_Size(sequence) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
                PyErr_ExceptionMatches(PyExc_RecursionError))
                throw py::error_already_set();
            PyErr_Clear();
            return py::object();
        }
        PyObject* items = PySequence_Fast(sequence, "inputs: a sequence whose items cannot be read");
        if (!items) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return py::reinterpret_steal<py::object>(items);
    }

    // What `sequence` holds; `items_seen` is set to its size. It is recorded
    // as looked through at its first item that is not an element: where it was
    // already, what was found then is the answer. The arrays and tensors it
    // counted stay counted only where it is no row, and those of its sequences
    // only where none of them is a row. Items are read by index while the
    // sequence lasts, a reference held to any that is not an element while it
    // is looked at (reading one may run a type's own code).
    Found look_through(PyObject* sequence, Held kind, int depth, bool every_item, Py_ssize_t* items_seen = nullptr) {
        py::object copied;
        PyObject* items = sequence;
        if (kind == Held::sequence) {
            copied = items_of(sequence);
            if (!copied) return {};
            items = copied.ptr();
        }
        Found found, nested;
        if (PySequence_Fast_GET_SIZE(items) == 0 || (!every_item && is_element_at_front(items))) {
            found.row = true;
            if (items_seen) *items_seen = PySequence_Fast_GET_SIZE(items);
            return found;
        }
        const Py_ssize_t count_before = count;
        Py_ssize_t nested_count = 0;  // what the looks into its sequences counted
        bool recorded = false;
        Py_ssize_t i = 0;
        for (; i < PySequence_Fast_GET_SIZE(items); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items, i);
            if (is_element(Py_TYPE(item))) {
                if (every_item) continue;
                found.row = true;
                break;
            }
            if (nested.row && is_row(item)) continue;
            py::object held_item = py::reinterpret_borrow<py::object>(item);
            Held held = kind_of(item);
            bool inner = held == Held::stored || held == Held::sequence;
            if (held == Held::nothing) {
                if (every_item) continue;
                found.row = true;
                break;
            }
            if (inner && nested.row) continue;
            if (!recorded) {
                auto [entry, first] = seen_.emplace(sequence, Found{});
                if (!first) return entry->second;
                kept_.push_back(py::reinterpret_borrow<py::object>(sequence));
                recorded = true;
            }
            if (!inner) {
                found.tensors |= held == Held::tensor;
                ++count;
                found.holds = true;
            } else if (depth + 1 < k_most_dimensions) {
                Py_ssize_t before = count;
                Found inside = look_through(item, held, depth + 1, false);
                nested_count += count - before;
                nested.row |= inside.row;
                nested.holds |= inside.holds;
                nested.tensors |= inside.tensors;
                nested.merged |= inside.merged;
            }
        }
        if (found.row) {
            found = Found{};
            found.row = true;
            count = count_before;
        } else if (nested.row) {
            count -= nested_count;
        } else {
            found.holds |= nested.holds;
            found.tensors |= nested.tensors;
            found.merged |= nested.merged;
        }
        found.merged |= found.holds && i >= 2;
        if (items_seen) *items_seen = found.row ? PySequence_Fast_GET_SIZE(items) : i;
        if (recorded) seen_[sequence] = found;
        return found;
    }

    // Whether the first item of a tuple or list (not empty) is an element.
    bool is_element_at_front(PyObject* items) {
        py::object front = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items, 0));
        return kind_of(front.ptr()) == Held::nothing;
    }

    static constexpr std::size_t k_kept_types = 16;

    py::object ndarray_, generic_;
    PyTypeObject* last_element_ = nullptr;                // one of kinds_, read as an element whatever the value
    std::vector<std::pair<py::object, TypeRead>> kinds_;  // types read, each with how it reads
    std::unordered_map<PyObject*, Found> seen_;           // each sequence looked through: what it holds
    std::vector<py::object> kept_;                        // those sequences, alive while they are keys
};

// The model object carries one input array. Several arrays or tensors in a
// tuple, a list or any other sequence, however nested (as `HeldInputs` looks
// through them), are a model's several inputs (as its export takes them),
// which would reach the model object stacked into one array that no input of
// the model matches: refused with TypeError, before anything is sent. So is,
// when `tensors_too`, a sequence that holds a tensor at all, any of its own
// items included.
void expect_one_input(py::handle inputs, bool tensors_too) {
    HeldInputs held(inputs, tensors_too);
    if (!held.merged && !(tensors_too && held.tensors)) return;
    const char* kind = held.tensors ? "tensor" : "array";
    PyErr_Format(PyExc_TypeError,
                 "inputs: the model object takes one input array, not a %s of %zd inputs holding %ss; "
                 "pass the one input %s itself",
                 Py_TYPE(inputs.ptr())->tp_name, std::max(held.count, held.size), kind, kind);
    throw py::error_already_set();
}

// A PyTorch model gets its inputs as a host array; when that fails anywhere
// (inputs that are no tensor, a model object that refuses the array), once more
// as they came. Only ordinary errors lead to the second attempt: an interrupt
// or an exit passes through. Several inputs, and tensors in a sequence, are
// refused before either attempt.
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

// An ONNX or Keras model gets its inputs as they came; several are refused before they are sent.
void feed_as_given(py::handle self, py::handle inputs, const Name& run) {
    expect_one_input(inputs, false);
    feed(self, inputs, run);
}

void model_inference(py::handle self, py::handle inputs, py::handle sleep) {
    feed_as_given(self, inputs, names::update);
    pause(sleep);
}

void model_debug(py::handle self, py::handle inputs) { feed_as_given(self, inputs, names::debug); }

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
        .method<model_inference>("model_inference", "inputs, sleep=None")
        .method<model_debug>("model_debug", "inputs")
        .finish();

    kovrel::Class(m, "KerasViz", KovrelViz)
        .method<create_keras_model>("create_keras_model", "model, input_spec")
        .method<model_inference>("model_inference", "inputs, sleep=None")
        .method<model_debug>("model_debug", "inputs")
        .finish();
}

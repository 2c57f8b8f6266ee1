// kovrel.cockpit: the inference cockpit.
//
// A `Cockpit` is built around a user's classifier (a Keras model or a PyTorch
// module), an engine context and a model object. It trains or runs the
// classifier, pushes the model to the engine through the model object as it
// goes, and shows one chosen sample in a fixed layout of engine panels: a super
// panel along the left edge of the screen holding IO panels, each made of a
// bar, an input panel (the sample's image) and an output panel (the five most
// probable classes, the target and the sample's index).
//
// The cockpit reaches the engine only through the context, the panels, texts
// and images that the context hands out and the model object; it builds no
// message itself. Everything it calls on the cockpit goes through the object,
// so a subclass may replace any step. PyTorch is imported when a PyTorch
// operation runs; TensorFlow never (a Keras model is handed in, only its own
// `fit` and `predict` are called, and its last activation is compared with
// the functions of the frameworks already imported).
#include "module_def.hpp"
#include "pyclass.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;
using kovrel::call_method;
using kovrel::Name;

// The optional group that brings PyTorch, imported when a PyTorch model trains or runs.
const kovrel::OptionalGroup group("torch");

// Bound when the module is imported.
kovrel::Kept os_module, np, Metric, partial_type;

namespace names {
// cockpit attributes
const Name model("model"), kcontext("kcontext"), kmodel("kmodel"), super_panel("super_panel"),
    panels_were_created("panels_were_created");
const Name all_panel_io("all_panel_io"), all_panel_bar("all_panel_bar"), all_panel_input("all_panel_input"),
    all_panel_output("all_panel_output"), all_ktxt_1("all_ktxt_1"), all_ktxt_2("all_ktxt_2"),
    all_ktxt_3("all_ktxt_3"), all_ktxt_4("all_ktxt_4"), all_ktxt_5("all_ktxt_5"), all_ktxt_target("all_ktxt_target"),
    all_ktxt_prediction("all_ktxt_prediction"), all_ktxt_output("all_ktxt_output"), all_ktxt_input("all_ktxt_input"),
    all_images("all_images"), all_time_ktxt("all_time_ktxt");
// the cockpit's own operations, called through the object so that overrides run
const Name initialize("_initialize"), metric_initialization("_metric_initialization"),
    panel_initialization("_panel_initialization"), generate_io_panels("_generate_io_panels"), image_map("image_map"),
    softmax("softmax"), postprocess("postprocess"), pytorch_test_loss("pytorch_test_loss");
// the context, panels, display objects and model object
const Name panel("panel"), text("text"), image("image"), remove_background("remove_background"),
    set_background_color("set_background_color"), set_border_alpha("set_border_alpha"), border("border"),
    set_camera("set_camera"), send_to("send_to"), update("update"), delete_("delete"), position("position"),
    font("font"), font_size("font_size"), color("color"), gradient("gradient"), prefix("prefix"),
    postfix("postfix"), precision("precision"), align("align"), scale("scale"), keras("keras"), torch("torch"),
    inputs("inputs");
// Python, NumPy and the frameworks
const Name environ("environ"), path("path"), exists("exists"), append("append"), upper("upper"), shape("shape"),
    reshape("reshape"), max("max"), exp("exp"), sum("sum"), squeeze("squeeze"), atleast_1d("atleast_1d"),
    sort("sort"), argsort("argsort"), astype("astype"), float32("float32"), transpose("transpose"), fit("fit"),
    predict("predict"), train("train"), eval("eval"), to("to"), zero_grad("zero_grad"), step("step"),
    backward("backward"), item("item"), data("data"), cpu("cpu"), numpy("numpy"), no_grad("no_grad"), dim("dim"),
    enter("__enter__"), exit("__exit__"), init("__init__"), argmax("argmax"), round("round"), all("all"),
    long_("long"), intp("intp"), dtype("dtype"), kind("kind"), is_floating_point("is_floating_point"),
    asarray("asarray"), expand_dims("expand_dims"), concatenate("concatenate"), zeros_like("zeros_like"),
    cat("cat"), numel("numel"), layers("layers"), activation("activation"), tolist("tolist"),
    nn("nn"), BCELoss("BCELoss"), binary_cross_entropy("binary_cross_entropy"), cross_entropy("cross_entropy"),
    nll_loss("nll_loss"), ignore_index("ignore_index"), func("func");
}  // namespace names

// The fourteen per-panel lists that `_initialize` empties, and the fifteen of
// `_generate_io_panels` (with the input texts).
const Name* const initialized_lists[] = {
    &names::all_panel_io,    &names::all_panel_bar,   &names::all_panel_input,    &names::all_panel_output,
    &names::all_ktxt_1,      &names::all_ktxt_2,      &names::all_ktxt_3,         &names::all_ktxt_4,
    &names::all_ktxt_5,      &names::all_ktxt_target, &names::all_ktxt_prediction, &names::all_ktxt_output,
    &names::all_images,      &names::all_time_ktxt,
};
const Name* const per_panel_lists[] = {
    &names::all_panel_io,    &names::all_panel_bar,       &names::all_panel_input, &names::all_panel_output,
    &names::all_ktxt_1,      &names::all_ktxt_2,          &names::all_ktxt_3,      &names::all_ktxt_4,
    &names::all_ktxt_5,      &names::all_ktxt_target,     &names::all_ktxt_prediction, &names::all_ktxt_output,
    &names::all_ktxt_input,  &names::all_images,          &names::all_time_ktxt,
};
// The texts of the ranked lines, most probable first.
const Name* const ranked_lines[] = {&names::all_ktxt_1, &names::all_ktxt_2, &names::all_ktxt_3,
                                      &names::all_ktxt_4, &names::all_ktxt_5};
constexpr std::size_t shown_classes = 5;

constexpr double font_size = 0.18;
constexpr int image_height = 120;  // the shown image is scaled to this height
const char* const bold = "roboto-mono-bold";
const char* const regular = "roboto-mono";

// --- small helpers -----------------------------------------------------------------

// hasattr(obj, name): only an AttributeError means "no".
bool has(py::handle obj, const Name& name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// An integer as range() takes it: anything else raises the interpreter's TypeError.
Py_ssize_t as_count(py::handle value) {
    Py_ssize_t count = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    return count;
}

std::string text_of(py::handle value) { return py::str(value); }

// (red, green, blue) from whole numbers 0..255, as the display objects take it.
py::tuple colour(int red, int green, int blue) { return py::make_tuple(red / 255.0, green / 255.0, blue / 255.0); }

// The colour of the ranked lines after the first.
py::tuple other_colour() { return colour(120, 110, 100); }

// data[[i]]: sample i as a batch of one, its leading axis kept.
py::object batch_of_one(py::handle data, Py_ssize_t i) {
    py::list index;
    index.append(i);
    return data[index];
}

// Element `axis` of the array's (or tensor's) shape.
py::object axis_size(py::handle array, int axis) { return kovrel::get(array, names::shape)[py::int_(axis)]; }

// The number of samples of a batch, or of a data set stacked along axis 0.
Py_ssize_t sample_count(py::handle array) { return as_count(axis_size(array, 0)); }

// Sample i as a batch of one, counted modulo the samples that `data` has; data
// without samples raises its own IndexError.
py::object wrapped_sample(py::handle data, Py_ssize_t i) {
    Py_ssize_t count = sample_count(data);
    return batch_of_one(data, count > 0 ? i % count : i);
}

// The position that `index` names among `count` samples, counting a negative
// index from the end; it may lie outside 0..count-1.
Py_ssize_t sample_position(py::handle index, Py_ssize_t count) {
    Py_ssize_t position = as_count(index);
    return position < 0 ? position + count : position;
}

bool holds(Py_ssize_t count, Py_ssize_t position) { return 0 <= position && position < count; }

// tensor.cpu().numpy()
py::object host_array(py::handle tensor) { return call_method(call_method(tensor, names::cpu), names::numpy); }

// `with manager: body()`: the manager hears of an exception that leaves the body.
template <class Body>
void within(py::handle manager, Body&& body) {
    py::object exit = kovrel::get(manager, names::exit);
    call_method(manager, names::enter);
    try {
        body();
    } catch (py::error_already_set& error) {
        // An error raised by the C API outside any Python frame has no traceback yet.
        py::object trace = error.trace() ? error.trace() : py::none();
        if (kovrel::truth(exit(error.type(), error.value(), trace))) return;
        throw;
    } catch (kovrel::ThreadEnd&) {
        throw;
    } catch (...) {
        exit(py::none(), py::none(), py::none());
        throw;
    }
    exit(py::none(), py::none(), py::none());
}

// The first element of one of the cockpit's per-panel lists.
py::object first(py::handle self, const Name& list) { return kovrel::get(self, list)[py::int_(0)]; }

void append_to(py::handle self, const Name& list, py::handle item) {
    call_method(kovrel::get(self, list), names::append, item);
}

// --- the cockpit's Metric base -------------------------------------------------

void metric_construct(py::handle self) {
    kovrel::get(os_module, names::environ)[py::str("TF_KERAS")] = py::str("1");
    // super(Metric, self).__init__(): the class after Metric in the order of self's class
    py::handle super_type(reinterpret_cast<PyObject*>(&PySuper_Type));
    call_method(super_type(py::handle(Metric), self), names::init);
}

// context.text("").position(x, y, 4).font(font).font_size(0.18).color(rgb)
py::object output_text(py::handle context, py::handle x, py::handle y, const char* font, py::handle rgb) {
    py::object made = call_method(context, names::text, "");
    made = call_method(made, names::position, x, y, 4);
    made = call_method(made, names::font, font);
    made = call_method(made, names::font_size, font_size);
    return call_method(made, names::color, rgb);
}

// The bar's left text: "Debugging Model Input" and the index of the shown sample.
py::object sample_index_text(py::handle context) {
    py::object made = call_method(context, names::text);
    made = call_method(made, names::position, -7.5, 0, 9);
    made = call_method(made, names::font, regular);
    made = call_method(made, names::font_size, font_size);
    made = kovrel::get(made, names::gradient)(
        "color_list"_a = py::make_tuple(colour(140, 140, 144), colour(180, 180, 190), colour(180, 180, 190)));
    made = call_method(made, names::prefix, "Debugging Model Input");
    made = call_method(made, names::postfix, "");
    return call_method(made, names::precision, 5);
}

// The bar's right text, right-aligned.
py::object input_text(py::handle context) {
    py::object made = call_method(context, names::text);
    made = call_method(made, names::position, 7.5, 0, 9);
    made = call_method(made, names::align, "right");
    made = call_method(made, names::font, regular);
    made = call_method(made, names::font_size, font_size);
    made = call_method(made, names::color, colour(50, 50, 60));
    return call_method(made, names::prefix, "#");
}

py::object metric_initialization(py::handle self) {
    py::object context = kovrel::get(self, names::kcontext);
    py::tuple top_clr = colour(150, 180, 60);
    py::object ktxt_1 = output_text(context, py::float_(-3.5), py::float_(1.5), bold, top_clr);

    py::tuple other_clr = other_colour();
    py::object ktxt_2 = output_text(context, py::float_(-3.5), py::float_(1.0), regular, other_clr);
    py::object ktxt_3 = output_text(context, py::float_(-3.5), py::float_(0.5), regular, other_clr);
    py::object ktxt_4 = output_text(context, py::float_(-3.5), py::float_(0.0), regular, other_clr);
    py::object ktxt_5 = output_text(context, py::float_(-3.5), py::float_(-0.5), regular, other_clr);

    py::tuple target_clr = colour(130, 130, 80);
    py::object ktxt_target = output_text(context, py::int_(2), py::float_(1.5), bold, target_clr);

    py::tuple title_clr = colour(90, 90, 100);
    py::object ktxt_prediction = output_text(context, py::float_(-3.5), py::int_(2), bold, title_clr);
    py::object ktxt_output = output_text(context, py::int_(2), py::int_(2), bold, title_clr);

    py::object time_ktxt = sample_index_text(context);
    py::object ktxt_input = input_text(context);
    py::object kimg = call_method(context, names::image);
    return py::make_tuple(ktxt_1, ktxt_2, ktxt_3, ktxt_4, ktxt_5, ktxt_target, ktxt_prediction, ktxt_output,
                          time_ktxt, kimg, ktxt_input);
}

// --- Cockpit: construction and the IO panels --------------------------------------

void construct(py::handle self, py::handle model, py::handle kcontext, py::handle kmodel) {
    kovrel::set(self, names::model, model);
    kovrel::set(self, names::kcontext, kcontext);
    kovrel::set(self, names::kmodel, kmodel);
    call_method(self, names::initialize);
}

void initialize(py::handle self) {
    for (const Name* list : initialized_lists) kovrel::set(self, *list, py::list());
    if (has(self, names::super_panel)) call_method(kovrel::get(self, names::super_panel), names::delete_);
    py::object made = kovrel::get(kovrel::get(self, names::kcontext), names::panel)(
        "super_panel", "width"_a = 0.33, "height"_a = 1.0, "screen_x"_a = 0.0, "screen_y"_a = 0,
        "has_border"_a = false);
    kovrel::set(self, names::super_panel, made);
    call_method(kovrel::get(self, names::super_panel), names::remove_background);
    kovrel::set(self, names::panels_were_created, py::bool_(false));
}

// A list of the labels (keys of `image_table`, in order) of the first N class indices.
py::object image_map(py::handle, py::handle classes, py::handle image_table, py::handle N) {
    py::list image_keys = py::reinterpret_steal<py::list>(PySequence_List(image_table.ptr()));
    if (!image_keys) throw py::error_already_set();
    py::list images;
    Py_ssize_t count = as_count(N);
    for (Py_ssize_t i = 0; i < count; ++i) images.append(image_keys[classes[py::int_(i)]]);
    return std::move(images);
}

py::object softmax(py::handle, py::handle x) {
    py::object flat = call_method(x, names::reshape, -1);
    py::object e_x = call_method(np, names::exp, flat - call_method(np, names::max, flat));
    return e_x / kovrel::get(e_x, names::sum)("axis"_a = 0);
}

// Class indices and probabilities of one probability vector, most probable first.
std::pair<py::object, py::object> ranking(py::handle prob) {
    // A single score squeezes to no axis at all: it stays a vector of one.
    py::object vector = call_method(np, names::atleast_1d, call_method(np, names::squeeze, prob));
    py::slice reversed(py::none(), py::none(), py::int_(-1));
    py::object probabilities = call_method(np, names::sort, vector)[reversed];
    py::object classes = call_method(np, names::argsort, vector)[reversed];
    return {classes, probabilities};
}

py::object postprocess(py::handle self, py::handle scores) {
    auto [classes, probabilities] = ranking(call_method(self, names::softmax, scores));
    return py::make_tuple(classes, probabilities);
}

// A panel's background colour and border opacity.
py::object coloured(py::object made, py::tuple rgb, double border_alpha) {
    made = kovrel::get(made, names::set_background_color)("rgb"_a = rgb);
    return call_method(made, names::set_border_alpha, border_alpha);
}

py::object panel_initialization(py::handle self) {
    py::object new_panel = kovrel::get(kovrel::get(self, names::kcontext), names::panel);

    py::object bar = new_panel("bar", "width"_a = 1.0, "height"_a = 0.175, "screen_x"_a = 0.0, "screen_y"_a = 0.825,
                               "navigation"_a = "");
    bar = call_method(coloured(bar, py::make_tuple(0.07, 0.07, 0.1), 0.1), names::border, 0);

    py::object input =
        new_panel("input", "width"_a = 0.45, "height"_a = 0.825, "screen_x"_a = 0.0, "navigation"_a = "");
    input = call_method(coloured(input, py::make_tuple(0.02, 0.02, 0.03), 0.2), names::border, 0);

    py::object output =
        new_panel("output", "width"_a = 0.55, "height"_a = 0.825, "screen_x"_a = 0.45, "navigation"_a = "");
    output = coloured(output, py::make_tuple(0.025, 0.02, 0.025), 0.2);
    output = kovrel::get(output, names::set_camera)("position"_a = py::make_tuple(0, 0.75, 8.1),
                                                    "aim"_a = py::make_tuple(0, 0.75, 0));
    output = call_method(output, names::border, 0);
    return py::make_tuple(bar, input, output);
}

// The super panel is deleted by `_initialize`, and everything attached below
// it goes with it.
void delete_io_panels(py::handle self) { call_method(self, names::initialize); }

// Stacks one IO panel at `screen_y` in the super panel, with its three panels
// and its display objects, recorded in the per-panel lists.
void add_io_panel(py::handle self, py::handle panel_height, py::handle screen_y) {
    py::object super_panel = kovrel::get(self, names::super_panel);
    py::object io_panel = kovrel::get(kovrel::get(self, names::kcontext), names::panel)(
        "io_panel", "width"_a = 1, "height"_a = panel_height, "screen_y"_a = screen_y, "has_border"_a = false);
    io_panel = call_method(io_panel, names::remove_background);
    io_panel = call_method(io_panel, names::send_to, super_panel);
    io_panel = call_method(io_panel, names::update);

    std::vector<py::object> inner = kovrel::unpack(call_method(self, names::panel_initialization), 3);
    const py::object &bar_panel = inner[0], &input_panel = inner[1], &output_panel = inner[2];
    for (const py::object& each : inner) call_method(call_method(each, names::send_to, io_panel), names::update);
    append_to(self, names::all_panel_io, io_panel);
    append_to(self, names::all_panel_bar, bar_panel);
    append_to(self, names::all_panel_input, input_panel);
    append_to(self, names::all_panel_output, output_panel);

    std::vector<py::object> shown = kovrel::unpack(call_method(self, names::metric_initialization), 11);
    const py::object &time_ktxt = shown[8], &kimg = shown[9], &ktxt_input = shown[10];
    append_to(self, names::all_time_ktxt, time_ktxt);
    const Name* const output_lists[] = {&names::all_ktxt_1,      &names::all_ktxt_2,          &names::all_ktxt_3,
                                        &names::all_ktxt_4,      &names::all_ktxt_5,          &names::all_ktxt_target,
                                        &names::all_ktxt_prediction, &names::all_ktxt_output};
    for (std::size_t i = 0; i < std::size(output_lists); ++i) append_to(self, *output_lists[i], shown[i]);
    append_to(self, names::all_ktxt_input, ktxt_input);
    append_to(self, names::all_images, kimg);

    call_method(kimg, names::send_to, input_panel);
    for (std::size_t i = 0; i < std::size(output_lists); ++i) call_method(shown[i], names::send_to, output_panel);
    call_method(time_ktxt, names::send_to, bar_panel);
    call_method(ktxt_input, names::send_to, bar_panel);
}

void generate_io_panels(py::handle self, py::handle panel_count, py::handle panel_height) {
    call_method(kovrel::get(self, names::super_panel), names::update);
    for (const Name* list : per_panel_lists) kovrel::set(self, *list, py::list());
    py::object panel_pos_y = py::float_(1.0);
    Py_ssize_t count = as_count(panel_count);
    for (Py_ssize_t k = 0; k < count; ++k) {
        panel_pos_y = panel_pos_y - panel_height;
        add_io_panel(self, panel_height, panel_pos_y);
    }
}

// --- what outputs and labels mean ----------------------------------------------------

// The sizes of an array's or a tensor's shape.
std::vector<Py_ssize_t> dims_of(py::handle tensor) {
    std::vector<Py_ssize_t> dims;
    for (py::handle size : kovrel::get(tensor, names::shape)) dims.push_back(as_count(size));
    return dims;
}

std::string shape_text(const std::vector<Py_ssize_t>& dims) {
    py::tuple sizes(dims.size());
    for (std::size_t i = 0; i < dims.size(); ++i) sizes[i] = py::int_(dims[i]);
    return text_of(sizes);
}

// What a classifier's labels name, read one way for the accuracy count and the
// inference views (arrays of NumPy or tensors of PyTorch alike).
const char* const label_rule =
    "a label is a class index, an integral float or a column (N, 1) of them, or a one-hot or probability row of "
    "one entry per output (its most probable class); for a model with one output, a 0/1 or probability target "
    "(N,) or (N, 1), class 1 above 0.5";

// True where the labels hold floating-point numbers; labels without a dtype hold none.
bool holds_floats(py::handle labels) {
    if (!has(labels, names::dtype)) return false;
    py::object dtype = kovrel::get(labels, names::dtype);
    if (has(dtype, names::is_floating_point)) return kovrel::truth(kovrel::get(dtype, names::is_floating_point));
    return kovrel::compare(kovrel::get(dtype, names::kind), py::str("f"), Py_EQ);
}

// The labels as integer indices: tensor.long(), or array.astype(numpy.intp).
py::object as_indices(py::handle labels) {
    if (has(labels, names::long_)) return call_method(labels, names::long_);
    return call_method(labels, names::astype, kovrel::get(np, names::intp));
}

// The class index (N,) that each label of a batch of N names, for a classifier
// with `outputs` outputs a sample, in the labels' own library:
//   - one output: labels (N,) or (N, 1), class 1 above 0.5 (0/1 or probabilities);
//   - several: class indices (N,) or a column of them (N, 1), an integral float
//     being its index (labels with no dtype are compared as they are), or
//     one-hot or probability rows (N, outputs), each its most probable class.
// Anything else raises ValueError: `refusal()` names the shapes, the rule follows.
template <class Refusal>
py::object label_classes(py::handle labels, Py_ssize_t outputs, Refusal&& refusal) {
    auto refuse = [&] { return py::value_error(refusal() + ": " + label_rule); };
    std::vector<Py_ssize_t> dims = dims_of(labels);
    bool column = dims.size() == 1 || (dims.size() == 2 && dims[1] == 1);
    if (column && outputs == 1) {
        py::object flat = call_method(labels, names::reshape, -1);
        return as_indices(kovrel::rich_compare(flat, py::float_(0.5), Py_GT));
    }
    if (column && outputs > 1) {
        py::object flat = dims.size() == 1 ? py::reinterpret_borrow<py::object>(labels)
                                           : call_method(labels, names::reshape, -1);
        if (!holds_floats(flat)) return flat;
        py::object whole = kovrel::rich_compare(flat, call_method(flat, names::round), Py_EQ);
        if (!kovrel::truth(call_method(whole, names::all))) throw refuse();
        return as_indices(flat);
    }
    if (dims.size() == 2 && outputs > 1 && dims[1] == outputs) return call_method(labels, names::argmax, 1);
    throw refuse();
}

// Refuses with ValueError the first label of a batch of them whose value
// names no class of a classifier with `outputs` outputs: a class index
// outside 0..outputs-1, a 0/1 or probability target of one output outside
// 0..1, and NaN or an infinity anywhere. `ignored` is the class index that
// the loss ignores (or None), which a class-index label may name.
// `refusal(sample, detail)` names the sample (its index in the batch) and
// `detail` its value, the rule follows. Labels whose shape names no class are
// left to `label_classes`, and so are labels without a dtype, which it
// compares as they are.
template <class Refusal>
void expect_classes_named(py::handle labels, const std::vector<Py_ssize_t>& dims, Py_ssize_t outputs,
                          py::handle ignored, Refusal&& refusal) {
    bool column = dims.size() == 1 || (dims.size() == 2 && dims[1] == 1);
    bool rows = dims.size() == 2 && outputs > 1 && dims[1] == outputs;
    if ((!(column && outputs >= 1) && !rows) || !has(labels, names::dtype)) return;
    // a column's entries within 0..highest, a row's finite: NaN fails either test
    constexpr double infinity = std::numeric_limits<double>::infinity();
    py::object values = dims.size() == 2 && column ? call_method(labels, names::reshape, -1)
                                                   : py::reinterpret_borrow<py::object>(labels);
    // the upper bound is compared first, then the lower
    py::object upper = column ? kovrel::rich_compare(values, py::int_(outputs > 1 ? outputs - 1 : 1), Py_LE)
                              : kovrel::rich_compare(values, py::float_(infinity), Py_LT);
    py::object named = column ? kovrel::rich_compare(values, py::int_(0), Py_GE) & upper
                              : kovrel::rich_compare(values, py::float_(-infinity), Py_GT) & upper;
    if (column && outputs > 1 && !ignored.is_none()) named = named | kovrel::rich_compare(values, ignored, Py_EQ);
    if (kovrel::truth(call_method(named, names::all))) return;
    py::object per_sample = column ? named : call_method(named, names::all, 1);
    py::list each = py::reinterpret_steal<py::list>(PySequence_List(call_method(per_sample, names::tolist).ptr()));
    if (!each) throw py::error_already_set();
    Py_ssize_t sample = 0;
    while (sample + 1 < static_cast<Py_ssize_t>(each.size()) && kovrel::truth(each[sample])) ++sample;
    throw py::value_error(refusal(sample, "of value " + text_of(call_method(labels[py::int_(sample)], names::tolist))) +
                          ": " + label_rule);
}

// The class that the label of one sample (a batch of one) names in an
// inference view, read as `label_classes` reads it (in the label's own
// library), or None where the loss ignores it: `ignored` is the class index
// that the loss ignores (or None), which only a class-index label can name.
// Any other label that names no class raises ValueError, as the accuracy
// count refuses it (`expect_classes_named`): `refusal(detail)` names the
// sample and `detail` its shape or its value, the rule follows.
template <class Refusal>
py::object sample_class(py::handle label, Py_ssize_t outputs, py::handle ignored, Refusal&& refusal) {
    std::vector<Py_ssize_t> dims = dims_of(label);
    bool column = dims.size() == 1 || (dims.size() == 2 && dims[1] == 1);
    if (column && outputs > 1 && !ignored.is_none() &&
        kovrel::truth(call_method(kovrel::rich_compare(call_method(label, names::reshape, -1), ignored, Py_EQ),
                                  names::all)))
        return py::none();
    expect_classes_named(label, dims, outputs, ignored,
                         [&](Py_ssize_t, const std::string& detail) { return refusal(detail); });
    std::vector<Py_ssize_t> sample_dims(dims.empty() ? dims.begin() : dims.begin() + 1, dims.end());
    return label_classes(label, outputs, [&] { return refusal("of shape " + shape_text(sample_dims)); })[py::int_(0)];
}

// The probabilities of the two classes of one output p: (1 - p, p).
py::object two_classes(py::handle p) {
    py::object flat = call_method(p, names::reshape, -1);
    return call_method(np, names::concatenate, py::make_tuple(py::int_(1) - flat, flat));
}

// --- showing one sample -------------------------------------------------------------

// Whether the most probable class is the sample's target: decided on class
// indices, not on label texts; neither where the sample shows no target.
enum class Verdict { right, wrong, no_target };

// The first ranked line's colour: right, wrong, or that of the other lines
// where there is no target.
py::tuple top_colour(Verdict top) {
    switch (top) {
        case Verdict::right: return py::make_tuple(0.6, 0.7, 0.24);
        case Verdict::wrong: return py::make_tuple(0.9, 0.3, 0.3);
        case Verdict::no_target: break;
    }
    return other_colour();
}

// What the output panel shows of one sample.
struct Ranked {
    std::vector<py::object> labels;         // most probable first
    std::vector<py::object> probabilities;  // of the same classes
    py::object target_label;                // the empty text where there is no target
    Verdict top = Verdict::no_target;
};

// The label of one class index: image_map([index], image_table)[0].
py::object label_of(py::handle self, py::handle index, py::handle image_table) {
    py::list classes;
    classes.append(index);
    return call_method(self, names::image_map, classes, image_table)[py::int_(0)];
}

// The first `count` entries of a ranking, labelled, against the class index
// `target` (None: no target).
Ranked ranked(py::handle self, const std::pair<py::object, py::object>& ranking, std::size_t count,
              py::handle target, py::handle image_table) {
    const auto& [classes, probabilities] = ranking;
    Ranked out;
    out.target_label = target.is_none() ? py::str("") : label_of(self, target, image_table);
    for (std::size_t j = 0; j < count; ++j) {
        py::int_ position(j);
        out.labels.push_back(label_of(self, classes[position], image_table));
        out.probabilities.push_back(probabilities[position]);
    }
    if (!target.is_none())
        out.top = count > 0 && kovrel::compare(classes[py::int_(0)], target, Py_EQ) ? Verdict::right : Verdict::wrong;
    return out;
}

// Makes the IO panel the first time a sample is shown.
void ensure_io_panel(py::handle self) {
    if (kovrel::truth(kovrel::get(self, names::panels_were_created))) return;
    kovrel::get(self, names::generate_io_panels)("panel_count"_a = 1, "panel_height"_a = 0.2);
    kovrel::set(self, names::panels_were_created, py::bool_(true));
}

void show_image(py::handle self, py::handle image, py::handle scale, py::handle y) {
    py::object kimg = first(self, names::all_images);
    kimg = call_method(kimg, names::scale, scale, scale, scale);
    kimg = call_method(kimg, names::position, -3, y, -10);
    kovrel::get(kimg, names::update)("data"_a = image);
}

// text(value).update() on the first display object of `list`.
void show_text(py::handle self, const Name& list, py::handle value) {
    call_method(call_method(first(self, list), names::text, value), names::update);
}

// The headings, the ranked lines ("label<separator>probability"; lines past
// the last class are blanked), the target and the sample's index.
void show_ranking(py::handle self, const Ranked& shown, const std::string& separator, Py_ssize_t index) {
    show_text(self, names::all_ktxt_prediction, py::str("PREDICTED"));
    for (std::size_t r = 0; r < shown_classes; ++r) {
        py::object line = first(self, *ranked_lines[r]);
        if (r < shown.labels.size()) {
            std::string probability = text_of(shown.probabilities[r]);  // the probability's text, then the label's
            line = call_method(line, names::text, text_of(shown.labels[r]) + separator + probability);
            if (r == 0) line = call_method(line, names::color, top_colour(shown.top));
        } else {
            line = call_method(line, names::text, "");
        }
        call_method(line, names::update);
    }
    show_text(self, names::all_ktxt_output, py::str("TARGET"));
    show_text(self, names::all_ktxt_target, shown.target_label);
    show_text(self, names::all_time_ktxt, py::str("#" + std::to_string(index)));
}

// --- Keras ---------------------------------------------------------------------------

bool is_classification(py::handle model_type) {
    return kovrel::compare(call_method(model_type, names::upper), py::str("CLASSIFICATION"), Py_EQ);
}

// kmodel.keras(model, name=model_name).inputs(sample).update()
void push_keras(py::handle self, py::handle model_name, py::handle sample) {
    py::object loaded = kovrel::get(kovrel::get(self, names::kmodel), names::keras)(kovrel::get(self, names::model),
                                                                                   "name"_a = model_name);
    call_method(call_method(loaded, names::inputs, sample), names::update);
}

py::object keras_training(py::handle self, py::handle data, py::handle data_id, py::handle /*classes*/,
                          py::handle model_type, py::handle model_name, py::handle validation_split,
                          py::handle batch_size, py::handle epochs, py::handle verbose) {
    if (!is_classification(model_type)) return py::none();
    Py_ssize_t passes = as_count(epochs);
    for (Py_ssize_t i = 0; i < passes; ++i) {
        kovrel::get(kovrel::get(self, names::model), names::fit)(data, data_id, "batch_size"_a = batch_size,
                                                                 "verbose"_a = verbose,
                                                                 "validation_split"_a = validation_split,
                                                                 "shuffle"_a = true);
        // More passes than samples start over at sample 0.
        push_keras(self, model_name, wrapped_sample(data, i));
    }
    return kovrel::get(self, names::model);
}

// What a Keras model's last activation is, where that changes how its
// prediction reads.
enum class Activation { other, softmax, sigmoid };

// The softmax and sigmoid functions of Keras and TensorFlow, and their Softmax
// layers: the module, then the attributes that lead to the object.
struct Known {
    Activation kind;
    const char* module;
    const char* path;  // dotted
};
const Known known_activations[] = {
    {Activation::softmax, "tensorflow", "nn.softmax"},          // tf.math.softmax too
    {Activation::softmax, "tensorflow", "compat.v1.nn.softmax"},
    {Activation::softmax, "tf_keras", "activations.softmax"},
    {Activation::softmax, "tf_keras", "backend.softmax"},
    {Activation::softmax, "keras", "activations.softmax"},
    {Activation::softmax, "keras", "ops.softmax"},
    {Activation::sigmoid, "tensorflow", "nn.sigmoid"},          // tf.math.sigmoid and tf.sigmoid too
    {Activation::sigmoid, "tensorflow", "compat.v1.nn.sigmoid"},
    {Activation::sigmoid, "tf_keras", "activations.sigmoid"},
    {Activation::sigmoid, "tf_keras", "backend.sigmoid"},
    {Activation::sigmoid, "keras", "activations.sigmoid"},
    {Activation::sigmoid, "keras", "ops.sigmoid"},
};
const Known softmax_layers[] = {
    {Activation::softmax, "tf_keras", "layers.Softmax"},
    {Activation::softmax, "keras", "layers.Softmax"},
};

// The object that `known` names, or None where its framework was never
// imported (then no model holds its objects) or has no such attribute.
py::object known_object(const Known& known) {
    PyObject* module = PyImport_GetModule(py::str(known.module).ptr());
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object found = py::reinterpret_steal<py::object>(module);
    std::string path = known.path;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find('.', start), path.size());
        PyObject* next = PyObject_GetAttrString(found.ptr(), path.substr(start, end - start).c_str());
        if (!next) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return py::none();
        }
        found = py::reinterpret_steal<py::object>(next);
        start = end + 1;
    }
    return found;
}

// The function that a functools.partial (of a partial, to a bounded depth)
// calls; any other callable as it is. A partial of a softmax is a softmax.
py::object underlying_function(py::object callable) {
    constexpr int deepest_nesting = 64;
    for (int depth = 0; depth < deepest_nesting; ++depth) {
        int is_partial = PyObject_IsInstance(callable.ptr(), partial_type.ptr());
        if (is_partial < 0) throw py::error_already_set();
        if (!is_partial) break;
        callable = kovrel::get(callable, names::func);
    }
    return callable;
}

// A Keras model's last activation: that of its last layer (inside a nested
// model, the last layer of that, to a bounded depth), recognised by what the
// function is, whatever its name (tf.nn.softmax is called softmax_v2) or a
// partial of it, and a Softmax layer by its class; `other` where there is none
// to read.
Activation last_activation(py::handle model) {
    constexpr int deepest_nesting = 64;
    py::object layer = py::reinterpret_borrow<py::object>(model);
    for (int depth = 0; has(layer, names::layers); ++depth) {
        if (depth == deepest_nesting) return Activation::other;
        py::object layers = kovrel::get(layer, names::layers);
        if (py::len(layers) == 0) return Activation::other;
        layer = layers[py::int_(-1)];
    }
    if (has(layer, names::activation)) {
        py::object activation = underlying_function(kovrel::get(layer, names::activation));
        for (const Known& known : known_activations)
            if (activation.is(known_object(known))) return known.kind;
        return Activation::other;
    }
    for (const Known& known : softmax_layers) {
        py::object type = known_object(known);
        if (type.is_none()) continue;
        int is_softmax = PyObject_IsInstance(layer.ptr(), type.ptr());
        if (is_softmax < 0) throw py::error_already_set();
        if (is_softmax) return known.kind;
    }
    return Activation::other;
}

// Class indices and probabilities of one Keras prediction, most probable
// first. One output is two classes, class 1 with probability p and class 0
// with 1 - p: p is the output behind a sigmoid, else the output's sigmoid
// (the softmax of the logits 0 and x). Several outputs behind a softmax are
// probabilities as they are; any others are logits, which `postprocess` ranks.
std::pair<py::object, py::object> keras_ranking(py::handle self, py::handle prediction, py::handle outputs) {
    Activation activation = last_activation(kovrel::get(self, names::model));
    bool one_output = py::len(outputs) == 1;
    if (one_output && activation == Activation::sigmoid) return ranking(two_classes(outputs));
    if (!one_output && activation == Activation::softmax) return ranking(outputs);
    py::object scores = one_output ? call_method(np, names::concatenate,
                                                 py::make_tuple(call_method(np, names::zeros_like, outputs), outputs))
                                   : py::reinterpret_borrow<py::object>(prediction);
    std::vector<py::object> ordered = kovrel::unpack(call_method(self, names::postprocess, scores), 2);
    return {ordered[0], ordered[1]};
}

py::object keras_inference(py::handle self, py::handle test_data, py::handle test_data_id, py::handle image_table,
                           py::handle model_name, py::handle /*verbose*/, py::handle debug_data_index) {
    Py_ssize_t count = sample_count(test_data);
    Py_ssize_t index = sample_position(debug_data_index, count);
    if (!holds(count, index))
        throw py::index_error("debug_data_index " + text_of(debug_data_index) + " is out of range for " +
                              std::to_string(count) + " samples");
    py::object sample = batch_of_one(test_data, index);
    push_keras(self, model_name, sample);
    py::object prediction = call_method(kovrel::get(self, names::model), names::predict, sample);
    py::object outputs = call_method(call_method(np, names::asarray, prediction), names::reshape, -1);
    auto ordered = keras_ranking(self, prediction, outputs);

    py::object label = call_method(np, names::asarray, test_data_id[py::int_(index)]);
    Py_ssize_t output_count = static_cast<Py_ssize_t>(py::len(outputs));
    py::object target = sample_class(call_method(np, names::expand_dims, label, 0), output_count, py::none(),
                                     [&](const std::string& detail) {
                                         return "keras_inference: test_data_id[" + std::to_string(index) + "] " +
                                                detail + " names no class of a model with " +
                                                std::to_string(output_count) + " outputs";
                                     });
    Ranked shown = ranked(self, ordered, py::len(image_table), target, image_table);

    ensure_io_panel(self);
    py::object scale = py::int_(image_height) / axis_size(test_data, 2);
    py::object pixels =
        call_method(call_method(np, names::squeeze, sample), names::astype, kovrel::get(np, names::float32));
    show_image(self, pixels / py::float_(255.0), scale, py::float_(-5.5));
    kovrel::print("This is top prediction", py::str(shown.labels.at(0)));
    show_ranking(self, shown, ": ", index);
    return kovrel::get(self, names::model);
}

// --- PyTorch: training and validation ---------------------------------------------------

struct Torch {
    py::module_ torch = group.import("torch");
    py::module_ F = group.import("torch.nn.functional");
};

// The index of the largest value of each row: torch.max(rows, 1)[1]
py::object row_argmax(const Torch& pt, py::handle rows) {
    return call_method(pt.torch, names::max, rows, 1)[py::int_(1)];
}

// True for a loss that takes probabilities rather than logits: nn.BCELoss and
// the functional binary_cross_entropy.
bool takes_probabilities(const Torch& pt, py::handle loss) {
    py::object bce = kovrel::get(kovrel::get(pt.torch, names::nn), names::BCELoss);
    int is_bce = PyObject_IsInstance(loss.ptr(), bce.ptr());
    if (is_bce < 0) throw py::error_already_set();
    return is_bce || loss.is(kovrel::get(pt.F, names::binary_cross_entropy));
}

// What the accuracy count takes from the loss: where one output turns to
// class 1, and the class index that the loss ignores (its ignore_index; -100
// for the functional cross_entropy and nll_loss), if any.
struct Scoring {
    py::object threshold;
    py::object ignored;  // None where the loss ignores no target

    Scoring(const Torch& pt, py::handle loss)
        : threshold(takes_probabilities(pt, loss) ? py::float_(0.5) : py::float_(0.0)), ignored(py::none()) {
        if (loss.is(kovrel::get(pt.F, names::cross_entropy)) || loss.is(kovrel::get(pt.F, names::nll_loss))) {
            ignored = py::int_(-100);
        } else if (has(loss, names::ignore_index)) {
            py::object index = kovrel::get(loss, names::ignore_index);
            if (PyLong_Check(index.ptr()) && !PyBool_Check(index.ptr())) ignored = index;
        }
    }
};

// The right answers of one batch and the number of samples scored.
struct Count {
    py::object right, scored;
};

// How many samples of the batch the model classified right. Scores are class
// scores (N, C), each predicting its largest, or one output (N, 1) or (N,),
// class 1 above the loss's threshold (0 for a logit, 0.5 for a probability);
// the targets name their class as `label_classes` reads them. Class-index
// targets that the loss ignores are neither right nor scored. Shapes that name
// no class are refused, so that no sample is counted more than once, and so
// are targets whose value names no class, as the inference view refuses them
// (the refusal names `method` and the batch, counted from 1).
Count corrects(const Torch& pt, py::handle output, py::handle target, const Scoring& scoring, const char* method,
               Py_ssize_t batch) {
    py::object scores = kovrel::get(output, names::data);
    std::vector<Py_ssize_t> given = dims_of(scores), wanted = dims_of(target);
    auto refusal = [&] {
        return "cannot count the right answers of scores of shape " + shape_text(given) + " against targets of shape " +
               shape_text(wanted);
    };
    if (given.empty() || given.size() > 2 || wanted.empty() || given[0] != wanted[0])
        throw py::value_error(refusal() + ": the cockpit reads class scores (N, C) or one output (N, 1) or (N,) "
                                          "against targets of the same N samples");
    Py_ssize_t outputs = given.size() == 2 ? given[1] : 1;
    expect_classes_named(target, wanted, outputs, scoring.ignored, [&](Py_ssize_t sample, const std::string& detail) {
        return std::string(method) + ": the target of sample " + std::to_string(sample) + " of batch " +
               std::to_string(batch) + " " + detail + " names no class of a model with " + std::to_string(outputs) +
               " outputs";
    });
    py::object expected = label_classes(target, outputs, refusal);
    py::object predicted =
        outputs == 1 ? kovrel::rich_compare(call_method(scores, names::reshape, -1), scoring.threshold, Py_GT)
                     : row_argmax(pt, scores);
    py::object matches = kovrel::rich_compare(expected, predicted, Py_EQ);
    py::object scored = py::int_(given[0]);
    bool class_indices = outputs > 1 && (wanted.size() == 1 || wanted[1] == 1);
    if (class_indices && !scoring.ignored.is_none()) {
        py::object kept = kovrel::rich_compare(call_method(target, names::reshape, -1), scoring.ignored, Py_NE);
        matches = matches & kept;
        scored = call_method(call_method(pt.torch, names::sum, kept), names::item);
    }
    return {call_method(call_method(pt.torch, names::sum, matches), names::item), scored};
}

// part / scored, NaN where no sample was scored.
py::object share(py::handle part, py::handle scored) {
    if (!kovrel::truth(scored)) return py::float_(std::numeric_limits<double>::quiet_NaN());
    return py::reinterpret_borrow<py::object>(part) / py::reinterpret_borrow<py::object>(scored);
}

// (inputs, labels) of one loader item, moved to `device`.
std::pair<py::object, py::object> on_device(py::handle item, py::handle device) {
    std::vector<py::object> pair = kovrel::unpack(item, 2);
    py::object inputs = call_method(pair[0], names::to, device);
    py::object labels = call_method(pair[1], names::to, device);
    return {inputs, labels};
}

py::object no_batch(const char* loader) { return py::str("{} yielded no batch").format(loader); }

py::object pytorch_test_loss(py::handle self, py::handle device, py::handle test_loader, py::handle loss_criteria) {
    Torch pt;
    py::object model = kovrel::get(self, names::model);
    call_method(model, names::eval);
    Scoring scoring(pt, loss_criteria);
    py::object test_loss = py::int_(0), correct = py::int_(0), scored = py::int_(0);
    Py_ssize_t batch_count = 0;
    within(call_method(pt.torch, names::no_grad), [&] {
        for (py::handle item : py::iter(test_loader)) {
            ++batch_count;
            auto [inputs, target] = on_device(item, device);
            py::object output = model(inputs);
            test_loss = test_loss + call_method(loss_criteria(output, target), names::item);
            Count count = corrects(pt, output, target, scoring, "pytorch_test_loss", batch_count);
            correct = correct + count.right;
            scored = scored + count.scored;
        }
    });
    if (batch_count == 0) throw py::value_error(text_of(no_batch("test_loader")));
    py::object avg_loss = test_loss / py::int_(batch_count);
    py::object test_acc = share(correct, scored);
    kovrel::print(py::str("Validation set: Average loss: {:.6f}, Accuracy: {}/{} ({:.0f}%)\n")
                      .format(avg_loss, correct, scored, share(py::float_(100.0) * correct, scored)));
    return py::make_tuple(avg_loss, test_acc);
}

// One training pass over the loader; returns the inputs of its last batch.
py::object train_one_epoch(py::handle self, const Torch& pt, py::handle device, py::handle train_loader,
                           py::handle optimizer, py::handle loss_criteria) {
    py::object model = kovrel::get(self, names::model);
    call_method(model, names::train);
    Scoring scoring(pt, loss_criteria);
    py::object train_loss = py::int_(0), running_corrects = py::int_(0), scored = py::int_(0), data;
    Py_ssize_t batches = 0;
    for (py::handle item : py::iter(train_loader)) {
        auto [inputs, target] = on_device(item, device);
        data = inputs;
        call_method(optimizer, names::zero_grad);
        py::object output = model(data);
        py::object loss = loss_criteria(output, target);
        // counted before the step, so that shapes it cannot count leave the model as it was
        Count count = corrects(pt, output, kovrel::get(target, names::data), scoring, "pytorch_train", batches + 1);
        py::object loss_value = call_method(loss, names::item);
        train_loss = train_loss + loss_value;
        call_method(loss, names::backward);
        call_method(optimizer, names::step);
        running_corrects = running_corrects + count.right;
        scored = scored + count.scored;
        ++batches;
        kovrel::print(py::str("\tTraining batch {} Loss: {:.6f}").format(batches, loss_value));
    }
    if (batches == 0) throw py::value_error(text_of(no_batch("train_loader")));
    kovrel::print(py::str("Training set: Average loss: {:.6f}").format(train_loss / py::int_(batches)));
    kovrel::print(py::str("Training set: Average Accuracy: {:.6f}").format(share(running_corrects, scored)));
    return data;
}

// Converts the model with sample 1 of `data` and shows sample `shown` with it,
// both counted modulo the samples that `data` has.
void push_torch(py::handle self, py::handle data, Py_ssize_t shown, py::handle model_name, py::handle opset_version) {
    // the model object's method, the sample, then the model
    py::object convert = kovrel::get(kovrel::get(self, names::kmodel), names::torch);
    py::object sample = wrapped_sample(data, 1);
    py::object loaded = convert(kovrel::get(self, names::model), "inputs"_a = sample, "name"_a = model_name,
                                "opset_version"_a = opset_version);
    call_method(call_method(loaded, names::inputs, host_array(wrapped_sample(data, shown))), names::update);
}

py::object pytorch_train(py::handle self, py::handle device, py::handle train_loader, py::handle optimizer,
                         py::handle epochs, py::handle loss_criteria, py::handle test_loader, py::handle /*classes*/,
                         py::handle model_name, py::handle model_type, py::handle opset_version) {
    Torch pt;
    if (!is_classification(model_type))
        throw py::value_error("model_type " + text_of(py::repr(model_type)) +
                              " is not supported: the cockpit trains classification models only");
    kovrel::print("Training on", device);
    Py_ssize_t last = as_count(epochs);
    for (Py_ssize_t epoch = 1; epoch <= last; ++epoch) {
        py::object data = train_one_epoch(self, pt, device, train_loader, optimizer, loss_criteria);
        call_method(self, names::pytorch_test_loss, device, test_loader, loss_criteria);
        push_torch(self, data, epoch, model_name, opset_version);
    }
    return kovrel::get(self, names::model);
}

// --- PyTorch: inference ---------------------------------------------------------------

// The dimension that softmax normalises when none is named.
int implicit_softmax_dim(py::handle scores) {
    Py_ssize_t dims = as_count(call_method(scores, names::dim));
    return (dims == 0 || dims == 1 || dims == 3) ? 0 : 1;
}

// The class probabilities of one sample's output, on the host. One output is
// two classes, class 1 with probability p and class 0 with 1 - p: p is the
// output where the loss takes probabilities, else its sigmoid (the softmax of
// the logits 0 and x). Several outputs are softmaxed, which is right for
// logits and log-probabilities alike.
py::object sample_probabilities(const Torch& pt, py::handle output, Py_ssize_t outputs, bool probabilities) {
    py::object softmax = kovrel::get(pt.F, names::softmax);
    if (outputs != 1) return host_array(softmax(output, "dim"_a = implicit_softmax_dim(output)));
    py::object flat = call_method(output, names::reshape, -1);
    if (probabilities) return two_classes(host_array(flat));
    py::object zeros = call_method(pt.torch, names::zeros_like, flat);
    py::object logits = call_method(pt.torch, names::cat, py::make_tuple(zeros, flat));
    return host_array(softmax(logits, "dim"_a = 0));
}

// Runs the model on each of the `size` samples of the batch alone and ranks
// its five most probable classes; the sample at `debug` goes to the model
// object as its input. `size` is the count read once for the whole batch: a
// batch that holds fewer samples raises its own IndexError, and the result
// holds exactly `size` rankings.
std::vector<Ranked> rank_batch(py::handle self, const Torch& pt, py::handle data, Py_ssize_t size, py::handle target,
                               py::handle image_table, Py_ssize_t debug, bool probabilities, py::handle ignored) {
    py::object model = kovrel::get(self, names::model);
    std::vector<Ranked> out;
    for (Py_ssize_t l = 0; l < size; ++l) {
        py::object sample = batch_of_one(data, l);
        py::object output_single = model(sample);
        Py_ssize_t outputs = as_count(call_method(output_single, names::numel));
        py::object prob = sample_probabilities(pt, output_single, outputs, probabilities);
        if (l == debug) {
            py::object kmodel = kovrel::get(self, names::kmodel);
            call_method(call_method(kmodel, names::inputs, host_array(sample)), names::update);
        }
        auto ranking_of_sample = ranking(prob);
        std::size_t classes = py::len(ranking_of_sample.first);
        py::object label = batch_of_one(kovrel::get(target, names::data), l);
        py::object expected = sample_class(label, outputs, ignored, [&](const std::string& detail) {
            return "pytorch_inference: the target of sample " + std::to_string(l) + " " + detail +
                   " names no class of a model with " + std::to_string(outputs) + " outputs";
        });
        if (!expected.is_none()) expected = host_array(expected);
        out.push_back(ranked(self, ranking_of_sample, std::min(classes, shown_classes), expected, image_table));
    }
    return out;
}

// The ranking of sample `index` of a batch, checked against the rankings made.
const Ranked& ranking_at(const std::vector<Ranked>& batch, Py_ssize_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= batch.size())
        throw py::index_error("debug_data_index " + std::to_string(index) + " is out of range for a batch of " +
                              std::to_string(batch.size()) + " samples");
    return batch[static_cast<std::size_t>(index)];
}

py::object pytorch_inference(py::handle self, py::handle device, py::handle test_loader, py::handle loss_criteria,
                             py::handle image_table, py::handle model_name, py::handle debug_data_index,
                             py::handle opset_version) {
    Torch pt;
    bool probabilities = takes_probabilities(pt, loss_criteria);
    Scoring scoring(pt, loss_criteria);
    call_method(kovrel::get(self, names::model), names::eval);
    py::object model_file_exists = kovrel::get(kovrel::get(os_module, names::path), names::exists);
    bool converted = false, any_batch = false, shown_any = false;
    within(call_method(pt.torch, names::no_grad), [&] {
        for (py::handle item : py::iter(test_loader)) {
            any_batch = true;
            auto [data, target] = on_device(item, device);
            Py_ssize_t size = sample_count(data);
            Py_ssize_t debug = sample_position(debug_data_index, size);
            bool has_debug_sample = holds(size, debug);
            if (!converted && size > 0 && !kovrel::truth(model_file_exists(model_name))) {
                // the model object's method, the sample, then the model
                py::object convert = kovrel::get(kovrel::get(self, names::kmodel), names::torch);
                py::object sample = batch_of_one(data, has_debug_sample ? debug : 0);
                convert(kovrel::get(self, names::model), "inputs"_a = sample, "name"_a = model_name,
                        "opset_version"_a = opset_version);
                converted = true;
            }
            std::vector<Ranked> batch =
                rank_batch(self, pt, data, size, target, image_table, debug, probabilities, scoring.ignored);
            if (!has_debug_sample) continue;
            const Ranked& shown = ranking_at(batch, debug);

            ensure_io_panel(self);
            py::object scale = py::int_(image_height) / axis_size(data, 2);
            py::object pixels = call_method(host_array(data[py::int_(debug)]), names::transpose, 1, 2, 0);
            show_image(self, pixels, scale, py::int_(-5));
            show_ranking(self, shown, ":", debug);
            shown_any = true;
        }
    });
    if (any_batch && !shown_any)
        throw py::index_error("debug_data_index " + text_of(debug_data_index) + " is in no batch of test_loader");
    return kovrel::get(self, names::model);
}

// The rules that the help texts of the methods applying them state.
const std::string no_class_help =
    "class index outside the model's classes, a one-output target outside 0..1, and NaN or an infinity name no "
    "class: ValueError.";
const std::string accuracy_help =
    std::string(" Accuracy: class scores (N, C) predict their largest; one output (N, 1) or (N,) predicts class 1 "
                "above 0.5 where loss_criteria takes probabilities (nn.BCELoss, binary_cross_entropy) and above 0 "
                "for a logit loss. Targets: ") +
    label_rule +
    ". Class-index targets that the loss ignores (its ignore_index; -100 for the functional cross_entropy and "
    "nll_loss) are neither right nor scored: the accuracy is over the samples scored (NaN where none is). Any "
    "other " + no_class_help;
const std::string one_output_help =
    " Probabilities shown: one output is two classes, class 1 with p and class 0 with 1 - p, p being the output ";

const std::string keras_inference_help =
    "Pushes, predicts and shows the sample at debug_data_index (negative counts from the end)." + one_output_help +
    "where the model's last activation is a sigmoid and the output's sigmoid otherwise; several outputs are shown "
    "as they are after a softmax last activation and softmaxed otherwise. The last activation is recognised as "
    "what it is, whatever its name: a Softmax layer, or the softmax or sigmoid function of Keras or TensorFlow "
    "(tf.nn.softmax among them), or a functools.partial of one. Labels: " + label_rule + ". A " + no_class_help;
const std::string pytorch_train_help =
    "Per epoch: one training pass, a validation and a push of the model." + accuracy_help;
const std::string pytorch_test_loss_help =
    "(average loss, accuracy) over the loader, without gradients." + accuracy_help;
const std::string pytorch_inference_help =
    "Ranks every test sample and shows, per batch, the sample at debug_data_index." + one_output_help +
    "where loss_criteria takes probabilities (nn.BCELoss, binary_cross_entropy) and the output's sigmoid "
    "otherwise; several outputs are softmaxed (right for logits and log-probabilities). Targets: " +
    label_rule +
    ". A class-index target that the loss ignores (its ignore_index; -100 for the functional cross_entropy and "
    "nll_loss) is shown as no target; any other " + no_class_help;

}  // namespace

KOVREL_MODULE(cockpit, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("np") = py::module_::import("numpy");
    m.attr("time") = py::module_::import("time");
    os_module = m.attr("os");
    np = m.attr("np");
    partial_type = py::module_::import("functools").attr("partial");

    Metric = kovrel::Class(m, "Metric", py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)),
                           "Makes the display objects of one IO panel through the engine context `kcontext`.")
        .method<metric_construct>("__init__", "", kovrel::as_is, "Sets TF_KERAS to \"1\" for the Keras model in use.")
        .method<metric_initialization>("_metric_initialization", "", kovrel::as_is,
                                       "The ten texts and the image of one IO panel, made and styled, not attached.")
        .finish();

    kovrel::Class(m, "Cockpit", Metric,
                  "Trains or runs a Keras or PyTorch classifier, pushes the model to the engine through the model "
                  "object `kmodel` and shows a chosen sample, its ranked classes and its target in engine panels "
                  "made through the engine context `kcontext`.")
        .method<construct>("__init__", "model, kcontext, kmodel")
        .method<initialize>("_initialize", "", kovrel::as_is, "Empties the lists and makes a new super panel.")
        .method<image_map>("image_map", "classes, image_table, N=1", kovrel::as_is,
                           "The labels (keys of image_table, in order) of the first N class indices of classes.")
        .method<softmax>("softmax", "x", kovrel::as_is, "The softmax of x taken as one flat vector.")
        .method<postprocess>("postprocess", "scores", kovrel::as_is,
                             "(class indices, probabilities) of one score vector, most probable first.")
        .method<panel_initialization>("_panel_initialization", "", kovrel::as_is,
                                      "The bar, input and output panels of one IO panel, configured, not sent.")
        .method<delete_io_panels>("_delete_io_panels", "", kovrel::as_is,
                                  "Deletes the super panel with everything below it and starts afresh.")
        .method<generate_io_panels>("_generate_io_panels", "panel_count, panel_height=0.2", kovrel::as_is,
                                    "Stacks panel_count IO panels in the super panel and sends them.")
        .method<keras_training>("keras_training",
                                "data, data_id, classes, model_type='classification', model_name='keras_model', "
                                "validation_split=0.2, batch_size=8, epochs=1, verbose=1",
                                kovrel::as_is,
                                "One fit per epoch, the model pushed after each; None for a model type other than "
                                "classification.")
        .method<keras_inference>("keras_inference",
                                 "test_data, test_data_id, image_table, model_name='keras_model', verbose=1, "
                                 "debug_data_index=0",
                                 kovrel::as_is,
                                 keras_inference_help.c_str())
        .method<pytorch_train>("pytorch_train",
                               "device, train_loader, optimizer, epochs, loss_criteria, test_loader, classes, "
                               "model_name='pytorch_model', model_type='classification', opset_version=12",
                               kovrel::as_is,
                               pytorch_train_help.c_str())
        .method<pytorch_test_loss>("pytorch_test_loss", "device, test_loader, loss_criteria", kovrel::as_is,
                                   pytorch_test_loss_help.c_str())
        .method<pytorch_inference>("pytorch_inference",
                                   "device, test_loader, loss_criteria, image_table, model_name='pytorch_model', "
                                   "debug_data_index=0, opset_version=12",
                                   kovrel::as_is,
                                   pytorch_inference_help.c_str())
        .finish();
}

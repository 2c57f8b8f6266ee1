/*
 * Implements the helpers the explanation modules share and the LIME explainer for PyTorch image
 * models. `explain` drives the rest in order. It checks the output name first, then wraps the
 * model in a batch predictor and runs LIME with 1000 samples. It takes the top label's image and
 * mask, draws their boundaries and turns the result into bytes with `to_bytes`. It writes the JPEG
 * only through `replace_file_with`. The libraries are read from the module's globals on each call,
 * where `import_libraries` bound them when the module loaded.
 */
#include "explain.hpp"

#include "file_beside.hpp"

#include <vector>

namespace kovrel {

namespace {

using namespace pybind11::literals;

namespace names {
const Name open("open"), convert("convert"), exit("__exit__"), top_labels("top_labels"),
    get_image_and_mask("get_image_and_mask"), basename("basename"), rstrip("rstrip");
// the libraries and functions of a LIME explainer module
const Name Image("Image"), np("np"), os("os"), lime_image("lime_image"), torch("torch"), transforms("transforms"),
    F("F"), mark_boundaries("mark_boundaries"), get_preprocess_transform("get_preprocess_transform");
const Name ToTensor("ToTensor"), Compose("Compose"), LimeImageExplainer("LimeImageExplainer"),
    explain_instance("explain_instance"), array("array"), fromarray("fromarray"), save("save"), path("path"),
    join("join");
const Name eval("eval"), parameters("parameters"), device("device"), dtype("dtype"),
    is_floating_point("is_floating_point"), to("to"), stack("stack"), softmax("softmax"), detach("detach"), cpu("cpu"),
    numpy("numpy");
}  // namespace names

// A C-contiguous array of T, with any other element type or layout converted by forcecast, so
// `data()` can be read as `size()` values in a row.
template <class T>
using dense = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Branch-free and on unaliased buffers, so that the compiler works several
// values at a time; on x86-64 Linux also in an AVX2 version, which the loader
// picks where the processor has it (Clang makes no versions of a template).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define KOVREL_WIDE_VERSIONS __attribute__((target_clones("avx2", "default")))
#else
#define KOVREL_WIDE_VERSIONS
#endif

template <class T>
KOVREL_WIDE_VERSIONS void scale_to_bytes(const T* __restrict in, std::uint8_t* __restrict out, py::ssize_t count,
                                         T scale, T offset) {
    for (py::ssize_t i = 0; i < count; ++i) {
        T value = in[i] * scale + offset;
        // The ternaries keep the loop free of branches, and the comparison order decides what NaN
        // gives.
        value = value > T(0) ? value : T(0);  // NaN fails the test and becomes 0
        value = value < T(255) ? value : T(255);
        // By now the value lies in 0..255, so the cast to int32 cannot overflow and cuts toward
        // zero: 254.9 gives 254.
        out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(value));
    }
}

#undef KOVREL_WIDE_VERSIONS

template <class T>
py::array_t<std::uint8_t> scaled_bytes(dense<T> values, T scale, T offset) {
    // The output takes the input's shape. A zero-dimensional input gives an empty shape and a
    // single element.
    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    py::array_t<std::uint8_t> bytes(shape);
    scale_to_bytes(values.data(), bytes.mutable_data(), values.size(), scale, offset);
    return bytes;
}

}  // namespace

py::object open_rgb(py::handle image_module, py::handle file) {
    py::object opened = call_method(image_module, names::open, file);
    py::object rgb;
    try {
        // A ThreadEnd passes on without closing the image. Any other failure of the conversion
        // calls `__exit__` with no exception details before it is raised again.
        rgb = call_method(opened, names::convert, "RGB");
    } catch (ThreadEnd&) {
        throw;
    } catch (...) {
        call_method(opened, names::exit, py::none(), py::none(), py::none());
        throw;
    }
    call_method(opened, names::exit, py::none(), py::none(), py::none());
    return rgb;
}

py::array_t<std::uint8_t> to_bytes(py::handle image, double scale, double offset) {
    py::object values = py::reinterpret_borrow<py::object>(image);
    // Only float32 NumPy arrays take the single-precision path. Lists, float16, integer and
    // float64 arrays are all forcecast to double.
    if (py::isinstance<py::array>(image) &&
        py::reinterpret_borrow<py::array>(image).dtype().equal(py::dtype::of<float>()))
        return scaled_bytes<float>(dense<float>(values), static_cast<float>(scale), static_cast<float>(offset));
    return scaled_bytes<double>(dense<double>(values), scale, offset);
}

std::pair<py::object, py::object> top_label_image_and_mask(py::handle explanation, py::handle min_weight) {
    // `explain` asks LIME for one top label, so element 0 is the label the model ranks highest.
    py::object top_label = get(explanation, names::top_labels)[py::int_(0)];
    py::dict settings;
    settings["positive_only"] = false;
    settings["num_features"] = 10;
    settings["hide_rest"] = false;
    // With a null handle the key is left out, so the library's own default for min_weight applies.
    if (min_weight) settings["min_weight"] = min_weight;
    std::vector<py::object> values = unpack(get(explanation, names::get_image_and_mask)(top_label, **settings), 2);
    return {values[0], values[1]};
}

void expect_name_within(py::handle file_name, const char* argument, py::handle value, const char* folder,
                        const char* what) {
    py::object path = py::module_::import("os.path");
    // The name passes only when its basename is the name itself. "cat_LIME.jpg" passes;
    // "../cat_LIME.jpg" has the basename "cat_LIME.jpg", which differs, so it raises.
    if (compare(call_method(path, names::basename, file_name), file_name, Py_EQ)) return;
    PyErr_Format(PyExc_ValueError, "%s %R would put the %s outside %s, as %R", argument, value.ptr(), what, folder,
                 file_name.ptr());
    throw py::error_already_set();
}

namespace lime_torch {

namespace {

// The optional group that brings the libraries of the PyTorch explainers.
const kovrel::OptionalGroup group("torch");

// Where and in which type the model computes, looked up on every batch: the
// device of its first parameter, and the element type of its first
// floating-point parameter (None when it has none).
struct Placement {
    py::object device;
    py::object dtype = py::none();
};

Placement placement_of(py::handle model) {
    // PyIter_Next returns null both at the end and on an error, so PyErr_Occurred after the loop
    // tells the two apart.
    py::object parameters = py::iter(call_method(model, names::parameters));
    Placement placement;
    while (PyObject* next = PyIter_Next(parameters.ptr())) {
        py::object parameter = py::reinterpret_steal<py::object>(next);
        // The device comes from the first parameter of any type. The loop stops at the first
        // floating-point parameter, whose dtype it takes.
        if (!placement.device) placement.device = get(parameter, names::device);
        if (truth(call_method(parameter, names::is_floating_point))) {
            placement.dtype = get(parameter, names::dtype);
            return placement;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // A model with no parameters raises ValueError here. One with only non-floating parameters
    // keeps dtype None, and the batch is moved without conversion.
    if (!placement.device) throw py::value_error("the model has no parameters, so there is no device to run it on");
    return placement;
}

// LIME's classifier function for one explanation: the class probabilities of
// a sequence of height x width x 3 images, one row per image.
py::object batch_predictor(py::object model, py::object transform, py::object torch, py::object functional,
                           Scores scores) {
    // The lambda captures by value, so the model, transform and libraries live as long as the
    // returned function.
    auto batch_predict = [=](py::object images) -> py::object {
        // Evaluation mode is set again on every batch, so the mode holds even if the model was
        // switched between calls.
        call_method(model, names::eval);
        py::list tensors;
        for (py::handle image : images) tensors.append(transform(image));
        py::object batch = call_method(torch, names::stack, tensors);
        // the model's own floating type, whatever the image's (a float64 image gives a float64 batch)
        Placement placement = placement_of(model);
        if (placement.dtype.is_none())
            batch = call_method(batch, names::to, placement.device);
        else
            batch = get(batch, names::to)(placement.device, "dtype"_a = placement.dtype);
        py::object logits = scores(torch, model(batch));
        // Softmax over dim 1 turns each row of scores into the probabilities of one image.
        py::object probs = get(functional, names::softmax)(logits, "dim"_a = 1);
        // Detached before the move to the CPU, since NumPy conversion refuses a tensor that still
        // tracks gradients.
        return call_method(call_method(call_method(probs, names::detach), names::cpu), names::numpy);
    };
    return py::cpp_function(batch_predict, py::name("batch_predict"), py::arg("images"));
}

// The output file's name: the text of `out_class` without its trailing
// newlines, then "_LIME.jpg", directly inside out_dir.
py::object output_file_name(py::handle out_class) {
    // For example, out_class "cat\n" gives "cat_LIME.jpg", which `expect_name_within` then checks
    // for a directory part.
    py::object name = call_method(py::str(out_class), names::rstrip, "\n") + py::str("_LIME.jpg");
    expect_name_within(name, "out_class", out_class, "out_dir", "explanation");
    return name;
}

}  // namespace

void import_libraries(py::module_ m) {
    m.attr("Image") = group.import("PIL.Image");
    m.attr("np") = py::module_::import("numpy");
    m.attr("os") = py::module_::import("os");
    m.attr("lime_image") = group.import("lime.lime_image");
    m.attr("torch") = group.import("torch");
    m.attr("transforms") = group.import("torchvision.transforms");
    m.attr("F") = group.import("torch.nn.functional");
    m.attr("mark_boundaries") = group.import_from("skimage.segmentation", "mark_boundaries");
}

py::object preprocess_transform(py::handle module_globals) {
    py::object transforms = module_global(module_globals, names::transforms);
    py::list steps;
    steps.append(call_method(transforms, names::ToTensor));
    return call_method(transforms, names::Compose, steps);
}

py::object explain(py::handle module_globals, Scores scores, py::handle model, py::handle img, py::handle out_class,
                   py::handle out_dir, py::handle min_weight) {
    // The name is made and checked before any work, so a bad out_class raises before LIME's
    // samples run.
    py::object file_name = out_dir.is_none() ? py::none() : output_file_name(out_class);

    py::object transform = module_global(module_globals, names::get_preprocess_transform)();
    py::object torch = module_global(module_globals, names::torch);
    py::object batch_predict = batch_predictor(py::reinterpret_borrow<py::object>(model), transform, torch,
                                               module_global(module_globals, names::F), scores);
    py::object explainer = call_method(module_global(module_globals, names::lime_image), names::LimeImageExplainer);
    py::object processed_image = call_method(module_global(module_globals, names::np), names::array, img);
    py::object explanation = get(explainer, names::explain_instance)(processed_image, batch_predict,
                                                                      "top_labels"_a = 1, "hide_color"_a = 0,
                                                                      "num_samples"_a = 1000);
    auto [temp, mask] = top_label_image_and_mask(explanation, min_weight);

    // temp is divided by 255 to bring it to [0, 1] for mark_boundaries. `to_bytes` scales it back
    // with clamping: 0.5 gives 127.5, which becomes 127.
    py::object img_boundary = module_global(module_globals, names::mark_boundaries)(temp / py::float_(255.0), mask);
    py::object out_img = to_bytes(img_boundary, 255.0, 0.0);
    py::object im = call_method(module_global(module_globals, names::Image), names::fromarray, out_img);
    if (!out_dir.is_none()) {
        // Written whole or not at all: a failure leaves an earlier file as it was.
        py::object path = get(module_global(module_globals, names::os), names::path);
        // `replace_file_with` checks that the target can be replaced before the image is encoded.
        replace_file_with(call_method(path, names::join, out_dir, file_name),
                          [&](py::handle stream) { get(im, names::save)(stream, "format"_a = "JPEG"); });
    }
    // The uint8 array divided by 255 gives a floating array in [0, 1], not the image written to
    // disk.
    return out_img / py::int_(255);
}

}  // namespace lime_torch

}  // namespace kovrel

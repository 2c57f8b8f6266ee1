// LIME explanations of PyTorch image models, shared by the classifier and the
// Darknet detector explainers. The two differ only in how a batch's output
// becomes the class scores that the softmax turns into probabilities.
#pragma once

#include "explain.hpp"
#include "pyclass.hpp"

#include <string>

namespace kovrel::lime_torch {

namespace py = pybind11;
using namespace pybind11::literals;

// The class scores of one batch from what the model returned for it.
using Scores = py::object (*)(py::handle torch, py::object outputs);

inline const Name k_eval("eval");
inline const Name k_parameters("parameters");
inline const Name k_device("device");
inline const Name k_to("to");
inline const Name k_stack("stack");
inline const Name k_softmax("softmax");
inline const Name k_detach("detach");
inline const Name k_cpu("cpu");
inline const Name k_numpy("numpy");

// The libraries an explainer module binds when it loads; calls look them up
// in the module when they run.
inline void import_libraries(py::module_ m) {
    m.attr("Image") = py::module_::import("PIL.Image");
    m.attr("np") = py::module_::import("numpy");
    m.attr("os") = py::module_::import("os");
    m.attr("lime_image") = py::module_::import("lime.lime_image");
    m.attr("torch") = py::module_::import("torch");
    m.attr("transforms") = py::module_::import("torchvision.transforms");
    m.attr("F") = py::module_::import("torch.nn.functional");
    m.attr("mark_boundaries") = py::module_::import("skimage.segmentation").attr("mark_boundaries");
}

// A new Compose of one ToTensor(): images go to the model at their own size,
// as 3 x height x width floating-point tensors.
inline py::object preprocess_transform(const char* module_name) {
    py::object transforms = py::module_::import(module_name).attr("transforms");
    py::list steps;
    steps.append(transforms.attr("ToTensor")());
    return transforms.attr("Compose")(steps);
}

// The device of the model's first parameter, looked up on every batch.
inline py::object device_of(py::handle model) {
    py::object parameters = py::iter(call_method(model, k_parameters));
    PyObject* first = PyIter_Next(parameters.ptr());
    if (!first) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw py::value_error("the model has no parameters, so there is no device to run it on");
    }
    return get(py::reinterpret_steal<py::object>(first), k_device);
}

// LIME's classifier function for one explanation: the class probabilities of
// a sequence of height x width x 3 images, one row per image.
inline py::object batch_predictor(py::object model, py::object transform, py::object torch,
                                  py::object functional, Scores scores) {
    auto batch_predict = [=](py::object images) -> py::object {
        call_method(model, k_eval);
        py::list tensors;
        for (py::handle image : images) tensors.append(transform(image));
        py::object batch = call_method(torch, k_stack, tensors);
        batch = call_method(batch, k_to, device_of(model));
        py::object logits = scores(torch, model(batch));
        py::object probs = call_method(functional, k_softmax, logits, "dim"_a = 1);
        return call_method(call_method(call_method(probs, k_detach), k_cpu), k_numpy);
    };
    return py::cpp_function(batch_predict, py::name("batch_predict"), py::arg("images"));
}

// The output file's name: the text of `out_class` without its trailing
// newlines, then "_LIME.jpg". A label that carries a directory part (a path
// separator, "../", a leading "/") is refused, so the file always lands
// directly in the output directory.
inline py::object output_file_name(py::handle os, py::handle out_class) {
    py::object name = py::str(out_class).attr("rstrip")("\n") + py::str("_LIME.jpg");
    if (!os.attr("path").attr("basename")(name).equal(name))
        throw py::value_error("out_class " + py::repr(out_class).cast<std::string>() +
                              " would put the explanation outside out_dir, as " +
                              py::repr(name).cast<std::string>());
    return name;
}

// Explains the model's top label on `img` with LIME, draws the boundaries of
// the explanation's mask onto its image, writes that as a JPEG file into
// `out_dir` unless it is None, and returns it with values in [0, 1].
inline py::object explain(const char* module_name, Scores scores, py::handle model, py::handle img,
                          py::handle out_class, py::handle out_dir, py::handle min_weight) {
    py::module_ module = py::module_::import(module_name);
    py::object file_name = out_dir.is_none() ? py::none() : output_file_name(module.attr("os"), out_class);

    py::object transform = module.attr("get_preprocess_transform")();
    py::object batch_predict = batch_predictor(py::reinterpret_borrow<py::object>(model), transform,
                                               module.attr("torch"), module.attr("F"), scores);
    py::object explainer = module.attr("lime_image").attr("LimeImageExplainer")();
    py::object processed_image = module.attr("np").attr("array")(img);
    py::object explanation = explainer.attr("explain_instance")(processed_image, batch_predict, "top_labels"_a = 1,
                                                                "hide_color"_a = 0, "num_samples"_a = 1000);
    auto [temp, mask] = top_label_image_and_mask(explanation, min_weight);

    py::object img_boundary = module.attr("mark_boundaries")(temp / py::float_(255.0), mask);
    py::object out_img = to_bytes(img_boundary, 255.0, 0.0);
    py::object im = module.attr("Image").attr("fromarray")(out_img);
    if (!out_dir.is_none()) im.attr("save")(module.attr("os").attr("path").attr("join")(out_dir, file_name));
    return out_img / py::int_(255);
}

}  // namespace kovrel::lime_torch

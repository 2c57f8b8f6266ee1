// kovrel.explain.torch.algorithms.darknet.detector_explainer: LIME explanations
// of Darknet detection models, whose output for a batch of N images begins
// with an N x R x (5 + K) tensor: R candidate rows per image, each of five box
// and confidence columns followed by K class scores.
#include "../lime_torch.hpp"
#include "module_def.hpp"

namespace py = pybind11;
namespace lime_torch = kovrel::lime_torch;
using namespace pybind11::literals;

namespace {

const char* const module_name = "kovrel.explain.torch.algorithms.darknet.detector_explainer";

const kovrel::Name k_sum("sum");

// The rows of each image summed, without the five leading columns:
// `torch.sum(outputs[0], dim=1)[:, 5:]`.
py::object class_scores(py::handle torch, py::object outputs) {
    py::object rows = outputs[py::int_(0)];
    py::object summed = kovrel::call_method(torch, k_sum, rows, "dim"_a = 1);
    return summed[py::make_tuple(py::slice(), py::slice(5, std::nullopt, std::nullopt))];
}

py::object get_preprocess_transform() {
    return lime_torch::preprocess_transform(module_name);
}

py::object lime_img_darknet(py::handle model, py::handle img, py::handle out_class, py::handle out_dir,
                            py::handle min_weight) {
    return lime_torch::explain(module_name, class_scores, model, img, out_class, out_dir, min_weight);
}

}  // namespace

KOVREL_MODULE(detector_explainer, m) {
    lime_torch::import_libraries(m);

    kovrel::function<get_preprocess_transform>(m, "get_preprocess_transform");
    kovrel::function<lime_img_darknet>(m, "lime_img_darknet", "model, img, out_class, out_dir, min_weight");
}

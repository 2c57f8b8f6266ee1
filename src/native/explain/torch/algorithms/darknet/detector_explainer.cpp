// kovrel.explain.torch.algorithms.darknet.detector_explainer: LIME explanations
// of Darknet detection models, whose output for a batch of N images begins
// with an N x R x (5 + K) tensor: R candidate rows per image, each of five box
// and confidence columns followed by K class scores.
#include "explain.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
namespace lime_torch = kovrel::lime_torch;
using namespace pybind11::literals;

namespace {

namespace names {
const kovrel::Name sum("sum");
}  // namespace names

// The module's namespace, where the explanation looks up its libraries.
kovrel::Kept globals;

// The rows of each image summed, without the five leading columns:
// `torch.sum(outputs[0], dim=1)[:, 5:]`.
py::object class_scores(py::handle torch, py::object outputs) {
    py::object rows = outputs[py::int_(0)];
    py::object summed = kovrel::get(torch, names::sum)(rows, "dim"_a = 1);
    return summed[py::make_tuple(py::slice(), py::slice(5, std::nullopt, std::nullopt))];
}

py::object get_preprocess_transform() {
    return lime_torch::preprocess_transform(globals);
}

py::object lime_img_darknet(py::handle model, py::handle img, py::handle out_class, py::handle out_dir,
                            py::handle min_weight) {
    return lime_torch::explain(globals, class_scores, model, img, out_class, out_dir, min_weight);
}

}  // namespace

KOVREL_MODULE(detector_explainer, m) {
    lime_torch::import_libraries(m);
    globals = m.attr("__dict__");

    kovrel::function<get_preprocess_transform>(m, "get_preprocess_transform");
    kovrel::function<lime_img_darknet>(m, "lime_img_darknet", "model, img, out_class, out_dir, min_weight");
}

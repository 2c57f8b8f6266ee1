// kovrel.explain.torch.algorithms.classifier_explainer: LIME explanations of
// PyTorch image classifiers, whose output for a batch of N images is an
// N x K tensor of class scores.
#include "explain.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
namespace lime_torch = kovrel::lime_torch;

namespace {

// The module's namespace, where the explanation looks up its libraries.
kovrel::Kept globals;

// The classifier's output is the class scores.
py::object class_scores(py::handle, py::object outputs) {
    return outputs;
}

py::object get_preprocess_transform() {
    return lime_torch::preprocess_transform(globals);
}

py::object lime_img(py::handle model, py::handle img, py::handle out_class, py::handle out_dir,
                    py::handle min_weight) {
    return lime_torch::explain(globals, class_scores, model, img, out_class, out_dir, min_weight);
}

}  // namespace

KOVREL_MODULE(classifier_explainer, m) {
    lime_torch::import_libraries(m);
    globals = m.attr("__dict__");

    kovrel::function<get_preprocess_transform>(m, "get_preprocess_transform");
    kovrel::function<lime_img>(m, "lime_img", "model, img, out_class, out_dir, min_weight");
}

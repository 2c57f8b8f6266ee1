// kovrel.explain.keras.algorithms.mask_explainer: LIME explanations of Keras
// image classifiers. `Lime.classifier_explainer` has lime split the image into
// superpixels, classify perturbed copies of it with the model and weigh how
// much each superpixel drives the top label; it returns that label's image and
// mask, and on request saves them as a picture with the mask's boundaries.
#include "explain.hpp"
#include "file_beside.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

namespace names {
const kovrel::Name transform_img_fn("transform_img_fn");
// the module's globals
const kovrel::Name Image("Image"), image("image"), np("np"), plt("plt"), os("os"), lime_image("lime_image"),
    mark_boundaries("mark_boundaries");
const kovrel::Name resize("resize"), img_to_array("img_to_array"), expand_dims("expand_dims"), astype("astype"),
    double_("double"), vstack("vstack"), imshow("imshow"), axis("axis"), path("path"), join("join"),
    savefig("savefig"), LimeImageExplainer("LimeImageExplainer"), explain_instance("explain_instance"),
    predict("predict");
}  // namespace names

// The optional group that brings the libraries this module imports; lime
// among them is imported from the search path alone.
const kovrel::OptionalGroup group("keras");

// The module's namespace, where the methods look up the libraries.
kovrel::Kept globals;

void init(py::handle) {}

// A path: text, bytes or an os.PathLike object (such as a pathlib.Path).
bool is_path(py::handle entry) {
    return PyUnicode_Check(entry.ptr()) || PyBytes_Check(entry.ptr()) ||
           PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(entry.ptr())), "__fspath__");
}

// One image per entry of `path_list`, scaled to [0, 1] as doubles and stacked
// along a leading batch axis. A path entry is read as an RGB file of 224 x 224
// pixels; any other entry holds its image at index 0, taken as it is.
py::object transform_img_fn(py::handle, py::handle path_list) {
    py::object Image = kovrel::module_global(globals, names::Image);
    py::object image = kovrel::module_global(globals, names::image);
    py::object np = kovrel::module_global(globals, names::np);
    py::list out;
    for (py::handle entry : py::reinterpret_borrow<py::object>(path_list)) {
        py::object picture;
        if (is_path(entry)) {
            py::object file = kovrel::steal(PyOS_FSPath(entry.ptr()));
            picture = kovrel::call_method(kovrel::open_rgb(Image, file), names::resize, py::make_tuple(224, 224));
        } else {
            picture = entry[py::int_(0)];
        }
        py::object x = kovrel::call_method(image, names::img_to_array, picture);
        x = kovrel::get(np, names::expand_dims)(x, "axis"_a = 0);
        x = x / py::float_(255.0);
        out.append(kovrel::call_method(x, names::astype, kovrel::get(np, names::double_)));
    }
    return kovrel::call_method(np, names::vstack, out);
}

// The picture of an explanation: the mask's boundaries drawn over its image,
// into pyplot's current axes, saved as "Classifier_Explainer.png" in `result_dir`,
// whole or not at all: a failure leaves an earlier picture as it was.
void save_picture(py::handle temp, py::handle mask, py::handle result_dir) {
    py::object plt = kovrel::module_global(globals, names::plt);
    kovrel::call_method(plt, names::imshow, kovrel::module_global(globals, names::mark_boundaries)(temp, mask));
    kovrel::call_method(plt, names::axis, "off");
    py::object path = kovrel::get(kovrel::module_global(globals, names::os), names::path);
    py::object file = kovrel::call_method(path, names::join, result_dir, "Classifier_Explainer.png");
    kovrel::replace_file_with(file, [&](py::handle stream) {
        kovrel::get(plt, names::savefig)(stream, "format"_a = "png", "bbox_inches"_a = "tight", "pad_inches"_a = 0);
    });
}

py::object classifier_explainer(py::handle self, py::handle img_path, py::handle model, py::handle result_dir,
                                py::handle visualize) {
    py::object lime_image = kovrel::module_global(globals, names::lime_image);
    py::object explainer = kovrel::call_method(lime_image, names::LimeImageExplainer);
    py::list one;
    one.append(img_path);
    py::object batch = kovrel::call_method(self, names::transform_img_fn, one);
    py::object explanation = kovrel::get(explainer, names::explain_instance)(
        batch[py::int_(0)], kovrel::get(model, names::predict), "top_labels"_a = 5, "hide_color"_a = 0,
        "num_samples"_a = 1000);
    auto [temp, mask] = kovrel::top_label_image_and_mask(explanation);
    if (kovrel::truth(visualize)) save_picture(temp, mask, result_dir);
    return py::make_tuple(temp, mask);
}

}  // namespace

KOVREL_MODULE(mask_explainer, m) {
    m.doc() = "\nInstall lime with the group that brings it:\n\n" + group.install_command() + "\n";
    py::module_ os = py::module_::import("os");
    py::module_ sys = py::module_::import("sys");
    m.attr("os") = os;
    m.attr("sys") = sys;
    m.attr("lime") = group.import("lime");
    m.attr("lime_image") = group.import("lime.lime_image");
    m.attr("mark_boundaries") = group.import_from("skimage.segmentation", "mark_boundaries");
    m.attr("image") = group.import("tensorflow.keras.preprocessing.image");
    m.attr("Image") = group.import("PIL.Image");
    m.attr("np") = py::module_::import("numpy");
    m.attr("plt") = group.import("matplotlib.pyplot");
    // Bound and never called: loading needs TensorFlow's ResNet50 application module.
    m.attr("preprocess_input") = group.import_from("tensorflow.keras.applications.resnet50", "preprocess_input");
    m.attr("decode_predictions") = group.import_from("tensorflow.keras.applications.resnet50", "decode_predictions");
    globals = m.attr("__dict__");

    kovrel::Class(m, "Lime", py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))
        .method<init>("__init__")
        .method<transform_img_fn>("transform_img_fn", "path_list")
        .method<classifier_explainer>("classifier_explainer", "img_path, model, result_dir, visualize=False")
        .finish();
}

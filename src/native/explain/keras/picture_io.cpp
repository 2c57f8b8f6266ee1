// kovrel.explain.keras.picture_io: reading an image file as RGB pixels, and
// drawing an array as a grey magnitude map or a colour picture into a PNG file.
#include "explain.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace {

const char* const module_name = "kovrel.explain.keras.picture_io";

const kovrel::Name k_plt("plt");
const kovrel::Name k_np("np");
const kovrel::Name k_Image("Image");

// The libraries this module bound at import, looked up when a call runs.
py::object library(const kovrel::Name& name) {
    return kovrel::get(py::module_::import(module_name), name);
}

// `directory` + "/" + `file_name` as a path: an empty directory names the file
// in the working directory rather than at the filesystem root.
py::object file_in(py::handle directory, py::handle file_name) {
    py::object prefix = py::module_::import("os").attr("path").attr("join")(directory, "");
    return prefix + py::reinterpret_borrow<py::object>(file_name);
}

// `grayscale == True`, the test that picks the grey rendering.
bool equals_true(py::handle grayscale) {
    int equal = PyObject_RichCompareBool(grayscale.ptr(), Py_True, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

py::object load_image(py::handle file_path, py::handle size) {
    py::object picture = kovrel::open_rgb(library(k_Image), file_path);
    if (!size.is_none()) picture = picture.attr("resize")(size);
    return library(k_np).attr("asarray")(picture);
}

// Grey: a height x width map (channel magnitudes summed), black at its minimum
// and white from its 99th percentile up.
void draw_grey(py::object plt, py::object np, py::object picture) {
    if (py::len(picture.attr("shape")) == 3) picture = np.attr("sum")(np.attr("abs")(picture), py::arg("axis") = 2);
    py::object upper = np.attr("percentile")(picture, 99);
    py::object lower = np.attr("min")(picture);
    plt.attr("imshow")(picture, py::arg("cmap") = plt.attr("cm").attr("gray"), py::arg("vmin") = lower,
                       py::arg("vmax") = upper);
}

// Colour: values centred on zero, shifted by 127.5 into bytes.
void draw_colour(py::object plt, py::handle picture) {
    plt.attr("imshow")(kovrel::to_bytes(picture, 1.0, 127.5));
}

void show_image(py::handle image, py::handle result_dir, py::handle grayscale, py::handle ax, py::handle title) {
    py::object plt = library(k_plt);
    py::object picture = py::reinterpret_borrow<py::object>(image);
    if (ax.is_none()) plt.attr("figure")();
    plt.attr("axis")("off");
    if (py::len(picture.attr("shape")) == 2 || equals_true(grayscale))
        draw_grey(plt, library(k_np), picture);
    else
        draw_colour(plt, picture);
    py::object file_name = py::reinterpret_borrow<py::object>(title) + py::str(".png");
    // The format is named because pyplot reads none from a bare ".png" (an
    // empty title) and would save it as ".png.png".
    plt.attr("savefig")(file_in(result_dir, file_name), py::arg("format") = "png", py::arg("bbox_inches") = "tight",
                        py::arg("pad_inches") = 0);
}

// The byte conversion of the colour rendering on its own, for measuring.
py::object display_bytes(py::handle image) {
    return kovrel::to_bytes(image, 1.0, 127.5);
}

}  // namespace

KOVREL_MODULE(picture_io, m) {
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("Image") = py::module_::import("PIL.Image");
    m.attr("np") = py::module_::import("numpy");

    kovrel::function<load_image>(m, "load_image", "file_path, size=None");
    kovrel::function<show_image>(m, "show_image", "image, result_dir, grayscale=True, ax=None, title=''");
    kovrel::function<display_bytes>(m, "_display_bytes", "image");
}

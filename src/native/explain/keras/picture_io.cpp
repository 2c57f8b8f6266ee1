// kovrel.explain.keras.picture_io: reading an image file as RGB pixels, and
// drawing an array as a grey magnitude map or a colour picture into a PNG file.
//
// Like a Python module, it binds `plt`, `Image` and `np` at import and looks
// them up in its own namespace on every call.
#include "explain.hpp"
#include "file_beside.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

namespace names {
const kovrel::Name plt("plt"), np("np"), Image("Image");
const kovrel::Name resize("resize"), asarray("asarray"), shape("shape"), sum("sum"), abs("abs"),
    percentile("percentile"), min("min"), imshow("imshow"), cm("cm"), gray("gray"), figure("figure"), axis("axis"),
    savefig("savefig");
}  // namespace names

// The optional group that brings the libraries this module imports.
const kovrel::OptionalGroup group("keras");

// The module's namespace, and os.path.join.
kovrel::Kept globals, join_path;

// `directory` + "/" + `file_name` as a path: an empty directory names the file
// in the working directory rather than at the filesystem root.
py::object file_in(py::handle directory, py::handle file_name) {
    py::object prefix = join_path(directory, "");
    return prefix + py::reinterpret_borrow<py::object>(file_name);
}

py::object load_image(py::handle file_path, py::handle size) {
    py::object picture = kovrel::open_rgb(kovrel::module_global(globals, names::Image), file_path);
    if (!size.is_none()) picture = kovrel::call_method(picture, names::resize, size);
    return kovrel::call_method(kovrel::module_global(globals, names::np), names::asarray, picture);
}

// Grey: a height x width map (channel magnitudes summed), black at its minimum
// and white from its 99th percentile up.
void draw_grey(py::handle plt, py::handle np, py::object picture) {
    if (py::len(kovrel::get(picture, names::shape)) == 3)
        picture = kovrel::get(np, names::sum)(kovrel::call_method(np, names::abs, picture), "axis"_a = 2);
    py::object upper = kovrel::call_method(np, names::percentile, picture, 99);
    py::object lower = kovrel::call_method(np, names::min, picture);
    kovrel::get(plt, names::imshow)(picture, "cmap"_a = kovrel::get(kovrel::get(plt, names::cm), names::gray),
                                    "vmin"_a = lower, "vmax"_a = upper);
}

// Colour: values centred on zero, shifted by 127.5 into bytes.
void draw_colour(py::handle plt, py::handle picture) {
    kovrel::call_method(plt, names::imshow, kovrel::to_bytes(picture, 1.0, 127.5));
}

void show_image(py::handle image, py::handle result_dir, py::handle grayscale, py::handle ax, py::handle title) {
    py::object file_name = py::reinterpret_borrow<py::object>(title) + py::str(".png");
    kovrel::expect_name_within(file_name, "title", title, "result_dir", "image");

    py::object plt = kovrel::module_global(globals, names::plt);
    py::object picture = py::reinterpret_borrow<py::object>(image);
    if (ax.is_none()) kovrel::call_method(plt, names::figure);
    kovrel::call_method(plt, names::axis, "off");
    // `grayscale == True` picks the grey rendering: 1 and 1.0 do, "yes" does not.
    if (py::len(kovrel::get(picture, names::shape)) == 2 || kovrel::compare(grayscale, Py_True, Py_EQ))
        draw_grey(plt, kovrel::module_global(globals, names::np), picture);
    else
        draw_colour(plt, picture);
    // Written whole or not at all: a failure leaves an earlier picture as it was.
    kovrel::replace_file_with(file_in(result_dir, file_name), [&](py::handle stream) {
        kovrel::get(plt, names::savefig)(stream, "format"_a = "png", "bbox_inches"_a = "tight", "pad_inches"_a = 0);
    });
}

// The byte conversion of the colour rendering on its own, for measuring.
py::object display_bytes(py::handle image) {
    return kovrel::to_bytes(image, 1.0, 127.5);
}

}  // namespace

KOVREL_MODULE(picture_io, m) {
    m.attr("plt") = group.import("matplotlib.pyplot");
    m.attr("Image") = group.import("PIL.Image");
    m.attr("np") = py::module_::import("numpy");
    globals = m.attr("__dict__");
    join_path = kovrel::import_from("os.path", "join");

    kovrel::function<load_image>(m, "load_image", "file_path, size=None");
    kovrel::function<show_image>(m, "show_image", "image, result_dir, grayscale=True, ax=None, title=''");
    kovrel::function<display_bytes>(m, "_display_bytes", "image");
}

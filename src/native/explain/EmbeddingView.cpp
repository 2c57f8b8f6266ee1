// kovrel.explain.EmbeddingView: a feature array, its ground-truth labels and
// a target dimension; embeds the array with t-SNE on request and draws the
// first two embedded dimensions as a scatter plot coloured by label, written
// to "tsne.png" or returned as RGB pixels.
//
// Like a Python module, it binds `TSNE`, `np` and `plt` at import and looks
// them up in its own namespace on every call.
#include "file_beside.hpp"
#include "module_def.hpp"
#include "pyclass.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

namespace names {
const kovrel::Name X("X"), gt_label("gt_label"), n_components("n_components"), tsne_transform("tsne_transform");
const kovrel::Name TSNE("TSNE"), plt("plt"), fit_transform("fit_transform");
}  // namespace names

// The optional group that brings the libraries this module imports.
const kovrel::OptionalGroup group("tsne");

// The module's namespace.
kovrel::Kept globals;

// `value == number`, as Python compares (1.0 and True equal 1, "1" does not).
bool equals(py::handle value, long number) { return kovrel::compare(value, py::int_(number), Py_EQ); }

// embedding[:, index]
py::object column(py::handle embedding, long index) {
    return embedding[py::make_tuple(py::slice(py::none(), py::none(), py::none()), index)];
}

// One row of packed RGBA pixels as packed RGB: each pixel is copied as one
// four-byte word, whose alpha byte the next pixel's word overwrites; the last
// pixel's three bytes are copied alone, so nothing is written past the row.
void drop_alpha(const std::uint8_t* __restrict rgba, std::uint8_t* __restrict rgb, py::ssize_t pixels) {
    if (pixels <= 0) return;
    for (py::ssize_t x = 0; x + 1 < pixels; ++x) {
        std::uint32_t word;
        std::memcpy(&word, rgba + 4 * x, sizeof word);
        std::memcpy(rgb + 3 * x, &word, sizeof word);
    }
    std::memcpy(rgb + 3 * (pixels - 1), rgba + 4 * (pixels - 1), 3);
}

// A new (height, width, 3) uint8 array holding the red, green and blue bytes of
// an RGBA pixel buffer; the shape comes from the buffer itself, so it is right
// on canvases that render at more than one pixel per point.
py::array_t<std::uint8_t> rgb_from_rgba(py::handle rgba) {
    py::buffer_info in = py::reinterpret_borrow<py::buffer>(rgba).request();
    if (in.ndim != 3 || in.shape[2] != 4 || in.itemsize != 1)
        throw py::value_error("expected an RGBA buffer of shape (height, width, 4) with one byte per channel");
    const py::ssize_t height = in.shape[0], width = in.shape[1];
    py::array_t<std::uint8_t, py::array::c_style> out({height, width, py::ssize_t{3}});
    const auto* source = static_cast<const std::uint8_t*>(in.ptr);
    std::uint8_t* target = out.mutable_data();
    const bool packed = in.strides[2] == 1 && in.strides[1] == 4;  // as a canvas delivers it
    for (py::ssize_t y = 0; y < height; ++y) {
        const std::uint8_t* row = source + y * in.strides[0];
        if (packed) {
            drop_alpha(row, target, width);
            target += 3 * width;
            continue;
        }
        for (py::ssize_t x = 0; x < width; ++x) {
            const std::uint8_t* pixel = row + x * in.strides[1];
            for (py::ssize_t channel = 0; channel < 3; ++channel) *target++ = pixel[channel * in.strides[2]];
        }
    }
    return out;
}

// --- EmbeddingView -----------------------------------------------------------

void init(py::handle self, py::handle X, py::handle gt_label, py::handle n_components) {
    kovrel::set(self, names::X, X);
    kovrel::set(self, names::gt_label, gt_label);
    kovrel::set(self, names::n_components, n_components);
}

py::object tsne_transform(py::handle self) {
    py::object TSNE = kovrel::module_global(globals, names::TSNE);
    py::object estimator = TSNE("n_components"_a = kovrel::get(self, names::n_components));
    return kovrel::call_method(estimator, names::fit_transform, kovrel::get(self, names::X));
}

// Points coloured by label through the default colour map; one colour when
// there are no labels.
py::object scatter(py::handle plt, py::handle embedding, py::handle labels) {
    py::object x = column(embedding, 0), y = column(embedding, 1);
    if (py::len(labels) == 0) return plt.attr("scatter")(x, y, "norm"_a = py::none());
    return plt.attr("scatter")(x, y, "c"_a = labels, "norm"_a = py::none());
}

// Frame, axis labels and ticks in white, axis by axis.
void whiten_axes(py::handle axes) {
    py::object spines = axes.attr("spines");
    spines["bottom"].attr("set_color")("white");
    spines["top"].attr("set_color")("white");
    axes.attr("xaxis").attr("label").attr("set_color")("white");
    axes.attr("tick_params")("axis"_a = "x", "colors"_a = "white");
    spines["left"].attr("set_color")("white");
    spines["right"].attr("set_color")("white");
    axes.attr("yaxis").attr("label").attr("set_color")("white");
    axes.attr("tick_params")("axis"_a = "y", "colors"_a = "white");
}

py::object figure_raster(py::handle figure) {
    py::object canvas = figure.attr("canvas");
    canvas.attr("draw")();
    return rgb_from_rgba(canvas.attr("buffer_rgba")());
}

py::object tsne_fig(py::handle self, py::handle mode) {
    py::object labels = kovrel::get(self, names::gt_label);
    py::object embedding = kovrel::call_method(self, names::tsne_transform);

    py::object plt = kovrel::module_global(globals, names::plt);
    py::object figure = plt.attr("figure")();
    py::object axes = figure.attr("add_subplot")(111);
    py::object points = scatter(plt, embedding, labels);
    plt.attr("legend")(*points.attr("legend_elements")(), "title"_a = "Classes");
    axes.attr("set_xlabel")("Dimension 1");
    axes.attr("set_ylabel")("Dimension 2");
    whiten_axes(axes);

    if (equals(mode, 1)) {
        // Written whole or not at all: a failure leaves an earlier "tsne.png" as it was.
        kovrel::replace_file_with(py::str("tsne.png"),
                                  [&](py::handle stream) { plt.attr("savefig")(stream, "format"_a = "png"); });
        return py::none();
    }
    if (equals(mode, 2)) return figure_raster(figure);
    kovrel::print("Invalid mode");
    return py::none();
}

py::object rgb(py::handle rgba) { return rgb_from_rgba(rgba); }

}  // namespace

KOVREL_MODULE(EmbeddingView, m) {
    m.attr("TSNE") = group.import_from("sklearn.manifold", "TSNE");
    m.attr("np") = py::module_::import("numpy");
    m.attr("plt") = group.import("matplotlib.pyplot");
    globals = m.attr("__dict__");

    kovrel::Class(m, "EmbeddingView", py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)))
        .method<init>("__init__", "X, gt_label=[], n_components=2")
        .method<tsne_transform>("tsne_transform")
        .method<tsne_fig>("tsne_fig", "mode=1")
        .finish();

    // The RGBA-to-RGB copy behind tsne_fig(2), for measuring it on its own.
    kovrel::function<rgb>(m, "_rgb_from_rgba", "rgba");
}

// What the explanation modules share: reading an image file as RGB, turning
// floating-point pixels into 8-bit samples in one pass, and taking the image
// and mask of a LIME explanation's top label.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kovrel {

namespace py = pybind11;

// Pillow's `Image.open(file).convert("RGB")`, as inside a `with` block: a file
// that Pillow opened itself is closed again, also when the conversion fails.
inline py::object open_rgb(py::handle image_module, py::handle file) {
    py::object opened = image_module.attr("open")(file);
    py::object rgb;
    try {
        rgb = opened.attr("convert")("RGB");
    } catch (...) {
        opened.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    opened.attr("__exit__")(py::none(), py::none(), py::none());
    return rgb;
}

namespace detail {

template <class T>
using dense = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Branch-free and on unaliased buffers, so that the compiler works several
// values at a time; on x86-64 Linux also in an AVX2 version, which the loader
// picks where the processor has it.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define KOVREL_WIDE_VERSIONS __attribute__((target_clones("avx2", "default")))
#else
#define KOVREL_WIDE_VERSIONS
#endif

template <class T>
KOVREL_WIDE_VERSIONS void scale_to_bytes(const T* __restrict in, std::uint8_t* __restrict out, py::ssize_t count, T scale, T offset) {
    for (py::ssize_t i = 0; i < count; ++i) {
        T value = in[i] * scale + offset;
        value = value > T(0) ? value : T(0);  // NaN fails the test and becomes 0
        value = value < T(255) ? value : T(255);
        out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(value));
    }
}

#undef KOVREL_WIDE_VERSIONS

template <class T>
py::array_t<std::uint8_t> scaled_bytes(dense<T> values, T scale, T offset) {
    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    py::array_t<std::uint8_t> bytes(shape);
    scale_to_bytes(values.data(), bytes.mutable_data(), values.size(), scale, offset);
    return bytes;
}

}  // namespace detail

// `value * scale + offset` for every value of `image`, clamped to 0..255 and
// cut toward zero to an unsigned byte, in an array of the same shape: NumPy's
// `astype("uint8")` without its wrap-around (257.5 gives 255, not 1) and with
// NaN as 0. Single-precision arrays are worked in single precision, as NumPy
// would; everything else in double precision.
inline py::array_t<std::uint8_t> to_bytes(py::handle image, double scale, double offset) {
    py::object values = py::reinterpret_borrow<py::object>(image);
    if (py::isinstance<py::array>(image) &&
        py::reinterpret_borrow<py::array>(image).dtype().equal(py::dtype::of<float>()))
        return detail::scaled_bytes<float>(detail::dense<float>(values), static_cast<float>(scale),
                                           static_cast<float>(offset));
    return detail::scaled_bytes<double>(detail::dense<double>(values), scale, offset);
}

// `temp, mask = explanation.get_image_and_mask(explanation.top_labels[0], ...)`
// for the label the model ranks highest, marking the ten strongest superpixels
// for and against it and leaving the rest of the image visible; `min_weight`,
// when given, is passed on as the smallest weight worth marking.
inline std::pair<py::object, py::object> top_label_image_and_mask(py::handle explanation,
                                                                   py::handle min_weight = py::handle()) {
    py::object top_label = explanation.attr("top_labels")[py::int_(0)];
    py::dict settings;
    settings["positive_only"] = false;
    settings["num_features"] = 10;
    settings["hide_rest"] = false;
    if (min_weight) settings["min_weight"] = min_weight;
    py::tuple values(explanation.attr("get_image_and_mask")(top_label, **settings));
    if (values.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    if (values.size() < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(values.size()) + ")");
    return {values[0], values[1]};
}

}  // namespace kovrel

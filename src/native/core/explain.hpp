// What the explanation modules share: reading an image file as RGB, turning
// floating-point pixels into 8-bit samples in one pass, taking the image and
// mask of a LIME explanation's top label, keeping a written file inside its
// folder, and the LIME explanation of a PyTorch image model.
#pragma once

#include "python.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

namespace kovrel {

namespace py = pybind11;

// Pillow's `Image.open(file).convert("RGB")`, as inside a `with` block: a file
// that Pillow opened itself is closed again, also when the conversion fails.
py::object open_rgb(py::handle image_module, py::handle file);

// `value * scale + offset` for every value of `image`, clamped to 0..255 and
// cut toward zero to an unsigned byte, in an array of the same shape: NumPy's
// `astype("uint8")` without its wrap-around (257.5 gives 255, not 1) and with
// NaN as 0. Single-precision arrays are worked in single precision, as NumPy
// would; everything else in double precision.
py::array_t<std::uint8_t> to_bytes(py::handle image, double scale, double offset);

// `temp, mask = explanation.get_image_and_mask(explanation.top_labels[0], ...)`
// for the label the model ranks highest, marking the ten strongest superpixels
// for and against it and leaving the rest of the image visible; `min_weight`,
// when given, is passed on as the smallest weight worth marking.
std::pair<py::object, py::object> top_label_image_and_mask(py::handle explanation,
                                                           py::handle min_weight = py::handle());

// `file_name`, made from the argument `argument` (whose value is `value`), as
// a name that stays directly inside the folder named by the argument `folder`:
// one with a directory part (a path separator, "../", a leading "/") raises
// ValueError "<argument> <value!r> would put the <what> outside <folder>, as
// <file_name!r>".
void expect_name_within(py::handle file_name, const char* argument, py::handle value, const char* folder,
                        const char* what);

namespace lime_torch {

// The class scores of one batch from what the model returned for it.
using Scores = py::object (*)(py::handle torch, py::object outputs);

// The libraries an explainer module binds when it loads; its calls look them
// up among the module's globals when they run.
void import_libraries(py::module_ m);

// A new Compose of one ToTensor() from the module's `transforms`: images go to
// the model at their own size, as 3 x height x width floating-point tensors.
py::object preprocess_transform(py::handle module_globals);

// Explains the model's top label on `img` with LIME, draws the boundaries of
// the explanation's mask onto its image, writes that as a JPEG file named
// after `out_class` into `out_dir` unless it is None, and returns it with
// values in [0, 1]. The model gets each batch on the device of its first
// parameter and in its own floating type (that of its first floating-point
// parameter), whatever the image's. The libraries are the module's globals,
// looked up when the call runs.
py::object explain(py::handle module_globals, Scores scores, py::handle model, py::handle img, py::handle out_class,
                   py::handle out_dir, py::handle min_weight);

}  // namespace lime_torch

}  // namespace kovrel

// kovrel.explain.keras.kovrel_pruning: the class `kovrel_pruning`, which wraps
// a Keras classifier for low-magnitude pruning under a polynomial-decay
// sparsity schedule, compiles it and trains it with the pruning callbacks.
//
// Importing the module and constructing the class load no library:
// TensorFlow and the model-optimization toolkit are imported by
// pruning_model only.
#include "module_def.hpp"
#include "pyclass.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

namespace names {
const kovrel::Name model("model"), nest("nest"), flatten("flatten"), shape("shape");
}  // namespace names

// The optional group that brings TensorFlow and its toolkit, imported when a model is pruned.
const kovrel::OptionalGroup group("keras");

const char* const class_doc =
    "\n"
    "    This class is used to perform pruning on the classification models, One needs to provide\n"
    "    model and training data to prune the model. This class can be used to reduce the size of model by\n"
    "    3X to 10X depending upon the parameters provided for the pruning. It increases the accuracy, loss and other\n"
    "    metrics by 6-10% as compared to trained model.\n"
    "\n"
    "    This class can be used for pre-trained model, new model that is defined and traine and also on untrained "
    "models.\n"
    "    ";

// What Keras's fit does when batch_size is None.
constexpr long default_batch_size = 32;

// The last step that the toolkit's step counter (a 64-bit signed integer) holds.
constexpr long long largest_step = std::numeric_limits<std::int64_t>::max();

// --- fitting the pruning schedule to the training run ----------------------------
//
// The toolkit prunes at the steps inside [begin_step, end_step] that lie a
// multiple of its update frequency after begin_step, and the step counter is
// already 1 when the first mask update runs; the last training batch is step
// N, N being the number of batches that fit runs. Two settings follow from the
// run here:
//
// - A schedule whose end equals its beginning is empty: with the defaults 0 and
//   0 it never prunes at all, and with any other equal pair it prunes once, to
//   a sparsity of 0/0. Such a schedule is stretched over the training run
//   instead: end_step becomes N, the run's last step.
// - The update frequency is the largest divisor of end_step - begin_step that
//   is at most a tenth of it and at most the toolkit's own 100, so that the
//   last update falls on end_step and prunes to final_sparsity however short
//   the run is, and the sparsity grows in ten steps or more, with training in
//   between, rather than all at the end. With the toolkit's fixed 100, a run
//   of fewer batches never updated the masks and ended unpruned, and a longer
//   one stopped at the last multiple of 100.
//
// An end_step that the caller gives is kept, even one past the run: the
// returned model goes on pruning while it is trained further with the
// step updater.

// The toolkit's own mask-update frequency: the most steps between two updates.
constexpr long toolkit_frequency = 100;

[[noreturn]] void cannot_derive(const std::string& why) {
    throw py::value_error("pruning_model: end_step equals begin_step, so the pruning schedule would never prune, "
                          "and it cannot be derived from the training run: " +
                          why + "; pass an end_step after begin_step");
}

// operator.index(value): the whole number that `value` stands for, as a Python int.
py::object whole_number(py::handle value) { return kovrel::steal(PyNumber_Index(value.ptr())); }

// The number of samples in the training data, as fit counts them: the first
// dimension of its first array.
py::object sample_count(py::handle tf, py::handle train_data) {
    py::list leaves = kovrel::get(kovrel::get(tf, names::nest), names::flatten)(train_data);
    if (leaves.empty() || !py::hasattr(leaves[0], "shape")) cannot_derive("train_data is not an array");
    py::object shape = py::tuple(kovrel::get(leaves[0], names::shape));
    if (py::len(shape) == 0 || shape[py::int_(0)].is_none()) cannot_derive("train_data has no first dimension");
    return whole_number(shape[py::int_(0)]);
}

[[noreturn]] void too_large(const std::string& what) {
    PyErr_SetString(PyExc_OverflowError, ("pruning_model: end_step equals begin_step, and " + what).c_str());
    throw py::error_already_set();
}

// The samples that fit trains on when validation_split holds some back:
// floor(samples * (1 - validation_split)) in double precision, as fit counts
// them, and none when that is not positive.
py::object kept_samples(py::handle samples, py::handle validation_split) {
    double count = PyLong_AsDouble(samples.ptr());
    if (count == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        too_large("train_data has more samples (" + py::str(samples).cast<std::string>() +
                  ") than a fraction of them can be counted");
    }
    double kept = std::floor(count * (1.0 - kovrel::to_double(validation_split)));
    if (std::isinf(kept))
        too_large("validation_split " + py::repr(validation_split).cast<std::string>() +
                  " leaves no finite number of training samples");
    return kept > 0 ? kovrel::steal(PyLong_FromDouble(kept)) : py::int_(0);
}

// Training batches per epoch times epochs, with the samples that
// validation_split holds back left out as fit leaves them out. Counted in
// Python integers, so that no size overflows on the way.
py::object training_steps(py::handle tf, py::handle train_data, py::handle batch_size, py::handle epochs,
                          py::handle validation_split) {
    py::object samples = sample_count(tf, train_data);
    if (kovrel::truth(validation_split)) samples = kept_samples(samples, validation_split);
    py::object batch = batch_size.is_none() ? py::int_(default_batch_size) : whole_number(batch_size);
    if (!kovrel::compare(batch, py::int_(0), Py_GT)) cannot_derive("batch_size is not positive");
    // -(-samples // batch): the batches of one epoch, the last one possibly short
    py::object batches_per_epoch = -kovrel::steal(PyNumber_FloorDivide((-samples).ptr(), batch.ptr()));
    py::object steps = batches_per_epoch * whole_number(epochs);
    if (!kovrel::compare(steps, py::int_(0), Py_GT)) cannot_derive("training would run no batch");
    return steps;
}

py::object schedule_end(py::handle tf, py::handle begin_step, py::handle end_step, py::handle train_data,
                        py::handle batch_size, py::handle epochs, py::handle validation_split) {
    if (!end_step.equal(begin_step)) return py::reinterpret_borrow<py::object>(end_step);
    py::object steps = training_steps(tf, train_data, batch_size, epochs, validation_split);
    if (!kovrel::compare(begin_step, steps, Py_LT))
        throw py::value_error("pruning_model: end_step equals begin_step, so the pruning schedule is stretched over "
                              "the training run, but begin_step " + py::repr(begin_step).cast<std::string>() +
                              " is not before the run's last step, " + py::str(steps).cast<std::string>() +
                              ", and no batch would prune; pass a smaller begin_step");
    // The toolkit counts steps in 64-bit signed integers.
    if (kovrel::compare(steps, py::int_(largest_step), Py_GT))
        too_large("the end derived from the training run, " + py::str(steps).cast<std::string>() +
                  " batches for epochs=" + py::repr(epochs).cast<std::string>() +
                  ", is past the largest step the toolkit counts, 2**63 - 1; "
                  "pass fewer epochs or an end_step after begin_step");
    return steps;
}

// The steps between two mask updates: the largest divisor of the schedule's
// span that is at most a tenth of the span (1 for a span under 20) and at most
// the toolkit's own frequency. A span that is no positive whole number keeps
// the toolkit's frequency, and the toolkit judges the steps.
py::object update_frequency(py::handle begin_step, py::handle end) {
    if (!PyIndex_Check(begin_step.ptr()) || !PyIndex_Check(end.ptr())) return py::int_(toolkit_frequency);
    py::object begin = whole_number(begin_step);  // read before end
    py::object span = whole_number(end) - begin;
    if (!kovrel::compare(span, py::int_(0), Py_GT)) return py::int_(toolkit_frequency);
    py::object tenth = kovrel::steal(PyNumber_FloorDivide(span.ptr(), py::int_(10).ptr()));
    long every = kovrel::compare(tenth, py::int_(toolkit_frequency), Py_LT) ? std::max(1L, tenth.cast<long>())
                                                                           : toolkit_frequency;
    while (every > 1 && kovrel::truth(kovrel::steal(PyNumber_Remainder(span.ptr(), py::int_(every).ptr())))) --every;
    return py::int_(every);
}

// The Keras whose models the toolkit wraps: Keras 2, as tf_keras where
// TensorFlow's own keras is Keras 3.
py::object toolkit_keras(py::handle tf) {
    py::object keras = tf.attr("keras");
    py::object version = py::getattr(keras, "version", py::none());
    if (!version.is_none() && py::str(version()).attr("startswith")("3.").cast<bool>())
        return group.import("tf_keras");
    return keras;
}

// --- kovrel_pruning ---------------------------------------------------------------

void init(py::handle self, py::handle model) { kovrel::set(self, names::model, model); }

py::object pruning_model(py::handle self, py::handle train_data, py::handle train_labels, py::handle batch_size,
                         py::handle epochs, py::handle validation_split, py::handle initial_sparsity,
                         py::handle final_sparsity, py::handle begin_step, py::handle end_step) {
    py::module_ tempfile = py::module_::import("tempfile");
    py::module_ tf = group.import("tensorflow");
    py::module_ tfmot = group.import("tensorflow_model_optimization");
    py::object sparsity = tfmot.attr("sparsity").attr("keras");
    py::object prune_low_magnitude = sparsity.attr("prune_low_magnitude");

    py::object end = schedule_end(tf, begin_step, end_step, train_data, batch_size, epochs, validation_split);
    py::dict pruning_params;
    pruning_params["pruning_schedule"] =
        sparsity.attr("PolynomialDecay")("initial_sparsity"_a = initial_sparsity, "final_sparsity"_a = final_sparsity,
                                         "begin_step"_a = begin_step, "end_step"_a = end,
                                         "frequency"_a = update_frequency(begin_step, end));

    py::object model_for_pruning = prune_low_magnitude(kovrel::get(self, names::model), **pruning_params);
    py::object loss = toolkit_keras(tf).attr("losses").attr("SparseCategoricalCrossentropy")("from_logits"_a = true);
    py::list metrics;
    metrics.append("accuracy");
    model_for_pruning.attr("compile")("optimizer"_a = "adam", "loss"_a = loss, "metrics"_a = metrics);

    py::object log_dir = tempfile.attr("mkdtemp")();
    py::list callbacks;
    callbacks.append(sparsity.attr("UpdatePruningStep")());
    callbacks.append(sparsity.attr("PruningSummaries")("log_dir"_a = log_dir));

    model_for_pruning.attr("fit")(train_data, train_labels, "batch_size"_a = batch_size, "epochs"_a = epochs,
                                  "validation_split"_a = validation_split, "callbacks"_a = callbacks);
    return model_for_pruning;
}

}  // namespace

KOVREL_MODULE(kovrel_pruning, m) {
    kovrel::Class(m, "kovrel_pruning", py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)), class_doc)
        .method<init>("__init__", "model=None")
        .method<pruning_model>("pruning_model",
                               "train_data, train_labels, batch_size=128, epochs=2, validation_split=0.1, "
                               "initial_sparsity=0.5, final_sparsity=0.8, begin_step=0, end_step=0")
        .finish();
}

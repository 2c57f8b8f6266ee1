// kovrel.explain.keras.kovrel_pruning: the class `kovrel_pruning`, which wraps
// a Keras classifier for low-magnitude pruning under a polynomial-decay
// sparsity schedule, compiles it and trains it with the pruning callbacks.
//
// Importing the module and constructing the class load no library:
// TensorFlow and the model-optimization toolkit are imported by
// pruning_model only.
#include "module_def.hpp"
#include "pyclass.hpp"

#include <cmath>

namespace {

namespace py = pybind11;
using namespace pybind11::literals;

const kovrel::Name k_model("model");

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

// --- deriving the end of the pruning schedule ----------------------------------
//
// The toolkit prunes only at steps inside [begin_step, end_step], and the step
// counter is already 1 when the first mask update runs. A schedule whose end
// equals its beginning is empty: with the defaults 0 and 0 it never prunes at
// all, and with any other equal pair it prunes once, to a sparsity of 0/0.
// Such a schedule is stretched over the whole training run instead: end_step
// becomes begin_step plus the number of training batches that fit will run.
// The toolkit still updates the masks only every 100 steps (its default
// frequency), so a run of fewer batches than that ends unpruned.

[[noreturn]] void cannot_derive(const std::string& why) {
    throw py::value_error("pruning_model: end_step equals begin_step, so the pruning schedule would never prune, "
                          "and it cannot be derived from the training run: " +
                          why + "; pass an end_step after begin_step");
}

long whole_number(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    return index.cast<long>();
}

// The number of samples in the training data, as fit counts them: the first
// dimension of its first array.
long sample_count(py::handle tf, py::handle train_data) {
    py::list leaves = tf.attr("nest").attr("flatten")(train_data);
    if (leaves.empty() || !py::hasattr(leaves[0], "shape")) cannot_derive("train_data is not an array");
    py::object shape = py::tuple(leaves[0].attr("shape"));
    if (py::len(shape) == 0 || shape[py::int_(0)].is_none()) cannot_derive("train_data has no first dimension");
    return whole_number(shape[py::int_(0)]);
}

// Training batches per epoch times epochs, with the samples that
// validation_split holds back left out as fit leaves them out.
long training_steps(py::handle tf, py::handle train_data, py::handle batch_size, py::handle epochs,
                    py::handle validation_split) {
    long samples = sample_count(tf, train_data);
    if (kovrel::truth(validation_split)) {
        double kept = std::floor(static_cast<double>(samples) * (1.0 - kovrel::to_double(validation_split)));
        samples = kept > 0 ? static_cast<long>(kept) : 0;
    }
    long batch = batch_size.is_none() ? default_batch_size : whole_number(batch_size);
    if (batch <= 0) cannot_derive("batch_size is not positive");
    long steps = (samples + batch - 1) / batch * whole_number(epochs);
    if (steps <= 0) cannot_derive("training would run no batch");
    return steps;
}

py::object schedule_end(py::handle tf, py::handle begin_step, py::handle end_step, py::handle train_data,
                        py::handle batch_size, py::handle epochs, py::handle validation_split) {
    if (!end_step.equal(begin_step)) return py::reinterpret_borrow<py::object>(end_step);
    return begin_step + py::int_(training_steps(tf, train_data, batch_size, epochs, validation_split));
}

// The Keras whose models the toolkit wraps: Keras 2, as tf_keras where
// TensorFlow's own keras is Keras 3.
py::object toolkit_keras(py::handle tf) {
    py::object keras = tf.attr("keras");
    py::object version = py::getattr(keras, "version", py::none());
    if (!version.is_none() && py::str(version()).attr("startswith")("3.").cast<bool>())
        return py::module_::import("tf_keras");
    return keras;
}

// --- kovrel_pruning ---------------------------------------------------------------

void init(py::handle self, py::handle model) { kovrel::set(self, k_model, model); }

py::object pruning_model(py::handle self, py::handle train_data, py::handle train_labels, py::handle batch_size,
                         py::handle epochs, py::handle validation_split, py::handle initial_sparsity,
                         py::handle final_sparsity, py::handle begin_step, py::handle end_step) {
    py::module_ tempfile = py::module_::import("tempfile");
    py::module_ tf = py::module_::import("tensorflow");
    py::module_ tfmot = py::module_::import("tensorflow_model_optimization");
    py::object sparsity = tfmot.attr("sparsity").attr("keras");
    py::object prune_low_magnitude = sparsity.attr("prune_low_magnitude");

    py::object end = schedule_end(tf, begin_step, end_step, train_data, batch_size, epochs, validation_split);
    py::dict pruning_params;
    pruning_params["pruning_schedule"] =
        sparsity.attr("PolynomialDecay")("initial_sparsity"_a = initial_sparsity, "final_sparsity"_a = final_sparsity,
                                         "begin_step"_a = begin_step, "end_step"_a = end);

    py::object model_for_pruning = prune_low_magnitude(kovrel::get(self, k_model), **pruning_params);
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
    kovrel::Class(m, "kovrel_pruning", py::module_::import("builtins").attr("object"), class_doc)
        .method<init>("__init__", "model=None")
        .method<pruning_model>("pruning_model",
                               "train_data, train_labels, batch_size=128, epochs=2, validation_split=0.1, "
                               "initial_sparsity=0.5, final_sparsity=0.8, begin_step=0, end_step=0")
        .finish();
}

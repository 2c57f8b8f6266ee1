"""Keras pruning: kovrel_pruning.pruning_model.

Three layers of tests: importing the module loads no TensorFlow; a recording
stand-in for TensorFlow and the model-optimization toolkit checks what reaches
each library call; and a tiny tf-keras classifier is really pruned where
TensorFlow is installed.
"""
import importlib.util
import os
import subprocess
import sys
import tempfile
import types

import numpy as np
import pytest

from kovrel.explain.keras.kovrel_pruning import kovrel_pruning

HEAVY = ("tensorflow", "tensorflow_model_optimization", "tf_keras", "keras")


def test_import_and_construction_load_no_tensorflow():
    probe = (
        "import sys\n"
        "from kovrel.explain.keras.kovrel_pruning import kovrel_pruning\n"
        "kovrel_pruning(object())\n"
        f"print(sorted(m for m in sys.modules if m.split('.')[0] in {HEAVY!r}))\n"
    )
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout
    assert out == "[]\n"


def test_class_shape():
    assert len(kovrel_pruning.__doc__) == 481
    assert kovrel_pruning.__doc__.startswith("\n    This class is used to perform pruning")
    assert kovrel_pruning.__doc__.endswith("untrained models.\n    ")
    assert kovrel_pruning.pruning_model.__doc__ is None
    assert kovrel_pruning.__mro__[1:] == (object,)
    model = object()
    assert kovrel_pruning(model).model is model
    assert kovrel_pruning(model=model).model is model
    assert kovrel_pruning().model is None


# --- what reaches the libraries ------------------------------------------------------


class Recorder:
    """Stand-ins for TensorFlow, tf_keras and the toolkit that record every call."""

    def __init__(self, keras_version):
        self.calls = []
        calls = self.calls

        def recording(name, result=None):
            def call(*args, **kwargs):
                calls.append((name, args, kwargs))
                return result(*args, **kwargs) if result else types.SimpleNamespace(made_by=name, kwargs=kwargs)

            return call

        class Wrapped:
            compile = staticmethod(recording("compile"))
            fit = staticmethod(recording("fit"))

        def prune_low_magnitude(model, **kwargs):
            if model is None:  # as the toolkit answers
                raise ValueError("`prune_low_magnitude` can only prune an object of the following types")
            return Wrapped()

        def flatten(structure):
            if isinstance(structure, (list, tuple)):
                return [leaf for item in structure for leaf in flatten(item)]
            if isinstance(structure, dict):
                return [leaf for key in sorted(structure) for leaf in flatten(structure[key])]
            return [structure]

        # The loss must come from the Keras whose models the toolkit wraps.
        right = types.SimpleNamespace(SparseCategoricalCrossentropy=recording("loss"))
        wrong = types.SimpleNamespace(SparseCategoricalCrossentropy=recording("loss of the other Keras"))
        keras_3 = keras_version.startswith("3.")
        self.tf_keras = types.SimpleNamespace(losses=right if keras_3 else wrong)
        self.tensorflow = types.SimpleNamespace(
            nest=types.SimpleNamespace(flatten=flatten),
            keras=types.SimpleNamespace(version=lambda: keras_version, losses=wrong if keras_3 else right),
        )
        self.toolkit = types.SimpleNamespace(
            sparsity=types.SimpleNamespace(
                keras=types.SimpleNamespace(
                    PolynomialDecay=recording("PolynomialDecay"),
                    prune_low_magnitude=recording("prune_low_magnitude", prune_low_magnitude),
                    UpdatePruningStep=recording("UpdatePruningStep"),
                    PruningSummaries=recording("PruningSummaries"),
                )
            )
        )

    def install(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "tensorflow", self.tensorflow)
        monkeypatch.setitem(sys.modules, "tensorflow_model_optimization", self.toolkit)
        monkeypatch.setitem(sys.modules, "tf_keras", self.tf_keras)

    def call(self, name):
        (found,) = [(args, kwargs) for called, args, kwargs in self.calls if called == name]
        return found

    def names(self):
        return [name for name, _, _ in self.calls]


@pytest.fixture
def log_root(tmp_path, monkeypatch):
    """Where tempfile.mkdtemp() puts the pruning logs during the test."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


@pytest.fixture(params=["3.16.0", "2.21.0"], ids=["tf.keras is Keras 3", "tf.keras is Keras 2"])
def libraries(request, monkeypatch, log_root):
    recorder = Recorder(request.param)
    recorder.install(monkeypatch)
    return recorder


def data(samples):
    return np.zeros((samples, 4), np.float32), np.zeros(samples, np.int64)


def test_defaults_reach_schedule_compile_and_fit(libraries, log_root):
    x, y = data(1000)
    model = object()
    pruner = kovrel_pruning(model)
    result = pruner.pruning_model(x, y)

    assert libraries.names() == [
        "PolynomialDecay", "prune_low_magnitude", "loss", "compile",
        "UpdatePruningStep", "PruningSummaries", "fit",
    ]
    # 900 training samples after the 0.1 validation split: 8 batches of 128, 2 epochs.
    assert libraries.call("PolynomialDecay") == (
        (), {"initial_sparsity": 0.5, "final_sparsity": 0.8, "begin_step": 0, "end_step": 16, "frequency": 1})
    args, kwargs = libraries.call("prune_low_magnitude")
    assert args == (model,) and list(kwargs) == ["pruning_schedule"]
    assert kwargs["pruning_schedule"].made_by == "PolynomialDecay"
    assert libraries.call("loss") == ((), {"from_logits": True})
    (_, compile_kwargs) = libraries.call("compile")
    assert compile_kwargs["optimizer"] == "adam" and compile_kwargs["metrics"] == ["accuracy"]
    assert compile_kwargs["loss"].made_by == "loss" and list(compile_kwargs) == ["optimizer", "loss", "metrics"]

    (log_dir,) = log_root.iterdir()
    assert libraries.call("PruningSummaries") == ((), {"log_dir": str(log_dir)})
    fit_args, fit_kwargs = libraries.call("fit")
    assert fit_args[0] is x and fit_args[1] is y and len(fit_args) == 2
    callbacks = fit_kwargs.pop("callbacks")
    assert fit_kwargs == {"batch_size": 128, "epochs": 2, "validation_split": 0.1}
    assert [c.made_by for c in callbacks] == ["UpdatePruningStep", "PruningSummaries"]

    assert result is not model and result.compile is not None
    assert pruner.model is model


def test_every_call_leaves_its_own_log_dir(libraries, log_root):
    pruner = kovrel_pruning(object())
    pruner.pruning_model(*data(10))
    pruner.pruning_model(*data(10))
    first, second = [kwargs["log_dir"] for name, _, kwargs in libraries.calls if name == "PruningSummaries"]
    assert first != second
    assert sorted(str(p) for p in log_root.iterdir()) == sorted([first, second])


@pytest.mark.parametrize(
    "samples, settings, end_step, frequency",
    [
        (1000, {}, 16, 1),
        (1000, {"batch_size": None, "epochs": 1, "validation_split": 0.0}, 32, 2),
        (100, {"batch_size": 10, "epochs": 3, "validation_split": 0.25}, 24, 2),
        (100, {"batch_size": 10, "epochs": 3, "begin_step": 5, "end_step": 5}, 27, 2),
        (100, {"begin_step": 0, "end_step": 40}, 40, 4),
        (100, {"begin_step": 0, "end_step": 300}, 300, 30),
        (100, {"begin_step": 10, "end_step": 1010}, 1010, 100),
        (100, {"begin_step": 0, "end_step": 2**62}, 2**62, 64),
        (100, {"begin_step": 0, "end_step": 113}, 113, 1),
        (100, {"begin_step": np.int64(2), "end_step": np.int32(112)}, 112, 11),
        (100, {"begin_step": 7, "end_step": 3}, 3, 100),
        (100, {"begin_step": 0.0, "end_step": 30.0}, 30.0, 100),
    ],
    ids=["defaults", "Keras default batch, no split", "split", "zero span after begin", "end given",
         "tenth of the span", "long span", "huge span", "prime span", "NumPy steps", "end before begin",
         "steps not whole"],
)
def test_schedule_ends_on_the_run_s_last_step_and_updates_the_masks_there(libraries, samples, settings, end_step,
                                                                           frequency):
    kovrel_pruning(object()).pruning_model(*data(samples), **settings)
    schedule = libraries.call("PolynomialDecay")[1]
    assert (schedule["end_step"], schedule["frequency"]) == (end_step, frequency)
    assert schedule["begin_step"] is settings.get("begin_step", 0)


def test_the_schedule_s_span_reads_begin_before_end(libraries):
    read = []

    class Step:
        def __init__(self, value, name):
            self.value, self.name = value, name

        def __index__(self):
            read.append(self.name)
            return self.value

    kovrel_pruning(object()).pruning_model(*data(100), begin_step=Step(0, "begin"), end_step=Step(40, "end"))
    assert libraries.call("PolynomialDecay")[1]["frequency"] == 4
    assert read == ["begin", "end"]


def test_schedule_end_counts_the_first_array_of_multi_input_data(libraries):
    x, y = data(256)
    kovrel_pruning(object()).pruning_model({"image": x, "meta": x[:, :1]}, y, validation_split=0)
    assert libraries.call("PolynomialDecay")[1]["end_step"] == 4


@pytest.mark.parametrize(
    "train_data, settings, why",
    [
        ([1.0, 2.0, 3.0], {}, "not an array"),
        (np.float32(1.0), {}, "no first dimension"),
        (np.zeros((10, 4)), {"batch_size": 0}, "batch_size is not positive"),
        (np.zeros((10, 4)), {"epochs": 0}, "no batch"),
        (np.zeros((1, 4)), {"validation_split": 0.5}, "no batch"),
    ],
)
def test_underivable_schedule_end_fails_clearly_before_training(libraries, log_root, train_data, settings, why):
    with pytest.raises(ValueError, match=f"end_step equals begin_step.*{why}"):
        kovrel_pruning(object()).pruning_model(train_data, [0], **settings)
    assert libraries.names() == []
    assert list(log_root.iterdir()) == []


def samples_of(count):
    """Training data that says it holds `count` samples, of any size."""
    return types.SimpleNamespace(shape=(count, 4))


@pytest.mark.parametrize(
    "train_data, settings, end_step",
    [
        (samples_of(8), {"epochs": 2**62}, 2**62),
        (samples_of(8), {"batch_size": 2**63 - 1}, 2),
        (samples_of(8), {"batch_size": 2**200, "epochs": 3}, 3),
        (samples_of(2**70), {"batch_size": 2**40, "epochs": 1, "validation_split": 0}, 2**30),
        (samples_of(8), {"epochs": 2**63 - 1, "begin_step": 0, "end_step": 0}, 2**63 - 1),
    ],
    ids=["epochs 2**62", "batch_size 2**63-1", "batch_size 2**200", "2**70 samples", "end at the last step"],
)
def test_large_sizes_count_without_overflow(libraries, train_data, settings, end_step):
    kovrel_pruning(object()).pruning_model(train_data, [0], **settings)
    assert libraries.call("PolynomialDecay")[1]["end_step"] == end_step


@pytest.mark.parametrize(
    "train_data, settings, named",
    [
        (samples_of(8), {"epochs": 2**62, "batch_size": 4, "validation_split": 0}, "epochs=4611686018427387904"),
        (samples_of(8), {"epochs": 2**64}, "epochs=18446744073709551616"),
        (samples_of(2**62), {"batch_size": 1, "epochs": 2, "validation_split": 0}, "run, 9223372036854775808 batches"),
        (samples_of(10**400), {"validation_split": 0.5}, "train_data has more samples"),
        (samples_of(8), {"validation_split": float("-inf")}, "validation_split -inf"),
    ],
)
def test_sizes_past_the_toolkit_s_step_counter_are_named(libraries, log_root, train_data, settings, named):
    with pytest.raises(OverflowError, match=f"end_step equals begin_step.*{named}"):
        kovrel_pruning(object()).pruning_model(train_data, [0], **settings)
    assert libraries.names() == []
    assert list(log_root.iterdir()) == []


@pytest.mark.parametrize(
    "samples, settings, named",
    [
        (100, {"batch_size": 10, "epochs": 3, "begin_step": 27, "end_step": 27}, "begin_step 27 .* last step, 27,"),
        (100, {"batch_size": 10, "epochs": 3, "begin_step": 40, "end_step": 40}, "begin_step 40 .* last step, 27,"),
        (8, {"begin_step": 2**63 - 1, "end_step": 2**63 - 1}, "begin_step 9223372036854775807 .* last step, 2,"),
    ],
    ids=["at the last step", "after the run", "at the toolkit's last step"],
)
def test_schedule_beginning_at_or_after_the_run_s_end_is_refused(libraries, log_root, samples, settings, named):
    with pytest.raises(ValueError, match=f"end_step equals begin_step.*{named} and no batch would prune"):
        kovrel_pruning(object()).pruning_model(*data(samples), **settings)
    assert libraries.names() == []
    assert list(log_root.iterdir()) == []


def test_missing_model_fails_in_the_toolkit_before_any_log_dir(libraries, log_root):
    with pytest.raises(ValueError, match="can only prune"):
        kovrel_pruning().pruning_model(*data(10))
    assert "compile" not in libraries.names()
    assert list(log_root.iterdir()) == []


def test_argument_count_is_checked_before_any_import(monkeypatch):
    monkeypatch.setitem(sys.modules, "tensorflow", None)  # any import would fail
    pruner = kovrel_pruning(object())
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'train_labels'"):
        pruner.pruning_model(np.zeros((2, 2)))
    with pytest.raises(TypeError, match="positional arguments"):
        pruner.pruning_model(*range(10))
    with pytest.raises(ImportError):
        pruner.pruning_model(np.zeros((2, 2)), [0, 1])


# --- a real tf-keras classifier ------------------------------------------------------------


have_toolkit = all(importlib.util.find_spec(m) for m in ("tensorflow", "tensorflow_model_optimization", "tf_keras"))


@pytest.fixture(scope="module")
def keras():
    if not have_toolkit:
        pytest.skip("TensorFlow, tf_keras or the model-optimization toolkit is not installed")
    import tensorflow_model_optimization  # noqa: F401  (selects Keras 2 for tf.keras)
    import tf_keras

    return tf_keras


def tiny_classifier(keras):
    keras.utils.set_random_seed(0)
    return keras.Sequential([keras.Input(shape=(4,)), keras.layers.Dense(16, activation="relu"), keras.layers.Dense(3)])


def separable_data(samples):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(samples, 4)).astype(np.float32)
    return x, np.argmax(x[:, :3], axis=1)


def test_real_pruning_reaches_the_final_sparsity(keras, log_root):
    model = tiny_classifier(keras)
    pruner = kovrel_pruning(model)
    # 110 batches of one: the toolkit updates masks every 100 steps, so step
    # 100 prunes to 0.8 + (0.5 - 0.8) * (1 - 100/110)**3, about 0.7998.
    pruned = pruner.pruning_model(*separable_data(110), batch_size=1, epochs=1, validation_split=0.0)
    assert pruner.model is model and pruned is not model
    assert [type(layer).__name__ for layer in pruned.layers] == ["PruneLowMagnitude"] * 2
    for layer in pruned.layers:
        assert layer.pruning_schedule.end_step == 110
        kernel = layer.layer.kernel.numpy()
        assert 0.75 <= np.mean(kernel == 0) <= 0.85
    # TensorFlow may make temporary folders of its own beside the pruning logs.
    assert any(files for _, _, files in os.walk(log_root))


def test_real_defaults_train_the_wrapped_model(keras, log_root):
    model = tiny_classifier(keras)
    pruned = kovrel_pruning(model).pruning_model(*separable_data(200))
    # 180 training samples: 2 batches of 128 per epoch, 2 epochs.
    layer = pruned.layers[0]
    assert layer.pruning_schedule.end_step == 4
    assert int(layer.pruning_step.numpy()) == 4
    assert pruned.optimizer is not None and pruned.loss.get_config()["from_logits"] is True


def kernel_sparsities(pruned):
    return [float(np.mean(layer.layer.kernel.numpy() == 0)) for layer in pruned.layers]


@pytest.mark.parametrize(
    "samples, settings",
    [
        (2000, {}),
        (1000, {"end_step": 16}),
        (300, {"batch_size": 10, "epochs": 1, "validation_split": 0.0, "begin_step": 7, "end_step": 7}),
    ],
    ids=["defaults, 30 batches", "end given as the run's length", "pruning begins at step 7"],
)
def test_real_short_runs_reach_the_final_sparsity(keras, log_root, samples, settings):
    pruned = kovrel_pruning(tiny_classifier(keras)).pruning_model(*separable_data(samples), **settings)
    # 0.8 of the 64 and 48 kernel weights, rounded down to whole weights
    assert kernel_sparsities(pruned) == [51 / 64, 38 / 48]

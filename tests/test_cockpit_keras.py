"""The cockpit with a real tiny tf-keras classifier: training passes with the model
pushed after each, and the inference of one chosen sample shown in the panels."""
import functools
import os

import numpy as np
import pytest

from kovrel.cockpit import Cockpit
from cockpit_fakes import RIGHT, WRONG, FakeContext, FakeModelObject, cockpit_lines, typed

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
keras = pytest.importorskip("tf_keras")
tf = pytest.importorskip("tensorflow")

CLASSES = 3
TABLE = {"cat": 0, "dog": 1, "bird": 2}


def known_model():
    """Scores ten times the first three pixels of an image's top row, plus a bias that
    keeps the classes apart: its answer is known, and no two scores tie."""
    model = keras.Sequential([keras.layers.Flatten(input_shape=(4, 4)), keras.layers.Dense(CLASSES)])
    kernel = np.zeros((16, CLASSES), dtype=np.float32)
    kernel[np.arange(CLASSES), np.arange(CLASSES)] = 10.0
    model.layers[1].set_weights([kernel, np.array([0.0, 0.5, 1.0], dtype=np.float32)])
    model.compile(optimizer=keras.optimizers.SGD(0.0),
                  loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True))
    return model


def images(answers):
    """(samples, 4, 4) images whose top-row pixel `answer` is lit."""
    data = np.zeros((len(answers), 4, 4), dtype=np.float32)
    data[np.arange(len(answers)), 0, answers] = 0.2
    return data


class Recorded:
    """Wraps one method of the model, keeping the arguments of every call."""

    def __init__(self, model, name):
        self.calls, self.original = [], getattr(model, name)
        setattr(model, name, self)

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.original(*args, **kwargs)


@pytest.fixture(scope="module")
def model():
    return known_model()


@pytest.fixture
def context():
    return FakeContext()


def keras_cockpit(context, model):
    made = Cockpit(model, context, FakeModelObject(context.log))
    context.log.clear()
    return made


def pushes(context):
    """The samples pushed with the model: one keras, inputs, update chain each."""
    calls = context.calls("kmodel")
    assert [op for op, _, _ in calls] == ["keras", "inputs", "update"] * (len(calls) // 3)
    return [args[0] for op, args, _ in calls if op == "inputs"]


def test_training_fits_once_per_pass_and_pushes_samples_in_turn(context, model):
    data, labels = images([0, 1, 2, 0, 1]), np.array([0, 1, 2, 0, 1])
    fit = Recorded(model, "fit")
    try:
        made = keras_cockpit(context, model)
        assert made.keras_training(data, labels, None, "Classification", model_name="tiny", batch_size=2,
                                   epochs=6, verbose=0, validation_split=0.2) is model
    finally:
        del model.fit

    assert len(fit.calls) == 6
    for args, kwargs in fit.calls:
        assert args[0] is data and args[1] is labels
        assert kwargs == {"batch_size": 2, "verbose": 0, "validation_split": 0.2, "shuffle": True}
    keras_calls = [(args, kwargs) for op, args, kwargs in context.calls("kmodel") if op == "keras"]
    assert keras_calls == [((model,), {"name": "tiny"})] * 6
    # more passes than samples start over at sample 0
    assert [p.tolist() for p in pushes(context)] == [data[[i % 5]].tolist() for i in range(6)]


@pytest.mark.parametrize("model_type, epochs", [("regression", 2), ("classification", 0)])
def test_training_that_has_nothing_to_do(context, model, model_type, epochs):
    made = keras_cockpit(context, model)
    result = made.keras_training(images([0]), np.array([0]), None, model_type=model_type, epochs=epochs)
    assert result is (None if model_type == "regression" else model)
    assert context.log == []


def shown(context):
    """(operation, args, kwargs) of the calls on the display objects after the IO panel was made."""
    start = max(i for i, call in enumerate(context.log) if call[1] == "send_to") + 1
    return [call for call in context.log[start:] if call[0] != "kmodel"]


def ranked_lines(model, sample, table):
    scores = model.predict(sample, verbose=0)[0]
    probabilities = np.exp(scores - scores.max()) / np.exp(scores - scores.max()).sum()
    labels = list(table)
    return [f"{labels[c]}: {probabilities[c]!s}" for c in np.argsort(probabilities)[::-1]]


@pytest.mark.parametrize("table, targets, index, colour", [
    (TABLE, [0, 1, 2, 0, 1, 2], 2, RIGHT),
    (TABLE, [0, 1, 0, 0, 1, 2], 2, WRONG),
    ({0: "zero", 1: "one", 2: "two"}, [0, 1, 2, 0, 1, 2], -1, RIGHT),
])
def test_inference_shows_the_chosen_sample(context, model, capsys, table, targets, index, colour):
    data = images([0, 1, 2, 0, 1, 2])
    predict = Recorded(model, "predict")
    try:
        made = keras_cockpit(context, model)
        assert made.keras_inference(data, np.array(targets), table, model_name="tiny", verbose=0,
                                    debug_data_index=index) is model
    finally:
        del model.predict

    position = index % len(data)
    [(args, kwargs)] = predict.calls
    assert np.array_equal(args[0], data[[position]]) and kwargs == {}
    [pushed] = pushes(context)
    assert np.array_equal(pushed, data[[position]])
    lines = ranked_lines(model, data[[position]], table)
    assert cockpit_lines(capsys) == [f"This is top prediction {lines[0].split(':')[0]}"]

    calls = shown(context)
    scale, place, update = calls[:3]
    assert typed(scale) == typed(("image1", "scale", (30.0, 30.0, 30.0), {}))
    assert typed(place) == typed(("image1", "position", (-3, -5.5, -10), {}))
    image = update[3]["data"]
    assert image.dtype == np.float32 and np.array_equal(image, data[position] / np.float32(255.0))
    target = list(table)[targets[position]]
    texts = [(who, op, args) for who, op, args, _ in calls[3:]]
    assert texts == [
        ("text7", "text", ("PREDICTED",)), ("text7", "update", ()),
        ("text1", "text", (lines[0],)), ("text1", "color", (colour,)), ("text1", "update", ()),
        ("text2", "text", (lines[1],)), ("text2", "update", ()),
        ("text3", "text", (lines[2],)), ("text3", "update", ()),
        ("text4", "text", ("",)), ("text4", "update", ()),  # three classes: the last two lines blank
        ("text5", "text", ("",)), ("text5", "update", ()),
        ("text8", "text", ("TARGET",)), ("text8", "update", ()),
        ("text6", "text", (target,)), ("text6", "update", ()),
        ("text9", "text", (f"#{position}",)), ("text9", "update", ()),
    ]


def test_inference_of_a_missing_sample_fails_before_anything_is_shown(context, model):
    made = keras_cockpit(context, model)
    with pytest.raises(IndexError, match="debug_data_index 6 is out of range for 6 samples"):
        made.keras_inference(images([0] * 6), np.zeros(6, dtype=int), TABLE, debug_data_index=6)
    assert context.log == [] and made.panels_were_created is False


def test_later_inferences_reuse_the_io_panel(context, model):
    made = keras_cockpit(context, model)
    for index in (0, 1):
        made.keras_inference(images([0, 1]), np.array([0, 1]), TABLE, debug_data_index=index)
    assert [args for op, args, _ in context.calls("context") if op == "panel"] == [(name,) for name in (
        "io_panel", "bar", "input", "output")]
    assert context.calls("text9")[-2:] == [("text", ("#1",), {}), ("update", (), {})]


def test_training_and_inference_through_the_engine(engine, tmp_path, monkeypatch, model, capsys):
    monkeypatch.chdir(tmp_path)
    context = engine.context()
    made = Cockpit(model, context, context.model())
    data, labels = images([0, 1, 2, 0, 1]), np.array([0, 1, 2, 0, 1])

    made.keras_training(data, labels, list(TABLE), epochs=1, verbose=0)
    made.keras_inference(data, labels, TABLE, debug_data_index=1)

    onnx = [message.onnx for message in engine.received if message.type == "Onnx"]
    assert len(onnx) == 2 and onnx[0].onnx_filepath == str(tmp_path / "keras_model")
    assert os.path.isfile(onnx[0].onnx_filepath)
    assert np.array_equal(np.load(onnx[1].numpy_filepath), data[[1]])
    texts = [message.text.str_text for message in engine.received if message.type == "Text"]
    assert texts[0] == "PREDICTED" and texts[1].startswith("dog: ") and texts[-3:] == ["TARGET", "dog", "#1"]
    assert cockpit_lines(capsys) == ["This is top prediction dog"]


def dense_model(units, activation=None, loss=None, last=None):
    """A Dense classifier over the (4, 4) images: with three units, the known model's scores
    behind `activation` (then the layer `last`, if any); with one, a logit of 0.2 where the
    top row's second pixel is lit, else -3."""
    model = keras.Sequential([keras.layers.Flatten(input_shape=(4, 4)), keras.layers.Dense(units, activation)] +
                             ([last()] if last else []))
    kernel = np.zeros((16, units), dtype=np.float32)
    if units == 1:
        kernel[1, 0], bias = 16.0, np.array([-3.0], dtype=np.float32)
    else:
        kernel[np.arange(units), np.arange(units)], bias = 10.0, np.array([0.0, 0.5, 1.0], dtype=np.float32)
    model.layers[1].set_weights([kernel, bias])
    model.compile(optimizer=keras.optimizers.SGD(0.0), loss=loss or "mse")
    return model


def ranked_and_target(context):
    """(label, probability) of the ranked lines shown, and the target shown."""
    texts = [args[0] for who, op, args, _ in shown(context) if op == "text"]
    lines = [line.split(": ") for line in texts[1:6] if line]
    return [(label, float(p)) for label, p in lines], texts[7]


ANSWERS = [0, 1, 2, 0, 1, 2]


@pytest.mark.parametrize("labels, loss", [
    (np.array(ANSWERS, dtype=np.float32), "sparse_categorical_crossentropy"),
    (np.eye(3, dtype=np.float32)[ANSWERS], "categorical_crossentropy"),
    (np.array(ANSWERS).reshape(-1, 1), "sparse_categorical_crossentropy"),
    (np.array(ANSWERS, dtype=np.float64).reshape(-1, 1).tolist(), "sparse_categorical_crossentropy"),
], ids=["float classes", "one-hot", "column", "list of rows"])
def test_inference_takes_the_labels_that_training_takes(context, capsys, labels, loss):
    model = dense_model(3, "softmax", loss)
    made = keras_cockpit(context, model)
    made.keras_training(images(ANSWERS), np.asarray(labels), None, verbose=0)
    made.keras_inference(images(ANSWERS), labels, TABLE, debug_data_index=2)

    lines, target = ranked_and_target(context)
    assert lines[0][0] == "bird" and target == "bird"
    assert context.calls("text1")[-2] == ("color", (RIGHT,), {})


def named(name):
    """An activation that passes its input on, under the name of another."""
    def activation(x):
        return x
    activation.__name__ = name
    return activation


# A last activation is recognised as what it is, whatever its name: tf.nn.softmax is softmax_v2.
@pytest.mark.parametrize("activation, last, probabilities", [
    ("softmax", None, "as predicted"),
    (tf.nn.softmax, None, "as predicted"),
    (None, lambda: keras.layers.Activation(tf.nn.softmax), "as predicted"),
    (None, lambda: keras.layers.Activation("softmax"), "as predicted"),
    (None, keras.layers.Softmax, "as predicted"),
    (None, None, "softmax of the outputs"),
    ("sigmoid", None, "softmax of the outputs"),
    (tf.nn.sigmoid, None, "softmax of the outputs"),
    (named("softmax"), None, "softmax of the outputs"),
    # a partial of a softmax is a softmax, and of anything else what that is
    (functools.partial(tf.nn.softmax, axis=-1), None, "as predicted"),
    (functools.partial(keras.activations.softmax, axis=-1), None, "as predicted"),
    (functools.partial(tf.nn.sigmoid), None, "softmax of the outputs"),
    (functools.partial(named("softmax")), None, "softmax of the outputs"),
], ids=["softmax", "tf.nn.softmax", "Activation(tf.nn.softmax)", "Activation('softmax')", "Softmax layer", "none",
        "sigmoid", "tf.nn.sigmoid", "named softmax", "partial of tf.nn.softmax", "partial of Keras's softmax",
        "partial of tf.nn.sigmoid", "partial of a named softmax"])
def test_several_outputs_are_shown_as_probabilities(context, activation, last, probabilities):
    model = dense_model(3, activation, last=last)
    made = keras_cockpit(context, model)
    made.keras_inference(images([0]), np.array([0]), TABLE)

    predicted = model.predict(images([0]), verbose=0)[0]
    if probabilities == "softmax of the outputs":
        predicted = np.exp(predicted - predicted.max()) / np.exp(predicted - predicted.max()).sum()
    lines, target = ranked_and_target(context)
    assert [label for label, _ in lines] == ["cat", "bird", "dog"] and target == "cat"
    assert [p for _, p in lines] == pytest.approx(predicted[[0, 2, 1]].tolist(), rel=1e-6)
    if probabilities == "as predicted":  # shown as they are, to the last digit
        assert context.calls("text1")[-3] == ("text", (f"cat: {predicted[0]!s}",), {})


# The same p either way: the output behind a sigmoid, else the output's sigmoid.
@pytest.mark.parametrize("activation", ["sigmoid", tf.nn.sigmoid, tf.math.sigmoid, None, named("sigmoid"),
                                        functools.partial(tf.nn.sigmoid)],
                         ids=["sigmoid", "tf.nn.sigmoid", "tf.math.sigmoid", "none", "named sigmoid",
                              "partial of tf.nn.sigmoid"])
@pytest.mark.parametrize("answer, label", [(1, "yes"), (0, "no")])
def test_one_output_is_two_classes(context, capsys, activation, answer, label):
    model = dense_model(1, activation, "binary_crossentropy")
    made = keras_cockpit(context, model)
    made.keras_inference(images([answer]), np.array([float(answer)]), {"no": 0, "yes": 1})

    p_yes = 1 / (1 + np.exp(-(0.2 if answer else -3.0)))
    lines, target = ranked_and_target(context)
    assert dict(lines) == pytest.approx({"yes": p_yes, "no": 1 - p_yes}, rel=1e-5)
    assert lines[0][0] == ("yes" if answer else "no") and target == label
    assert cockpit_lines(capsys) == [f"This is top prediction {lines[0][0]}"]


@pytest.mark.parametrize("labels, outputs, refused", [
    (np.zeros((2, 2)), 3, r"of shape \(2,\)"),
    (np.zeros((2, 3, 3)), 3, r"of shape \(3, 3\)"),
    (np.array([0.5, 1.0]), 3, r"of shape \(\)"),
    # class indices outside 0..2, NaN and infinities
    (np.array([-1, 0]), 3, "of value -1"),
    (np.array([3, 0]), 3, "of value 3"),
    (np.array([[-1], [0]]), 3, r"of value \[-1\]"),
    (np.array([np.nan, 0.0]), 3, "of value nan"),
    (np.array([np.inf, 0.0]), 3, "of value inf"),
    (np.array([[np.nan, 1.0, 0.0], [1.0, 0.0, 0.0]]), 3, r"of value \[nan, 1.0, 0.0\]"),
    # one output: a 0/1 or probability target
    (np.array([np.nan, 1.0]), 1, "of value nan"),
    (np.array([2.0, 1.0]), 1, "of value 2.0"),
], ids=["two columns", "three axes", "a fraction", "-1", "the class count", "column", "NaN", "infinite", "row",
        "one output, NaN", "one output, 2"])
def test_inference_refuses_labels_that_name_no_class(context, model, labels, outputs, refused):
    made = keras_cockpit(context, model if outputs == 3 else dense_model(1, "sigmoid", "binary_crossentropy"))
    with pytest.raises(ValueError, match=r"keras_inference: test_data_id\[0\] " + refused +
                       f" names no class of a model with {outputs} outputs: a label is a class index"):
        made.keras_inference(images([0, 1]), labels, TABLE)
    assert made.panels_were_created is False

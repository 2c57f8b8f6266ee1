"""The inference cockpit: its panels and display objects (through recording fakes
of the engine context and everything it hands out), the ranking of scores, and
PyTorch training, validation and inference with real tiny models."""
import json
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

from cockpit_fakes import NO_TARGET, RIGHT, WRONG, Fake, FakeContext, FakeModelObject, cockpit_lines, ref, rgb, typed
from kovrel.cockpit import Cockpit, Metric

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402
from torch.utils.data import DataLoader, SubsetRandomSampler, TensorDataset  # noqa: E402


@pytest.fixture
def context():
    return FakeContext()


@pytest.fixture
def cockpit(context):
    made = Cockpit(None, context, FakeModelObject(context.log))
    context.log.clear()
    return made


# --- the cockpit object and its display objects --------------------------------------

INITIALIZED_LISTS = ["all_panel_io", "all_panel_bar", "all_panel_input", "all_panel_output", "all_ktxt_1",
                     "all_ktxt_2", "all_ktxt_3", "all_ktxt_4", "all_ktxt_5", "all_ktxt_target",
                     "all_ktxt_prediction", "all_ktxt_output", "all_images", "all_time_ktxt"]
ALL_LISTS = INITIALIZED_LISTS + ["all_ktxt_input"]

SUPER_PANEL = ("context", "panel", ("super_panel",),
               {"width": 0.33, "height": 1.0, "screen_x": 0.0, "screen_y": 0, "has_border": False})


def test_construction_makes_the_super_panel_and_nothing_else(context):
    kmodel = FakeModelObject(context.log)
    made = Cockpit(model="m", kcontext=context, kmodel=kmodel)

    assert typed(context.log) == typed([SUPER_PANEL, ("super_panel1", "remove_background", (), {})])
    assert (made.model, made.kcontext, made.kmodel) == ("m", context, kmodel)
    assert all(getattr(made, name) == [] for name in INITIALIZED_LISTS)
    assert not hasattr(made, "all_ktxt_input")
    assert made.panels_were_created is False


def test_only_the_metric_base_sets_tf_keras(monkeypatch, context):
    monkeypatch.setenv("TF_KERAS", "0")
    Cockpit(None, context, None)
    assert os.environ["TF_KERAS"] == "0"

    metric = Metric()
    assert os.environ["TF_KERAS"] == "1"
    with pytest.raises(AttributeError, match="kcontext"):
        metric._metric_initialization()


# One row per display object, in the order of making: how the context makes it
# (its arguments) and the chain of calls that follows.
BOLD, REGULAR, SIZE = ("roboto-mono-bold",), ("roboto-mono",), ("font_size", (0.18,), {})
DISPLAY_OBJECTS = [
    ("text1", ("",), [("position", (-3.5, 1.5, 4), {}), ("font", BOLD, {}), SIZE,
                      ("color", (rgb(150, 180, 60),), {})]),
    *[(f"text{n}", ("",), [("position", (-3.5, y, 4), {}), ("font", REGULAR, {}), SIZE,
                           ("color", (rgb(120, 110, 100),), {})])
      for n, y in [(2, 1.0), (3, 0.5), (4, 0.0), (5, -0.5)]],
    ("text6", ("",), [("position", (2, 1.5, 4), {}), ("font", BOLD, {}), SIZE, ("color", (rgb(130, 130, 80),), {})]),
    ("text7", ("",), [("position", (-3.5, 2, 4), {}), ("font", BOLD, {}), SIZE, ("color", (rgb(90, 90, 100),), {})]),
    ("text8", ("",), [("position", (2, 2, 4), {}), ("font", BOLD, {}), SIZE, ("color", (rgb(90, 90, 100),), {})]),
    ("text9", (), [("position", (-7.5, 0, 9), {}), ("font", REGULAR, {}), SIZE,
                   ("gradient", (), {"color_list": (rgb(140, 140, 144), rgb(180, 180, 190), rgb(180, 180, 190))}),
                   ("prefix", ("Debugging Model Input",), {}), ("postfix", ("",), {}), ("precision", (5,), {})]),
    ("text10", (), [("position", (7.5, 0, 9), {}), ("align", ("right",), {}), ("font", REGULAR, {}), SIZE,
                    ("color", (rgb(50, 50, 60),), {}), ("prefix", ("#",), {})]),
    ("image1", (), []),
]


def making(rows, number=0):
    """The expected log of making `rows`, the display objects of IO panel `number`."""
    log = []
    for label, args, chain in rows:
        kind = label.rstrip("0123456789")
        log.append(("context", kind, args, {}))
        renamed = f"{kind}{int(label[len(kind):]) + number * (10 if kind == 'text' else 1)}"
        log += [(renamed, *call) for call in chain]
    return log


def test_metric_initialization_makes_eleven_styled_objects_and_sends_none(cockpit, context):
    made = cockpit._metric_initialization()

    assert typed(context.log) == typed(making(DISPLAY_OBJECTS))
    assert [o.label for o in made] == [f"text{n}" for n in range(1, 10)] + ["image1", "text10"]
    assert [o.label for o in cockpit._metric_initialization()][0] == "text11"


# The three inner panels of one IO panel: the context's call, then the setters.
INNER_PANELS = [
    ("bar", {"width": 1.0, "height": 0.175, "screen_x": 0.0, "screen_y": 0.825, "navigation": ""},
     [("set_background_color", (), {"rgb": (0.07, 0.07, 0.1)}), ("set_border_alpha", (0.1,), {}),
      ("border", (0,), {})]),
    ("input", {"width": 0.45, "height": 0.825, "screen_x": 0.0, "navigation": ""},
     [("set_background_color", (), {"rgb": (0.02, 0.02, 0.03)}), ("set_border_alpha", (0.2,), {}),
      ("border", (0,), {})]),
    ("output", {"width": 0.55, "height": 0.825, "screen_x": 0.45, "navigation": ""},
     [("set_background_color", (), {"rgb": (0.025, 0.02, 0.025)}), ("set_border_alpha", (0.2,), {}),
      ("set_camera", (), {"position": (0, 0.75, 8.1), "aim": (0, 0.75, 0)}), ("border", (0,), {})]),
]


def inner_panels(number):
    log = []
    for name, kwargs, chain in INNER_PANELS:
        log.append(("context", "panel", (name,), kwargs))
        log += [(f"{name}{number}", *call) for call in chain]
    return log


def test_panel_initialization_configures_three_unsent_panels(cockpit, context):
    bar, input_panel, output = cockpit._panel_initialization()

    assert typed(context.log) == typed(inner_panels(1))
    assert (bar.label, input_panel.label, output.label) == ("bar1", "input1", "output1")


def io_panel(k, screen_y):
    """The expected log of stacking IO panel k (counted from 0) at screen_y."""
    n = k + 1
    io = f"io_panel{n}"
    texts = [f"text{10 * k + t}" for t in range(1, 11)]
    return [
        ("context", "panel", ("io_panel",), {"width": 1, "height": 0.2, "screen_y": screen_y, "has_border": False}),
        (io, "remove_background", (), {}), (io, "send_to", (ref("super_panel1"),), {}), (io, "update", (), {}),
        *inner_panels(n),
        *[call for name in ("bar", "input", "output")
          for call in [(f"{name}{n}", "send_to", (ref(io),), {}), (f"{name}{n}", "update", (), {})]],
        *making(DISPLAY_OBJECTS, k),
        (f"image{n}", "send_to", (ref(f"input{n}"),), {}),
        *[(text, "send_to", (ref(f"output{n}"),), {}) for text in texts[:8]],
        (texts[8], "send_to", (ref(f"bar{n}"),), {}), (texts[9], "send_to", (ref(f"bar{n}"),), {}),
    ]


def test_generate_io_panels_stacks_sends_and_attaches(cockpit, context):
    cockpit._generate_io_panels(2)

    expected = [("super_panel1", "update", (), {}), *io_panel(0, 0.8), *io_panel(1, 0.6000000000000001)]
    assert typed(context.log) == typed(expected)
    assert [o.label for o in cockpit.all_panel_io] == ["io_panel1", "io_panel2"]
    assert [o.label for o in cockpit.all_images] == ["image1", "image2"]
    assert [o.label for o in cockpit.all_ktxt_input] == ["text10", "text20"]
    assert [o.label for o in cockpit.all_time_ktxt] == ["text9", "text19"]
    assert all(len(getattr(cockpit, name)) == 2 for name in ALL_LISTS)


@pytest.mark.parametrize("count, height, screen_ys", [
    (5, 0.2, [0.8, 0.6000000000000001, 0.4000000000000001, 0.20000000000000007, 5.551115123125783e-17]),
    (6, 0.2, [0.8, 0.6000000000000001, 0.4000000000000001, 0.20000000000000007, 5.551115123125783e-17,
              -0.19999999999999996]),
    (2, 0.5, [0.5, 0.0]),
    (0, 0.2, []),
    (-1, 0.2, []),
])
def test_io_panels_step_down_from_the_top(cockpit, context, count, height, screen_ys):
    cockpit._generate_io_panels(panel_count=count, panel_height=height)

    made = [kwargs for op, args, kwargs in context.calls("context") if args == ("io_panel",)]
    assert [kwargs["screen_y"] for kwargs in made] == screen_ys
    assert all(kwargs["height"] == height for kwargs in made)
    assert context.calls("super_panel1") == [("update", (), {})]
    assert all(len(getattr(cockpit, name)) == len(screen_ys) for name in ALL_LISTS)


def test_a_panel_count_that_is_no_integer_fails_after_the_super_panel_is_sent(cockpit, context):
    cockpit.all_ktxt_1.append("old")
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        cockpit._generate_io_panels(2.0)
    assert context.calls("super_panel1") == [("update", (), {})]
    assert cockpit.all_ktxt_1 == []


def test_delete_io_panels_deletes_the_super_panel_once_and_starts_afresh(cockpit, context):
    cockpit._generate_io_panels(1)
    cockpit.panels_were_created = True
    old_input_texts = cockpit.all_ktxt_input
    context.log.clear()

    cockpit._delete_io_panels()

    assert typed(context.log) == typed([("super_panel1", "delete", (), {}), SUPER_PANEL,
                                        ("super_panel2", "remove_background", (), {})])
    assert cockpit.super_panel.label == "super_panel2"
    assert all(getattr(cockpit, name) == [] for name in INITIALIZED_LISTS)
    assert cockpit.all_ktxt_input is old_input_texts and len(old_input_texts) == 1
    assert cockpit.panels_were_created is False


def test_subclasses_replace_the_steps(context):
    class Quiet(Cockpit):
        def _panel_initialization(self):
            return Fake("b", context.log), Fake("i", context.log), Fake("o", context.log)

        def _metric_initialization(self):
            return tuple(Fake(f"d{n}", context.log) for n in range(11))

        def softmax(self, x):
            return np.array([0.1, 0.7, 0.2])

    made = Quiet(None, context, None)
    made._generate_io_panels(1)
    assert made.all_images[0].label == "d9" and made.all_panel_output[0].label == "o"
    classes, _ = made.postprocess("ignored")
    assert classes.tolist() == [1, 2, 0]


# --- ranking -------------------------------------------------------------------------

@pytest.mark.parametrize("scores, expected, dtype", [
    ([[2.0, 2.0, 2.0]], [1 / 3, 1 / 3, 1 / 3], np.float64),
    ([800.0, 801.0], [0.2689414213699951, 0.7310585786300049], np.float64),
    ([[5.0]], [1.0], np.float64),
    (np.array([[1, 2], [3, 4]], dtype=np.float32), np.exp([-3, -2, -1, 0]) / np.exp([-3, -2, -1, 0]).sum(),
     np.float32),
    ([3, 3], [0.5, 0.5], np.float64),
])
def test_softmax_of_the_flattened_scores(cockpit, scores, expected, dtype):
    prob = cockpit.softmax(np.asarray(scores))
    assert prob.ndim == 1 and prob.dtype == dtype
    np.testing.assert_allclose(prob, expected, rtol=1e-6)


@pytest.mark.parametrize("scores, error", [(np.array([]), ValueError), ([1.0, 2.0], AttributeError)])
def test_softmax_refuses_what_it_cannot_flatten_or_reduce(cockpit, scores, error):
    with pytest.raises(error):
        cockpit.softmax(scores)


@pytest.mark.parametrize("scores, classes, probabilities", [
    ([[1, 3, 2, 0]], [1, 2, 0, 3], [0.6439142598879724, 0.23688281808991013, 0.08714431874203257, 0.03205860328008499]),
    ([[0.5]], [0], [1.0]),
    ([[2.0, 9.0]], [1, 0], [0.9990889488055994, 0.0009110511944006454]),
])
def test_postprocess_ranks_classes_by_probability(cockpit, scores, classes, probabilities):
    ranked_classes, ranked_probabilities = cockpit.postprocess(np.array(scores))
    assert ranked_classes.tolist() == classes
    np.testing.assert_allclose(ranked_probabilities, probabilities, rtol=1e-12)


TABLE = {"cat": 0, "dog": 1, "bird": 2}


@pytest.mark.parametrize("classes, n, expected", [
    ((2, 0), 2, ["bird", "cat"]),
    ((2, 0), None, ["bird"]),
    ((2, 0), 0, []),
    ((2, 0), -1, []),
    ([-1], 1, ["bird"]),
    (np.array([1, 2]), 2, ["dog", "bird"]),
    ((2, 0), 3, IndexError),
    ([3], 1, IndexError),
    ([1.0], 1, TypeError),
    ((2, 0), 1.0, TypeError),
])
def test_image_map_reads_labels_by_class_index(cockpit, classes, n, expected):
    args = (classes, TABLE) if n is None else (classes, TABLE, n)
    if isinstance(expected, type):
        with pytest.raises(expected):
            cockpit.image_map(*args)
    else:
        assert cockpit.image_map(*args) == expected


class Named:
    """A label or a probability whose text notes itself in `read`."""

    def __init__(self, text, read):
        self.text, self.read = text, read

    def __str__(self):
        self.read.append(self.text)
        return self.text


def test_a_ranked_line_reads_the_probability_before_the_label(context):
    read = []

    class Ranks(Cockpit):
        def postprocess(self, scores):
            return [1, 0], [Named("0.8", read), Named("0.2", read)]

    model = type("Predicts", (), {"predict": lambda self, sample: np.array([[0.2, 0.8]])})()
    made = Ranks(model, context, FakeModelObject(context.log))
    made.keras_inference(np.zeros((1, 8, 8, 3)), np.array([1]), {Named("no", read): 0, Named("yes", read): 1})
    assert read == ["yes", "0.8", "yes", "0.2", "no"]  # the top label printed, then each line


# --- PyTorch -------------------------------------------------------------------------

class Picker(nn.Module):
    """Scores ten times the first `classes` pixels of an image's top row: its answer is known.
    The parameter only gives the optimizer something to hold; it never changes a score."""

    def __init__(self, classes=3):
        super().__init__()
        self.classes = classes
        self.unused = nn.Parameter(torch.zeros(1))
        self.modes = []

    def forward(self, x):
        self.modes.append(self.training)
        return x[:, 0, 0, : self.classes] * 10 + self.unused * 0


def known(answers, targets=None, channels=1):
    """Images whose top-row pixel `answer` is lit, labelled `targets` (the answers by default)."""
    images = torch.zeros(len(answers), channels, 8, 8)
    images[torch.arange(len(answers)), 0, 0, torch.tensor(answers)] = 1.0
    return TensorDataset(images, torch.tensor(answers if targets is None else targets))


def loader(dataset, batch_size=4, **kwargs):
    return DataLoader(dataset, batch_size=batch_size, **kwargs)


def torch_cockpit(context, model, writes=False):
    made = Cockpit(model, context, FakeModelObject(context.log, writes))
    context.log.clear()
    return made


def cross_entropy(model, batches):
    return sum(nn.functional.cross_entropy(model(x), y).item() for x, y in batches) / len(batches)


def test_validation_counts_the_samples_it_saw(context, capsys):
    model = Picker()
    right_nine = known([0, 1, 2, 0, 1, 2, 0, 1, 2, 0], [0, 1, 2, 0, 1, 2, 0, 1, 2, 2])
    whole = loader(right_nine)
    first_four = loader(right_nine, sampler=SubsetRandomSampler(range(4)))
    made = torch_cockpit(context, model)

    loss, accuracy = made.pytorch_test_loss("cpu", whole, nn.CrossEntropyLoss())
    assert accuracy == 0.9 and loss == pytest.approx(cross_entropy(model, list(whole)))
    assert cockpit_lines(capsys) == [f"Validation set: Average loss: {loss:.6f}, Accuracy: 9/10 (90%)"]
    assert model.training is False

    made.pytorch_test_loss("cpu", first_four, nn.CrossEntropyLoss())
    assert capsys.readouterr().out.endswith("Accuracy: 4/4 (100%)\n\n")


def test_training_accuracy_counts_the_samples_it_saw(context, capsys):
    model = Picker()
    half = loader(known([0, 1, 2, 0]), sampler=SubsetRandomSampler(range(2)))
    torch_cockpit(context, model).pytorch_train("cpu", half, torch.optim.SGD(model.parameters(), lr=0.1), 1,
                                                nn.CrossEntropyLoss(), half, None)
    assert "Training set: Average Accuracy: 1.000000" in cockpit_lines(capsys)


class OneLogit(nn.Module):
    """A binary classifier: one logit, +5 when the first pixel of the top row is lit, else -5;
    `squeezed` gives it as shape (N,) rather than (N, 1)."""

    def __init__(self, squeezed=False):
        super().__init__()
        self.squeezed = squeezed
        self.unused = nn.Parameter(torch.zeros(1))

    def forward(self, x):
        logit = x[:, 0, 0, :1] * 10 - 5 + self.unused * 0
        return logit.squeeze(1) if self.squeezed else logit


class Rows(nn.Module):
    """Class scores per position, shape (N, 3, 4), as a per-pixel classifier gives them."""

    def __init__(self):
        super().__init__()
        self.unused = nn.Parameter(torch.zeros(1))

    def forward(self, x):
        return x[:, 0, :3, :4] * 10 + self.unused * 0


class CountedSteps:
    """An optimizer that only counts its steps."""

    def __init__(self):
        self.steps = 0

    def zero_grad(self):
        pass

    def step(self):
        self.steps += 1


ANSWERS = [0, 1, 2, 0, 1, 2, 0, 1]  # the class that Picker gives each sample
TARGETS = [0, 1, 2, 0, 1, 2, 0, 2]  # the last one it gets wrong
FIRST_LIT = [[1.0], [0.0], [0.0], [1.0], [0.0], [0.0], [1.0], [1.0]]  # OneLogit gets the last one wrong


@pytest.mark.parametrize("model, targets, loss, batch_size", [
    # one-hot targets, in batches of as many samples as there are classes, and in others
    (Picker, nn.functional.one_hot(torch.tensor(TARGETS), 3).float(), nn.CrossEntropyLoss(), 3),
    (Picker, nn.functional.one_hot(torch.tensor(TARGETS), 3).float(), nn.CrossEntropyLoss(), 4),
    # one logit, as (N, 1) and squeezed to (N,), against targets of the same shape
    (OneLogit, torch.tensor(FIRST_LIT), nn.BCEWithLogitsLoss(), 4),
    (lambda: OneLogit(squeezed=True), torch.tensor(FIRST_LIT).squeeze(1), nn.BCEWithLogitsLoss(), 4),
    # class indices as a column (N, 1), and as integral floats
    (Picker, torch.tensor(TARGETS).unsqueeze(1), lambda output, target: output.sum(), 4),
    (Picker, torch.tensor(TARGETS).float(), lambda output, target: output.sum(), 4),
], ids=["one-hot, batch of 3 classes", "one-hot, batch of 4", "one logit", "one logit squeezed", "index column",
        "integral floats"])
def test_accuracy_reads_a_class_as_the_shapes_say(context, capsys, model, targets, loss, batch_size):
    images = known(ANSWERS).tensors[0]
    batches = loader(TensorDataset(images, targets), batch_size=batch_size)
    made = torch_cockpit(context, model())

    made.pytorch_train("cpu", batches, CountedSteps(), 1, loss, batches, None)
    _, accuracy = made.pytorch_test_loss("cpu", batches, loss)

    assert accuracy == 7 / 8
    printed = cockpit_lines(capsys)
    assert "Training set: Average Accuracy: 0.875000" in printed
    assert [line[line.index("Accuracy"):] for line in printed if line.startswith("Validation")] == [
        "Accuracy: 7/8 (88%)"] * 2


@pytest.mark.parametrize("model, targets, loss, shapes", [
    (Rows, torch.zeros(4, 4, dtype=torch.long), nn.CrossEntropyLoss(), r"\(4, 3, 4\) against targets of shape \(4, 4\)"),
    (Picker, torch.zeros(4, 2), lambda output, target: output.sum(), r"\(4, 3\) against targets of shape \(4, 2\)"),
])
def test_shapes_that_name_no_class_are_refused_before_any_step(context, capsys, model, targets, loss, shapes):
    batches = loader(TensorDataset(known([0, 1, 2, 0]).tensors[0], targets))
    made = torch_cockpit(context, model())
    optimizer = CountedSteps()

    with pytest.raises(ValueError, match="cannot count the right answers of scores of shape " + shapes):
        made.pytorch_train("cpu", batches, optimizer, 1, loss, batches, None)
    with pytest.raises(ValueError, match=shapes):
        made.pytorch_test_loss("cpu", batches, loss)

    assert optimizer.steps == 0
    assert not [line for line in cockpit_lines(capsys) if "Accuracy" in line]


def sigmoid_model_right_on_every_sample(seed):
    """nn.Sequential(Linear, Sigmoid) on 40 samples of 4 features, class 1 where the first is
    positive, with its answer (a probability) and targets (N, 1) that it gets right."""
    features = torch.randn(40, 4, generator=torch.Generator().manual_seed(seed))
    model = nn.Sequential(nn.Linear(4, 1), nn.Sigmoid())
    with torch.no_grad():
        model[0].weight.copy_(torch.tensor([[10.0, 0.0, 0.0, 0.0]]))
        model[0].bias.zero_()
    return model, features, (features[:, :1] > 0).float()


def assert_right_on_every_scored_sample(made, batches, loss, capsys, scored):
    """Trains one epoch and validates on `batches`: every sample scored is right, and the
    printed lines count `scored` samples."""
    made.pytorch_train("cpu", batches, CountedSteps(), 1, loss, batches, None)
    _, accuracy = made.pytorch_test_loss("cpu", batches, loss)

    assert accuracy == 1.0
    printed = cockpit_lines(capsys)
    assert "Training set: Average Accuracy: 1.000000" in printed
    assert [line[line.index("Accuracy"):] for line in printed if line.startswith("Validation")] == [
        f"Accuracy: {scored}/{scored} (100%)"] * 2


@pytest.mark.parametrize("loss", [nn.BCELoss(), nn.functional.binary_cross_entropy], ids=["BCELoss", "functional"])
@pytest.mark.parametrize("seed", [0, 1])
def test_one_probability_is_class_1_above_one_half(context, capsys, loss, seed):
    model, features, targets = sigmoid_model_right_on_every_sample(seed)
    assert 0 < targets.sum() < 40
    batches = loader(TensorDataset(features, targets), batch_size=8)
    made = torch_cockpit(context, model)

    assert_right_on_every_scored_sample(made, batches, loss, capsys, scored=40)


IGNORED = [-100 if n % 4 == 3 else a for n, a in enumerate(ANSWERS * 5)]  # a quarter of 40 ignored


@pytest.mark.parametrize("loss, targets, scored", [
    (nn.CrossEntropyLoss(ignore_index=-100), IGNORED, 30),
    (nn.functional.cross_entropy, IGNORED, 30),
    (nn.NLLLoss(ignore_index=7), [7 if t == -100 else t for t in IGNORED], 30),
    # an ignore_index that is a class: its targets are not scored, whatever the model says
    (nn.CrossEntropyLoss(ignore_index=1), [1 if t == -100 else t for t in IGNORED], 20),
    # one-hot targets: nothing is ignored
    (nn.CrossEntropyLoss(), nn.functional.one_hot(torch.tensor(ANSWERS * 5), 3).float(), 40),
], ids=["CrossEntropyLoss", "functional", "NLLLoss", "a class ignored", "one-hot"])
def test_targets_the_loss_ignores_are_neither_right_nor_scored(context, capsys, loss, targets, scored):
    images = known(ANSWERS * 5).tensors[0]
    batches = loader(TensorDataset(images, torch.as_tensor(targets)), batch_size=8)
    made = torch_cockpit(context, Picker())

    assert_right_on_every_scored_sample(made, batches, loss, capsys, scored)


def test_a_pass_that_scores_no_sample_has_no_accuracy(context, capsys):
    batches = loader(TensorDataset(known([0, 1]).tensors[0], torch.tensor([-100, -100])))
    _, accuracy = torch_cockpit(context, Picker()).pytorch_test_loss("cpu", batches, nn.CrossEntropyLoss())
    assert np.isnan(accuracy)
    assert cockpit_lines(capsys)[0].endswith("Accuracy: 0/0 (nan%)")


@pytest.mark.parametrize("method, rules", [
    ("pytorch_train", ["nn.BCELoss", "above 0.5", "above 0 for a logit loss", "ignore_index", "one-hot",
                       "outside 0..1"]),
    ("pytorch_test_loss", ["nn.BCELoss", "above 0.5", "above 0 for a logit loss", "ignore_index", "one-hot",
                           "outside 0..1"]),
    ("pytorch_inference", ["class 1 with p and class 0 with 1 - p", "nn.BCELoss", "sigmoid", "softmaxed", "one-hot",
                           "NaN", "ignore_index", "no target"]),
    ("keras_inference", ["class 1 with p and class 0 with 1 - p", "sigmoid", "softmax last activation", "one-hot",
                         "tf.nn.softmax", "NaN", "functools.partial"]),
])
def test_the_help_states_how_classes_are_read(method, rules):
    text = getattr(Cockpit, method).__doc__
    assert all(rule in text for rule in rules), text


@pytest.mark.parametrize("which", ["train_loader", "test_loader"])
def test_an_empty_loader_is_named(context, capsys, which):
    loaders = {"train_loader": loader(known([0, 1])), "test_loader": loader(known([0, 1]))}
    loaders[which] = []
    model = Picker()
    made = torch_cockpit(context, model)
    with pytest.raises(ValueError, match=f"{which} yielded no batch"):
        made.pytorch_train("cpu", loaders["train_loader"], torch.optim.SGD(model.parameters(), lr=0.1), 1,
                           nn.CrossEntropyLoss(), loaders["test_loader"], None)
    assert context.calls("kmodel") == []


def test_train_runs_one_pass_per_epoch_then_validates_and_pushes(context, capsys):
    model = Picker()
    train = known([0, 1, 2, 0, 1, 2, 0], [0, 1, 2, 0, 1, 2, 1])  # last batch: samples 4, 5 and 6
    test = known([2, 1], [2, 0])
    made = torch_cockpit(context, model)

    result = made.pytorch_train("cpu", loader(train), torch.optim.SGD(model.parameters(), lr=0.1), 3,
                                nn.CrossEntropyLoss(), loader(test), classes=None, model_name="net",
                                model_type="Classification", opset_version=13)

    assert result is model
    # every training pass in training mode, every validation in evaluation mode
    assert model.modes == [True, True, False] * 3
    batch_losses = [nn.functional.cross_entropy(model(x), y).item() for x, y in loader(train)]
    epoch = [f"\tTraining batch 1 Loss: {batch_losses[0]:.6f}", f"\tTraining batch 2 Loss: {batch_losses[1]:.6f}",
             f"Training set: Average loss: {sum(batch_losses) / 2:.6f}",
             "Training set: Average Accuracy: 0.857143",
             f"Validation set: Average loss: {cross_entropy(model, list(loader(test))):.6f}, Accuracy: 1/2 (50%)"]
    assert cockpit_lines(capsys) == ["Training on cpu"] + epoch * 3

    pushes = context.calls("kmodel")
    last_batch = train.tensors[0][4:]
    assert [op for op, _, _ in pushes] == ["torch", "inputs", "update"] * 3
    for e in range(3):
        (_, (pushed,), converted), (_, (shown,), _) = pushes[3 * e], pushes[3 * e + 1]
        assert pushed is model and converted["name"] == "net" and converted["opset_version"] == 13
        assert torch.equal(converted["inputs"], last_batch[[1]])
        assert isinstance(shown, np.ndarray) and np.array_equal(shown, last_batch[[(e + 1) % 3]].numpy())


def test_train_with_a_short_last_batch_pushes_what_is_there(context):
    model = Picker()
    made = torch_cockpit(context, model)
    made.pytorch_train("cpu", loader(known([0, 1, 2, 0, 1])), torch.optim.SGD(model.parameters(), lr=0.1), 2,
                       nn.CrossEntropyLoss(), loader(known([0])), None)

    last = known([0, 1, 2, 0, 1]).tensors[0][4:]
    pushed = [call for call in context.calls("kmodel") if call[0] in ("torch", "inputs")]
    assert torch.equal(pushed[0][2]["inputs"], last) and np.array_equal(pushed[1][1][0], last.numpy())
    assert len(pushed) == 4


@pytest.mark.parametrize("epochs, lines", [(0, ["Training on cpu"]), (1, None)])
def test_epochs_count_the_training_passes(context, capsys, epochs, lines):
    model = Picker()
    made = torch_cockpit(context, model)
    made.pytorch_train("cpu", loader(known([0, 1])), torch.optim.SGD(model.parameters(), lr=0.1), epochs,
                       nn.CrossEntropyLoss(), loader(known([0])), None)
    printed = cockpit_lines(capsys)
    assert printed == lines if lines else len(printed) == 5
    assert len(context.calls("kmodel")) == 3 * epochs


def test_epochs_that_are_no_integer_fail_after_the_device_line(context, capsys):
    model = Picker()
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        torch_cockpit(context, model).pytorch_train("cpu", loader(known([0])), None, 1.0, None, None, None)
    assert cockpit_lines(capsys) == ["Training on cpu"] and model.modes == []


def test_nothing_to_push_fails_with_the_data_s_own_error(context):
    class Fits:
        def fit(self, *args, **kwargs):
            pass

    with pytest.raises(IndexError):
        torch_cockpit(context, Fits()).keras_training(np.zeros((0, 4, 4)), np.zeros(0), None)

    model = Picker()
    full, empty = known([0, 1]).tensors, (torch.zeros(0, 1, 8, 8), torch.zeros(0, dtype=torch.long))
    with pytest.raises(IndexError):
        torch_cockpit(context, model).pytorch_train("cpu", [full, empty], torch.optim.SGD(model.parameters(), lr=0.1),
                                                    1, nn.CrossEntropyLoss(), [full], None)


@pytest.mark.parametrize("operation, more", [("pytorch_test_loss", ()), ("pytorch_inference", ({},))])
def test_a_failure_inside_a_pass_reaches_the_caller_with_gradients_on_again(context, operation, more):
    made = torch_cockpit(context, Picker())
    labels_without_to = [(torch.zeros(1, 1, 8, 8), 5)]
    with pytest.raises(AttributeError, match="'int' object has no attribute 'to'"):
        getattr(made, operation)("cpu", labels_without_to, nn.CrossEntropyLoss(), *more)
    assert torch.is_grad_enabled()


class Refused(Exception):
    pass


REFUSAL = Refused("labels refuse to be compared")


class Incomparable:
    """Labels of one sample whose `==` raises the user's own error."""

    data = property(lambda self: self)
    shape = (1,)

    def to(self, device):
        return self

    def __len__(self):
        return 1

    def __eq__(self, other):
        raise REFUSAL

    __hash__ = None


class Unbounded(Incomparable):
    """Class indices whose test against the classes' upper bound raises the user's own error; the
    lower bound's raises another, which the upper bound's comes before."""

    dtype = "int64"

    def __le__(self, other):
        raise REFUSAL

    def __ge__(self, other):
        raise Refused("the lower bound")


class UnboundedRows(Incomparable):
    """A row of class scores, likewise for its test against infinity and minus infinity."""

    dtype = "float32"
    shape = (1, 3)

    def __lt__(self, other):
        raise REFUSAL

    def __gt__(self, other):
        raise Refused("the lower bound")


@pytest.mark.parametrize("labels", [Incomparable, Unbounded, UnboundedRows])
@pytest.mark.parametrize("operation", ["pytorch_test_loss", "pytorch_train"])
def test_the_labels_own_comparison_error_reaches_the_caller_unchanged(context, operation, labels):
    model = Picker()
    made = torch_cockpit(context, model)
    batches = [(torch.zeros(1, 1, 8, 8), labels())]
    def summed(output, target):
        return output.sum()
    args = {"pytorch_test_loss": ("cpu", batches, summed),
            "pytorch_train": ("cpu", batches, torch.optim.SGD(model.parameters(), lr=0.1), 1, summed, batches, None)}

    with pytest.raises(Refused) as caught:
        getattr(made, operation)(*args[operation])

    assert caught.value is REFUSAL
    assert torch.is_grad_enabled()


class Pushed(Exception):
    pass


@pytest.mark.parametrize("operation", ["pytorch_train", "pytorch_inference"])
def test_the_sample_for_the_model_object_is_taken_before_the_model_is_read(context, tmp_path, operation):
    read = []

    class Batch:
        """One sample that notes when it is indexed."""

        shape = (1, 1, 8, 8)

        def to(self, device):
            return self

        def __getitem__(self, index):
            read.append("sample")
            return self

    class Scores:
        """A model whose class scores are fixed."""

        def train(self):
            pass

        eval = train

        def __call__(self, data):
            return torch.tensor([[1.0, 0.0, 0.0]])

    class Traced(Cockpit):
        model = property(lambda self: read.append("model") or self._model,
                         lambda self, model: setattr(self, "_model", model))

        def pytorch_test_loss(self, *args):
            pass

    def push(*args, **kwargs):
        raise Pushed

    made = Traced(Scores(), context, type("Converts", (), {"torch": staticmethod(push)})())
    batches = [(Batch(), torch.tensor([0]))]
    loss = type("Loss", (), {"item": lambda self: 0.0, "backward": lambda self: None})
    optimizer = type("Steps", (), {"zero_grad": lambda self: None, "step": lambda self: None})()
    name = str(tmp_path / "net.onnx")
    with pytest.raises(Pushed):
        if operation == "pytorch_train":
            made.pytorch_train("cpu", batches, optimizer, 1, lambda output, target: loss(), batches, None,
                               model_name=name)
        else:
            made.pytorch_inference("cpu", batches, None, {"a": 0}, model_name=name)
    assert read[-2:] == ["sample", "model"]


def test_train_refuses_a_model_type_it_does_not_train(context, capsys):
    model = Picker()
    made = torch_cockpit(context, model)
    with pytest.raises(ValueError, match="model_type 'regression'"):
        made.pytorch_train("cpu", loader(known([0])), None, 1, None, None, None, model_type="regression")
    assert model.modes == [] and model.training and context.log == [] and cockpit_lines(capsys) == []


# pytorch_inference: what one batch shows, given the debug sample's ranking.
def shown_texts(lines, target, index, top_colour):
    """The display calls of one refresh, after the image."""
    calls = [("text7", "text", ("PREDICTED",), {}), ("text7", "update", (), {})]
    for n in range(5):
        line = lines[n] if n < len(lines) else ""
        calls.append((f"text{n + 1}", "text", (line,), {}))
        if n == 0:
            calls.append(("text1", "color", (top_colour,), {}))
        calls.append((f"text{n + 1}", "update", (), {}))
    return calls + [("text8", "text", ("TARGET",), {}), ("text8", "update", (), {}),
                    ("text6", "text", (target,), {}), ("text6", "update", (), {}),
                    ("text9", "text", (f"#{index}",), {}), ("text9", "update", (), {})]


def refreshes(context):
    """The display calls after the IO panel was made, split per refresh (each starts at the image's scale)."""
    start = max(i for i, c in enumerate(context.log) if c[1] == "send_to" and c[0].startswith("text")) + 1
    calls = context.log[start:]
    out = []
    for call in calls:
        if call[:2] == ("image1", "scale"):
            out.append([])
        if call[0] != "kmodel":
            out[-1].append(call)
    return out


@pytest.mark.parametrize("table, targets, colour", [
    ({"zero": 0, "one": 1, "two": 2, "three": 3, "four": 4, "five": 5}, [2, 1, 0, 5], RIGHT),
    ({"zero": 0, "one": 1, "two": 2, "three": 3, "four": 4, "five": 5}, [1, 1, 0, 5], WRONG),
    ({0: "zero", 1: "one", 2: "two", 3: "three", 4: "four", 5: "five"}, [2, 1, 0, 5], RIGHT),
])
def test_inference_shows_the_debug_sample_of_each_batch(context, table, targets, colour):
    model = Picker(6)
    data = known([2, 1, 0, 5], targets, channels=3)
    made = torch_cockpit(context, model)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert made.pytorch_inference("cpu", loader(data, 2), None, table, model_name="net") is model
    assert not [w for w in caught if "softmax" in str(w.message)]
    assert made.panels_were_created and model.training is False

    [(_, (converted,), convert_kw), *pushes] = context.calls("kmodel")
    assert converted is model and convert_kw["name"] == "net" and convert_kw["opset_version"] == 12
    assert torch.equal(convert_kw["inputs"], data.tensors[0][[0]])
    assert [op for op, _, _ in pushes] == ["inputs", "update"] * 2
    assert np.array_equal(pushes[2][1][0], data.tensors[0][[2]].numpy())

    first, second = refreshes(context)
    scale, position, update = first[:3]
    assert typed(scale) == typed(("image1", "scale", (15.0, 15.0, 15.0), {}))
    assert typed(position) == typed(("image1", "position", (-3, -5, -10), {}))
    image = data.tensors[0][0].numpy().transpose(1, 2, 0)
    assert update[:3] == ("image1", "update", ()) and list(update[3]) == ["data"]
    assert np.array_equal(update[3]["data"], image) and update[3]["data"].dtype == np.float32
    labels = list(table)
    probs = nn.functional.softmax(model(data.tensors[0][[0]]), dim=1)[0].detach().numpy()
    lines = [f"{labels[c]}:{probs[c]!s}" for c in np.argsort(probs)[::-1][:5]]
    assert first[3:] == shown_texts(lines, labels[targets[0]], 0, colour)
    assert second[3:][-2] == ("text9", "text", ("#0",), {})


def test_a_binary_classifier_fills_two_lines_and_blanks_the_rest(context):
    made = torch_cockpit(context, Picker(2))
    made.pytorch_inference("cpu", loader(known([1, 0]), 2), None, {"no": 0, "yes": 1})

    [shown] = refreshes(context)
    texts = [args[0] for who, op, args, _ in shown if op == "text"]
    assert texts[1].startswith("yes:") and texts[2].startswith("no:") and texts[3:6] == ["", "", ""]
    assert texts[6:] == ["TARGET", "yes", "#0"]


def one_output(probability):
    """One output per image: a logit of 0.2 where the top row's second pixel is lit, else -3;
    behind a sigmoid where `probability` is set (p(yes) = 0.5498...)."""
    layers = [nn.Flatten(), nn.Linear(64, 1)] + ([nn.Sigmoid()] if probability else [])
    model = nn.Sequential(*layers)
    with torch.no_grad():
        model[1].weight.zero_()
        model[1].weight[0, 1] = 3.2
        model[1].bias.fill_(-3.0)
    return model


def shown_lines(shown):
    """(label, probability) of the ranked lines that a refresh filled, and its target."""
    texts = [args[0] for who, op, args, _ in shown if op == "text"]
    lines = [line.split(":") for line in texts[1:6] if line]
    return [(label, float(p)) for label, p in lines], texts[7]


@pytest.mark.parametrize("probability, loss, targets", [
    (True, nn.BCELoss(), [[1.0], [0.0]]),
    (True, nn.functional.binary_cross_entropy, [1.0, 0.0]),
    (False, nn.BCEWithLogitsLoss(), [[1.0], [0.0]]),
    (False, None, [1, 0]),
], ids=["BCELoss", "functional", "logit", "logit, no loss"])
def test_one_output_is_two_classes(context, probability, loss, targets):
    made = torch_cockpit(context, one_output(probability))
    data = TensorDataset(known([1, 0]).tensors[0], torch.tensor(targets))
    made.pytorch_inference("cpu", loader(data, 2), loss, {"no": 0, "yes": 1}, debug_data_index=0)

    [shown] = refreshes(context)
    p_yes = 1 / (1 + np.exp(-0.2))
    lines, target = shown_lines(shown)
    assert [label for label, _ in lines] == ["yes", "no"] and target == "yes"
    assert [p for _, p in lines] == pytest.approx([p_yes, 1 - p_yes], rel=1e-6)
    assert ("text1", "color", (RIGHT,), {}) in shown


ONE_HOT = nn.functional.one_hot(torch.tensor([2, 1, 0, 5]), 6)


@pytest.mark.parametrize("targets", [
    ONE_HOT.float(), ONE_HOT.float() * 0.9 + 0.01, torch.tensor([[2], [1], [0], [5]]),
    torch.tensor([2.0, 1.0, 0.0, 5.0]), torch.tensor([[2.0], [1.0], [0.0], [5.0]]),
], ids=["one-hot", "probabilities", "column", "integral floats", "float column"])
def test_inference_reads_the_target_class_as_the_accuracy_count_does(context, targets):
    made = torch_cockpit(context, Picker(6))
    data = TensorDataset(known([2, 1, 0, 5]).tensors[0], targets)
    made.pytorch_inference("cpu", loader(data, 2), None, {str(n): n for n in range(6)})

    first, second = refreshes(context)
    assert [shown_lines(r)[1] for r in (first, second)] == ["2", "0"]
    assert ("text1", "color", (RIGHT,), {}) in first and ("text1", "color", (RIGHT,), {}) in second


@pytest.mark.parametrize("targets, loss, outputs, refused", [
    (torch.zeros(4, 2), None, 6, r"sample 0 of shape \(2,\)"),
    (torch.zeros(4, 2, 6), None, 6, r"sample 0 of shape \(2, 6\)"),
    (torch.tensor([1.5, 1.0, 0.0, 5.0]), None, 6, r"sample 0 of shape \(\)"),
    # class indices outside 0..5 that the loss does not ignore, NaN and infinities
    (torch.tensor([2, 1, -1, 5]), None, 6, "sample 2 of value -1"),
    (torch.tensor([2, 1, 0, 6]), nn.CrossEntropyLoss(), 6, "sample 3 of value 6"),
    (torch.tensor([2, 1, -100, 5]), nn.CrossEntropyLoss(ignore_index=-1), 6, "sample 2 of value -100"),
    (torch.tensor([[2], [1], [-1], [5]]), None, 6, r"sample 2 of value \[-1\]"),
    (torch.tensor([2.0, float("nan"), 0.0, 5.0]), None, 6, "sample 1 of value nan"),
    (torch.tensor([2.0, 1.0, float("inf"), 5.0]), None, 6, "sample 2 of value inf"),
    (ONE_HOT.float().index_fill(1, torch.tensor([3]), float("-inf")), None, 6,
     r"sample 0 of value \[0.0, 0.0, 1.0, -inf, 0.0, 0.0\]"),
    # one output: a 0/1 or probability target
    (torch.tensor([1.0, float("nan"), 0.0, 1.0]), nn.BCEWithLogitsLoss(), 1, "sample 1 of value nan"),
    (torch.tensor([1.0, 0.0, 2.0, 1.0]), nn.BCEWithLogitsLoss(), 1, "sample 2 of value 2.0"),
    (torch.tensor([[1], [0], [-1], [1]]), None, 1, r"sample 2 of value \[-1\]"),
], ids=["two columns", "three axes", "a fraction", "-1", "the class count", "ignored by another loss", "column",
        "NaN", "infinite", "row", "one output, NaN", "one output, 2", "one output, -1"])
def test_inference_refuses_targets_that_name_no_class(context, targets, loss, outputs, refused):
    made = torch_cockpit(context, Picker(6) if outputs == 6 else one_output(False))
    data = TensorDataset(known([2, 1, 0, 5]).tensors[0], targets)
    with pytest.raises(ValueError, match=r"pytorch_inference: the target of " + refused +
                       f" names no class of a model with {outputs} outputs: a label is a class index"):
        made.pytorch_inference("cpu", loader(data, 4), loss, {str(n): n for n in range(6)})
    assert refreshes_made(context) == 0


def summed(output, target):
    return output.sum()


# Targets that name no class, the third of a batch of four each time: the count and the view refuse them alike.
NAMING_NO_CLASS = {
    "one output, NaN": (1, [[1.0], [0.0], [float("nan")], [1.0]], nn.BCEWithLogitsLoss(), "[nan]"),
    "one output, -1": (1, [[1.0], [0.0], [-1.0], [1.0]], nn.BCEWithLogitsLoss(), "[-1.0]"),
    "one output, 2": (1, [[1.0], [0.0], [2.0], [1.0]], nn.BCEWithLogitsLoss(), "[2.0]"),
    "one output, infinite": (1, [[1.0], [0.0], [float("inf")], [1.0]], nn.BCEWithLogitsLoss(), "[inf]"),
    "class index -1": (6, [2, 1, -1, 5], summed, "-1"),
    "the class count": (6, [2, 1, 6, 5], summed, "6"),
    "float column, infinite": (6, [[2.0], [1.0], [float("inf")], [5.0]], summed, "[inf]"),
    "probability row, NaN": (6, ONE_HOT.float().index_fill(0, torch.tensor([2]), float("nan")), nn.CrossEntropyLoss(),
                             "[nan, nan, nan, nan, nan, nan]"),
}


@pytest.mark.parametrize("outputs, targets, loss, value", NAMING_NO_CLASS.values(), ids=NAMING_NO_CLASS.keys())
def test_the_accuracy_count_refuses_the_targets_that_inference_refuses(context, capsys, outputs, targets, loss,
                                                                       value):
    made = torch_cockpit(context, Picker(6) if outputs == 6 else one_output(False))
    batches = loader(TensorDataset(known([2, 1, 0, 5]).tensors[0], torch.as_tensor(targets)), batch_size=4)
    optimizer = CountedSteps()
    named = re.escape(f" of value {value} names no class of a model with {outputs} outputs: a label is a class index")

    with pytest.raises(ValueError, match="^pytorch_inference: the target of sample 2" + named):
        made.pytorch_inference("cpu", batches, loss, {str(n): n for n in range(6)})
    with pytest.raises(ValueError, match="^pytorch_test_loss: the target of sample 2 of batch 1" + named):
        made.pytorch_test_loss("cpu", batches, loss)
    with pytest.raises(ValueError, match="^pytorch_train: the target of sample 2 of batch 1" + named):
        made.pytorch_train("cpu", batches, optimizer, 1, loss, batches, None)

    assert optimizer.steps == 0
    assert not [line for line in cockpit_lines(capsys) if "Accuracy" in line]


@pytest.mark.parametrize("loss, ignored, first", [
    (nn.CrossEntropyLoss(), -100, ("cat", RIGHT)),
    (nn.functional.cross_entropy, -100, ("cat", RIGHT)),
    (nn.CrossEntropyLoss(ignore_index=255), 255, ("cat", RIGHT)),
    (nn.NLLLoss(ignore_index=-1), -1, ("cat", RIGHT)),
    (nn.CrossEntropyLoss(ignore_index=0), 0, ("", NO_TARGET)),  # a class: every target 0 is ignored
    (nn.CrossEntropyLoss(), -100.0, ("cat", RIGHT)),  # float class indices
], ids=["CrossEntropyLoss", "functional", "255", "-1", "a class", "floats"])
def test_inference_shows_a_target_the_loss_ignores_as_no_target(context, loss, ignored, first):
    answers = [2, 0, 1, 2, 0, 0]
    targets = [ignored if n == 4 else a for n, a in enumerate(answers)]
    data = TensorDataset(known(answers).tensors[0], torch.tensor(targets))
    made = torch_cockpit(context, Picker())
    made.pytorch_inference("cpu", loader(data, 3), loss, {"cat": 0, "dog": 1, "bird": 2}, debug_data_index=1)

    shown = refreshes(context)
    assert [shown_lines(r)[0][0][0] for r in shown] == ["cat", "cat"]
    colours = [[args[0] for _, op, args, _ in r if op == "color"] for r in shown]
    assert [(shown_lines(r)[1], *c) for r, c in zip(shown, colours)] == [first, ("", NO_TARGET)]


def refreshes_made(context):
    return sum(1 for call in context.log if call[:2] == ("image1", "scale"))


@pytest.mark.parametrize("index, sizes, shown", [
    (-1, [3, 2], [2, 1]),   # counted from the end of each batch
    (2, [3, 2], [2]),       # a batch without the sample is skipped
    (0, [3, 2], [0, 0]),
])
def test_one_index_for_push_ranking_and_display(context, index, sizes, shown):
    model = Picker(6)
    data = known([0, 1, 2, 3, 4])
    made = torch_cockpit(context, model)
    made.pytorch_inference("cpu", loader(data, 3), None, {str(n): n for n in range(6)}, debug_data_index=index)

    starts = np.cumsum([0] + sizes)
    pushed = [args[0] for op, args, _ in context.calls("kmodel") if op == "inputs"]
    wanted = [data.tensors[0][[start + s]].numpy() for start, s in zip(starts, shown)]
    assert len(pushed) == len(wanted) and all(np.array_equal(p, w) for p, w in zip(pushed, wanted))
    made_refreshes = refreshes(context)
    assert [r[-2][2] for r in made_refreshes] == [(f"#{s}",) for s in shown]
    top_lines = [r[5][2][0] for r in made_refreshes]
    assert [line.split(":")[0] for line in top_lines] == [str(start + s) for start, s in zip(starts, shown)]


def test_an_index_that_no_batch_has_shows_nothing(context):
    made = torch_cockpit(context, Picker(6))
    with pytest.raises(IndexError, match="debug_data_index 3 is in no batch"):
        made.pytorch_inference("cpu", loader(known([0, 1, 2]), 2), None, {str(n): n for n in range(6)},
                               debug_data_index=3)
    assert [c for c in context.log if c[0] != "kmodel"] == []
    assert made.panels_were_created is False


# A batch whose size reads 200,001 the first time and 1 afterwards: the size is
# read once, and every index the cockpit takes from it is checked against the
# samples the batch really holds, which here raise their own IndexError.
SHRINKING_BATCH = """
import json, sys
import torch
sys.path.insert(0, sys.argv[1])
from cockpit_fakes import FakeContext, FakeModelObject
from kovrel.cockpit import Cockpit


class Shrinking:
    def __init__(self, images):
        self.images, self.reads = images, 0

    @property
    def shape(self):
        self.reads += 1
        return (200_001, *self.images.shape[1:]) if self.reads == 1 else self.images.shape

    def to(self, device):
        return self

    def __getitem__(self, index):  # a list picks samples; a plain index always answers
        return self.images[index] if isinstance(index, list) else self.images[0]


class Scores(torch.nn.Module):
    def forward(self, x):
        return x[:, 0, 0, :3]


context = FakeContext()
made = Cockpit(Scores(), context, FakeModelObject(context.log))
batch = (Shrinking(torch.zeros(1, 3, 8, 8)), torch.tensor([0]))
try:
    made.pytorch_inference("cpu", [batch], None, {"a": 0, "b": 1, "c": 2}, model_name=sys.executable,
                           debug_data_index=200_000)
except IndexError as error:
    print(json.dumps(["IndexError", made.panels_were_created]))
"""


def test_a_batch_whose_size_shrinks_raises_index_error_instead_of_reading_past_it():
    done = subprocess.run([sys.executable, "-c", SHRINKING_BATCH, os.path.dirname(__file__)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == ["IndexError", False]


@pytest.mark.parametrize("writes, exists_before, conversions", [(True, False, 1), (False, False, 2), (False, True, 0)])
def test_inference_converts_at_most_once_and_only_without_the_file(context, tmp_path, monkeypatch, writes,
                                                                    exists_before, conversions):
    monkeypatch.chdir(tmp_path)
    if exists_before:
        (tmp_path / "pytorch_model").write_bytes(b"")
    made = torch_cockpit(context, Picker(6), writes=writes)
    for _ in range(2):
        made.pytorch_inference("cpu", loader(known([0, 1, 2, 3, 4]), 2), None, {str(n): n for n in range(6)})
    assert [op for op, _, _ in context.calls("kmodel")].count("torch") == conversions
    # the second call reuses the IO panel
    assert [args for op, args, _ in context.calls("context") if op == "panel"].count(("io_panel",)) == 1


def test_an_empty_test_loader_runs_nothing(context):
    model = Picker()
    made = torch_cockpit(context, model)
    assert made.pytorch_inference("cpu", [], None, {}) is model
    assert context.log == [] and model.training is False


# --- against the stand-in engine -------------------------------------------------------

def test_the_tour_trains_and_runs_through_the_engine(engine, tmp_path, capsys):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
    try:
        import tour_cockpit
    finally:
        sys.path.pop(0)

    loss, accuracy = tour_cockpit.run(engine.context(), str(tmp_path))

    assert 0.0 <= accuracy <= 1.0
    kinds = [message.type for message in engine.received]
    assert kinds.count("Panel") == 5 and kinds.count("Image") == 3 and kinds.count("Text") == 27
    onnx = [message.onnx for message in engine.received if message.type == "Onnx"]
    assert len(onnx) == 2 + 3 and os.path.isfile(onnx[0].onnx_filepath)
    assert onnx[0].onnx_filepath == str(tmp_path / "tour_cockpit.onnx")
    assert "PREDICTED" in [message.text.str_text for message in engine.received]
    assert len([line for line in cockpit_lines(capsys) if line.startswith("Validation")]) == 3

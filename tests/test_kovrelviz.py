"""The model viewers: what they call on the engine context, the image and model objects and remap."""
import array
import collections
import collections.abc
import io
import itertools
import types

import numpy as np
import pytest

import kovrel
import kovrel.KovrelViz as viewers
from kovrel.KovrelViz import KerasViz, KovrelViz, OnnxViz, TorchViz

VIEWERS = [KovrelViz, TorchViz, OnnxViz, KerasViz]
POSITION = ("position", (-10.0, 2.5, 0.0), {})
SCALE = ("scale", (0.25, 0.25, 0.0), {})


class Fake:
    """Stands for the context, the image object and the model object: logs every call
    as (label, operation, args, kwargs) and returns itself, so that chains go on.

    returns  operation -> what a call returns in place of the object
    raises   operation -> errors that successive calls raise, one each
    """

    def __init__(self, label, log, returns=None, raises=None):
        self.label, self.log = label, log
        self.returns, self.raises = returns or {}, raises or {}

    def __getattr__(self, operation):
        if operation.startswith("__"):
            raise AttributeError(operation)

        def call(*args, **kwargs):
            self.log.append((self.label, operation, args, kwargs))
            if self.raises.get(operation):
                raise self.raises[operation].pop(0)
            return self.returns.get(operation, self)

        return call


class FakeTensor:
    """A CPU tensor's face (indexing, detach, cpu, numpy) over a NumPy array, logging the conversions."""

    def __init__(self, array, log):
        self.array, self.log = np.asarray(array), log

    def __getitem__(self, index):
        self.log.append(("tensor", "getitem", (index,), {}))
        return FakeTensor(self.array[index], self.log)

    def detach(self):
        self.log.append(("tensor", "detach", (), {}))
        return self

    def cpu(self):
        self.log.append(("tensor", "cpu", (), {}))
        return self

    def numpy(self):
        self.log.append(("tensor", "numpy", (), {}))
        return self.array


def torch_tensor(array, log):
    torch = pytest.importorskip("torch")
    return torch.tensor(array, requires_grad=np.issubdtype(np.asarray(array).dtype, np.floating))


TENSORS = [pytest.param(FakeTensor, id="fake tensor"), pytest.param(torch_tensor, id="torch tensor")]


class Parts:
    """The outside objects one viewer meets, with one log of everything called on them."""

    def __init__(self, monkeypatch):
        self.log = []
        self.image = Fake("image", self.log)
        self.model = Fake("model", self.log)
        self.context = Fake("context", self.log, returns={"image": self.image, "model": self.model})
        self.remapped = object()

        def context():
            self.log.append(("kvl", "Context", (), {}))
            return self.context

        def remap(array):
            self.log.append(("kutils", "remap", (array,), {}))
            return self.remapped

        # the engine context through the package, remap and sleep through the names the viewers' module binds
        monkeypatch.setitem(vars(kovrel), "Context", context)
        monkeypatch.setattr(viewers, "kutils", types.SimpleNamespace(remap=remap))
        monkeypatch.setattr(viewers, "time",
                            types.SimpleNamespace(sleep=lambda seconds: self.log.append(("time", "sleep", (seconds,), {}))))

    @property
    def slept(self):
        return [args[0] for _, args, _ in self.calls("time")]

    def calls(self, label=None):
        """(operation, args, kwargs) of every call on `label`, or (label, operation) of all calls."""
        if label is None:
            return [(who, operation) for who, operation, _, _ in self.log]
        return [(operation, args, kwargs) for who, operation, args, kwargs in self.log if who == label]

    def viewer(self, cls):
        made = cls()
        self.log.clear()
        return made


@pytest.fixture
def parts(monkeypatch):
    return Parts(monkeypatch)


def test_module_binds_what_it_imports_under_its_own_names():
    import time

    import kovrel.utils

    assert (viewers.kvl, viewers.kutils, viewers.np, viewers.time) == (kovrel, kovrel.utils, np, time)


@pytest.mark.parametrize("cls", VIEWERS)
def test_construction_makes_context_image_and_model_then_empties_the_scene(parts, cls):
    viewer = cls()

    assert parts.calls() == [("kvl", "Context"), ("context", "image"), ("image", "position"),
                             ("image", "scale"), ("context", "model"), ("context", "purge")]
    assert parts.calls("image") == [POSITION, SCALE]
    assert list(vars(viewer).items()) == [("context", parts.context), ("iimage", parts.image),
                                          ("vmodel", parts.model)]
    with pytest.raises(TypeError):
        cls(None)


@pytest.mark.parametrize("make_tensor", TENSORS)
@pytest.mark.parametrize("cls", VIEWERS)
def test_show_input_sends_the_first_sample_channels_last(parts, cls, make_tensor):
    viewer = parts.viewer(cls)
    batch = np.arange(2 * 3 * 4 * 5, dtype=np.float32).reshape(2, 3, 4, 5)

    assert viewer.show_input(make_tensor(batch, parts.log)) is None

    (_, (array,), _), = parts.calls("kutils")
    assert isinstance(array, np.ndarray)
    np.testing.assert_array_equal(array, np.moveaxis(batch[0], 0, -1))
    assert parts.calls("image") == [POSITION, SCALE, ("update", (), {"data": parts.remapped})]
    if make_tensor is FakeTensor:
        assert [op for who, op in parts.calls() if who == "tensor"] == ["getitem", "detach", "cpu", "numpy"]


@pytest.mark.parametrize("inputs, error", [
    (FakeTensor(np.zeros((3, 4, 5)), []), IndexError),  # no batch axis
    (np.zeros((1, 3, 4, 5)), AttributeError),  # no tensor: no detach
])
def test_show_input_fails_before_the_image_object_hears_of_it(parts, inputs, error):
    viewer = parts.viewer(OnnxViz)
    with pytest.raises(error):
        viewer.show_input(inputs)
    assert parts.calls("image") == [] and parts.calls("kutils") == []


@pytest.mark.parametrize("cls, operation, args, call", [
    (TorchViz, "create_torch_model", ("net", "x"), ("torch", ("net", "x"), {"name": None})),
    (KerasViz, "create_keras_model", ("net", "input_spec"), ("keras", ("net", "input_spec"), {"output_path": None})),
    (OnnxViz, "create_onnx_model", ("m.onnx",), ("onnx", ("m.onnx",), {})),
])
def test_model_creation_loads_the_model_through_the_model_object(parts, cls, operation, args, call):
    viewer = parts.viewer(cls)
    assert getattr(viewer, operation)(*args) is None
    assert parts.calls("model") == [call, ("update", (), {})]


@pytest.mark.parametrize("make_tensor", TENSORS)
@pytest.mark.parametrize("operation, run", [("model_inference", "update"), ("model_debug", "debug")])
def test_torch_viewer_hands_the_model_a_host_array(parts, make_tensor, operation, run):
    viewer = parts.viewer(TorchViz)
    values = np.arange(6, dtype=np.float32).reshape(1, 6)

    assert getattr(viewer, operation)(make_tensor(values, parts.log)) is None

    (_, (array,), _), (ran, _, _) = parts.calls("model")
    assert type(array) is np.ndarray and ran == run
    np.testing.assert_array_equal(array, values)


@pytest.mark.parametrize("operation, run", [("model_inference", "update"), ("model_debug", "debug")])
def test_torch_viewer_tries_once_more_with_the_inputs_as_they_came(parts, operation, run):
    viewer = parts.viewer(TorchViz)
    as_given = [np.zeros(2)]  # no tensor: the conversion fails at detach

    getattr(viewer, operation)(as_given)
    assert parts.calls("model") == [("inputs", (as_given,), {}), (run, (), {})]

    parts.log.clear()
    parts.model.raises[run] = [RuntimeError("the engine refused the array")]
    tensor = FakeTensor(np.ones(2), parts.log)
    getattr(viewer, operation)(tensor)
    (_, (first,), _), second_run, second_inputs, third_run = parts.calls("model")
    assert type(first) is np.ndarray
    assert [second_run, second_inputs, third_run] == [(run, (), {}), ("inputs", (tensor,), {}), (run, (), {})]
    assert parts.slept == []


@pytest.mark.parametrize("operation, run", [("model_inference", "update"), ("model_debug", "debug")])
def test_torch_viewer_second_failure_reaches_the_caller_without_a_pause(parts, operation, run):
    viewer = parts.viewer(TorchViz)
    second = ValueError("second")
    parts.model.raises[run] = [RuntimeError("first"), second]
    kwargs = {"sleep": 0} if operation == "model_inference" else {}

    with pytest.raises(ValueError) as raised:
        getattr(viewer, operation)(FakeTensor(np.ones(2), parts.log), **kwargs)
    assert raised.value is second
    assert parts.slept == []


@pytest.mark.parametrize("make_tensor", TENSORS)
@pytest.mark.parametrize("several", [tuple, list, lambda tensors: (tensors[0],), lambda tensors: [1.0, tensors[1]]],
                         ids=["tuple", "list", "one-tuple", "after a number"])
@pytest.mark.parametrize("operation", ["model_inference", "model_debug"])
def test_torch_viewer_refuses_several_inputs_before_anything_is_sent(parts, make_tensor, several, operation):
    viewer = parts.viewer(TorchViz)
    inputs = several([make_tensor(np.zeros((1, 4), np.float32), parts.log), make_tensor(np.ones((1, 4)), parts.log)])

    with pytest.raises(TypeError, match=f"the model object takes one input array, not a {type(inputs).__name__} "
                                        f"of {len(inputs)} inputs holding tensors"):
        getattr(viewer, operation)(inputs)
    assert parts.calls("model") == [] and parts.slept == []


def as_array(values, log):
    return np.asarray(values)


class Forwarding:
    """Forwards every attribute read to an array, as a wrapper or a proxy does."""

    def __init__(self, values, log=None):
        self._array = np.asarray(values)

    def __getattr__(self, name):
        return getattr(self._array, name)


class OwnInterface:
    """Offers an array's interface as an attribute of its own, not of its class."""

    def __init__(self, values, log=None):
        self.array = np.asarray(values)
        self.__array_interface__ = self.array.__array_interface__


# what NumPy reads as arrays besides its own: buffers, and values whose own attributes offer an array
ARRAY_LIKES = {
    "memoryviews": lambda values, log: memoryview(np.asarray(values)),
    "array.arrays": lambda values, log: array.array("f", np.asarray(values).ravel()),
    "bytearrays": lambda values, log: bytearray(np.asarray(values).tobytes()),
    "forwarding wrappers": Forwarding,
    "interfaces of their own": OwnInterface,
}

ELEMENTS = [pytest.param(as_array, "array", id="arrays"), pytest.param(FakeTensor, "tensor", id="fake tensors"),
            pytest.param(torch_tensor, "tensor", id="torch tensors")] + [
    pytest.param(make, "array", id=name) for name, make in ARRAY_LIKES.items()]
class Inputs(collections.abc.Sequence):
    """A sequence of a user's own: items by index, and a length."""

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        return len(self.items)


# ways of holding two inputs a and b, which NumPy would stack into one array: what each makes, and how many
# inputs the refusal names
HOLDERS = {
    "tuple": (lambda a, b: (a, b), 2),
    "list": (lambda a, b: [a, b], 2),
    "tuple of lists": (lambda a, b: ([a], [b]), 2),
    "list in a tuple": (lambda a, b: ([a, b],), 2),
    "beside a list of numbers": (lambda a, b: (a, [9.0, 9.0, 9.0, 9.0]), 2),
    "after a list of numbers": (lambda a, b: ([9.0, 9.0, 9.0, 9.0], [9.0, 9.0, 9.0, 9.0], b), 3),
    "after nested numbers": (lambda a, b: ([[9.0, 9.0, 9.0, 9.0]], [b]), 2),
    "deque": (lambda a, b: collections.deque([a, b]), 2),
    "deques in a list": (lambda a, b: [collections.deque([a]), collections.deque([b])], 2),
    "sequence of its own": (lambda a, b: Inputs(a, b), 2),
}


def type_name(value):
    """The name of the value's type as the interpreter's messages give it."""
    kind = type(value)
    return kind.__name__ if kind.__module__ in ("builtins", __name__) else f"{kind.__module__}.{kind.__name__}"


@pytest.mark.parametrize("make, kind", ELEMENTS)
@pytest.mark.parametrize("holder", HOLDERS)
@pytest.mark.parametrize("cls", [TorchViz, OnnxViz, KerasViz])
@pytest.mark.parametrize("operation", ["model_inference", "model_debug"])
def test_viewers_refuse_two_inputs_however_held_before_anything_is_sent(parts, make, kind, holder, cls, operation):
    viewer = parts.viewer(cls)
    hold, count = HOLDERS[holder]
    inputs = hold(make(np.zeros((1, 4), np.float32), parts.log), make(np.ones((1, 4), np.float32), parts.log))

    with pytest.raises(TypeError, match=f"^inputs: the model object takes one input array, not a "
                                        f"{type_name(inputs)} of {count} inputs holding {kind}s; "
                                        f"pass the one input {kind} itself$"):
        getattr(viewer, operation)(inputs)
    assert parts.calls("model") == [] and parts.slept == []


def shared_many_times():
    """A list of numbers whose every level holds the one below twice: 2**80 numbers to a walk that does not
    notice it has seen a list before."""
    shared = [0.0, 1.0]
    for _ in range(80):
        shared = [shared, shared]
    return shared


def holding_itself():
    looped = [1.0]
    looped.append(looped)
    return looped


@pytest.mark.parametrize("cls", [TorchViz, OnnxViz, KerasViz])
@pytest.mark.parametrize("inputs", [
    np.ones((1, 4)),
    [np.ones((1, 4))],  # one array, in a list
    (np.ones((1, 4)),),
    collections.deque([np.ones((1, 4))]),
    [[1.0, 2.0], [3.0, 4.0]],  # numbers: one array
    [(np.float32(1.0), 2), [np.float64(3.0), True]],
    collections.deque([Inputs(1.0, 2.0), Inputs(3.0, 4.0)]),
    shared_many_times(),
    holding_itself(),
    [[np.array(2.0), 1.0], [3.0, np.array(4.0)]],  # arrays of no dimension among numbers: numbers to NumPy
    memoryview(np.ones((1, 4))),
    [memoryview(np.ones((1, 4)))],
    Forwarding(np.ones((1, 4))),
    [OwnInterface(np.ones((1, 4)))],
], ids=["array", "array in a list", "array in a tuple", "array in a deque", "numbers", "NumPy's numbers and others",
        "numbers in sequences of their own", "list shared many times", "list in itself", "0-d arrays among numbers",
        "memoryview", "memoryview in a list", "forwarding wrapper", "interface of its own in a list"])
def test_viewers_hand_on_one_input_as_it_came(parts, cls, inputs):
    viewer = parts.viewer(cls)

    viewer.model_inference(inputs)

    (_, (given,), _), (ran, _, _) = parts.calls("model")[-2:]
    assert given is inputs and ran == "update"


# items that a list may hold in any order, each order of them handed to OnnxViz and KerasViz as it is and to
# TorchViz in a list of its own; whether that is refused as several inputs
A, B = np.zeros((1, 4), np.float32), np.ones((1, 4), np.float32)
IN_ANY_ORDER = {
    "0-d array and a number": ([np.array(2.0), 1.0], False),  # NumPy makes one array of two numbers
    "0-d arrays and numbers": ([np.array(2.0), np.float32(3.0), np.array(4.0), 5], False),
    "memoryview and array": ([memoryview(A), B], True),
    "array.array and array": ([array.array("f", [0.0] * 4), np.ones(4, np.float32)], True),
    "bytearray and frombuffer": ([bytearray(4), np.frombuffer(b"\x01\x02\x03\x04", np.uint8)], True),
    "forwarding wrapper and array": ([Forwarding(A), B], True),
    "interface of its own and array": ([OwnInterface(A), B], True),
    "arrays and a row of numbers": ([A, [1.0, 2.0, 3.0, 4.0], B], True),
    # a number beside arrays, or a row beside lists of arrays: NumPy refuses to stack them itself when the model
    # object makes its array, before anything is sent
    "arrays and a number": ([A, B, 1.0], False),
    "list of arrays and a row of numbers": ([[A, B], [1.0, 2.0]], False),
}


@pytest.mark.parametrize("items", IN_ANY_ORDER)
@pytest.mark.parametrize("cls", [TorchViz, OnnxViz, KerasViz])
def test_viewers_refuse_several_inputs_whatever_the_order_of_the_items(parts, cls, items):
    viewer = parts.viewer(cls)
    held, refused = IN_ANY_ORDER[items]

    verdicts = set()
    for order in itertools.permutations(held):
        inputs = [list(order)] if cls is TorchViz else list(order)
        try:
            viewer.model_inference(inputs)
            verdicts.add("sent")
        except TypeError as error:
            assert "the model object takes one input array" in str(error)
            verdicts.add("refused")
    assert verdicts == {"refused" if refused else "sent"}


# how a user may hand over a two-input model's inputs a and b (tensors)
TWO_INPUTS = {
    "tensors": lambda a, b: (a, b),
    "arrays": lambda a, b: (a.numpy(), b.numpy()),
    "list of arrays": lambda a, b: [a.numpy(), b.numpy()],
    "lists of tensors": lambda a, b: ([a], [b]),
    "memoryview and array, in a list": lambda a, b: [[memoryview(a.numpy()), b.numpy()]],
    "array.array and array, in a list": lambda a, b: [[array.array("f", a.numpy().ravel()), b.numpy().ravel()]],
    "bytearray and frombuffer, in a list": lambda a, b: [[bytearray(a.numpy().tobytes()),
                                                          np.frombuffer(b.numpy().tobytes(), np.uint8)]],
    "forwarding wrapper and array, in a list": lambda a, b: [[Forwarding(a.numpy()), b.numpy()]],
}


@pytest.mark.parametrize("held", TWO_INPUTS)
def test_torch_viewer_refuses_a_two_input_model_s_inputs_on_the_engine(engine, held):
    torch = pytest.importorskip("torch")

    class Pair(torch.nn.Module):
        def forward(self, a, b):
            return a * 2 + b

    a, b = torch.ones(1, 4), torch.arange(4.0).reshape(1, 4)
    viewer = TorchViz()
    viewer.create_torch_model(Pair(), (a, b))
    sent = len(engine.received)

    with pytest.raises(TypeError, match="takes one input array"):
        viewer.model_inference(TWO_INPUTS[held](a, b))
    viewer.model_inference(a)  # one tensor goes as before

    (fed,) = engine.received[sent:]
    np.testing.assert_array_equal(np.load(fed.onnx.numpy_filepath), a.numpy())


@pytest.mark.parametrize("held", TWO_INPUTS)
def test_onnx_viewer_refuses_a_two_input_model_s_inputs_on_the_engine(engine, tmp_path, held):
    torch = pytest.importorskip("torch")
    import onnx
    from onnx import TensorProto, helper

    inputs = [helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 4]) for name in "ab"]
    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["y"])], "two", inputs,
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    onnx.save(helper.make_model(graph), tmp_path / "two.onnx")
    a, b = torch.ones(1, 4), torch.arange(4.0).reshape(1, 4)
    viewer = OnnxViz()
    viewer.create_onnx_model(str(tmp_path / "two.onnx"))
    sent = len(engine.received)

    with pytest.raises(TypeError, match="takes one input array"):
        viewer.model_inference(TWO_INPUTS[held](a, b))
    viewer.model_inference(a.numpy())  # one array goes as before

    (fed,) = engine.received[sent:]
    np.testing.assert_array_equal(np.load(fed.onnx.numpy_filepath), a.numpy())


def test_keras_viewer_refuses_a_two_input_model_s_inputs_on_the_engine(engine):
    tf = pytest.importorskip("tensorflow")

    a_in, b_in = tf.keras.Input((4,)), tf.keras.Input((4,))
    pair = tf.keras.Model([a_in, b_in], tf.keras.layers.Add()([a_in, b_in]))
    a, b = np.ones((1, 4), np.float32), np.arange(4, dtype=np.float32).reshape(1, 4)
    viewer = KerasViz()
    viewer.create_keras_model(pair, None)
    sent = len(engine.received)

    for held in [(a, b), [a, b], collections.deque([a, b]), (tf.constant(a), tf.constant(b)), [memoryview(a), b],
                 [array.array("f", a.ravel()), b.ravel()], [bytearray(a.tobytes()), np.frombuffer(b.tobytes(), np.uint8)],
                 [Forwarding(a), b]]:
        for operation in (viewer.model_inference, viewer.model_debug):
            with pytest.raises(TypeError, match="takes one input array"):
                operation(held)
    viewer.model_inference(a)  # one array goes as before

    (fed,) = engine.received[sent:]
    np.testing.assert_array_equal(np.load(fed.onnx.numpy_filepath), a)


@pytest.mark.parametrize("interruption", [KeyboardInterrupt, SystemExit])
def test_torch_viewer_lets_an_interruption_through(parts, interruption):
    viewer = parts.viewer(TorchViz)
    parts.model.raises["update"] = [interruption()]

    with pytest.raises(interruption):
        viewer.model_inference(FakeTensor(np.ones(2), parts.log))
    assert [op for op, _, _ in parts.calls("model")] == ["inputs", "update"]


@pytest.mark.parametrize("cls", [KerasViz, OnnxViz])
@pytest.mark.parametrize("operation, run", [("model_inference", "update"), ("model_debug", "debug")])
def test_keras_and_onnx_viewers_hand_inputs_on_unchanged_and_once(parts, cls, operation, run):
    viewer = parts.viewer(cls)
    tensor = FakeTensor(np.ones(2), parts.log)

    assert getattr(viewer, operation)(tensor) is None
    assert parts.calls("model") == [("inputs", (tensor,), {}), (run, (), {})]

    parts.log.clear()
    parts.model.raises[run] = [RuntimeError("refused")]
    with pytest.raises(RuntimeError):
        getattr(viewer, operation)(tensor)
    assert parts.calls("model") == [("inputs", (tensor,), {}), (run, (), {})]


@pytest.mark.parametrize("cls", [TorchViz, KerasViz, OnnxViz])
@pytest.mark.parametrize("sleep, slept", [(None, []), (0, [0]), (0.0, [0.0]), (1.5, [1.5])])
def test_inference_pauses_after_the_update_unless_sleep_is_none(parts, cls, sleep, slept):
    viewer = parts.viewer(cls)
    args = () if sleep is None else (sleep,)

    viewer.model_inference(np.ones(2), *args)

    assert parts.slept == slept
    assert [type(s) for s in parts.slept] == [type(s) for s in slept]
    assert parts.calls()[-1] == (("time", "sleep") if slept else ("model", "update"))
    with pytest.raises(TypeError):
        viewer.model_debug(np.ones(2), sleep=1)


def test_only_the_torch_feeding_operations_are_documented():
    doc = "Args:\n    inputs (torch.tensor): Input torch tensor(s)"
    assert TorchViz.model_inference.__doc__ == TorchViz.model_debug.__doc__ == doc
    others = [KovrelViz.show_input, OnnxViz.model_inference, KerasViz.model_debug, TorchViz.create_torch_model,
              OnnxViz.create_onnx_model, KerasViz.create_keras_model]
    assert [f.__doc__ for f in others] == [None] * len(others)
    assert [c.__doc__ for c in VIEWERS] == [None] * 4
    assert not hasattr(KovrelViz, "model_inference") and not hasattr(KovrelViz, "model_debug")


# --- the stand-in model object's conversions ------------------------------------------


def test_torch_models_convert_to_onnx_that_computes_the_same(tmp_path):
    torch = pytest.importorskip("torch")
    import onnxruntime as ort

    from kovrel._convert import export_torch

    net = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.BatchNorm2d(4), torch.nn.ReLU(),
                              torch.nn.Flatten(), torch.nn.Linear(4 * 6 * 6, 2))
    net.train()
    net[1].eval()  # a frozen normalisation, as when fine-tuning
    x = torch.randn(1, 3, 8, 8)
    path = tmp_path / "net.onnx"

    assert export_torch(net, x, path) == path

    assert [m.training for m in net] == [True, False, True, True, True]
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    (got,) = session.run(None, {session.get_inputs()[0].name: x.numpy()})
    np.testing.assert_allclose(got, net.eval()(x).detach().numpy(), rtol=1e-5, atol=1e-5)


@pytest.fixture
def keras_net():
    tf = pytest.importorskip("tensorflow")
    inputs = tf.keras.Input((4,))
    return tf.keras.Model(inputs, tf.keras.layers.Dense(2, activation="relu")(inputs)), tf.TensorSpec((None, 4))


def test_keras_models_convert_to_onnx_that_computes_the_same(tmp_path, keras_net):
    import onnxruntime as ort

    from kovrel._convert import export_keras

    net, input_spec = keras_net
    x = np.arange(8, dtype=np.float32).reshape(2, 4)

    assert export_keras(net, input_spec, tmp_path / "net.onnx") == tmp_path / "net.onnx"

    session = ort.InferenceSession(str(tmp_path / "net.onnx"), providers=["CPUExecutionProvider"])
    (got,) = session.run(None, {session.get_inputs()[0].name: x})
    np.testing.assert_allclose(got, net(x).numpy(), rtol=1e-5, atol=1e-5)


def refuse_to_convert(*args, **kwargs):
    raise ValueError("unsupported layer")


@pytest.mark.parametrize("taken", [False, True], ids=["name free", "name taken"])
def test_keras_models_that_do_not_convert_are_saved_as_keras_beside_no_other_file(tmp_path, monkeypatch, keras_net,
                                                                                   taken):
    import tf2onnx.convert

    from kovrel._convert import export_keras

    monkeypatch.setattr(tf2onnx.convert, "from_keras", refuse_to_convert)
    net, input_spec = keras_net
    saved = tmp_path / "net.keras"
    if taken:
        saved.write_bytes(b"the user's own model")

    outcome = "/net.keras exists already, so the Keras model is not saved" if taken else "saved as .*/net.keras instead"
    why = "could not convert the model \\(ValueError: unsupported layer\\); "
    with pytest.raises(RuntimeError, match=f"{why}.*{outcome}"):
        export_keras(net, input_spec, str(tmp_path / "net.onnx"))

    assert sorted(p.name for p in tmp_path.iterdir()) == ["net.keras"]
    if taken:
        assert saved.read_bytes() == b"the user's own model"
    else:
        x = np.ones((1, 4), np.float32)
        np.testing.assert_allclose(keras_load(str(saved))(x).numpy(), net(x).numpy())


def keras_layer_with_no_onnx_form(kind):
    """A one-layer model that tf2onnx writes with an operator ONNX does not define, and that operator."""
    import tensorflow as tf

    inputs = tf.keras.Input((4,))
    if kind == "exact GELU":
        return tf.keras.Model(inputs, tf.keras.layers.Dense(2, activation="gelu", name="head")(inputs)), "Erfc"
    doubled = tf.keras.layers.Lambda(lambda t: tf.numpy_function(lambda a: a * 2, [t], tf.float32),
                                     output_shape=(4,), name="head")(inputs)
    return tf.keras.Model(inputs, doubled), "PyFunc"


@pytest.mark.parametrize("kind", ["exact GELU", "numpy_function"])
def test_keras_models_with_no_onnx_form_are_refused_naming_the_operator(tmp_path, kind):
    pytest.importorskip("tensorflow")
    from kovrel._convert import export_keras

    net, operator = keras_layer_with_no_onnx_form(kind)
    with pytest.raises(ValueError, match=f"operator {operator} \\(node [^)]*/head/"):
        export_keras(net, None, tmp_path / "net.onnx")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("failure", ["no ONNX form", "converter fails"])
def test_a_keras_model_that_did_not_convert_reaches_no_engine_and_replaces_no_file(engine, tmp_path, monkeypatch,
                                                                                    failure):
    pytest.importorskip("tensorflow")
    import tf2onnx.convert

    monkeypatch.chdir(tmp_path)
    (tmp_path / "classifier.keras").write_bytes(b"the user's own model")
    net, operator = keras_layer_with_no_onnx_form("exact GELU")
    if failure == "converter fails":
        monkeypatch.setattr(tf2onnx.convert, "from_keras", refuse_to_convert)
    model = engine.context().model()

    named = f"operator {operator}" if failure == "no ONNX form" else "classifier.keras exists already"
    with pytest.raises((ValueError, RuntimeError), match=named):
        model.keras(net, name="classifier.onnx").inputs(np.ones((1, 4), np.float32)).update()

    model.update()  # what the object would show: no model file
    assert [m.onnx.onnx_filepath for m in engine.received if m.type == "Onnx"] == [""]
    assert [p.name for p in tmp_path.iterdir()] == ["classifier.keras"]
    assert (tmp_path / "classifier.keras").read_bytes() == b"the user's own model"


def keras_load(path):
    import tensorflow as tf

    return tf.keras.models.load_model(path)


# --- on the stand-in engine ---------------------------------------------------------


def test_onnx_tour_shows_the_exposed_model_on_the_engine(engine, tmp_path):
    import importlib.util
    import pathlib

    source = pathlib.Path(__file__).resolve().parent.parent / "examples" / "tour_onnx.py"
    module_spec = importlib.util.spec_from_file_location("tour_onnx", source)
    tour = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(tour)

    shapes = tour.run(engine.context(), str(tmp_path))

    assert shapes == {"scores": (1, 4), "features": (1, 4, 8, 8), "activations": (1, 4, 8, 8), "pooled": (1, 4, 1, 1)}
    kinds = [message.type for message in engine.received]
    assert kinds == ["Text", "Purge", "Onnx", "Image", "Onnx", "Onnx"]
    loaded, fed, debugged = (m for m in engine.received if m.type == "Onnx")
    assert loaded.onnx.onnx_filepath == str(tmp_path / "tour_exposed_nodes.onnx")
    assert np.load(fed.onnx.numpy_filepath).shape == (1, 3, 8, 8)
    assert debugged.HasField("debug") and not fed.HasField("debug")
    (image,) = (m for m in engine.received if m.type == "Image")
    assert np.load(io.BytesIO(image.image.np_array[0])).shape == (8, 8, 3)

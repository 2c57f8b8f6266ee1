"""reveal_internals: every intermediate node output that can be typed becomes a graph output."""
import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from google.protobuf import text_format
from google.protobuf.message import DecodeError
from onnx import TensorProto, helper, numpy_helper

from kovrel.reveal_internals import reveal_internals, tensor_has_valid_type

FLOAT, FLOAT16, DOUBLE, INT32, UNDEFINED = (
    TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.DOUBLE, TensorProto.INT32, TensorProto.UNDEFINED)


def model(nodes, inputs, outputs, initializers=(), domains=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    opsets = [helper.make_opsetid("", 17)] + [helper.make_opsetid(d, 1) for d in domains]
    return helper.make_model(graph, opset_imports=opsets, ir_version=9)


def tensor(name, elem_type, shape):
    return helper.make_tensor_value_info(name, elem_type, shape)


def conv_chain():
    """Conv (1x1), Relu, Conv (1x1), Add back onto the input."""
    rng = np.random.default_rng(0)
    w1 = numpy_helper.from_array(rng.standard_normal((3, 2, 1, 1)).astype(np.float32), "w1")
    w2 = numpy_helper.from_array(rng.standard_normal((2, 3, 1, 1)).astype(np.float32), "w2")
    nodes = [helper.make_node("Conv", ["x", "w1"], ["c1"], name="first"),
             helper.make_node("Relu", ["c1"], ["r"]),
             helper.make_node("Conv", ["r", "w2"], ["c2"]),
             helper.make_node("Add", ["c2", "x"], ["y"])]
    feeds = {"x": rng.standard_normal((1, 2, 4, 4)).astype(np.float32)}
    return model(nodes, [tensor("x", FLOAT, [1, 2, 4, 4])], [tensor("y", FLOAT, [1, 2, 4, 4])], [w1, w2]), feeds


def typed_chain(elem_type, dtype):
    """Relu (a float operator) and Neg, Add, Mul (none), all on one element type."""
    nodes = [helper.make_node("Relu", ["x"], ["r"]),
             helper.make_node("Neg", ["r"], ["n"]),
             helper.make_node("Add", ["n", "x"], ["a"]),
             helper.make_node("Mul", ["a", "x"], ["y"])]
    feeds = {"x": np.arange(-3, 3).reshape(2, 3).astype(dtype)}
    return model(nodes, [tensor("x", elem_type, [2, 3])], [tensor("y", elem_type, [2, 3])]), feeds


def lstm_without_hidden_output():
    """An LSTM whose optional second output is left out (an empty name)."""
    rng = np.random.default_rng(1)
    w = numpy_helper.from_array(rng.standard_normal((1, 16, 3)).astype(np.float32), "w")
    r = numpy_helper.from_array(rng.standard_normal((1, 16, 4)).astype(np.float32), "r")
    nodes = [helper.make_node("LSTM", ["x", "w", "r"], ["seq", "", "cell"], hidden_size=4),
             helper.make_node("Relu", ["seq"], ["y"])]
    feeds = {"x": rng.standard_normal((2, 1, 3)).astype(np.float32)}
    return model(nodes, [tensor("x", FLOAT, [2, 1, 3])], [tensor("y", FLOAT, [2, 1, 1, 4])], [w, r]), feeds


def sequence_output():
    """The model's own outputs include a sequence, which has no tensor element type."""
    nodes = [helper.make_node("Relu", ["x"], ["r"]),
             helper.make_node("SequenceConstruct", ["r", "x"], ["s"]),
             helper.make_node("Add", ["r", "x"], ["y"])]
    outputs = [helper.make_tensor_sequence_value_info("s", FLOAT, [2, 3]), tensor("y", FLOAT, [2, 3])]
    feeds = {"x": np.arange(-3, 3).reshape(2, 3).astype(np.float32)}
    return model(nodes, [tensor("x", FLOAT, [2, 3])], outputs), feeds


def sequence_between(last_op):
    """A sequence built and taken apart between double tensors: the sequence itself is no tensor."""
    one = numpy_helper.from_array(np.array(1, np.int64), "one")
    nodes = [helper.make_node("Identity", ["x"], ["a"]),
             helper.make_node("SequenceConstruct", ["a", "x"], ["seq"]),
             helper.make_node("SequenceAt", ["seq", "one"], ["picked"]),
             helper.make_node("Relu", ["picked"], ["r2"]),
             helper.make_node(last_op, ["r2"], ["y"])]
    feeds = {"x": np.array([1.0, 4.0, 9.0])}
    return model(nodes, [tensor("x", DOUBLE, [3])], [tensor("y", DOUBLE, [3])], [one]), feeds


def custom_node():
    """A custom-domain node, whose output type inference cannot tell, between two Relus."""
    nodes = [helper.make_node("Relu", ["x"], ["a"]),
             helper.make_node("Mystery", ["a"], ["b"], domain="my.ops"),
             helper.make_node("Relu", ["b"], ["c"]),
             helper.make_node("Identity", ["c"], ["d"]),
             helper.make_node("Add", ["d", "x"], ["y"])]
    return model(nodes, [tensor("x", FLOAT, [2, 3])], [tensor("y", FLOAT, [2, 3])], domains=["my.ops"])


def fused_activation(elem_type):
    """x -> FastGelu (com.microsoft, which shape inference does not know) -> g -> Tanh -> r; Add(r, x) -> y."""
    nodes = [helper.make_node("FastGelu", ["x"], ["g"], domain="com.microsoft"),
             helper.make_node("Tanh", ["g"], ["r"]),
             helper.make_node("Add", ["r", "x"], ["y"])]
    return model(nodes, [tensor("x", elem_type, [2, 3])], [tensor("y", elem_type, [2, 3])], domains=["com.microsoft"])


def fastgelu_matmul_chain(elem_type, dtype):
    """x -> MatMul -> a -> FastGelu -> g -> MatMul -> m -> Relu -> r -> Softmax -> s -> Tanh -> y."""
    w = numpy_helper.from_array(np.linspace(-1, 1, 16).reshape(4, 4).astype(dtype), "w")
    nodes = [helper.make_node("MatMul", ["x", "w"], ["a"]),
             helper.make_node("FastGelu", ["a"], ["g"], domain="com.microsoft"),
             helper.make_node("MatMul", ["g", "w"], ["m"]),
             helper.make_node("Relu", ["m"], ["r"]),
             helper.make_node("Softmax", ["r"], ["s"]),
             helper.make_node("Tanh", ["s"], ["y"])]
    return model(nodes, [tensor("x", elem_type, [2, 4])], [tensor("y", elem_type, [2, 4])], [w],
                 domains=["com.microsoft"]), dict.fromkeys("agmrs", elem_type)


def gelu_conv_pool_chain(elem_type, dtype):
    """x -> Gelu -> ge -> Conv -> c -> MaxPool -> mp -> GlobalAveragePool -> gap -> Sigmoid -> y."""
    w = numpy_helper.from_array(np.linspace(-1, 1, 4).reshape(2, 2, 1, 1).astype(dtype), "w")
    nodes = [helper.make_node("Gelu", ["x"], ["ge"], domain="com.microsoft"),
             helper.make_node("Conv", ["ge", "w"], ["c"]),
             helper.make_node("MaxPool", ["c"], ["mp"], kernel_shape=[2, 2]),
             helper.make_node("GlobalAveragePool", ["mp"], ["gap"]),
             helper.make_node("Sigmoid", ["gap"], ["y"])]
    return model(nodes, [tensor("x", elem_type, [1, 2, 4, 4])], [tensor("y", elem_type, [1, 2, 1, 1])], [w],
                 domains=["com.microsoft"]), dict.fromkeys(["ge", "c", "mp", "gap"], elem_type)


def skip_layer_norm_chain(elem_type, dtype):
    """SkipLayerNormalization (normalised output and sum; no mean, no inverse deviation) -> Tanh -> Reshape
    -> Softmax."""
    gamma = numpy_helper.from_array(np.ones(4, dtype), "gamma")
    shape = numpy_helper.from_array(np.array([4, 2], np.int64), "shape")
    nodes = [helper.make_node("SkipLayerNormalization", ["x", "x", "gamma"], ["sl", "", "", "sum"],
                              domain="com.microsoft"),
             helper.make_node("Tanh", ["sl"], ["t"]),
             helper.make_node("Reshape", ["t", "shape"], ["rs"]),
             helper.make_node("Softmax", ["rs"], ["y"])]
    return model(nodes, [tensor("x", elem_type, [1, 2, 4])], [tensor("y", elem_type, [4, 2])], [gamma, shape],
                 domains=["com.microsoft"]), dict.fromkeys(["sl", "sum", "t", "rs"], elem_type)


def mixed_types_after_fused(elem_type, dtype):
    """After a fused activation, operators whose outputs are not all of their first input's type: a comparison
    (bool), Where (its second input's), MaxPool's indices (int64), Split and Concat (several of one type),
    Cast and Shape."""
    zero = numpy_helper.from_array(np.zeros((), dtype), "zero")
    nodes = [helper.make_node("FastGelu", ["x"], ["g"], domain="com.microsoft"),
             helper.make_node("Greater", ["g", "zero"], ["p"]),
             helper.make_node("Where", ["p", "g", "zero"], ["w"]),
             helper.make_node("MaxPool", ["w"], ["mp", "idx"], kernel_shape=[2]),
             helper.make_node("Split", ["g"], ["s1", "s2"], axis=2),
             helper.make_node("Concat", ["s2", "s1"], ["cc"], axis=2),
             helper.make_node("Cast", ["cc"], ["cast"], to=INT32),
             helper.make_node("Shape", ["cast"], ["shape"]),
             helper.make_node("Add", ["cc", "g"], ["y"])]
    types = {"g": elem_type, "p": TensorProto.BOOL, "w": elem_type, "mp": elem_type, "idx": TensorProto.INT64,
             "s1": elem_type, "s2": elem_type, "cc": elem_type, "cast": INT32, "shape": TensorProto.INT64}
    return model(nodes, [tensor("x", elem_type, [1, 2, 4])], [tensor("y", elem_type, [1, 2, 4])], [zero],
                 domains=["com.microsoft"]), types


def loop_after_fused(elem_type, dtype):
    """A Loop that carries a fused activation's output and an int64 count: each of its outputs has the type of
    its own carried value, so neither takes another's."""
    carried = [helper.make_value_info("g_in", helper.make_tensor_type_proto(elem_type, None)),
               tensor("k_in", TensorProto.INT64, [1])]
    steps = [helper.make_node("Identity", [f"{v}_in"], [f"{v}_out"]) for v in ["c", "g", "k"]]
    body = helper.make_graph(steps, "body",
                             [tensor("i", TensorProto.INT64, []), tensor("c_in", TensorProto.BOOL, [])] + carried,
                             [tensor("c_out", TensorProto.BOOL, []),
                              helper.make_value_info("g_out", helper.make_tensor_type_proto(elem_type, None)),
                              tensor("k_out", TensorProto.INT64, [1])])
    count = numpy_helper.from_array(np.array(2, np.int64), "count")
    k = numpy_helper.from_array(np.array([3], np.int64), "k")
    nodes = [helper.make_node("FastGelu", ["x"], ["g"], domain="com.microsoft"),
             helper.make_node("Loop", ["count", "", "g", "k"], ["looped_g", "looped_k"], body=body),
             helper.make_node("Add", ["looped_g", "x"], ["y"])]
    return model(nodes, [tensor("x", elem_type, [2])], [tensor("y", elem_type, [2])], [count, k],
                 domains=["com.microsoft"]), {"g": elem_type}


def save(onnx_model, path):
    onnx.save(onnx_model, path)
    return str(path)


def computed(onnx_model, names, feeds):
    """What the original graph computes for `names`: the same graph with those values as its outputs."""
    inferred = onnx.shape_inference.infer_shapes(onnx_model)
    known = {vi.name: vi for vi in list(inferred.graph.value_info) + list(inferred.graph.output)}
    probe = onnx.ModelProto()
    probe.CopyFrom(onnx_model)
    del probe.graph.output[:]
    probe.graph.output.extend(known[name] for name in names)
    return dict(zip(names, run(probe, feeds)))


def run(onnx_model, feeds):
    session = ort.InferenceSession(onnx_model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run(None, feeds)


def output_types(onnx_model):
    return {o.name: o.type.tensor_type.elem_type for o in onnx_model.graph.output}


RUNNABLE = {
    "conv chain": (conv_chain, {"y": FLOAT, "c1": FLOAT, "r": FLOAT, "c2": FLOAT}),
    "float16 chain": (lambda: typed_chain(FLOAT16, np.float16), dict.fromkeys("ynra", FLOAT16)),
    "double chain": (lambda: typed_chain(DOUBLE, np.float64), dict.fromkeys("ynra", DOUBLE)),
    "int chain": (lambda: typed_chain(INT32, np.int32), dict.fromkeys("ynra", INT32)),
    "lstm": (lstm_without_hidden_output, {"y": FLOAT, "seq": FLOAT, "cell": FLOAT}),
    "sequence output": (sequence_output, {"s": UNDEFINED, "y": FLOAT, "r": FLOAT}),
    "sequence inside, float operators after": (
        lambda: sequence_between("Sqrt"), dict.fromkeys(["y", "a", "picked", "r2"], DOUBLE)),
    "sequence inside, other operators after": (
        lambda: sequence_between("Neg"), dict.fromkeys(["y", "a", "picked", "r2"], DOUBLE)),
}


@pytest.mark.parametrize("case", RUNNABLE)
def test_exposed_outputs_carry_what_the_graph_computes(tmp_path, case):
    build, expected_types = RUNNABLE[case]
    original, feeds = build()
    path = save(original, tmp_path / "m.onnx")

    written = reveal_internals(path, False)

    assert written == str(tmp_path / "m_exposed_nodes.onnx")
    exposed = onnx.load(written)
    onnx.checker.check_model(exposed, full_check=True)
    assert output_types(exposed) == expected_types  # own outputs first, in order, then graph order
    assert [o.name for o in exposed.graph.output][:len(original.graph.output)] == [
        o.name for o in original.graph.output]
    names = [o.name for o in exposed.graph.output]
    expected = computed(original, names, feeds)
    for name, got in zip(names, run(exposed, feeds)):
        np.testing.assert_array_equal(np.asarray(got), np.asarray(expected[name]), err_msg=name)


@pytest.mark.parametrize("elem_type, dtype", [(FLOAT, np.float32), (FLOAT16, np.float16), (DOUBLE, np.float64)])
def test_outputs_after_an_operator_inference_does_not_know_take_their_input_type(tmp_path, capsys, elem_type,
                                                                                 dtype):
    path = save(fused_activation(elem_type), tmp_path / "m.onnx")

    exposed = onnx.load(reveal_internals(path, False, True, True))

    assert capsys.readouterr().out.endswith(  # g and r have no inferred shape
        "Warning: Ignoring the following error because it is probably an ONNX Checker error:  "
        "Field 'shape' of 'type' is required but missing.\n")

    # the fused activation and Tanh keep their input's element type, which is known from x
    assert output_types(exposed) == {"y": elem_type, "g": elem_type, "r": elem_type}
    assert not exposed.graph.output[2].type.tensor_type.HasField("shape")
    x = np.linspace(-2, 2, 6).reshape(2, 3).astype(dtype)
    y, g, r = run(exposed, {"x": x})  # the runtime takes the file and runs it
    assert {a.dtype for a in (y, g, r)} == {np.dtype(dtype)}
    (original_y,) = run(fused_activation(elem_type), {"x": x})
    np.testing.assert_array_equal(y, original_y)
    wide = [a.astype(np.float64) for a in (y, g, r, x)]
    np.testing.assert_allclose(wide[2], np.tanh(wide[1]), rtol=1e-3, atol=1e-3)
    np.testing.assert_allclose(wide[0], wide[2] + wide[3], rtol=1e-3, atol=1e-3)


KINDS = {np.float32: FLOAT, np.float16: FLOAT16, np.float64: DOUBLE}


@pytest.mark.parametrize("build, elem_type, dtype", [
    pytest.param(build, KINDS[dtype], dtype, id=f"{build.__name__}-{np.dtype(dtype).name}")
    for build, dtypes in [(fastgelu_matmul_chain, KINDS), (mixed_types_after_fused, KINDS),
                          (loop_after_fused, KINDS),
                          # the element types the runtime's CPU kernels take
                          (gelu_conv_pool_chain, [np.float32]),
                          (skip_layer_norm_chain, [np.float32, np.float16])]
    for dtype in dtypes])
def test_values_after_an_operator_inference_does_not_know_take_the_type_their_operator_defines(
        tmp_path, build, elem_type, dtype):
    original, expected_types = build(elem_type, dtype)
    path = save(original, tmp_path / "m.onnx")

    exposed = onnx.load(reveal_internals(path, False))

    assert list(output_types(exposed).items()) == list({"y": elem_type, **expected_types}.items())  # graph order
    shape = [d.dim_value for d in original.graph.input[0].type.tensor_type.shape.dim]
    feeds = {"x": np.linspace(-2, 2, np.prod(shape)).reshape(shape).astype(dtype)}
    got = dict(zip([o.name for o in exposed.graph.output], run(exposed, feeds)))
    # each value is of the type it is declared (the runtime refuses a declared type that a value does not have)
    assert {name: helper.np_dtype_to_tensor_dtype(value.dtype) for name, value in got.items()} == output_types(exposed)
    np.testing.assert_array_equal(got["y"], run(original, feeds)[0])


def test_outputs_whose_type_cannot_be_known_are_left_out(tmp_path, capsys):
    path = save(custom_node(), tmp_path / "m.onnx")

    written = reveal_internals(path, False, verbose=True)

    exposed = onnx.load(written)
    # b (of a custom operator whose rule is unknown), c (a Relu of b: b's type, whatever it is) and d (Identity
    # of c) are dropped: none is declared a type it might not have
    assert output_types(exposed) == {"y": FLOAT, "a": FLOAT}
    removed = onnx.helper.make_tensor_value_info("{}", UNDEFINED, None, "Added to expose Intermediate Node data")
    removal = "Type could not be inferred for the following output, it will be not be exposed:\n {}\n"
    assert capsys.readouterr().out == (
        f"The following nodes were exposed as outputs in the {path} model:\n ['a', 'b', 'c', 'd']\n"
        + removal.format(str(removed).replace("{}", "d"))
        + removal.format(str(removed).replace("{}", "c"))
        + removal.format(str(removed).replace("{}", "b")))


def test_nothing_to_expose_returns_the_argument_and_writes_nothing(tmp_path, capsys):
    relu = model([helper.make_node("Relu", ["x"], ["y"])], [tensor("x", FLOAT, [2])], [tensor("y", FLOAT, [2])])
    path = tmp_path / "relu.onnx"
    save(relu, path)

    assert reveal_internals(path, False, verbose=True) is path
    assert sorted(os.listdir(tmp_path)) == ["relu.onnx"]
    assert capsys.readouterr().out == (
        f"The following nodes were exposed as outputs in the {path} model:\n []\n"
        "No change required for ONNX model: All nodes already exposed as outputs\n")


def convs_and_transpose(every_output_declared):
    w = numpy_helper.from_array(np.ones((1, 1, 1, 1), np.float32), "w")
    ops = ["Conv", "ConvTranspose", "Conv", "Conv"]
    nodes = [helper.make_node(op, [f"t{i}", "w"], [f"t{i + 1}"], name=f"old{i}") for i, op in enumerate(ops)]
    outputs = [tensor(f"t{i}", FLOAT, [1, 1, 2, 2]) for i in range(1, 5)] if every_output_declared else [
        tensor("t4", FLOAT, [1, 1, 2, 2])]
    return model(nodes, [tensor("t0", FLOAT, [1, 1, 2, 2])], outputs, [w])


@pytest.mark.parametrize("every_output_declared", [False, True])
def test_conv_nodes_are_numbered_and_the_renames_are_saved(tmp_path, every_output_declared):
    path = save(convs_and_transpose(every_output_declared), tmp_path / "convs.onnx")

    written = reveal_internals(path, False, overwrite_conv_names=True)

    exposed = onnx.load(written)
    assert [n.name for n in exposed.graph.node] == ["Conv_0", "old1", "Conv_1", "Conv_2"]
    assert len(exposed.graph.output) == 4
    # numbered already: no change, nothing written the second time
    assert reveal_internals(written, True, overwrite_conv_names=True) == written
    assert [n.name for n in onnx.load(written).graph.node] == ["Conv_0", "old1", "Conv_1", "Conv_2"]


@pytest.mark.parametrize("relu_name, conv_names", [("Conv_0", ["Conv_1", "Conv_2"]),
                                                    ("Conv_1", ["Conv_0", "Conv_2"])])
def test_conv_numbers_pass_over_a_name_another_node_holds(tmp_path, relu_name, conv_names):
    original, feeds = conv_chain()
    original.graph.node[1].name = relu_name
    path = save(original, tmp_path / "m.onnx")

    exposed = onnx.load(reveal_internals(path, False, overwrite_conv_names=True))

    assert [n.name for n in exposed.graph.node] == [conv_names[0], relu_name, conv_names[1], ""]
    run(exposed, feeds)  # the runtime refuses a graph with two nodes of one name


def test_nodes_inside_a_branch_are_neither_renamed_nor_exposed(tmp_path):
    w = numpy_helper.from_array(np.ones((1, 1, 1, 1), np.float32), "w")
    branch_output = tensor("b", FLOAT, [1, 1, 2, 2])
    then_branch = helper.make_graph([helper.make_node("Conv", ["x", "w"], ["b"], name="inner")], "then", [],
                                    [branch_output])
    else_branch = helper.make_graph([helper.make_node("Relu", ["x"], ["b"])], "else", [], [branch_output])
    nodes = [helper.make_node("Conv", ["x", "w"], ["c"], name="outer"),
             helper.make_node("ReduceMax", ["c"], ["m"], keepdims=0),
             helper.make_node("Cast", ["m"], ["flag"], to=TensorProto.BOOL),
             helper.make_node("If", ["flag"], ["y"], then_branch=then_branch, else_branch=else_branch)]
    path = save(model(nodes, [tensor("x", FLOAT, [1, 1, 2, 2])], [tensor("y", FLOAT, [1, 1, 2, 2])], [w]),
                tmp_path / "if.onnx")

    exposed = onnx.load(reveal_internals(path, False, overwrite_conv_names=True))

    assert exposed.graph.node[0].name == "Conv_0"
    assert helper.get_node_attr_value(exposed.graph.node[3], "then_branch").node[0].name == "inner"
    assert [o.name for o in exposed.graph.output] == ["y", "c", "m", "flag"]


@pytest.mark.parametrize("name, written", [
    ("resnet.onnx", "resnet_exposed_nodes.onnx"),
    ("resnet.small.onnx", "resnet.small_exposed_nodes.onnx"),
    ("resnet.", "resnet_exposed_nodes."),
    ("resnet", "resnet_exposed_nodes"),
    ("models.d/resnet", "models.d/resnet_exposed_nodes"),
])
@pytest.mark.parametrize("as_path", [False, True])
def test_derived_file_name(tmp_path, name, written, as_path):
    (tmp_path / "models.d").mkdir()
    save(conv_chain()[0], tmp_path / name)
    argument = tmp_path / name if as_path else str(tmp_path / name)

    assert reveal_internals(argument, False) == str(tmp_path / written)
    assert len(onnx.load(tmp_path / written).graph.output) == 4


def test_overwrite_replaces_the_file_in_place_keeping_its_mode(tmp_path):
    path = tmp_path / "m.onnx"
    save(conv_chain()[0], path)
    path.chmod(0o640)
    link = tmp_path / "link.onnx"
    link.symlink_to(path)

    assert reveal_internals(link, True) is link

    assert link.is_symlink()
    assert len(onnx.load(path).graph.output) == 4
    assert path.stat().st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["link.onnx", "m.onnx"]


class OrdinaryUser:
    """A folder of an ordinary user, and a context that acts as that user: root may write any file.
    Run as root, the user is nobody (uid 65534), taken on as the effective ids for the context only."""

    NOBODY = 65534

    def __init__(self):
        self.root = os.geteuid() == 0
        self.uid = self.NOBODY if self.root else os.geteuid()
        self.folder = pathlib.Path(tempfile.mkdtemp())
        self.give(self.folder)

    def give(self, path):
        if self.root:
            os.chown(path, self.NOBODY, self.NOBODY)

    @contextlib.contextmanager
    def acting(self):
        if not self.root:
            yield
            return
        os.setegid(self.NOBODY)
        os.seteuid(self.NOBODY)
        try:
            yield
        finally:
            os.seteuid(0)
            os.setegid(0)


@pytest.fixture
def user():
    made = OrdinaryUser()
    yield made
    shutil.rmtree(made.folder)


@pytest.mark.parametrize("overwrite, read_only", [(False, "m_exposed_nodes.onnx"), (True, "m.onnx")])
def test_a_read_only_file_is_refused_before_anything_is_written(user, overwrite, read_only):
    path = save(conv_chain()[0], user.folder / "m.onnx")
    target = user.folder / read_only
    if not target.exists():
        target.write_bytes(b"an earlier result")
    before = target.read_bytes()
    for name in os.listdir(user.folder):
        user.give(user.folder / name)
    target.chmod(0o444)

    with user.acting():
        assert pathlib.Path(path).read_bytes()  # the model itself is readable
        with pytest.raises(PermissionError):
            open(target, "w")
        with pytest.raises(PermissionError) as refused:
            reveal_internals(path, overwrite)

    assert refused.value.filename == str(target)
    assert target.read_bytes() == before
    assert (target.stat().st_mode & 0o777, target.stat().st_uid) == (0o444, user.uid)
    assert sorted(os.listdir(user.folder)) == sorted({"m.onnx", read_only})


def test_a_failed_write_leaves_no_partial_file(tmp_path):
    path = save(conv_chain()[0], tmp_path / "m.onnx")
    (tmp_path / "m_exposed_nodes.onnx").mkdir()  # in the way of the result

    with pytest.raises(IsADirectoryError):
        reveal_internals(path, False)
    assert sorted(os.listdir(tmp_path)) == ["m.onnx", "m_exposed_nodes.onnx"]


def test_text_format_models_are_read_and_written_as_text(tmp_path):
    path = tmp_path / "m.textproto"
    onnx.save(conv_chain()[0], path)

    written = reveal_internals(path, False)

    assert written.endswith("m_exposed_nodes.textproto")
    assert pathlib.Path(written).read_text().startswith("ir_version: 9\n")
    assert len(onnx.load(written).graph.output) == 4


@pytest.mark.parametrize("message, tolerated", [
    ("Field 'shape' of type is required but missing.", True),
    ("In output c: Field 'shape' of 'type' is required but missing.", True),
    ("Field 'shape' of 'type' is required but missing. Seen in node 3", False),
    ("Nodes in a graph must be topologically sorted", False),
])
def test_checker_complaint_about_a_missing_shape_only_is_tolerated(tmp_path, monkeypatch, message, tolerated):
    path = save(conv_chain()[0], tmp_path / "m.onnx")
    raised = onnx.checker.ValidationError(message)

    def checker(model):
        raise raised

    monkeypatch.setattr(onnx.checker, "check_model", checker)
    if tolerated:
        assert reveal_internals(path, True) == path
        assert len(onnx.load(path).graph.output) == 4
    else:
        with pytest.raises(onnx.checker.ValidationError) as error:
            reveal_internals(path, True)
        assert error.value is raised
        assert len(onnx.load(path).graph.output) == 1
    assert os.listdir(tmp_path) == ["m.onnx"]


@pytest.mark.parametrize("extension", ["onnx", "textproto"])
def test_weights_stored_beside_the_model_are_found_from_any_working_directory(tmp_path, monkeypatch, extension):
    original, feeds = conv_chain()
    path = tmp_path / f"m.{extension}"
    onnx.save(original, path, save_as_external_data=True, location="m.weights", size_threshold=0)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)

    written = reveal_internals(path, False)

    exposed = onnx.load(written)
    assert len(exposed.graph.output) == 4
    names = [o.name for o in exposed.graph.output]
    expected = computed(onnx.load(path), names, feeds)
    for name, got in zip(names, run(exposed, feeds)):
        np.testing.assert_array_equal(got, expected[name], err_msg=name)
    assert set(os.listdir(tmp_path)) == {"elsewhere", f"m.{extension}", "m.weights", f"m_exposed_nodes.{extension}"}


def test_checker_is_skipped_on_request(tmp_path, monkeypatch):
    path = save(conv_chain()[0], tmp_path / "m.onnx")
    monkeypatch.setattr(onnx.checker, "check_model", pytest.fail)
    assert reveal_internals(path, False, False) == str(tmp_path / "m_exposed_nodes.onnx")


@pytest.mark.parametrize("name, content, error", [
    ("m.onnx", None, FileNotFoundError),
    ("m.onnx", b"\x0a\xff\xff\xff\xff\x0f", DecodeError),  # a field longer than the file
    ("m.onnx", b"", ValueError),
    ("m.onnx", b"\x08\x09", ValueError),  # an IR version and no graph
    ("m.textproto", b"", ValueError),
    ("m.textproto", b"graph {", text_format.ParseError),
])
def test_unreadable_models_fail_naming_the_file_before_anything_is_written(tmp_path, name, content, error):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error) as raised:
        reveal_internals(path, False)
    assert str(path) in str(raised.value)
    assert sorted(os.listdir(tmp_path)) == ([] if content is None else [name])
    if content is not None:
        assert path.read_bytes() == content


DEEP_GROUPS = b"\x0b" * 100_000  # a group opened 100 000 times: field 1, wire type 3


@pytest.mark.parametrize("content", [
    DEEP_GROUPS,
    # a model, then more of its graph (field 7, 100 000 bytes long) holding the groups
    conv_chain()[0].SerializeToString() + b"\x3a\xa0\x8d\x06" + DEEP_GROUPS,
])
def test_groups_nested_without_end_are_an_error_naming_the_file(tmp_path, content):
    path = tmp_path / "m.onnx"
    path.write_bytes(content)
    script = textwrap.dedent("""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        from kovrel.reveal_internals import reveal_internals
        try:
            reveal_internals(sys.argv[1], False)
        except Exception as error:
            print(type(error).__name__, error)
    """)
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120)

    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("DecodeError ") and str(path) in done.stdout
    assert path.read_bytes() == content
    assert os.listdir(tmp_path) == ["m.onnx"]


def test_unknown_groups_are_stepped_over(tmp_path):
    group = b"\xc3\x3e" * 3 + b"\x08\x01" + b"\xc4\x3e" * 3  # field 1000, three deep, around a varint
    original = conv_chain()[0]
    path = tmp_path / "m.onnx"
    path.write_bytes(original.SerializeToString() + group)

    exposed = onnx.load(reveal_internals(path, False))

    assert [o.name for o in exposed.graph.output] == ["y", "c1", "r", "c2"]


@pytest.mark.parametrize("args", [(), ("m.onnx",), ("m.onnx", False, True, False, False, "extra")])
def test_argument_count(args):
    with pytest.raises(TypeError):
        reveal_internals(*args)


@pytest.mark.parametrize("entry, valid", [
    (helper.make_tensor_value_info("t", FLOAT16, None), True),
    (helper.make_tensor_value_info("t", UNDEFINED, [2]), False),
    (helper.make_tensor_sequence_value_info("t", FLOAT, None), False),
])
def test_tensor_has_valid_type(capsys, entry, valid):
    assert tensor_has_valid_type(entry, False) is valid
    assert tensor_has_valid_type(tensor_valueproto=entry, verbose=True) is valid
    printed = "" if valid else (
        f"Type could not be inferred for the following output, it will be not be exposed:\n {entry}\n")
    assert capsys.readouterr().out == printed

"""An ONNX model with its insides showing: a small convolutional model is built,
every intermediate node output is exposed as a graph output, and the result is
loaded into the engine through the ONNX viewer, fed an input and run.

    pip install ".[onnx,torch]"          # the groups it needs
    make engine &                        # or any engine at $KOVREL_ENGINE
    python examples/tour_onnx.py [out_dir]

`python` is one that kovrel is installed for, such as ~/.cache/kovrel/venv/bin/python
after `make setup` (README.md, "Running one example").
"""
import os
import sys

import numpy as np

try:  # the libraries of the groups it needs, before anything is sent
    import onnx
    import onnxruntime as ort
    import torch
    from onnx import TensorProto, helper, numpy_helper
except ModuleNotFoundError as missing:
    sys.exit(f'tour_onnx.py needs the groups "onnx" and "torch" (no module named {missing.name!r}): '
             'pip install "kovrel[onnx,torch]"')

import kovrel  # noqa: E402
from kovrel.KovrelViz import OnnxViz  # noqa: E402
from kovrel.reveal_internals import reveal_internals  # noqa: E402


def small_model(path):
    """Conv (3 -> 4 channels) -> Relu -> GlobalAveragePool -> Flatten, on a 1x3x8x8 image."""
    rng = np.random.default_rng(0)
    weights = numpy_helper.from_array(rng.standard_normal((4, 3, 3, 3)).astype(np.float32), "w")
    nodes = [helper.make_node("Conv", ["image", "w"], ["features"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["features"], ["activations"]),
             helper.make_node("GlobalAveragePool", ["activations"], ["pooled"]),
             helper.make_node("Flatten", ["pooled"], ["scores"])]
    graph = helper.make_graph(nodes, "tour", [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 8, 8])],
                              [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 4])], [weights])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)
    return path


def run(ctx, out_dir):
    """Builds the model in out_dir, exposes its internals, runs it locally and in the
    engine through `OnnxViz`; returns {output name: shape} of the exposed model."""
    exposed = reveal_internals(small_model(os.path.join(out_dir, "tour.onnx")), False, verbose=True)
    image = np.random.default_rng(1).random((1, 3, 8, 8), dtype=np.float32)

    session = ort.InferenceSession(exposed, providers=["CPUExecutionProvider"])
    shapes = {out.name: value.shape for out, value in zip(session.get_outputs(), session.run(None, {"image": image}))}
    ctx.text("exposed: " + ", ".join(shapes)).update()

    viewer = OnnxViz()  # its own context, on the engine that kovrel.Context() reaches
    viewer.create_onnx_model(exposed)
    viewer.show_input(_as_tensor(image))
    viewer.model_inference(image)
    viewer.model_debug(image)
    viewer.context.close()
    return shapes


def _as_tensor(array):
    """show_input takes a PyTorch tensor (batch, channels, height, width)."""
    return torch.from_numpy(array)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # however Python was pointed at this file
    from output_folder import output_folder

    out_dir = output_folder(sys.argv[1] if len(sys.argv) > 1 else ".")
    with kovrel.Context() as context:
        for name, shape in run(context, out_dir).items():
            print(f"{name}: {shape}")

"""reveal_internals on a generated model of a few thousand nodes, side by side with
ONNX's own shape inference plus save of the same model (the floor: any rewrite
that types the exposed outputs does at least that much), and with the same
rewrite written in plain Python over the ONNX API.

Input: 1000 blocks of Conv (8 channels, 3x3, on 1x8x16x16) -> Relu -> Add, that is
3000 nodes and 3000 outputs to expose; the checker runs, as by default.
Goal: reveal_internals at most 1.3 times the floor.

Run: PYTHONPATH=build/dev-<name>/stage python bench/bench_reveal_internals.py
"""
import os
import tempfile
import time

import numpy as np
import onnx
import onnx.shape_inference
from onnx import TensorProto, helper, numpy_helper

from kovrel.reveal_internals import reveal_internals

BLOCKS, CHANNELS, REPEATS = 1000, 8, 7


def generated_model():
    rng = np.random.default_rng(0)
    nodes, weights, previous = [], [], "x"
    for i in range(BLOCKS):
        w = rng.standard_normal((CHANNELS, CHANNELS, 3, 3)).astype(np.float32)
        weights.append(numpy_helper.from_array(w, f"w{i}"))
        nodes += [helper.make_node("Conv", [previous, f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"]),
                  helper.make_node("Add", [f"r{i}", previous], [f"a{i}"])]
        previous = f"a{i}"
    shape = [1, CHANNELS, 16, 16]
    graph = helper.make_graph(nodes, "bench", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info(previous, TensorProto.FLOAT, shape)], weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def plain_python(path, out):
    """The same rewrite with the ONNX Python API alone."""
    model = onnx.load(path)
    own = [o.name for o in model.graph.output]
    added = []
    for node in model.graph.node:
        for name in node.output:
            if name and name not in own:
                added.append(name)
                model.graph.output.append(helper.make_tensor_value_info(
                    name, TensorProto.UNDEFINED, None, "Added to expose Intermediate Node data"))
    model = onnx.shape_inference.infer_shapes(model)
    outputs = model.graph.output
    for i in reversed(range(len(own), len(outputs))):
        if outputs[i].type.tensor_type.elem_type == TensorProto.UNDEFINED:
            del outputs[i]
    onnx.checker.check_model(model)
    onnx.save(model, out)


def best_of(run):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.onnx")
        out = os.path.join(folder, "out.onnx")
        onnx.save(generated_model(), path)
        loaded = onnx.load(path)
        size = os.path.getsize(path)

        ours = best_of(lambda: reveal_internals(path, False))
        floor = best_of(lambda: onnx.save(onnx.shape_inference.infer_shapes(loaded), out))
        floor_from_file = best_of(lambda: onnx.save(onnx.shape_inference.infer_shapes(onnx.load(path)), out))
        python = best_of(lambda: plain_python(path, out))

    print(f"model: {BLOCKS * 3} nodes, {size / 1e6:.1f} MB; best of {REPEATS} runs")
    print(f"reveal_internals (file to file, checker on)       {ours * 1e3:7.1f} ms")
    print(f"floor: infer_shapes + save of the loaded model   {floor * 1e3:7.1f} ms   ratio {ours / floor:.2f} (goal <= 1.3)")
    print(f"floor with onnx.load of the file                 {floor_from_file * 1e3:7.1f} ms   ratio {ours / floor_from_file:.2f}")
    print(f"same rewrite in plain Python over the ONNX API   {python * 1e3:7.1f} ms   ratio {ours / python:.2f}")


if __name__ == "__main__":
    main()

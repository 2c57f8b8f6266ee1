"""reveal_internals, file to file with the checker on, side by side with its floor
and with the same rewrite written in plain Python over the ONNX API.

Input: a generated model of 100 blocks Conv (120 channels, 3x3, on 1x120x8x8) ->
Relu -> Add, that is 300 nodes, 300 outputs to expose and about 52 MB of weights.

Floor: onnx.shape_inference.infer_shapes_path(path, out) followed by
onnx.checker.check_model(out): any rewrite that types the exposed outputs and
checks its result reads, infers, writes and checks at least that much.
Goal: reveal_internals within 2x of the floor.

The sides run interleaved, round by round; each ratio is the median of the
per-round ratios.

Run: PYTHONPATH=build/dev-<name>/stage python bench/bench_reveal_internals.py
"""
import os
import statistics
import tempfile
import time

import numpy as np
import onnx
import onnx.checker
import onnx.shape_inference
from onnx import TensorProto, helper, numpy_helper

from kovrel.reveal_internals import reveal_internals

BLOCKS, CHANNELS, SIDE, ROUNDS = 100, 120, 8, 9
GOAL = 2.0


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
    shape = [1, CHANNELS, SIDE, SIDE]
    graph = helper.make_graph(nodes, "bench", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info(previous, TensorProto.FLOAT, shape)], weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def plain_python(path, out):
    """The same rewrite with the ONNX Python API alone."""
    model = onnx.load(path)
    own = {o.name for o in model.graph.output}
    inferred = onnx.shape_inference.infer_shapes(model)
    types = {vi.name: vi.type for vi in inferred.graph.value_info}
    for node in model.graph.node:
        for name in node.output:
            if name and name not in own and types.get(name, onnx.TypeProto()).tensor_type.elem_type:
                entry = model.graph.output.add()
                entry.name, entry.doc_string = name, "Added to expose Intermediate Node data"
                entry.type.CopyFrom(types[name])
    onnx.save(model, out)
    onnx.checker.check_model(out)


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.onnx")
        out = os.path.join(folder, "out.onnx")
        onnx.save(generated_model(), path)
        size = os.path.getsize(path)

        def floor():
            onnx.shape_inference.infer_shapes_path(path, out)
            onnx.checker.check_model(out)

        sides = {"reveal_internals": lambda: reveal_internals(path, False), "floor": floor,
                 "plain Python": lambda: plain_python(path, out)}
        times = {name: [] for name in sides}
        for _ in range(ROUNDS):
            for name, run in sides.items():
                times[name].append(timed(run))

    ours = times["reveal_internals"]
    over_floor = statistics.median(a / b for a, b in zip(ours, times["floor"]))
    over_python = statistics.median(a / b for a, b in zip(ours, times["plain Python"]))
    print(f"model: {BLOCKS * 3} nodes, {size / 1e6:.1f} MB; {ROUNDS} interleaved rounds, medians")
    print(f"reveal_internals (file to file, checker on)      {statistics.median(ours) * 1e3:7.1f} ms")
    print(f"floor: infer_shapes_path + check_model on path   {statistics.median(times['floor']) * 1e3:7.1f} ms"
          f"   ratio {over_floor:.2f}")
    print(f"same rewrite in plain Python over the ONNX API   {statistics.median(times['plain Python']) * 1e3:7.1f} ms"
          f"   ratio {over_python:.2f}")
    print(f"goal: within {GOAL:g}x of the floor: {'met' if over_floor <= GOAL else 'not met'}")


if __name__ == "__main__":
    main()

"""reveal_internals, file to file with the checker on, side by side with its floor
and with the same rewrite written in plain Python over the ONNX API, at 5, 50 and 200 MB.

Inputs, generated here: models of blocks Conv (3x3, on 1xCx8x8) -> Relu -> Add, float32
weights. Each size has two models in rotation, one of 120 channels and one of 96, with as
many blocks as make the size:
  5 MB     10 blocks of 120 channels (30 nodes),  15 blocks of 96 (45 nodes)
  50 MB    96 blocks (288 nodes),                150 blocks (450 nodes)
  200 MB   386 blocks (1158 nodes),              603 blocks (1809 nodes)
Every node output but the last is exposed.

Sides, interleaved round by round (their order reversed every round and turning every second
round); a side rewrites the next model of the rotation each round (at 5 MB, 8 times):
  reveal_internals  reveal_internals(path, False): writes <name>_exposed_nodes.onnx, checked
  floor             onnx.shape_inference.infer_shapes_path(path, out) followed by
                    onnx.checker.check_model(out): any rewrite that types the exposed outputs
                    and checks its result reads, infers, writes and checks at least that much
  plain Python      onnx.load, infer_shapes, the outputs added, onnx.save, check_model
Each ratio is the median of the per-round ratios (reveal_internals time over the other's),
printed with their spread, the lowest and the highest. Rounds go on from 9 until the median
over the floor has settled, its 95% interval (from the order of the per-round ratios alone)
within 5% of it either way, or until the most for the size: 21 rounds at 5 MB, 31 at 50 MB,
17 at 200 MB. The interval, the rounds taken and whether the median settled are printed.
Goal: reveal_internals within 2x of the floor at 50 MB and at 200 MB (5 MB is reported).

    python bench/bench_reveal_internals.py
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

from rounds import described, interleaved_until_settled, ratios, verdict, verdict_of_all

from kovrel.reveal_internals import reveal_internals

SIDE = 8
GOAL = 2.0
LEAST_ROUNDS = 9
# size label, (blocks, channels) of each model in rotation, most rounds, rewrites a round, goal applies
SIZES = [
    ("5 MB", [(10, 120), (15, 96)], 21, 8, False),
    ("50 MB", [(96, 120), (150, 96)], 31, 1, True),
    ("200 MB", [(386, 120), (603, 96)], 17, 1, True),
]


def generated_model(blocks, channels, seed):
    rng = np.random.default_rng(seed)
    nodes, weights, previous = [], [], "x"
    for i in range(blocks):
        w = rng.standard_normal((channels, channels, 3, 3), dtype=np.float32)
        weights.append(numpy_helper.from_array(w, f"w{i}"))
        nodes += [helper.make_node("Conv", [previous, f"w{i}"], [f"c{i}"], pads=[1, 1, 1, 1]),
                  helper.make_node("Relu", [f"c{i}"], [f"r{i}"]),
                  helper.make_node("Add", [f"r{i}", previous], [f"a{i}"])]
        previous = f"a{i}"
    shape = [1, channels, SIDE, SIDE]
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


def floor(path, out):
    onnx.shape_inference.infer_shapes_path(path, out)
    onnx.checker.check_model(out)


def rotating(call, paths, out, number):
    """A side: each call rewrites the next model of the rotation `number` times, timed."""
    taken = iter(range(1 << 30))

    def run():
        path = paths[next(taken) % len(paths)]
        start = time.perf_counter()
        for _ in range(number):
            call(path, out)
        return (time.perf_counter() - start) / number

    return run


def measure(label, models, most, number, goal_applies):
    with tempfile.TemporaryDirectory() as folder:
        paths, sizes = [], []
        for seed, (blocks, channels) in enumerate(models):
            path = os.path.join(folder, f"model{seed}.onnx")
            onnx.save(generated_model(blocks, channels, seed), path)
            paths.append(path)
            sizes.append(os.path.getsize(path) / 1e6)
        out = os.path.join(folder, "out.onnx")
        times = interleaved_until_settled({
            "reveal_internals": rotating(lambda path, _: reveal_internals(path, False), paths, out, number),
            "floor": rotating(floor, paths, out, number),
            "plain Python": rotating(plain_python, paths, out, number),
        }, "reveal_internals", "floor", LEAST_ROUNDS, most)
    ours = times["reveal_internals"]
    ms = {side: statistics.median(t) * 1e3 for side, t in times.items()}
    met = verdict(ratios(ours, times["floor"]), at_most=GOAL) if goal_applies else None
    goal = f"goal <= {GOAL:g}x: {met}" if goal_applies else "reported"
    print(f"{label:>6} ({' and '.join(f'{s:.1f}' for s in sizes)} MB): reveal_internals "
          f"{ms['reveal_internals']:.1f} ms, floor {ms['floor']:.1f} ms, plain Python {ms['plain Python']:.1f} ms")
    print(f"{'':8}over floor {described(ours, times['floor'])}: {goal}")
    print(f"{'':8}over plain Python {described(ours, times['plain Python'])}")
    return met


def main():
    print("reveal_internals (file to file, checker on) against the floor, infer_shapes_path + check_model, "
          "and plain Python over the ONNX API; medians")
    met = [measure(*size) for size in SIZES]
    print(f"goal: within {GOAL:g}x of the floor at 50 MB and 200 MB: {verdict_of_all(v for v in met if v)}")


if __name__ == "__main__":
    main()

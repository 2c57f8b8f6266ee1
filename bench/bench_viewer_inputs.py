"""The model viewers' model_inference on inputs of a million numbers given as Python lists, against
the model object fed the same inputs directly, both sent to the engine.

A viewer does no model work of its own: it looks whether its inputs hold several inputs (which it
refuses) and hands them on to the model object, whose inputs() makes them one array and writes
it to the file the message names, and whose update() sends that message. Its cost over the model
object's is that look alone.

Inputs, each kind a run of its own, 3 objects of the kind in rotation (each its own random values):
  scalars    a list of 10^6 np.float64 (what iterating an array or a column of a table gives)
  rows       a 1000 x 1000 nested list of np.float32
  column     a (10^6, 1) nested list of floats (a column of one feature a sample)

  viewer     OnnxViz().model_inference(inputs), TorchViz().model_inference(inputs) (a list is no
             tensor: its first attempt fails at detach and it hands the list on as it came) and
             KerasViz().model_inference(inputs), each on a context of its own
  plain      what the viewer forwards to, as a user writes it without a viewer:
             context.model().inputs(inputs).update() on a context of its own. It is also the
             floor: the viewer cannot do less than hand its inputs to the model object.

Both sides send to the stand-in engine in its own process (quiet; it parses every message and
answers it). Rounds interleave the sides (their order reversed every round); a side feeds each
object once a round, everything it does inside the timing. Each ratio is the median of the
per-round ratios viewer / plain, printed with its 95% interval and spread. Rounds go on from 9
until that median has settled (its 95% interval within 5% of it either way), 21 at most.

Goal: each viewer at most 1.03x the model object fed directly (the look costing at most 3% of
what feeding a million numbers costs), for every kind: "met" when the whole 95% interval meets
it, "unsettled" when the rounds ran out with the interval across it, "not met" otherwise.

    python bench/bench_viewer_inputs.py [scalars|rows|column ...]
"""
import os
import statistics
import sys
import time

import numpy as np

from engine_process import engine_process
from rounds import described, interleaved_until_settled, ratios, verdict, verdict_of_all

OBJECTS = 3
NUMBERS = 1_000_000  # in each object
LEAST_ROUNDS, MOST_ROUNDS = 9, 21
GOAL = 1.03
VIEWERS = ["OnnxViz", "TorchViz", "KerasViz"]


def scalars(seed):
    return list(np.random.default_rng(seed).standard_normal(NUMBERS))


def rows(seed):
    side = int(NUMBERS**0.5)
    return [list(row) for row in np.random.default_rng(seed).standard_normal((side, side), np.float32)]


def column(seed):
    return [[value] for value in np.random.default_rng(seed).standard_normal(NUMBERS).tolist()]


KINDS = {"scalars": (scalars, "list of 10^6 np.float64"),
         "rows": (rows, "1000 x 1000 nested list of np.float32"),
         "column": (column, "(10^6, 1) nested list of floats")}


def timed(call, *args):
    start = time.perf_counter()
    call(*args)
    return time.perf_counter() - start


def measure(kind, viewer_name):
    import kovrel
    import kovrel.KovrelViz as viewers

    make, described_kind = KINDS[kind]
    inputs = [make(seed) for seed in range(OBJECTS)]
    viewer = getattr(viewers, viewer_name)()
    model = kovrel.Context().model()

    def ours():
        return sum(timed(viewer.model_inference, each) for each in inputs)

    def plain():
        return sum(timed(lambda x: model.inputs(x).update(), each) for each in inputs)

    times = interleaved_until_settled({"viewer": ours, "plain": plain}, "viewer", "plain", LEAST_ROUNDS,
                                      MOST_ROUNDS)
    each = {side: statistics.median(t) / OBJECTS * 1e3 for side, t in times.items()}
    ratio = ratios(times["viewer"], times["plain"])
    print(f"{viewer_name}.model_inference, {described_kind}, {OBJECTS} in rotation, sent to the stand-in engine")
    print(f"  viewer  {each['viewer']:9.1f} ms   {viewer_name}().model_inference(inputs)")
    print(f"  plain   {each['plain']:9.1f} ms   context.model().inputs(inputs).update() (also the floor)")
    print(f"  viewer over plain: {described(times['viewer'], times['plain'])}")
    result = verdict(ratio, at_most=GOAL)
    print(f"  goal: at most {GOAL:g}x the model object fed directly: {result}")
    return result


def main(kinds):
    results = []
    with engine_process() as port:
        os.environ["KOVREL_ENGINE"] = f"127.0.0.1:{port}"
        for kind in kinds:
            for viewer_name in VIEWERS:
                results.append(measure(kind, viewer_name))
    print(f"all goals: {verdict_of_all(results)}")


if __name__ == "__main__":
    main(sys.argv[1:] or list(KINDS))

"""The benchmarks in bench/: their sides send the same thing, the plain side is what a competent
user writes, and every ratio comes with how well its median holds.

Each benchmark runs here at a toy size against the stand-in engine; what they measure is
never asserted.
"""
import importlib
import io
import re
import tracemalloc

import numpy as np
import pytest

from conftest import ROOT


@pytest.fixture
def bench(monkeypatch):
    """Imports a module of bench/ by name, as the benchmarks import each other."""
    monkeypatch.syspath_prepend(str(ROOT / "bench"))
    return importlib.import_module


# A ratio as the benchmarks print it, with its 95% interval, spread, rounds and whether it settled.
N = r"-?\d+\.\d\d"  # at a toy size, the floor can take longer than a side
DESCRIBED = rf"{N}x \(95% interval {N}-{N}x, per round {N}-{N}x, (\d+) rounds, (?:not )?settled\)"
VERDICT = "(?:met|not met|unsettled)"


@pytest.mark.parametrize("count, interval", [(5, (1, 5)), (9, (2, 8)), (15, (4, 12)), (21, (6, 16)), (31, (10, 22))])
def test_median_interval_is_the_order_statistics_of_95_percent(bench, count, interval):
    assert bench("rounds").median_interval(range(count, 0, -1)) == interval


@pytest.mark.parametrize("script, described", [
    ([2.0] * 40, "2.00x (95% interval 2.00-2.00x, per round 2.00-2.00x, 5 rounds, settled)"),
    ([3.0, 1.0] + [2.0] * 38, "2.00x (95% interval 2.00-2.00x, per round 1.00-3.00x, 9 rounds, settled)"),
    ([1.0, 3.0] * 20, "1.00x (95% interval 1.00-3.00x, per round 1.00-3.00x, 21 rounds, not settled)"),
], ids=["steady: the least", "two outliers: until the interval closes", "never settles: the most"])
def test_rounds_go_on_until_the_median_settles(bench, script, described):
    rounds = bench("rounds")
    ours = iter(script)
    times = rounds.interleaved_until_settled({"ours": lambda: next(ours), "theirs": lambda: 1.0},
                                             "ours", "theirs", least=5, most=21)
    assert rounds.described(times["ours"], times["theirs"]) == described


# Nine per-round figures: their median's 95% interval runs from the 2nd lowest to the 2nd highest.
VERDICTS = {
    "whole interval above": ([2.1, 2.2, 2.3, 2.3, 2.4, 2.4, 2.5, 2.6, 2.7], {"at_least": 2.0}, "met"),
    "median above, unsettled, interval across": ([1.8, 1.89, 1.95, 2.0, 2.01, 2.05, 2.1, 2.28, 2.5],
                                                 {"at_least": 2.0}, "unsettled"),
    "median above, settled, interval across": ([1.99, 1.995, 2.0, 2.0, 2.01, 2.01, 2.02, 2.02, 2.03],
                                               {"at_least": 2.0}, "not met"),
    "unsettled, whole interval below": ([1.0, 1.2, 1.4, 1.5, 1.5, 1.6, 1.7, 1.8, 3.0], {"at_least": 2.0}, "not met"),
    "at most: whole interval below": ([0.5, 0.6, 0.6, 0.7, 0.7, 0.7, 0.8, 0.9, 1.2], {"at_most": 1.0}, "met"),
    "at most: unsettled, interval across": ([0.8, 0.91, 0.95, 1.0, 1.01, 1.05, 1.1, 1.13, 1.3], {"at_most": 1.10},
                                            "unsettled"),
    "at most: whole interval above": ([1.2, 1.3, 1.3, 1.3, 1.3, 1.3, 1.3, 1.3, 1.4], {"at_most": 1.10}, "not met"),
}


@pytest.mark.parametrize("values, goal, verdict", VERDICTS.values(), ids=VERDICTS.keys())
def test_met_only_when_the_whole_interval_meets_the_goal(bench, values, goal, verdict):
    assert bench("rounds").verdict(values, **goal) == verdict


@pytest.mark.parametrize("verdicts, overall", [
    (["met", "met"], "met"), (["met", "unsettled"], "unsettled"), (["unsettled", "not met", "met"], "not met")])
def test_several_goals_are_met_when_each_is(bench, verdicts, overall):
    assert bench("rounds").verdict_of_all(verdicts) == overall


@pytest.mark.parametrize("goal", [{}, {"at_least": 1.0, "at_most": 2.0}])
def test_a_verdict_takes_one_goal(bench, goal):
    with pytest.raises(TypeError, match="one goal"):
        bench("rounds").verdict([1.0] * 5, **goal)


ARRAYS = {
    "float32": np.random.default_rng(0).standard_normal((1024, 1024), dtype=np.float32),
    "float64": np.random.default_rng(1).standard_normal((512, 1024)),
    "uint8": np.random.default_rng(2).integers(0, 256, (2048, 2048), dtype=np.uint8),
}


@pytest.mark.parametrize("array", ARRAYS.values(), ids=ARRAYS.keys())
def test_socket_plain_side_writes_np_save_file_with_one_copy(bench, array):
    from kovrel.render.numpy import Numpy

    npy_file = bench("bench_socket").npy_file
    saved = io.BytesIO()
    np.save(saved, array, allow_pickle=False)
    tracemalloc.start()
    try:
        made = npy_file(array)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert made == saved.getvalue() == Numpy(None, array).copy.numpy.np_array[0]
    assert peak < 1.05 * array.nbytes  # np.save into a BytesIO takes twice the array


LAID_OUT = {
    "C order": np.arange(12.0).reshape(3, 4),
    "Fortran order": np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    "strided": np.arange(24, dtype=np.int16)[::2],
    "0-d": np.array(3.5),
}


@pytest.mark.parametrize("array", LAID_OUT.values(), ids=LAID_OUT.keys())
def test_array_codec_plain_side_is_np_save_s_file_at_position_0(bench, array):
    saved = io.BytesIO()
    np.save(saved, array, allow_pickle=False)
    stream = bench("bench_array_codec").plain(array)
    assert stream.tell() == 0 and stream.getvalue() == saved.getvalue()
    assert bench("bench_socket").npy_file is bench("plain_npy").npy_file  # one plain side for both


def test_socket_numpy_sides_send_the_same_file_and_leave_no_tensor(bench, engine):
    bench_socket = bench("bench_socket")
    with bench("engine_process").plain_connection(engine.address[1]) as plain:
        bench_socket.numpy_plain(plain, ARRAYS["float32"])
    bench_socket.numpy_kovrel(engine.socket(), ARRAYS["float32"])
    files = [message.numpy.np_array for message in engine.received if message.numpy.np_array]
    assert len(files) == 2 and files[0] == files[1]
    assert not engine.scene


@pytest.mark.parametrize("kind", ["Python lists", "NumPy arrays"])
def test_chart_update_is_measured_with_its_send_to_the_engine(bench, engine, monkeypatch, capsys, kind):
    bench_chart_update = bench("bench_chart_update")
    for name, value in {"CHARTS": 2, "SERIES": 2, "POINTS": 100, "LEAST_ROUNDS": 3, "MOST_ROUNDS": 3}.items():
        monkeypatch.setattr(bench_chart_update, name, value)
    bench_chart_update.measure(engine.socket(), kind)
    out = capsys.readouterr().out

    sent = {}
    for message in engine.received:
        sent.setdefault(message.name, []).append(message.SerializeToString())
    # each round, the chart.update(), the plain update and the floor send one message each
    assert [len(messages) for messages in sent.values()] == [3 * 3] * 2
    assert all(len(set(messages)) == 1 for messages in sent.values())
    assert re.search(rf"^  update .*the whole update with its send: {DESCRIBED}$", out, re.M)
    assert re.search(rf"^  packing .*the floor taken from each side: {DESCRIBED}$", out, re.M)
    assert f"(x, y, z as {kind})" in out
    assert re.search(rf"^goal: the whole update with its send at least 2x faster than plain Python, {kind}: "
                     rf"{VERDICT}$", out, re.M)


def test_panel_updates_of_existing_panels_send_the_same_on_both_sides(bench, engine, monkeypatch, capsys):
    from kovrel.proto.envelope_schema import Kobj

    bench_panel = bench("bench_panel")
    for name, value in {"UPDATES": 24, "LEAST_ROUNDS": 3, "MOST_ROUNDS": 3}.items():
        monkeypatch.setattr(bench_panel, name, value)
    with bench("engine_process").sink_process() as sink:
        bench_panel.updates(bench_panel.plain_panel_class(Kobj), engine.address[1], sink)
    out = capsys.readouterr().out

    sides = ({}, {})  # the panels of each side: ours, then the plain side's (ids from 900,000)
    for message in engine.received:
        sides[message.id >= 900_000].setdefault(message.name, []).append(message.panel.SerializeToString())
    ours, plain = (sorted(side.values()) for side in sides)
    existing = [panel for panel in ours if len(panel) > 1]
    assert len(existing) == len(bench_panel.NAMES) and sum(map(len, existing)) == len(existing) + 24 * 4
    assert ours == plain
    assert re.search(rf"^update of an existing panel, .* C\+\+/plain {DESCRIBED}; goal <= 1.0x: {VERDICT}$", out, re.M)
    assert re.search(rf"^  secondary: a new panel per update, .* C\+\+/plain {DESCRIBED}; goal <= 1.0x: {VERDICT}$",
                     out, re.M)


def test_reveal_internals_takes_rounds_until_settled_and_prints_the_spread(bench, monkeypatch, capsys):
    pytest.importorskip("onnx")
    bench_reveal_internals = bench("bench_reveal_internals")
    monkeypatch.setattr(bench_reveal_internals, "LEAST_ROUNDS", 3)
    bench_reveal_internals.measure("tiny", [(1, 4), (2, 4)], 5, 1, True)
    out = capsys.readouterr().out
    floor = re.search(rf"^ +over floor {DESCRIBED}: goal <= 2x: {VERDICT}$", out, re.M)
    assert floor and 3 <= int(floor.group(1)) <= 5
    assert re.search(rf"^ +over plain Python {DESCRIBED}$", out, re.M)


@pytest.mark.parametrize("kind", ["scalars", "rows", "column"])
@pytest.mark.parametrize("viewer", ["OnnxViz", "TorchViz", "KerasViz"])
def test_viewer_inputs_sides_feed_the_same_inputs_to_the_engine(bench, engine, monkeypatch, capsys, kind, viewer):
    bench_viewer_inputs = bench("bench_viewer_inputs")
    for name, value in {"OBJECTS": 2, "NUMBERS": 16, "LEAST_ROUNDS": 3, "MOST_ROUNDS": 3}.items():
        monkeypatch.setattr(bench_viewer_inputs, name, value)
    bench_viewer_inputs.measure(kind, viewer)
    out = capsys.readouterr().out

    fed = {}
    for message in engine.received:
        if message.type == "Onnx":
            fed.setdefault(message.name, []).append(message.onnx.numpy_filepath)
    # each round, each side feeds each object once, to a model object of its own
    assert [len(paths) for paths in fed.values()] == [2 * 3] * 2
    last = [np.load(paths[-1]) for paths in fed.values()]
    expected = np.asarray(bench_viewer_inputs.KINDS[kind][0](1))
    assert all(array.shape == expected.shape and np.array_equal(array, expected) for array in last)
    assert re.search(rf"^  viewer over plain: {DESCRIBED}$", out, re.M)
    assert re.search(rf"^  goal: at most 1.03x the model object fed directly: {VERDICT}$", out, re.M)

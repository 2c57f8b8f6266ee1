"""Chart: settings in the `chart` payload, Metric series packed on update, sent only after a change."""
import copy
import importlib.util
import inspect
import math
import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

from kovrel.array_codec import grid
from kovrel.proto.series_schema import Metric_Proto
from kovrel.render.chart import Chart
from kovrel.render.kobj import Kobj
from kovrel.render.legacygraph import LegacyGraph
from kovrel.render.metric import Metric
from kovrel.render.panel import Panel
from kovrel.render.spaceplot import SpacePlot


def labels(message):
    return [m.label for m in message.chart.metrics]


def test_new_chart(recording):
    chart = Chart(recording)
    payload = chart.proto.chart
    assert chart.metrics == {} and chart._needs_update is True and chart.type == "Line"
    assert (payload.title, payload.visual_type) == ("", "Line")
    assert (payload.domain.min, payload.domain.max, payload.range.min, payload.range.max) == (0, 1, 0, 1)
    assert chart.proto.WhichOneof("data") == "chart" and recording.sent == []


def test_constructor_settings_and_kind(recording):
    a, b = Metric(label="a"), Metric(label="b")
    chart = Chart(recording, "loss", (0, 10, 99), [-1, 1], "Bar", [a, b])
    assert list(chart.metrics.values()) == [a, b] and chart.metrics[id(a)] is a
    assert chart.domain == [0, 10] and chart.range == [-1, 1]
    assert (chart.proto.chart.domain.max, chart.proto.chart.title) == (10.0, "loss")
    chart.update()
    assert recording.last.type == "Bar" and labels(recording.last) == ["a", "b"]


# --- when update sends ---------------------------------------------------------------

# (chart flag, series flags) -> sends
SEND_DECISION = [
    (True, [], True),
    (False, [], False),
    (False, [False, False], False),
    (False, [False, True], True),
    (True, [False], True),
    (False, [True, True], True),
]


@pytest.mark.parametrize("chart_flag, series_flags, sends", SEND_DECISION)
def test_send_decision(recording, chart_flag, series_flags, sends):
    held = [Metric(label=str(i)) for i in range(len(series_flags))]
    chart = Chart(recording, metrics=held)
    chart._clear_data()
    chart._needs_update = chart_flag
    for series, flag in zip(held, series_flags):
        series._needs_update = flag
    assert chart.update() is chart
    assert len(recording.sent) == int(sends)
    if sends:  # every series goes out, changed or not, and is then unchanged
        assert labels(recording.last) == [s.label for s in held]
        assert not any(s._needs_update for s in held)
    # the base clears the payload after a send; a call that sends packs nothing
    assert len(chart.proto.chart.metrics) == 0


def test_series_held_by_two_charts(recording):
    shared = Metric(label="shared")
    first, second = Chart(recording, metrics=[shared]), Chart(recording, metrics=[shared])
    first.update(), second.update()  # both still changed themselves
    assert len(recording.sent) == 2
    shared.append_values(x=[1])
    first.update()
    second.update()  # the first chart took the series' flag
    assert len(recording.sent) == 3


# --- what a series packs into ------------------------------------------------------------

PACKED = [
    (dict(x=[1, 2.5], y=(3,), z=[]), {}, dict(points_x=[1, 2.5], points_y=[3], points_z=[])),
    (dict(label="loss", attributes=["points", "linked"]), {}, dict(label="loss", attributes=["points", "linked"])),
    (dict(), {}, dict(random_color=True, has_vector=False)),
    (dict(), dict(r=1.0), dict(random_color=False, has_vector=True, vector=(1.0, 0.0, 0.0))),
    (dict(), dict(r=0, g=0, b=0), dict(random_color=False, has_vector=True, vector=(0.0, 0.0, 0.0))),
]


@pytest.mark.parametrize("made, colour, expected", PACKED)
def test_packed_contents(recording, made, colour, expected):
    chart = Chart(recording)
    series = chart.metric(**made)
    if colour:
        series.set_color(**colour)
    chart.update()
    (packed,) = recording.last.chart.metrics
    for name in ("points_x", "points_y", "points_z", "attributes"):
        if name in expected:
            assert list(getattr(packed, name)) == expected[name]
    if "label" in expected:
        assert packed.label == expected["label"]
    if "random_color" in expected:
        assert packed.color.random_color is expected["random_color"]
        assert packed.color.HasField("vector") is expected["has_vector"]
    if "vector" in expected:
        v = packed.color.vector
        assert (v.x, v.y, v.z) == expected["vector"]


# Every kind of number a series may hold, and the values where float32 rounding is delicate.
EXACT_VALUES = [
    0.0, -0.0, 1.5, 0.1, math.inf, -math.inf, math.nan, -math.nan,
    3.4028234663852886e38, 3.4028235677973362e38, 3.4028235677973366e38, 1e39, -1e39,
    1e-46, 7.006492321624087e-46, True, False, 16777217, 2**64 + 1, 10**308,
    np.float64(0.3), np.float32(0.7), np.int64(-3),
]


@pytest.mark.parametrize("container", [list, tuple, np.array, iter], ids=["list", "tuple", "array", "iterator"])
def test_packing_gives_the_library_s_own_bytes(recording, container):
    values = EXACT_VALUES if container is not np.array else [float(v) for v in EXACT_VALUES]
    chart = Chart(recording)
    chart.metric(x=container(values), y=[2**63], label="n", attributes=["a"]).set_color(0.25, 2, True)
    chart.update()
    expected = Metric_Proto(points_x=values, points_y=[2**63], label="n", attributes=["a"])
    expected.color.vector.x, expected.color.vector.y, expected.color.vector.z = 0.25, 2, True
    assert recording.last.chart.metrics[0].SerializeToString() == expected.SerializeToString()


def test_huge_int_and_text_are_refused_like_the_library(recording):
    for bad, error in [(10**400, OverflowError), ("1", TypeError), (None, TypeError)]:
        chart = Chart(recording)
        chart.metric(x=[1.0, bad])
        with pytest.raises(error) as raised:
            chart.update()
        with pytest.raises(error) as direct:
            Metric_Proto().points_x.extend([1.0, bad])
        assert str(raised.value) == str(direct.value)


# --- failures: a chart sends all its series or nothing ----------------------------------


@pytest.mark.parametrize(
    "spoil",
    [
        lambda s: s.append_values(y=["text"]),
        lambda s: s.set_label(3),
        lambda s: s.set_attribute([1]),
        lambda s: s.set_color("red"),
        lambda s: delattr(s, "label"),
    ],
)
def test_packing_failure_changes_nothing(recording, spoil):
    chart = Chart(recording)
    good, bad, later = chart.metric(x=[1], label="good"), chart.metric(label="bad"), chart.metric(label="later")
    chart._clear_data()
    good._needs_update = later._needs_update = False
    spoil(bad)
    with pytest.raises((TypeError, AttributeError)):
        chart.update()
    assert len(chart.proto.chart.metrics) == 0 and recording.sent == []
    assert bad._needs_update is True and good._needs_update is False
    # once mended, the change goes out once, with every series
    bad.label, bad.points_Y, bad.attributes, bad.has_color = "bad", [], [], False
    chart.update()
    assert labels(recording.last) == ["good", "bad", "later"]


def test_failed_send_keeps_the_change_for_the_next_update(recording):
    chart = Chart(recording)
    series = chart.metric(x=[1], label="s")
    chart.update()
    series.append_values(x=[2])
    recording.fail_with = ConnectionError("engine gone")
    with pytest.raises(ConnectionError):
        chart.update()
    assert len(chart.proto.chart.metrics) == 0 and series._needs_update is True
    recording.fail_with = None
    chart.update()
    assert labels(recording.last) == ["s"] and list(recording.last.chart.metrics[0].points_x) == [1, 2]


def test_failed_send_keeps_the_charts_own_change(recording):
    chart = Chart(recording).update()
    chart.set_title("later")
    recording.fail_with = ConnectionError("engine gone")
    with pytest.raises(ConnectionError):
        chart.update()
    assert chart._needs_update is True
    recording.fail_with = None
    chart.update()
    assert len(recording.sent) == 2 and recording.last.chart.title == "later"


class Stamped(Chart):
    """A chart whose `_stamp` (run by the base after the series are packed and before it takes
    the message) runs `hook(chart)` once: what another thread does in between."""

    hook = None

    def _stamp(self, message):
        super()._stamp(message)
        hook, self.hook = self.hook, None
        if hook:
            hook(self)


# What another thread does to the chart's series while an update runs (the chart holds s1 of
# the two series it sent before), and the labels that the next update then sends
WHILE_UPDATING = {
    "includes a series sent before": (lambda chart, s2: chart.include_metrics([s2]), ["s1", "s2"]),
    "makes a series": (lambda chart, s2: chart.metric(x=[3], label="s3"), ["s1", "s3"]),
    "leaves every series out": (lambda chart, s2: chart.include_metrics([], append=False), []),
}


@pytest.mark.parametrize("failed", [False, True], ids=["sent", "failed"])
@pytest.mark.parametrize("case", WHILE_UPDATING)
def test_series_held_or_dropped_while_an_update_runs_go_with_the_next_update(recording, case, failed):
    change, labels_sent = WHILE_UPDATING[case]
    chart = Stamped(recording)
    s1, s2 = chart.metric(x=[1], label="s1"), chart.metric(x=[2], label="s2")
    chart.update().include_metrics([s1], append=False)
    chart.hook = lambda chart: change(chart, s2)
    recording.fail_with = ConnectionError("engine gone") if failed else None
    try:
        chart.update()
    except ConnectionError:
        pass
    recording.fail_with = None
    chart.update()
    assert labels(recording.last) == labels_sent and len(recording.sent) == 3 - failed


# --- the metric map --------------------------------------------------------------------

a, b, c = Metric(label="a"), Metric(label="b"), Metric(label="c")

INCLUDE = [
    ([a, b], [[b, a]], {}, [a, b]),  # a series already held keeps its place
    ([], [[a, a, b]], {}, [a, b]),  # given twice, held once
    ([a], [[b, c]], dict(append=False), [b, c]),
    ([a], [[b]], dict(append=1), [b]),  # only True itself keeps the old ones
    ([a], [(s for s in [b, c])], dict(append=None), [b, c]),
    ([a], [[b], [c]], {}, [a, b, c]),
]


@pytest.mark.parametrize("start, calls, kwargs, expected", INCLUDE)
def test_include_metrics(start, calls, kwargs, expected):
    chart = Chart(None, metrics=start)
    for given in calls:
        chart._needs_update = False
        assert chart.include_metrics(given, **kwargs) is chart
        assert chart._needs_update is True
    assert [id(s) for s in chart.metrics.values()] == [id(s) for s in expected]
    assert list(chart.metrics) == [id(s) for s in expected]


def test_include_metrics_not_iterable_keeps_the_map():
    chart = Chart(None, metrics=[a])
    chart._needs_update = False
    with pytest.raises(TypeError):
        chart.include_metrics(None, append=False)
    assert list(chart.metrics.values()) == [a] and chart._needs_update is False


def test_metric_makes_and_holds_a_series():
    chart = Chart(None, metrics=[a])
    chart._needs_update = False
    xs = [1, 2]
    series = chart.metric(x=xs, label="new", attributes=["smooth"])
    assert type(series) is Metric and series.points_X is xs and series.attributes == ["smooth"]
    assert list(chart.metrics.values()) == [a, series] and chart._needs_update is True
    first, second = chart.metric(), Chart(None).metric()
    first.set_attribute(["filled"])
    assert second.attributes == [] and chart.metric().attributes == []


# --- settings -------------------------------------------------------------------------------

# (call, sparse window, sequential window)
WINDOWS = [
    (lambda ch: ch.set_window(), None, 50),
    (lambda ch: ch.set_window(10, True), 10, None),
    (lambda ch: ch.set_window(10, sparse=None), None, None),
    (lambda ch: ch.set_window(10, 1), None, None),
    (lambda ch: ch.set_window(10, True).set_window(20), None, 20),
    (lambda ch: ch.set_window(20).set_window(0, True), 0, None),
]


@pytest.mark.parametrize("call, sparse, sequential", WINDOWS)
def test_window_choice(call, sparse, sequential):
    chart = Chart(None)
    chart._needs_update = False
    call(chart)
    payload = chart.proto.chart
    assert chart._needs_update is True
    assert (payload.sparse_window.value if payload.HasField("sparse_window") else None) == sparse
    assert (payload.sequential_window.value if payload.HasField("sequential_window") else None) == sequential


@pytest.mark.parametrize("window, error", [("100", TypeError), (-1, ValueError), (2**64, ValueError), (1.5, TypeError)])
@pytest.mark.parametrize("before, refused_sparse", [((50, False), True), ((50, False), False), ((10, True), False)])
def test_a_refused_window_keeps_the_window_before(recording, before, refused_sparse, window, error):
    chart = Chart(recording).set_window(*before)
    chart._clear_data()
    with pytest.raises(error):
        chart.set_window(window, sparse=refused_sparse)
    chart.set_title("next").update()
    held = "sparse_window" if before[1] else "sequential_window"
    assert recording.last.chart.WhichOneof("data") == held
    assert getattr(recording.last.chart, held).value == before[0]


def test_chart_tags():
    chart = Chart(None).set_attribute(["wireframe", "x"]).set_attribute(["y"])
    assert list(chart.proto.chart.attributes) == ["wireframe", "x", "y"]
    chart.set_attribute(["a"], clear_attributes=True).set_attribute(["b"], clear_attributes=1)
    assert list(chart.proto.chart.attributes) == ["a", "b"]
    chart.set_attribute(chart.proto.chart.attributes)  # its own tags: appended once
    assert list(chart.proto.chart.attributes) == ["a", "b", "a", "b"]


@pytest.mark.parametrize(
    "call, error, attribute, payload",
    [
        (lambda ch: ch.set_domain(0, "x"), TypeError, ("domain", [0, "x"]), ("domain", 0.0, 1.0)),
        (lambda ch: ch.set_range(-5, "x"), TypeError, ("range", [-5, "x"]), ("range", -5.0, 1.0)),
        (lambda ch: ch.set_title(3), TypeError, ("title", 3), None),
        (lambda ch: ch.set_window(-1), ValueError, None, None),
    ],
)
def test_refused_setting_keeps_what_came_before(call, error, attribute, payload):
    chart = Chart(None)
    chart._needs_update = False
    with pytest.raises(error):
        call(chart)
    assert chart._needs_update is False
    if attribute:
        assert getattr(chart, attribute[0]) == attribute[1]
    if payload:
        pair = getattr(chart.proto.chart, payload[0])
        assert (pair.min, pair.max) == payload[1:]


@pytest.mark.parametrize(
    "call",
    [
        lambda ch: ch.set_title("t"),
        lambda ch: ch.set_type("Bar"),
        lambda ch: ch.set_domain(0, 1),
        lambda ch: ch.set_range(0, 1),
        lambda ch: ch.set_attribute(),  # changes no tag, yet marks the chart
    ],
)
def test_every_setter_marks_changed_and_chains(call):
    chart = Chart(None)
    chart._clear_data()
    assert call(chart) is chart and chart._needs_update is True


def test_set_type_is_the_kind_sent(recording):
    chart = Chart(recording).set_type("Surface").set_domain(0, 10)
    assert chart.domain == [0, 10] and chart.proto.chart.domain.max == 10.0
    chart.update()
    assert recording.last.type == "Surface" and recording.last.chart.visual_type == "Surface"


def test_clear_data_keeps_all_but_the_packings():
    chart = Chart(None, "t", metrics=[a]).set_attribute(["w"]).set_window(5)
    chart.proto.chart.metrics.add(label="old")
    chart._clear_data()
    payload = chart.proto.chart
    assert len(payload.metrics) == 0 and chart._needs_update is False
    assert list(chart.metrics.values()) == [a]
    assert (payload.title, list(payload.attributes), payload.sequential_window.value) == ("t", ["w"], 5)


def test_clone_shares_the_series_and_sends_nothing(recording):
    chart = Chart(recording, metrics=[a])
    twin = chart.clone()
    assert type(twin) is Chart and twin is not chart and twin.metrics is chart.metrics
    assert recording.sent == [] and copy.copy(chart).get_name() == chart.get_name()


def test_subclass_keeps_the_chart_kind_and_its_overrides():
    class Titled(Chart):
        def set_title(self, chart_title):
            return super().set_title(chart_title.upper())

    chart = Titled(None, "loss")
    assert chart.title == "LOSS" and isinstance(chart, Chart)


# --- every module that packs number lists: Chart, LegacyGraph, SpacePlot ----------------

# A payload that keeps a view derived from what MergeFromString was handed, then reads it
# after the setter or update returned. Large buffers are given back to the system when
# freed (a fixed mmap threshold), so reading freed memory faults.
KEPT_VIEW = """
import struct, sys
from kovrel.proto import graph_schema, legacygraph_schema, series_schema, spaceplot_schema
from kovrel.render.chart import Chart
from kovrel.render.legacygraph import LegacyGraph
from kovrel.render.spaceplot import SpacePlot

kept = []
for schema, name in [(graph_schema, "Chart"), (series_schema, "Metric_Proto"),
                     (legacygraph_schema, "LegacyGraph"), (spaceplot_schema, "SpacePlot")]:
    cls = getattr(schema, name)
    def spy(self, data, merge=cls.MergeFromString):
        kept.append(memoryview(data))
        return merge(self, data)
    cls.MergeFromString = spy

class Sink:
    def send(self, message):
        return type(message)(id=message.id)

values = [float(i) for i in range(100_000)]
case = sys.argv[1]
if case == "Chart":
    chart = Chart(Sink())
    chart.metric(x=values)
    chart.update()
elif case == "LegacyGraph":
    LegacyGraph(None).points(values)
else:
    SpacePlot(None).set_points(values, values, values)
seen = b"".join(bytes(view) for view in kept)
print(struct.pack("<%df" % len(values), *values) in seen)
"""


@pytest.mark.parametrize("case", ["Chart", "LegacyGraph", "SpacePlot"])
def test_what_the_message_library_keeps_stays_readable(case):
    done = subprocess.run([sys.executable, "-c", KEPT_VIEW, case], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, MALLOC_MMAP_THRESHOLD_=str(128 << 10)))
    assert (done.returncode, done.stdout) == (0, "True\n"), done.stderr


class Scaled(list):
    """A list that iterates otherwise than its storage."""

    def __iter__(self):
        return (value * 100 for value in super().__iter__())


class ScaledTuple(tuple):
    def __iter__(self):
        return (value * 100 for value in super().__iter__())


class ScaledArray(np.ndarray):
    def __iter__(self):
        return (value * 100 for value in super().__iter__())


def sent_by_chart(recording, values):
    chart = Chart(recording)
    chart.metric(x=values)
    chart.update()
    return list(recording.last.chart.metrics[0].points_x)


STORED = [
    sent_by_chart,
    lambda _, values: list(LegacyGraph(None).points(values).proto.legacygraph.points),
    lambda _, values: list(SpacePlot(None).set_points(values, [], []).proto.spaceplot.points_X),
]


@pytest.mark.parametrize("store", STORED, ids=["Chart", "LegacyGraph", "SpacePlot"])
@pytest.mark.parametrize(
    "values",
    [Scaled([1.0, 2.0]), ScaledTuple((1.0, 2.0)), np.array([1.0, 2.0]).view(ScaledArray)],
    ids=["list subclass", "tuple subclass", "array subclass"],
)
def test_a_container_is_read_as_the_library_iterates_it(recording, store, values):
    reference = Metric_Proto()
    reference.points_x.extend(values)
    assert list(reference.points_x) == [100.0, 200.0]
    assert store(recording, values) == [100.0, 200.0]


# --- placement: the base's envelope setters mark the chart changed ------------------------

ENVELOPE_SETTERS = ["send_to", "position", "set_random_unique_name"]


@pytest.mark.parametrize("name", ENVELOPE_SETTERS)
def test_envelope_setters_keep_the_base_s_signature_and_help(name):
    ours, base = getattr(Chart, name), getattr(Kobj, name)
    assert list(inspect.signature(ours).parameters.values())[1:] == list(inspect.signature(base).parameters.values())[1:]
    assert inspect.getdoc(ours) == inspect.getdoc(base)


def test_refused_placement_leaves_the_chart_unchanged(recording):
    chart = Chart(recording).update()
    with pytest.raises(TypeError):
        chart.send_to(1.5)
    chart.update()
    assert len(recording.sent) == 1 and chart._needs_update is False


def chart_messages(engine):
    return [m for m in engine.received if m.WhichOneof("data") == "chart"]


def position(state):
    value = state.transformation["position"]
    return value.x, value.y, value.z


# (placement, what the engine then holds of the chart)
PLACEMENTS = {
    "send_to": (lambda chart, right: chart.send_to(right), lambda state, right: state.to_panel == right.get_name()),
    "position": (lambda chart, right: chart.position(3, 4, 5), lambda state, right: position(state) == (3, 4, 5)),
    "position by keyword": (lambda chart, right: chart.position(z=5, x=3, y=4),
                            lambda state, right: position(state) == (3, 4, 5)),
    "new unique name": (lambda chart, right: chart.set_random_unique_name(), lambda state, right: True),
}


@pytest.mark.parametrize("place, placed", PLACEMENTS.values(), ids=PLACEMENTS.keys())
def test_placement_is_sent_by_the_next_update(engine, place, placed):
    nsocket = engine.socket()
    left, right = (Panel(nsocket, name, 0.5, 1, x, 0, "2d", 0).update() for name, x in (("left", 0), ("right", 0.5)))
    chart = Chart(nsocket, "loss", metrics=[Metric(y=[1, 2], label="a")]).send_to(left).update()
    assert place(chart, right) is chart
    chart.update()
    chart.update()  # nothing changed since
    assert len(chart_messages(engine)) == 2
    state = engine.scene[chart.get_name()]
    assert placed(state, right) and labels(state)[-1] == "a"


def test_grid_places_and_sends_charts(engine):
    nsocket = engine.socket()
    charts = [Chart(nsocket, f"c{i}", metrics=[Metric(y=[i], label="a")]).update() for i in range(3)]
    grid(charts, cell_height=2, cell_width=3, num_columns=2, origin=(1, 1, 0), do_update=True)
    assert len(chart_messages(engine)) == 6
    assert [position(engine.scene[chart.get_name()]) for chart in charts] == [(1, 1, 0), (4, 1, 0), (1, -1, 0)]


# --- end to end --------------------------------------------------------------------------


def test_growing_chart_reaches_the_engine_once_per_change(engine):
    chart = Chart(engine.socket(), "training", metrics=[Metric(label="val")])
    loss = chart.metric(label="loss", attributes=["points"])
    loss.append_values(x=[0, 1], y=[0.9, 0.7])
    chart.update()
    loss.append_values(x=[2], y=[0.6])
    chart.update()
    chart.update()  # nothing changed
    assert len(engine.received) == 2
    for message in engine.received:
        assert labels(message) == ["val", "loss"]
    last = engine.received[-1].chart.metrics[1]
    assert list(last.points_x) == [0, 1, 2] and list(last.points_y) == pytest.approx([0.9, 0.7, 0.6])
    state = engine.scene[chart.get_name()]
    assert labels(state) == ["val", "loss"] and state.type == "Line"


def test_float32_bytes_on_the_wire(engine):
    chart = Chart(engine.socket())
    chart.metric(y=[-0.0, math.inf, math.nan, 1e39])
    chart.update()
    raw = b"".join(struct.pack("<f", v) for v in engine.received[0].chart.metrics[0].points_y)
    assert raw == np.array([-0.0, math.inf, math.nan, math.inf], dtype=np.float32).tobytes()


def test_tour_example(engine):
    source = pathlib.Path(__file__).resolve().parents[2] / "examples" / "tour_charts.py"
    module_spec = importlib.util.spec_from_file_location("tour_charts", source)
    tour = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(tour)

    shown = tour.run(engine.context())
    payloads = [m.WhichOneof("data") for m in engine.received]
    assert payloads.count("panel") == 4 and payloads.count("chart") == tour.UPDATES
    assert {"spaceplot", "pie", "legacygraph"} <= set(payloads)
    line = engine.scene[shown["line"].get_name()]
    assert labels(line) == ["loss", "accuracy"]
    assert len(line.chart.metrics[0].points_x) == tour.STEPS_PER_UPDATE * tour.UPDATES

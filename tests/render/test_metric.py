"""Metric: one chart series kept in attributes; every setter marks it changed and returns it."""
import numpy as np
import pytest

from kovrel.render.chart import Chart
from kovrel.render.metric import Metric


def coordinates(series):
    return series.points_X, series.points_Y, series.points_Z


def test_new_series():
    series = Metric()
    assert coordinates(series) == ([], [], [])
    assert len({id(points) for points in coordinates(series)}) == 3
    assert series.label == "" and series.attributes == []
    assert series.has_color is False and series._needs_update is True
    assert not any(hasattr(series, c) for c in "rgb")


def test_caller_lists_are_kept_and_grow():
    xs, ys = [1, 2], [3]
    series = Metric(x=xs, y=ys, label="loss")
    assert series.points_X is xs and series.points_Y is ys and series.label == "loss"
    series.append_values(x=[4], y=(5, 6))
    assert xs == [1, 2, 4] and ys == [3, 5, 6] and series.points_Z == []


def test_set_values_replaces_only_what_is_given():
    series = Metric(x=[1], y=[2], z=[3])
    empty = []
    series.set_values(x=empty)
    assert series.points_X is empty and coordinates(series)[1:] == ([2], [3])
    series._needs_update = False
    series.set_values()
    assert coordinates(series) == ([], [2], [3]) and series._needs_update is True


def test_init_values_drops_lists_without_emptying_them():
    xs = [1, 2]
    series = Metric(x=xs).init_values()
    assert xs == [1, 2] and coordinates(series) == ([], [], [])


@pytest.mark.parametrize(
    "args, rgb, has_color",
    [
        ((None, 0.5, None), (0.0, 0.5, 0.0), True),
        ((0, 0, 0), (0, 0, 0), True),  # black is a colour
        ((1.0,), (1.0, 0.0, 0.0), True),
    ],
)
def test_set_color(args, rgb, has_color):
    series = Metric().set_color(*args)
    assert (series.r, series.g, series.b) == rgb and series.has_color is has_color


def test_colour_off_keeps_the_last_components():
    series = Metric().set_color(0.2, 0.4, 0.6).set_color()
    assert series.has_color is False and (series.r, series.g, series.b) == (0.2, 0.4, 0.6)


@pytest.mark.parametrize(
    "start, call, expected",
    [
        (["a"], lambda s: s.set_attribute(["smooth"], 1), ["a", "smooth"]),  # only True itself resets
        (["a"], lambda s: s.set_attribute(["smooth"], True), ["smooth"]),
        (["a"], lambda s: s.set_attribute("smooth", "yes"), ["a", "s", "m", "o", "o", "t", "h"]),
        (["a"], lambda s: s.set_attribute(iter(["b", "c"])), ["a", "b", "c"]),
        (["a", "b"], lambda s: s.set_attribute(s.attributes), ["a", "b", "a", "b"]),  # its own list: ends
        (["a"], lambda s: s.set_attribute(iter(s.attributes)), ["a", "a"]),
    ],
)
def test_set_attribute(start, call, expected):
    series = Metric(attributes=list(start))
    series._needs_update = False
    assert call(series) is series
    assert series.attributes == expected and series._needs_update is True


def test_reset_gives_a_new_list_and_leaves_the_old_one():
    tags = ["a"]
    series = Metric(attributes=tags).set_attribute(clear_attributes=True)
    assert series.attributes == [] and series.attributes is not tags and tags == ["a"]


def test_series_without_tags_do_not_share_a_list():
    first, second = Metric(), Metric()
    first.set_attribute(["filled"])
    assert first.attributes == ["filled"] and second.attributes == [] and Metric().attributes == []


def test_given_tag_list_is_kept_by_reference():
    tags = []
    first, second = Metric(attributes=tags), Metric(attributes=tags)
    first.set_attribute(["filled"])
    assert second.attributes == ["filled"] and tags == ["filled"]
    first.set_attribute(second.attributes)  # the very same list, through another series
    assert tags == ["filled", "filled"]


# --- the axis rule: X from coordinate 0, Y from coordinate 2, Z from coordinate 1 ----------

ROWS = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]])
# p[r][c] = (x, y, z) = (10r + c, 100 + 10r + c, 200 + 10r + c)
GRID = np.array([[[10 * r + c + k * 100 for k in range(3)] for c in range(2)] for r in range(2)], dtype=float)

AXIS_RULE = [
    (ROWS, [1, 4, 7, 10], [3, 6, 9, 12], [2, 5, 8, 11]),
    # the first leading axis varies fastest: p00, p10, p01, p11
    (GRID, [0.0, 10.0, 1.0, 11.0], [200.0, 210.0, 201.0, 211.0], [100.0, 110.0, 101.0, 111.0]),
    (np.array([[1.5, 2.5, 3.5, 99.0]]), [1.5], [3.5], [2.5]),  # a fourth coordinate is ignored
    (np.array([1, 2, 3]), [1], [3], [2]),
]


@pytest.mark.parametrize("points, xs, ys, zs", AXIS_RULE)
def test_set_3Dpoints_axis_rule(points, xs, ys, zs):
    series = Metric(x=[0]).set_3Dpoints(points)
    assert coordinates(series) == (xs, ys, zs)
    assert all(type(v) in (int, float) for v in series.points_X)  # plain numbers, new lists


@pytest.mark.parametrize(
    "points, error",
    [(np.array([[1, 2], [3, 4]]), IndexError), ([[1, 2, 3]], AttributeError)],
)
def test_set_3Dpoints_refused_changes_nothing(points, error):
    series = Metric(x=[7])
    series._needs_update = False
    with pytest.raises(error):
        series.set_3Dpoints(points)
    assert coordinates(series) == ([7], [], []) and series._needs_update is False


def test_set_3Dpoints_none_only_marks_changed():
    series = Metric(x=[7])
    series._needs_update = False
    assert series.set_3Dpoints(None) is series
    assert series.points_X == [7] and series._needs_update is True


# --- failures leave the series usable, with what was done before -------------------------


def test_set_attribute_not_iterable_after_reset():
    series = Metric(attributes=["a"])
    series._needs_update = False
    with pytest.raises(TypeError):
        series.set_attribute(None, True)
    assert series.attributes == [] and series._needs_update is False


@pytest.mark.parametrize("appended", [[3.0], (3.0,), np.array([3.0])])
@pytest.mark.parametrize("held", [list, np.array])
def test_append_values_joins_never_adds(recording, held, appended):
    xs = held([0.0, 1.0, 2.0])
    series = Metric(x=xs, y=held([5.0, 6.0]))
    series.append_values(x=appended, y=appended)
    assert list(series.points_X) == [0.0, 1.0, 2.0, 3.0] and list(series.points_Y) == [5.0, 6.0, 3.0]
    assert (series.points_X is xs) == (held is list)  # a caller's list grows with the series
    Chart(recording, metrics=[series]).update()
    (packed,) = recording.last.chart.metrics
    assert list(packed.points_x) == [0.0, 1.0, 2.0, 3.0] and list(packed.points_y) == [5.0, 6.0, 3.0]


def test_append_values_to_a_tuple_stops_there():
    series = Metric(x=[1], y=(2,))
    series._needs_update = False
    with pytest.raises(TypeError):
        series.append_values(x=[3], y=[4], z=[5])
    assert coordinates(series) == ([1, 3], (2,), []) and series._needs_update is False


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.init_values(),
        lambda s: s.set_values(),
        lambda s: s.append_values(),
        lambda s: s.set_label("x"),
        lambda s: s.set_attribute(),
        lambda s: s.set_color(),
    ],
)
def test_every_setter_marks_changed_and_chains(call):
    series = Metric()
    series._needs_update = False
    assert call(series) is series and series._needs_update is True


def test_subclass_overrides_run_during_construction():
    class Tagged(Metric):
        def set_color(self, r=None, g=None, b=None):
            return super().set_color(1.0)

    assert Tagged().has_color is True

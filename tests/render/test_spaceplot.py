"""SpacePlot: a 3D chart whose points, `append` flag and switches live in the `spaceplot` payload."""
import numpy as np
import pytest

from kovrel.render import spaceplot
from kovrel.render.spaceplot import SpacePlot

LISTS = ("points_X", "points_Y", "points_Z")


def lists(plot):
    return tuple(list(getattr(plot.proto.spaceplot, name)) for name in LISTS)


def append_flag(plot):
    payload = plot.proto.spaceplot
    return payload.append.value if payload.HasField("append") else None


ROWS = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]])
# p[r][c] = (10r + c, 100 + 10r + c, 200 + 10r + c); sent in the order p00, p10, p01, p11
GRID = np.array([[[10 * r + c + k * 100 for k in range(3)] for c in range(2)] for r in range(2)], dtype=float)

CONSTRUCTED = [
    (dict(), ([], [], []), None),
    (dict(points=ROWS, x=[9]), ([1, 4, 7, 10], [3, 6, 9, 12], [2, 5, 8, 11]), False),
    (dict(points=GRID), ([0, 10, 1, 11], [200, 210, 201, 211], [100, 110, 101, 111]), False),
    (dict(x=[1, 2]), ([1.0, 2.0], [], []), False),
    (dict(x=[], y=[5]), ([], [], []), None),  # y counts only when x holds values
    (dict(x=(1,), y=np.array([2.5]), z=[3]), ([1], [2.5], [3]), False),
]


@pytest.mark.parametrize("kwargs, expected, append", CONSTRUCTED)
def test_constructor(recording, kwargs, expected, append):
    plot = SpacePlot(recording, **kwargs)
    assert lists(plot) == expected and append_flag(plot) == append
    assert recording.sent == []


@pytest.mark.parametrize("points, error", [(None, TypeError), ([[1, 2, 3]], AttributeError)])
def test_constructor_refuses(points, error):
    with pytest.raises(error):
        SpacePlot(None, points)


def test_point_setters_replace_and_set_append():
    plot = SpacePlot(None)
    assert plot.set_points([1, 2, 3], [4, 5, 6], [7, 8, 9], append=True) is plot
    assert append_flag(plot) is True
    plot.set_points([1], [2, 3], [])  # lengths are not compared
    assert lists(plot) == ([1], [2, 3], []) and append_flag(plot) is False
    plot.set_3Dpoints(ROWS[:1], True)
    assert lists(plot) == ([1], [3], [2]) and append_flag(plot) is True
    assert plot.set_3Dpoints() is plot and plot.set_3Dpoints(None, False) is plot
    assert lists(plot) == ([1], [3], [2]) and append_flag(plot) is True


def test_payload_keeps_no_reference_to_the_caller():
    xs = [1.0, 2.0]
    plot = SpacePlot(None).set_points(xs, xs, xs)
    xs.append(3.0)
    assert lists(plot)[0] == [1.0, 2.0]


def test_refused_list_stays_whole_and_later_fields_unwritten():
    plot = SpacePlot(None).set_points([1, 2], [3, 4], [5, 6], True)
    with pytest.raises(TypeError):
        plot.set_points([7], [8, "x"], [9])
    assert lists(plot) == ([7], [3, 4], [5, 6]) and append_flag(plot) is True


def test_refused_append_leaves_no_flag_behind():
    plot = SpacePlot(None)
    with pytest.raises(TypeError):
        plot.set_points([1], [2], [3], append="yes")
    assert lists(plot) == ([1], [2], [3]) and append_flag(plot) is None


def test_too_few_coordinates_write_nothing():
    plot = SpacePlot(None, x=[1])
    with pytest.raises(IndexError):
        plot.set_3Dpoints(np.array([[1, 2]]))
    assert lists(plot) == ([1], [], [])


def test_switches_and_clear_data():
    plot = SpacePlot(None, ROWS)
    assert plot.as_surface() is plot and plot.wireframe() is plot
    payload = plot.proto.spaceplot
    assert (payload.as_surface, payload.wireframe) == (False, True)
    plot.as_surface(True)
    with pytest.raises(TypeError):
        plot.wireframe("yes")
    assert plot._clear_data() is None
    assert lists(plot) == ([], [], []) and append_flag(plot) is None
    assert (payload.as_surface, payload.wireframe, payload.HasField("scale")) == (True, True, False)
    assert plot.proto.WhichOneof("data") == "spaceplot"


def test_kind_is_asked_of_the_module_s_class(monkeypatch):
    class Renamed(SpacePlot):
        @classmethod
        def get_type(cls):
            return "Renamed"

    assert Renamed(None).type == SpacePlot.get_type()  # not the object's own class
    monkeypatch.setattr(spaceplot, "SpacePlot", Renamed)
    assert SpacePlot(None).type == "Renamed"  # the class under that name when the object is made


def test_clone_and_update(recording):
    plot = SpacePlot(recording, GRID).as_surface(True)
    twin = plot.clone()
    assert type(twin) is SpacePlot and twin is not plot and recording.sent == []
    assert plot.update() is plot
    sent = recording.last.spaceplot
    assert list(sent.points_X) == [0, 10, 1, 11] and sent.as_surface and sent.append.value is False

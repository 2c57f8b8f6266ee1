"""LegacyGraph: one list of values and display switches in the `legacygraph` payload."""
import numpy as np
import pytest

from kovrel.render.legacygraph import LegacyGraph

SWITCHES = [
    ("compress", "compress"),
    ("smooth", "smooth"),
    ("as_bar_graph", "bar_graph"),
    ("color_floor", "color_floor"),
    ("add_border", "add_border"),
    ("filled", "filled"),
    ("wireframe", "wireframe"),
]


def payload(graph):
    return graph.proto.legacygraph


def test_constructor(recording):
    assert payload(LegacyGraph(recording)).ListFields() == []
    graph = LegacyGraph(recording, [], 5.0, 2.0)
    assert list(payload(graph).points) == [] and payload(graph).HasField("append")
    assert payload(graph).append.value is False and graph.proto.WhichOneof("data") == "legacygraph"
    graph = LegacyGraph(recording, np.array([1.5, 2.5]), data_domain=5.0, data_range=2.0)
    assert list(payload(graph).points) == [1.5, 2.5]
    assert (payload(graph).domain, payload(graph).range) == (0.0, 0.0)  # only dimensions() writes them
    assert recording.sent == []


def test_points_replace_the_list():
    graph = LegacyGraph(None).points([1, 2, 3], append=True)
    assert payload(graph).append.value is True
    graph.points([4])
    assert list(payload(graph).points) == [4.0] and payload(graph).append.value is False
    graph.points(None, append=True)
    assert list(payload(graph).points) == [4.0] and payload(graph).append.value is False


def test_refused_points_keep_the_list_and_write_no_append():
    graph = LegacyGraph(None, [1, 2])
    payload(graph).ClearField("append")
    with pytest.raises(TypeError):
        graph.points([3, "x"], True)
    assert list(payload(graph).points) == [1, 2] and not payload(graph).HasField("append")


def test_refused_append_leaves_no_flag_behind():
    graph = LegacyGraph(None)
    with pytest.raises(TypeError):
        graph.points([1, 2], append="yes")
    assert list(payload(graph).points) == [1, 2] and not payload(graph).HasField("append")


@pytest.mark.parametrize("method, field", SWITCHES)
def test_switches(method, field):
    graph = LegacyGraph(None)
    assert getattr(graph, method)() is graph and getattr(payload(graph), field) is True
    getattr(graph, method)(False)
    assert getattr(payload(graph), field) is False


# (calls, heightmap flag, width, length)
HEIGHTMAP = [
    ([(0, 10)], True, 0, 0),
    ([(5, 0)], True, 0, 0),
    ([(None, None)], True, 0, 0),
    ([(4, 8)], True, 4, 8),
    ([(4, 8, False)], False, 4, 8),
    ([(4, 8), (0, 0)], True, 4, 8),  # no sizes: the old ones stay
    ([(4, 8), (6, 2)], True, 6, 2),
]


@pytest.mark.parametrize("calls, flag, width, length", HEIGHTMAP)
def test_heightmap(calls, flag, width, length):
    graph = LegacyGraph(None)
    for args in calls:
        assert graph.heightmap(*args) is graph
    p = payload(graph)
    assert (p.heightmap, p.heightmap_width, p.heightmap_length) == (flag, width, length)


def test_heightmap_size_refused_after_flag_and_width():
    graph = LegacyGraph(None)
    with pytest.raises(TypeError):
        graph.heightmap(4, 2.5)
    assert (payload(graph).heightmap, payload(graph).heightmap_width) == (True, 4)


def test_colour_dimensions_and_labels():
    graph = LegacyGraph(None).color().dimensions(10, 2.5)
    p = payload(graph)
    assert p.HasField("color") and (p.color.x, p.color.y, p.color.z) == (0, 0, 0)
    assert (p.domain, p.range) == (10.0, 2.5)
    with pytest.raises(TypeError):
        graph.color(0.5, "x", 1.0)
    assert (p.color.x, p.color.y, p.color.z) == (0.5, 0, 0)
    graph.set_labels_with_indices({"peak": 3}).set_labels_with_indices({"low": 0})
    graph.set_labels_with_indices({"peak": 7})
    assert dict(p.labels_with_indices) == {"peak": 7, "low": 0}
    with pytest.raises(TypeError):
        graph.set_labels_with_indices()
    with pytest.raises(TypeError):
        graph.set_labels_with_indices({"new": 1, "bad": 1.5})
    assert dict(p.labels_with_indices) == {"peak": 7, "low": 0, "new": 1}


def test_clear_data_keeps_all_but_points_append_color_smooth():
    graph = LegacyGraph(None, [1, 2]).color(1, 0, 0).smooth()
    for method, _ in SWITCHES:
        if method != "smooth":
            getattr(graph, method)()
    graph.heightmap(3, 4).dimensions(5, 6).set_labels_with_indices({"a": 1})
    assert graph._clear_data() is None
    p = payload(graph)
    assert list(p.points) == [] and not p.HasField("append") and not p.HasField("color") and not p.smooth
    kept = {f.name for f, _ in p.ListFields()}
    assert kept == {"bar_graph", "color_floor", "add_border", "filled", "heightmap", "domain", "range",
                    "heightmap_width", "heightmap_length", "compress", "labels_with_indices", "wireframe"}


def test_chain_clone_and_update(engine):
    graph = LegacyGraph(engine.socket(), [3, 1, 2]).color(0, 0, 1).smooth().as_bar_graph()
    twin = graph.clone()
    assert type(twin) is LegacyGraph and twin is not graph and engine.received == []
    assert graph.update() is graph
    sent = engine.received[-1].legacygraph
    assert list(sent.points) == [3, 1, 2] and sent.bar_graph and sent.smooth

"""Load: names a file for the engine to load, carries tags, and holds the loaded objects' handles."""
import os
import pathlib

import pytest

from kovrel.load import Load
from kovrel.proto.ingest_schema import LoadTag
from kovrel.render.kobj import Kobj

# (path given, send_absolute_path, path sent: relative to the working directory when absolute)
PATHS = [
    ("scene.kvl", True, ("abs", "scene.kvl")),
    ("scene.kvl", "yes", ("abs", "scene.kvl")),
    ("a/../b/./c.obj", 1, ("abs", "b/c.obj")),
    ("", True, ("abs", "")),
    (pathlib.Path("d") / "e.kvl", True, ("abs", "d/e.kvl")),
    ("scene.kvl", False, ("as given", "scene.kvl")),
    ("a/../b.kvl", 0, ("as given", "a/../b.kvl")),
    ("x.kvl", "", ("as given", "x.kvl")),
    ("x.kvl", None, ("as given", "x.kvl")),
    ("", False, ("as given", "")),
]


@pytest.mark.parametrize("given, absolute, sent", PATHS)
def test_path(recording, tmp_path, monkeypatch, given, absolute, sent):
    monkeypatch.chdir(tmp_path)
    load = Load(recording, given, send_absolute_path=absolute)
    how, path = sent
    expected = os.path.join(os.getcwd(), path).rstrip("/") if how == "abs" else path
    assert list(load.proto.filepath) == [expected]
    assert load.proto.WhichOneof("data") is None  # no tags, no payload
    assert recording.sent == []  # the constructor never sends


@pytest.mark.parametrize("given, absolute", [(None, True), (3, True), (pathlib.Path("p"), False), (None, False)])
def test_refused_path(given, absolute):
    with pytest.raises(TypeError):
        Load(None, given, None, absolute)


@pytest.mark.parametrize("location, attached", [(None, False), (0, True), ("", True), ("panel-1", True)])
def test_panel_location(monkeypatch, location, attached):
    calls = []
    monkeypatch.setattr(Kobj, "send_to", lambda self, panel: calls.append(panel) or self)
    Load(None, "f.kvl", location)
    assert calls == ([location] if attached else [])


class Handle:
    def __init__(self, name):
        self.name = name

    def get_name(self):
        return self.name


def test_objects_map_is_shared_and_sorted_by_name():
    load = Load(None, "f.kvl")
    assert load.objects() == {} and load.get_objects_sorted_by_name() == []
    objects = load.objects()
    assert load.objects() is objects
    b, upper_a, lower_a, lower_a_again = Handle("b"), Handle("A"), Handle("a"), Handle("a")
    objects.update({"k1": b, "k2": lower_a, "k3": upper_a, "k4": lower_a_again})
    assert load.get_objects_sorted_by_name() == [upper_a, lower_a, lower_a_again, b]
    assert list(objects) == ["k1", "k2", "k3", "k4"]  # the map keeps its order


class ListValues(dict):
    """A map whose values() hands out one list it keeps."""

    def values(self):
        self.kept = list(super().values())
        return self.kept


def test_sorted_handles_are_a_new_list():
    load = Load(None, "f.kvl")
    load._objects = ListValues(k1=Handle("b"), k2=Handle("a"))
    handles = load.get_objects_sorted_by_name()
    assert [h.name for h in handles] == ["a", "b"]
    assert handles is not load._objects.kept
    assert [h.name for h in load._objects.kept] == ["b", "a"]


@pytest.mark.parametrize("odd, error", [(object(), AttributeError), (Handle(None), TypeError)])
def test_handles_that_cannot_be_sorted(odd, error):
    load = Load(None, "f.kvl")
    load.objects().update({"good": Handle("a"), "odd": odd})
    with pytest.raises(error):
        load.get_objects_sorted_by_name()
    assert list(load.objects()) == ["good", "odd"]


def test_tags_are_copied_in_order_and_cleared():
    load = Load(None, "f.kvl")
    tag = LoadTag(id=2**64 - 1, tag="first")
    assert load.add_tag(tag) is None
    tag.tag = "changed"
    load.add_tag(LoadTag(id=7, tag="second"))
    assert [(t.id, t.tag) for t in load.proto.load.load_tag] == [(2**64 - 1, "first"), (7, "second")]
    with pytest.raises(TypeError):
        load.add_tag("third")
    assert len(load.proto.load.load_tag) == 2
    assert load._clear_data() is None
    assert len(load.proto.load.load_tag) == 0
    assert len(load.proto.filepath) == 1


# --- through the stand-in engine -----------------------------------------------------------------

def test_context_load_answered_with_handles(engine, tmp_path):
    from kovrel.render.mesh import Mesh
    from kovrel.save import Save

    context = engine.context()
    nsocket = engine.socket()
    meshes = [Mesh(nsocket, f"{name}.obj").update() for name in ("m1", "m2")]
    Save(nsocket, str(tmp_path / "scene.kvl"))
    context.purge()

    load = context.load(str(tmp_path / "scene.kvl"))
    assert isinstance(load, Load)
    sent = engine.received[-1]
    assert (sent.type, list(sent.filepath)) == (Load.get_type(), [str(tmp_path / "scene.kvl")])
    names = sorted(mesh.get_name() for mesh in meshes)
    assert sorted(load.objects()) == names
    assert [handle.get_name() for handle in load.get_objects_sorted_by_name()] == names
    assert set(names) <= set(engine.scene)  # back after the purge


def test_context_load_of_a_plain_file(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bunny.obj").write_text("v 0 0 0\n")
    load = engine.context().load("bunny.obj")
    assert engine.received[-1].filepath == [str(tmp_path / "bunny.obj")]
    (handle,) = load.get_objects_sorted_by_name()
    assert handle.get_name().startswith("bunny.obj")


def saved_scene(engine, path, names):
    """A scene file at `path` holding one mesh per name, the engine's scene then emptied: the meshes' unique names."""
    from kovrel.render.mesh import Mesh
    from kovrel.save import Save

    nsocket = engine.socket()
    meshes = [Mesh(nsocket, f"{name}.obj").update() for name in names]
    Save(nsocket, str(path))
    engine.context().purge()
    return sorted(mesh.get_name() for mesh in meshes)


def test_own_update_fills_the_map_once_per_object(engine, tmp_path):
    names = saved_scene(engine, tmp_path / "scene.kvl", ("m1", "m2"))
    load = Load(engine.socket(), str(tmp_path / "scene.kvl"))
    objects = load.objects()
    assert load.update() is load
    assert sorted(objects) == names and load.objects() is objects
    first = dict(objects)
    load.update(True)  # loads the file again
    assert sorted(objects) == names and [h.get_name() for h in load.get_objects_sorted_by_name()] == names
    assert all(objects[name]._object_id == first[name]._object_id for name in names)
    assert sorted(engine.scene) == names

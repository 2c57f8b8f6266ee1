"""Mesh and Swarm: file-backed scene objects whose settings travel in the `mesh` / `swarm` payload."""
import math
import os
import pathlib

import pytest

from kovrel.render.kobj import Kobj
from kovrel.render.mesh import Mesh
from kovrel.render.swarm import Swarm

MESH_FIELDS = ("highlight", "transparency", "backface_culling", "wireframe")
SWARM_FIELDS = ("elevation_texture", "particle_texture", "point_is_circle", "point_is_deep", "point_size")


def present(payload, fields):
    return {name for name in fields if payload.HasField(name)}


# --- settings: each setter writes its own field only, and the wrapper is present afterwards ----

# (call on a new object, payload field, value read back from that field)
MESH_SETTERS = [
    (lambda m: m.transparency(1.5), "transparency", 1.5),  # sent unclamped
    (lambda m: m.transparency(), "transparency", 0.0),
    (lambda m: m.backface_culling(), "backface_culling", 1.0),
    (lambda m: m.backface_culling(False), "backface_culling", 0.0),
    (lambda m: m.wireframe(), "wireframe", 1.0),
    (lambda m: m.wireframe(None), "wireframe", 0.0),
    (lambda m: m.wireframe(0), "wireframe", 0.0),
    (lambda m: m.wireframe(""), "wireframe", 0.0),
    (lambda m: m.wireframe(show="no"), "wireframe", 1.0),  # any non-empty text is true
    (lambda m: m.highlight(2, -1, 0.5), "highlight", (2, -1, 0.5, 0)),
    (lambda m: m.highlight(), "highlight", (0, 0, 0, 0)),
    (lambda m: m.highlight(a=0.25, r=1), "highlight", (1, 0, 0, 0.25)),
]

SWARM_SETTERS = [
    (lambda s: s.point_is_circle(), "point_is_circle", 0.0),  # written, not left absent
    (lambda s: s.point_is_circle(True), "point_is_circle", 1.0),
    (lambda s: s.point_is_deep([1]), "point_is_deep", 1.0),
    (lambda s: s.point_is_deep(is_deep=[]), "point_is_deep", 0.0),
    (lambda s: s.point_size(3), "point_size", 3.0),
    (lambda s: s.point_size(), "point_size", pytest.approx(0.1)),
    (lambda s: s.point_size(0), "point_size", pytest.approx(0.1)),
    (lambda s: s.point_size(-2.5), "point_size", pytest.approx(0.1)),
    (lambda s: s.point_size(math.nan), "point_size", pytest.approx(0.1)),
    (lambda s: s.point_size(size=1e-3), "point_size", pytest.approx(1e-3)),
]


def read(field):
    if hasattr(field, "w"):
        return (field.x, field.y, field.z, field.w)
    return field.value


@pytest.mark.parametrize("call, field, expected", MESH_SETTERS)
def test_mesh_setter_writes_its_field(call, field, expected):
    mesh = Mesh(None)
    assert present(mesh.proto.mesh, MESH_FIELDS) == set()
    assert call(mesh) is mesh
    assert present(mesh.proto.mesh, MESH_FIELDS) == {field}
    assert read(getattr(mesh.proto.mesh, field)) == expected
    assert mesh.proto.WhichOneof("data") == "mesh"


@pytest.mark.parametrize("call, field, expected", SWARM_SETTERS)
def test_swarm_setter_writes_its_field(call, field, expected):
    swarm = Swarm(None)
    assert call(swarm) is swarm
    assert present(swarm.proto.swarm, SWARM_FIELDS) == {field}
    assert read(getattr(swarm.proto.swarm, field)) == expected
    assert swarm.proto.WhichOneof("data") == "swarm"


def test_later_call_overwrites_earlier():
    mesh = Mesh(None).wireframe().wireframe(False).transparency(0.2).transparency(0.7)
    assert mesh.proto.mesh.wireframe.value == 0.0
    assert mesh.proto.mesh.transparency.value == pytest.approx(0.7)


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth value")


# (class, earlier call, call that fails, exception, field that keeps the earlier value, that value)
FAILING_SETTERS = [
    (Mesh, lambda m: m.transparency(0.3), lambda m: m.transparency("half"), TypeError, "transparency", 0.3),
    (Mesh, lambda m: m.wireframe(True), lambda m: m.wireframe(NoTruth()), ValueError, "wireframe", 1.0),
    (Swarm, lambda s: s.point_size(2), lambda s: s.point_size(None), TypeError, "point_size", 2.0),
    (Swarm, lambda s: s.point_size(2), lambda s: s.point_size("big"), TypeError, "point_size", 2.0),
    (Swarm, lambda s: s.point_is_circle(1), lambda s: s.point_is_circle(NoTruth()), ValueError, "point_is_circle", 1.0),
]


# A refused value on a new object leaves the wrapper absent, not present and empty.
NEVER_WRITTEN = [
    (Mesh, lambda m: m.transparency("half"), "transparency"),
    (Swarm, lambda s: s.point_size("big"), "point_size"),
]


@pytest.mark.parametrize("cls, call, field", NEVER_WRITTEN)
def test_refused_first_value_leaves_field_absent(cls, call, field):
    obj = cls(None)
    with pytest.raises(TypeError):
        call(obj)
    payload = getattr(obj.proto, cls.__name__.lower())
    assert not payload.HasField(field)


@pytest.mark.parametrize("cls, earlier, call, error, field, before", FAILING_SETTERS)
def test_refused_value_leaves_field_as_it_was(cls, earlier, call, error, field, before):
    obj = cls(None)
    earlier(obj)
    with pytest.raises(error):
        call(obj)
    payload = getattr(obj.proto, obj.proto.WhichOneof("data"))
    assert getattr(payload, field).value == pytest.approx(before)


def test_highlight_stops_at_the_first_refused_component():
    mesh = Mesh(None).highlight(0.1, 0.2, 0.3, 0.4)
    with pytest.raises(TypeError):
        mesh.highlight(1, 2, "blue", 4)
    h = mesh.proto.mesh.highlight
    assert (h.x, h.y) == (1, 2)
    assert (h.z, h.w) == pytest.approx((0.3, 0.4))


# --- paths: absolute against the working directory at the time of the call -------------------

PATHS = [
    ("", ""),
    ("bunny.obj", "bunny.obj"),
    ("./a/../clouds/scan.ply", "clouds/scan.ply"),
    ("a//b/", "a/b"),
    (pathlib.Path("models") / "cube.obj", "models/cube.obj"),
]

PATH_SETTERS = [
    (Mesh, "obj", lambda o: o.proto.filepath[-1]),
    (Swarm, "obj", lambda o: o.proto.filepath[-1]),
    (Swarm, "elevation_texture", lambda o: o.proto.swarm.elevation_texture.value),
    (Swarm, "particle_texture", lambda o: o.proto.swarm.particle_texture.value),
]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """Two directories; the test starts in the first."""
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    monkeypatch.chdir(first)
    return first, second


@pytest.mark.parametrize("cls, setter, sent", PATH_SETTERS, ids=lambda v: getattr(v, "__name__", v))
@pytest.mark.parametrize("given, relative", PATHS)
def test_path_made_absolute_when_called(workdir, cls, setter, sent, given, relative):
    obj = cls(None)
    os.chdir(workdir[1])  # the object was made elsewhere: the call's directory counts
    getattr(obj, setter)(given)
    assert sent(obj) == os.path.join(os.getcwd(), relative).rstrip("/")


@pytest.mark.parametrize("cls, setter, sent", PATH_SETTERS, ids=lambda v: getattr(v, "__name__", v))
def test_path_default_and_refused(workdir, cls, setter, sent):
    obj = cls(None)
    getattr(obj, setter)()
    assert sent(obj) == os.getcwd()
    for refused in (None, 3):
        with pytest.raises(TypeError):
            getattr(obj, setter)(refused)
    assert sent(obj) == os.getcwd()
    assert len(obj.proto.filepath) == (1 if setter == "obj" else 0)


@pytest.mark.parametrize("cls", [Mesh, Swarm])
def test_constructor_path(workdir, cls):
    assert list(cls(None).proto.filepath) == []
    assert list(cls(None, None).proto.filepath) == []
    assert list(cls(None, "").proto.filepath) == [os.getcwd()]
    obj = cls(None, filepath="x.obj").obj("x.obj").obj("y.obj")
    assert [os.path.basename(p) for p in obj.proto.filepath] == ["x.obj", "x.obj", "y.obj"]
    assert not obj.proto.HasField(cls.__name__.lower())  # a path alone selects no payload
    with pytest.raises(TypeError):
        cls(None, 7)


# --- clearing, copying, kinds ------------------------------------------------------------------

def test_clear_data_empties_payload_keeps_paths():
    mesh = Mesh(None, "m.obj").highlight(1, 1, 1, 1).transparency(0.5).backface_culling().wireframe()
    swarm = Swarm(None, "s.ply").elevation_texture("e.png").particle_texture("p.png")
    swarm.point_is_circle(True).point_is_deep(True).point_size(2)
    for obj, fields in ((mesh, MESH_FIELDS), (swarm, SWARM_FIELDS)):
        assert obj._clear_data() is None
        assert present(getattr(obj.proto, type(obj).__name__.lower()), fields) == set()
        assert len(obj.proto.filepath) == 1


@pytest.mark.parametrize("cls", [Mesh, Swarm])
def test_clone_is_a_renamed_copy_and_sends_nothing(recording, cls):
    source = cls(recording, "a.obj")
    copy = source.clone()
    assert type(copy) is cls and copy is not source
    assert copy.get_name() != source.get_name()
    assert list(copy.proto.filepath) == list(source.proto.filepath)
    assert recording.sent == []


@pytest.mark.parametrize("cls", [Mesh, Swarm])
def test_subclass_starts_with_the_parents_kind(cls):
    sub = type("Sub", (cls,), {"_kind": "Other"})
    assert sub.get_type() == "Other"
    assert sub(None).type == cls.get_type()
    assert isinstance(sub(None), Kobj)


def test_chained_expression_yields_the_mesh(recording):
    mesh = Mesh(recording)
    assert mesh.obj("m.obj").transparency(0.5).wireframe(False) is mesh
    assert recording.sent == []  # settings are only sent by update()


# --- through the stand-in engine -----------------------------------------------------------------

def test_mesh_and_swarm_received_by_the_engine(engine, workdir):
    nsocket = engine.socket()
    mesh = Mesh(nsocket, "bunny.obj").highlight(1, 0, 0, 0.5).wireframe().update()
    swarm = Swarm(nsocket, "scan.ply").particle_texture("dot.png").point_size(0).update()

    sent_mesh, sent_swarm = engine.received[-2:]
    assert (sent_mesh.type, sent_mesh.name) == (Mesh.get_type(), mesh.get_name())
    assert list(sent_mesh.filepath) == [os.path.join(os.getcwd(), "bunny.obj")]
    assert sent_mesh.mesh.highlight.w == 0.5 and sent_mesh.mesh.wireframe.value == 1.0
    assert not sent_mesh.mesh.HasField("transparency")
    assert (sent_swarm.type, sent_swarm.name) == (Swarm.get_type(), swarm.get_name())
    assert list(sent_swarm.filepath) == [os.path.join(os.getcwd(), "scan.ply")]
    assert sent_swarm.swarm.particle_texture.value == os.path.join(os.getcwd(), "dot.png")
    assert sent_swarm.swarm.point_size.value == pytest.approx(0.1)
    assert {mesh.get_name(), swarm.get_name()} <= set(engine.scene)

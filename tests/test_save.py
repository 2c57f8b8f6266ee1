"""Save: names the ".kvl" file that the engine writes its scene to, by absolute path."""
import os
import pathlib

import pytest

from kovrel.save import Save

# (path given, path sent relative to the working directory at construction)
PATHS = [
    ("scene.kvl", "scene.kvl"),
    ("scene", "scene"),  # no extension is added
    ("", ""),
    ("out/../saved/./a.kvl", "saved/a.kvl"),
    (pathlib.Path("p") / "q.kvl", "p/q.kvl"),
]


@pytest.mark.parametrize("given, relative", PATHS)
def test_path_sent_absolute(recording, tmp_path, monkeypatch, given, relative):
    monkeypatch.chdir(tmp_path)
    Save(recording, filepath=given)
    assert list(recording.last.filepath) == [os.path.join(os.getcwd(), relative).rstrip("/")]
    assert recording.last.WhichOneof("data") is None


@pytest.mark.parametrize("given", [None, 3])
def test_refused_path_sends_nothing(recording, given):
    with pytest.raises(TypeError):
        Save(recording, given)
    assert recording.sent == []


def test_clear_data_leaves_the_message():
    held = type("Held", (Save,), {"update": lambda self: None})(None, "a.kvl")
    before = held.proto.SerializeToString()
    assert held._clear_data() is None
    assert held.proto.SerializeToString() == before
    assert len(held.proto.filepath) == 1


def test_engine_writes_the_scene_file(engine, tmp_path):
    from kovrel.render.mesh import Mesh

    nsocket = engine.socket()
    Mesh(nsocket, "m.obj").update()
    target = tmp_path / "scene.kvl"
    Save(nsocket, str(target))
    assert target.stat().st_size > 0


def test_each_update_saves_again_to_the_path(engine, tmp_path):
    target = tmp_path / "scene.kvl"
    save = Save(engine.socket(), str(target))
    target.unlink()
    assert save.update() is save
    assert target.stat().st_size > 0 and list(engine.received[-1].filepath) == [str(target)]

    # after a send that failed, the path goes once with the next one
    target.unlink()
    engine.stop()
    with pytest.raises(ConnectionError):
        save.update()
    engine.restart()
    save.update()
    assert target.exists() and [list(m.filepath) for m in engine.received] == [[str(target)]]

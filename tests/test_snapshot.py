import errno
import json
import os
import re
import stat
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper
from onnx.external_data_helper import set_external_data

from kovrel.array_codec import np_to_binary
from kovrel.proto.envelope_schema import Kobj
from kovrel.proto.snapshot_pb2 import Snapshot as SnapshotMessage
from kovrel.snapshot import Snapshot

ARRAY = np.arange(6, dtype=np.float32).reshape(2, 3)


def scene_object(kind="Panel", **onnx_fields):
    """What capture needs of a scene object: its `copy`, a Kobj message."""
    message = Kobj(type=kind)
    for field, value in onnx_fields.items():
        setattr(message.onnx, field, value)
    return SimpleNamespace(copy=message)


def tiny_model(weights=None):
    """y = x + w, with w an initializer."""
    w = helper.make_tensor("w", TensorProto.FLOAT, [3], [1.0, 2.0, 3.0]) if weights is None else weights
    graph = helper.make_graph(
        [helper.make_node("Add", ["x", "w"], ["y"])],
        "add",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [3])],
        [w],
    )
    return helper.make_model(graph)


def external_weights(location):
    """The initializer w, its data said to live at `location`."""
    w = helper.make_tensor("w", TensorProto.FLOAT, [3], np.ones(3, np.float32).tobytes(), raw=True)
    set_external_data(w, location)
    w.ClearField("raw_data")
    w.data_location = TensorProto.EXTERNAL
    return w


@pytest.fixture
def files(tmp_path, monkeypatch):
    """A working directory with an array file and a model file."""
    monkeypatch.chdir(tmp_path)
    np.save("input.npy", ARRAY)
    onnx.save(tiny_model(), "model.onnx")
    return tmp_path


def kept(snapshot):
    return list(snapshot.proto.kobj_pack)


# --- construction, append and capture ------------------------------------------


def test_new_snapshot_holds_nothing():
    connection = object()
    snapshot = Snapshot(connection)
    assert snapshot.socket is connection
    assert isinstance(snapshot.proto, SnapshotMessage)
    assert snapshot.proto.SerializeToString() == b""


def test_append_keeps_a_copy():
    snapshot = Snapshot(None)
    message = Kobj(type="Mesh")
    assert snapshot.append(message) is None
    message.type = "changed"
    assert [entry.type for entry in kept(snapshot)] == ["Mesh"]
    with pytest.raises(TypeError):
        snapshot.append("not a message")
    assert len(kept(snapshot)) == 1


def test_capture_stamps_and_keeps_every_object_in_order():
    snapshot = Snapshot(None)
    objects = {"b": scene_object("Panel"), "a": scene_object("Numpy")}
    assert snapshot.capture({}) is None
    first = snapshot.proto.timestamp.ToNanoseconds()
    assert first > 0 and kept(snapshot) == []
    snapshot.capture(objects)
    snapshot.capture({"x": objects["b"], "y": objects["a"]})
    assert [entry.type for entry in kept(snapshot)] == ["Panel", "Numpy"] * 2
    assert snapshot.proto.timestamp.ToNanoseconds() >= first


def test_capture_goes_through_append():
    class Counting(Snapshot):
        def append(self, item):
            self.seen = getattr(self, "seen", []) + [item.type]

    snapshot = Counting(None)
    snapshot.capture({1: scene_object("Mesh"), 2: scene_object("Swarm")})
    assert snapshot.seen == ["Mesh", "Swarm"] and kept(snapshot) == []


@pytest.mark.parametrize(
    "objects, error",
    [
        (None, AttributeError),
        ({1: scene_object(), 2: object(), 3: scene_object()}, AttributeError),
        (SimpleNamespace(items=lambda: [(1, scene_object()), (2,)]), ValueError),
        (SimpleNamespace(items=lambda: [(1, scene_object()), 5]), TypeError),
    ],
    ids=["None", "object without copy", "short pair", "no pair"],
)
def test_capture_errors_keep_what_came_before(objects, error):
    snapshot = Snapshot(None)
    with pytest.raises(error):
        snapshot.capture(objects)
    assert snapshot.proto.HasField("timestamp")
    assert len(kept(snapshot)) == (0 if objects is None else 1)


# --- files of "Onnx" objects ---------------------------------------------------


def inlined(**onnx_fields):
    snapshot = Snapshot(None)
    snapshot.capture({"model": scene_object("Onnx", **onnx_fields)})
    return kept(snapshot)[0].onnx


def test_both_files_present_are_stored_inline(files):
    payload = inlined(numpy_filepath="input.npy", onnx_filepath=str(files / "model.onnx"))
    assert payload.numpy_filepath == "" and payload.onnx_filepath == ""
    assert payload.np_bytes == np_to_binary(ARRAY).getvalue()
    assert onnx.load_from_string(payload.onnx_bytes) == tiny_model()


@pytest.mark.parametrize(
    "fields, expected",
    [
        ({"numpy_filepath": "missing.npy", "onnx_filepath": "model.onnx"}, ("missing.npy", False, "", True)),
        ({"numpy_filepath": "input.npy", "onnx_filepath": "missing.onnx"}, ("", True, "missing.onnx", False)),
        ({"numpy_filepath": ".", "onnx_filepath": "."}, (".", False, ".", False)),
        ({"numpy_filepath": "input.npy", "np_bytes": b"kept"}, ("input.npy", b"kept", "", False)),
        ({"onnx_filepath": "model.onnx", "onnx_bytes": b"kept"}, ("", False, "model.onnx", b"kept")),
    ],
    ids=["array missing", "model missing", "directories", "array bytes present", "model bytes present"],
)
def test_paths_stay_where_no_file_is_read(files, fields, expected):
    payload = inlined(**fields)
    numpy_path, np_bytes, onnx_path, onnx_bytes = expected
    assert (payload.numpy_filepath, payload.onnx_filepath) == (numpy_path, onnx_path)
    for value, want in ((payload.np_bytes, np_bytes), (payload.onnx_bytes, onnx_bytes)):
        assert value == want if isinstance(want, bytes) else bool(value) is want


def test_other_kinds_are_kept_as_they_are(files):
    snapshot = Snapshot(None)
    item = scene_object("onnx", numpy_filepath="input.npy", onnx_filepath="model.onnx")
    snapshot.capture({0: item})
    assert kept(snapshot)[0] == item.copy


def test_capture_changes_only_the_copies(files):
    proto = Kobj(type="Onnx")
    proto.onnx.numpy_filepath = "input.npy"

    class WithOwnMessage:
        @property
        def copy(self):
            copied = Kobj()
            copied.CopyFrom(proto)
            return copied

    Snapshot(None).capture({0: WithOwnMessage()})
    assert proto.onnx.numpy_filepath == "input.npy" and proto.onnx.np_bytes == b""


@pytest.fixture
def archives(monkeypatch):
    """The archives that np.load opens."""
    opened = []
    load = np.load

    def recording(*args, **kwargs):
        loaded = load(*args, **kwargs)
        if isinstance(loaded, np.lib.npyio.NpzFile):
            opened.append(loaded)
        return loaded

    monkeypatch.setattr(np, "load", recording)
    return opened


def test_one_array_archive_is_stored_as_its_array(files, archives):
    np.savez("single.npz", only=ARRAY)
    assert inlined(numpy_filepath="single.npz").np_bytes == np_to_binary(ARRAY).getvalue()
    assert archives[0].fid is None


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("pickled.npy", lambda path: np.save(path, np.array([{"a": 1}], dtype=object)), "allow_pickle"),
        ("noise.npy", lambda path: open(path, "wb").write(b"\x80\x04not an array"), "pickled"),
        ("pair.npz", lambda path: np.savez(path, a=ARRAY, b=ARRAY), "holds 2 arrays"),
        ("empty.npz", lambda path: np.savez(path), "holds 0 arrays"),
    ],
)
def test_unreadable_array_files_end_the_capture(files, archives, name, content, message):
    content(name)
    snapshot = Snapshot(None)
    with pytest.raises(ValueError, match=message):
        snapshot.capture({0: scene_object(), 1: scene_object("Onnx", numpy_filepath=name), 2: scene_object()})
    assert len(kept(snapshot)) == 1
    assert all(archive.fid is None for archive in archives)


def test_unreadable_model_file_ends_the_capture(files):
    with open("broken.onnx", "wb") as f:
        f.write(b"\xff\xff not a model")
    with pytest.raises(Exception, match="(?i)pars|decod|protobuf"):
        inlined(onnx_filepath="broken.onnx")


def test_external_data_inside_the_model_folder_is_stored_inline(files):
    os.mkdir("models")
    model = tiny_model()
    onnx.save(model, "models/big.onnx", save_as_external_data=True, location="big.bin", size_threshold=0)
    payload = inlined(onnx_filepath="models/big.onnx")
    stored = onnx.load_from_string(payload.onnx_bytes)
    assert stored == model


@pytest.mark.parametrize("where", ["absolute", "parent", "link"])
def test_external_data_outside_the_model_folder_is_refused(files, where):
    os.mkdir("models")
    outside = files / "secret.bin"
    outside.write_bytes(np.ones(3, np.float32).tobytes())
    location = {"absolute": str(outside), "parent": "../secret.bin", "link": "link.bin"}[where]
    if where == "link":
        os.symlink(outside, "models/link.bin")
    with open("models/model.onnx", "wb") as f:
        f.write(tiny_model(external_weights(location)).SerializeToString())
    with pytest.raises(ValueError, match="outside the model's folder"):
        inlined(onnx_filepath="models/model.onnx")


def test_without_onnx_only_model_files_to_read_fail(files, monkeypatch):
    monkeypatch.setitem(sys.modules, "onnx", None)
    assert inlined(numpy_filepath="input.npy").np_bytes
    assert inlined(onnx_filepath="model.onnx", onnx_bytes=b"m").onnx_bytes == b"m"
    with pytest.raises(ImportError):
        inlined(onnx_filepath="missing.onnx")


# --- serialize ---------------------------------------------------------------------


def test_serialize_with_a_generated_name(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert Snapshot(None).serialize() is None
    (name,) = os.listdir()
    assert re.fullmatch(r"0[0-9a-f]{8}\.kvlx", name)
    assert (tmp_path / name).read_bytes() == b""
    assert capsys.readouterr().out == f"Saving  {name}\n"


def test_serialize_writes_the_message_under_the_name_given(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    snapshot = Snapshot(None)
    snapshot.capture({0: scene_object("Mesh")})
    snapshot.serialize("scene.kvlx")
    assert capsys.readouterr().out == "Saving  scene.kvlx.kvlx\n"
    assert os.listdir() == ["scene.kvlx.kvlx"]
    assert SnapshotMessage.FromString((tmp_path / "scene.kvlx.kvlx").read_bytes()) == snapshot.proto
    stamp = str(snapshot.proto.timestamp.ToNanoseconds())
    snapshot.serialize()
    assert sum(name.startswith(stamp) for name in os.listdir()) == 1


def test_serialize_without_a_length_prints_nothing(capsys):
    with pytest.raises(TypeError):
        Snapshot(None).serialize(None)
    assert capsys.readouterr().out == ""


FULL_DISK = """
import json, os, resource, signal, sys
from types import SimpleNamespace
from kovrel.proto.envelope_schema import Kobj
from kovrel.snapshot import Snapshot

message = Kobj(type="Numpy")
message.numpy.np_array.append(bytes(100_000))
snapshot = Snapshot(None)
snapshot.capture({0: SimpleNamespace(copy=message)})
if sys.argv[1] == "limit":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (10_000, 10_000))  # writes past 10 kB fail: EFBIG
try:
    snapshot.serialize("scene")
except OSError as error:
    with open("scene.kvlx", "rb") as earlier:
        kept = earlier.read().decode()
    print(json.dumps([error.errno, error.filename, str(error), sorted(os.listdir()), kept]))
"""

# A disk of 64 kB of which the earlier file takes the first page, mounted in
# a mount namespace of its own for the one process.
ON_SMALL_DISK = 'mount -t tmpfs -o size=64k tmpfs "$0" && cd "$0" && printf earlier > scene.kvlx && exec "$@"'


def small_disk_available():
    try:
        done = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs tmpfs /mnt"], capture_output=True)
    except OSError:
        return False
    return done.returncode == 0


@pytest.mark.parametrize(
    "disk, code",
    [
        pytest.param("limit", errno.EFBIG, id="file size limit"),
        pytest.param("disk", errno.ENOSPC, id="full disk", marks=pytest.mark.skipif(
            not small_disk_available(), reason="no tmpfs can be mounted in a user namespace")),
    ],
)
def test_failed_write_leaves_the_earlier_file(tmp_path, disk, code):
    command = [sys.executable, "-c", FULL_DISK, disk]
    if disk == "disk":
        command = ["unshare", "-rm", "sh", "-c", ON_SMALL_DISK, tmp_path, *command]
    else:
        (tmp_path / "scene.kvlx").write_bytes(b"earlier")
    done = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    reported, filename, text, names, kept = json.loads(done.stdout.splitlines()[-1])
    assert reported == code, done.stderr
    assert filename == "scene.kvlx" and ".kovrel-" not in text  # the file asked for, not the new one beside it
    assert names == ["scene.kvlx"] and kept == "earlier"


def test_a_long_legal_name_is_written(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = "a" * 250  # 255 characters with ".kvlx", the longest name most file systems take
    snapshot = Snapshot(None)
    snapshot.capture({0: scene_object("Mesh")})
    snapshot.serialize(name)
    assert os.listdir() == [name + ".kvlx"]
    assert SnapshotMessage.FromString((tmp_path / (name + ".kvlx")).read_bytes()) == snapshot.proto


def test_rewriting_keeps_the_file_mode(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "scene.kvlx").write_bytes(b"earlier")
    os.chmod("scene.kvlx", 0o640)
    Snapshot(None).serialize("scene")
    assert (tmp_path / "scene.kvlx").read_bytes() == b""
    assert stat.S_IMODE(os.stat("scene.kvlx").st_mode) == 0o640


def test_a_link_is_written_through(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("real")
    (tmp_path / "real" / "data.kvlx").write_bytes(b"earlier")
    os.symlink("real/data.kvlx", "scene.kvlx")
    snapshot = Snapshot(None)
    snapshot.capture({0: scene_object()})
    snapshot.serialize("scene")
    assert os.path.islink("scene.kvlx") and sorted(os.listdir("real")) == ["data.kvlx"]
    assert (tmp_path / "real" / "data.kvlx").read_bytes() == snapshot.proto.SerializeToString()


@pytest.mark.parametrize("name, error", [("nowhere/scene", FileNotFoundError), ("folder", IsADirectoryError)])
def test_unwritable_targets(tmp_path, monkeypatch, capsys, name, error):
    monkeypatch.chdir(tmp_path)
    os.mkdir("folder.kvlx")
    with pytest.raises(error) as raised:
        Snapshot(None).serialize(name)
    assert capsys.readouterr().out == f"Saving  {name}.kvlx\n"
    assert f"{name}.kvlx" in (raised.value.filename, raised.value.filename2)  # the file asked for
    assert os.listdir() == ["folder.kvlx"] and os.listdir("folder.kvlx") == []


@pytest.mark.parametrize("name", ["victim\x00x", "victim.kvlx\x00", "\x00victim"])
def test_a_name_with_a_nul_is_refused_before_anything_is_written(tmp_path, monkeypatch, capsys, name):
    # At the C level the path would end at the NUL and name another file.
    monkeypatch.chdir(tmp_path)
    for earlier in ("victim", "victim.kvlx"):
        (tmp_path / earlier).write_bytes(b"earlier")
    snapshot = Snapshot(None)
    snapshot.capture({0: scene_object("Mesh")})
    with pytest.raises(ValueError, match="^embedded null byte$"):
        snapshot.serialize(str(tmp_path / name))
    assert sorted(os.listdir()) == ["victim", "victim.kvlx"]
    assert [(tmp_path / earlier).read_bytes() for earlier in ("victim", "victim.kvlx")] == [b"earlier"] * 2


def test_capture_of_real_scene_objects():
    from kovrel.render.numpy import Numpy

    tensor = Numpy(None, ARRAY)
    snapshot = Snapshot(None)
    snapshot.capture({"tensor": tensor})
    (entry,) = kept(snapshot)
    assert entry == tensor.copy
    assert list(entry.numpy.np_array) == [np_to_binary(ARRAY).getvalue()]

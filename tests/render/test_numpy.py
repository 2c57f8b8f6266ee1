import io
import os
import pathlib
import re

import numpy as np
import pytest

from kovrel.array_codec import np_to_binary
from kovrel.render.kobj import Kobj
from kovrel.render.numpy import Numpy
from kovrel.render.vector import Vector
from kovrel.socket import EngineError

A = np.arange(6, dtype=np.float32).reshape(2, 3)
B = np.array([7, 8], dtype=np.int64)


def npy(value):
    return np_to_binary(value).getvalue()


class Tagged(np.ndarray):
    """An array whose type belongs to this module, not to NumPy."""


class FsPath:
    """A path object whose os.fspath gives `path`."""

    def __init__(self, path, fails=False):
        self.path, self.fails = path, fails

    def __fspath__(self):
        return 1 / 0 if self.fails else self.path


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return str(tmp_path)


@pytest.mark.parametrize(
    "data, arrays",
    [
        (None, []),
        (A, [A]),
        ([A, B], [A, B]),
        ((B, A), [B, A]),
        ([A, [B], 5, "text", (B,)], [A]),
        ([np.arange(3).view(Tagged), B], [B]),
        (np.float32(2.5), [np.float32(2.5)]),
        ([np.int8(3), B], [np.int8(3), B]),
        ([], []),
        ((), []),
    ],
    ids=["none", "one array", "list", "tuple", "mixed", "foreign subclass skipped", "scalar", "scalar in list",
         "empty list", "empty tuple"],
)
def test_arrays_given_to_the_constructor(recording, data, arrays):
    tensor = Numpy(recording, data)
    payload = tensor.proto.numpy
    assert tensor.proto.WhichOneof("data") == "numpy"
    assert (payload.visualize, payload.read_as_1d) == (True, False)
    assert list(payload.np_array) == [npy(a) for a in arrays]
    assert list(tensor.proto.filepath) == []
    assert tensor.type == Numpy.get_type()
    assert recording.sent == []


@pytest.mark.parametrize(
    "filepath, paths",
    [
        ("a.npy", ["a.npy"]),
        ("sub/../b.npz", ["b.npz"]),
        (["a.npy", 3, "b.npy"], ["a.npy", "b.npy"]),
        ("", [""]),
        ("/abs/c.npy", ["/abs/c.npy"]),
        (b"sub/../a.npy", ["a.npy"]),
        (pathlib.Path("a.npy"), ["a.npy"]),
        ([pathlib.PurePosixPath("/abs/c.npy"), 3, b"b.npy", A], ["/abs/c.npy", "b.npy"]),
        (FsPath(b"d\xc3\xa9.npy"), ["d\u00e9.npy"]),
        ([], []),
    ],
    ids=["relative", "normalised", "list", "empty text", "absolute", "bytes", "path object", "path-likes in a list",
         "bytes from __fspath__", "empty list"],
)
def test_paths_are_made_absolute_and_data_ignored(cwd, filepath, paths):
    tensor = Numpy(None, data=A, filepath=filepath)
    assert list(tensor.proto.filepath) == [os.path.normpath(os.path.join(cwd, p)) for p in paths]
    assert list(tensor.proto.numpy.np_array) == []


# Values that add no array, or no path, at all: refused wherever they are given, by their type,
# with nothing added or sent. (data given together with filepath is ignored, unchecked.)
NO_ARRAY = [([1.0, 2.0, 3.0], "list holding no array"), ([[1, 2], [3, 4]], "list holding no array"),
            ((1, "text"), "tuple holding no array"), (5, "int"), ("text", "str"), ({"a": A}, "dict"),
            (np.arange(3).view(Tagged), "Tagged"), ((a for a in [A]), "generator")]
NO_PATH = [(5, "int"), (A, "numpy.ndarray"), ([3, None], "list holding no path"), ([A], "list holding no path"),
           (bytearray(b"a.npy"), "bytearray holding no path")]
GIVEN = {
    "Numpy()": lambda nsocket, **given: Numpy(nsocket, **given),
    "Vector()": lambda nsocket, **given: Vector(nsocket, **given),
    "update": lambda nsocket, **given: Numpy(nsocket, A).update(**given),
    "private": lambda nsocket, data=None, filepath=None: (
        Numpy(nsocket, A)._data(data) if filepath is None else Numpy(nsocket, A)._filepath(filepath)),
}


@pytest.mark.parametrize("way", GIVEN)
@pytest.mark.parametrize("argument, value, named", [("data", *case) for case in NO_ARRAY]
                         + [("filepath", *case) for case in NO_PATH],
                         ids=[f"data {case[1]}" for case in NO_ARRAY] + [f"filepath {case[1]}" for case in NO_PATH])
def test_a_value_that_adds_nothing_is_refused_by_its_type(recording, way, argument, value, named):
    with pytest.raises(TypeError) as refused:
        GIVEN[way](recording, **{argument: value})
    message = str(refused.value)
    assert message.startswith(f"{argument} expects ") and f", not {named}" in message
    assert ("np.asarray(data)" in message) == (argument == "data")
    assert recording.sent == []


def test_a_refused_update_keeps_what_it_found(engine, cwd):
    """A refused update changes nothing: a failed update's arrays and paths stay, and the next
    update of their kind still replaces them."""
    tensor = Numpy(engine.socket(), A)
    engine.stop()
    with pytest.raises(EngineError):
        tensor.update(B)
    with pytest.raises(EngineError):
        tensor.update(filepath="a.npy")
    with pytest.raises(TypeError):
        tensor.update([1.0, 2.0])
    with pytest.raises(TypeError):
        tensor.update(filepath=[3])
    with pytest.raises(ValueError):
        tensor.update([C, np.array([object()])])
    with pytest.raises(ValueError):
        tensor.update(filepath=["c.npy", "\0"])
    assert list(tensor.proto.numpy.np_array) == [npy(A), npy(B)] and len(tensor.proto.filepath) == 1
    with pytest.raises(EngineError):
        tensor.update(C)
    assert list(tensor.proto.numpy.np_array) == [npy(A), npy(C)]
    engine.restart()
    tensor.update(filepath=pathlib.Path("b.npy"))
    (received,) = engine.received
    assert list(received.numpy.np_array) == [npy(A), npy(C)]
    assert list(received.filepath) == [os.path.join(cwd, "b.npy")]


def test_a_path_object_that_gives_no_path_passes_its_error(recording):
    with pytest.raises(TypeError, match="__fspath__"):
        Numpy(recording, filepath=FsPath(5))
    with pytest.raises(ZeroDivisionError):
        Numpy(recording, filepath=[FsPath(None, fails=True)])


def test_update_adds_then_sends(recording, cwd):
    tensor = Numpy(recording)
    assert tensor.update(A) is tensor
    assert list(recording.last.numpy.np_array) == [npy(A)]
    assert recording.last.type == Numpy.get_type()

    tensor.update(B, filepath="b.npy")
    assert list(recording.last.filepath) == [os.path.join(cwd, "b.npy")]
    assert B.tobytes() not in b"".join(recording.last.numpy.np_array)

    count = len(recording.sent)
    assert tensor.update() is tensor
    assert len(recording.sent) == count + 1


def test_update_calls_the_base_without_argument_and_returns_its_result(recording, monkeypatch):
    calls = []
    monkeypatch.setattr(Kobj, "update", lambda self, *args: calls.append(args) or "answer")
    tensor = Numpy(recording)
    assert tensor.update(A) == "answer"
    assert calls == [()] and list(tensor.proto.numpy.np_array) == [npy(A)]


def test_arrays_accumulate_until_cleared(recording):
    tensor = Numpy(recording, A, None)
    tensor._data([B])
    tensor._filepath("x.npy")
    assert list(tensor.proto.numpy.np_array) == [npy(A), npy(B)]
    tensor.read_as_1d_data(True)
    assert tensor._clear_data() is None
    payload = tensor.proto.numpy
    assert list(payload.np_array) == [] and not payload.visualize and payload.read_as_1d
    assert len(tensor.proto.filepath) == 1


def test_switches_chain_and_default(recording):
    tensor = Numpy(recording)
    assert tensor.visualize(False) is tensor and not tensor.proto.numpy.visualize
    assert tensor.visualize() is tensor and tensor.proto.numpy.visualize
    assert tensor.read_as_1d_data(True) is tensor and tensor.proto.numpy.read_as_1d
    assert tensor.read_as_1d_data() is tensor and not tensor.proto.numpy.read_as_1d
    with pytest.raises(TypeError):
        tensor.visualize("yes")


def test_subclass_keeps_the_tensor_kind_and_its_overrides_run(recording):
    class Mine(Numpy):
        @classmethod
        def get_type(cls):
            return "Mine"

        def _data(self, nparray):
            self.seen = nparray

    mine = Mine(recording, A)
    assert mine.type == Numpy.get_type() and mine.seen is A
    assert list(mine.proto.numpy.np_array) == []


def test_an_array_that_cannot_be_encoded_stops_the_update(recording):
    tensor = Numpy(recording)
    with pytest.raises(ValueError):
        tensor.update([A, np.array([object()]), B])
    assert list(tensor.proto.numpy.np_array) == []
    assert recording.sent == []


# Sequences that fail part way, after a value that adds something: the error, what it says, and
# what the same call without the bad element sends. Nothing of the sequence is added, and the
# call without the bad element sends each of the rest once.
OBJECTS = np.array([object()], dtype=object)
PART_WAY = {
    "array that cannot be encoded": ("data", [A, OBJECTS, B], ValueError, "allow_pickle", [A, B]),
    "last array that cannot be encoded": ("data", (A, B, OBJECTS), ValueError, "allow_pickle", [A, B]),
    "bytes no encoding decoded": ("filepath", ["x.npy", b"\xffy.npy"], ValueError,
                                  r"^filepath .*not Unicode text.*b'\\xffy\.npy'$", ["x.npy"]),
    "such bytes from __fspath__": ("filepath", ["x.npy", FsPath(b"\xffy.npy")], ValueError,
                                   r"^filepath .*not Unicode text.*FsPath object", ["x.npy"]),
    "NUL": ("filepath", ["x.npy", "y\0.npy"], ValueError, r"^filepath .*NUL.*'y\\x00\.npy'$", ["x.npy"]),
    "NUL in a path object": ("filepath", [b"x.npy", pathlib.Path("y\0.npy")], ValueError,
                             r"^filepath .*NUL.*PosixPath\('y\\x00\.npy'\)$", [b"x.npy"]),
    "__fspath__ that fails": ("filepath", ["x.npy", FsPath(None, fails=True)], ZeroDivisionError, "division",
                              ["x.npy"]),
}


@pytest.mark.parametrize("way", GIVEN)
@pytest.mark.parametrize("argument, value, error, says, sendable", PART_WAY.values(), ids=PART_WAY)
def test_a_call_that_raises_part_way_adds_nothing(engine, cwd, way, argument, value, error, says, sendable):
    with pytest.raises(error, match=says):
        GIVEN[way](engine.socket(), **{argument: value})
    assert engine.received == []

    tensor = Numpy(engine.socket())
    with pytest.raises(error, match=says):
        tensor.update(**{argument: value})
    assert not tensor.proto.numpy.np_array and not tensor.proto.filepath
    tensor.update(**{argument: sendable})
    (received,) = engine.received
    if argument == "data":
        assert list(received.numpy.np_array) == [npy(a) for a in sendable]
    else:
        assert list(received.filepath) == [os.path.join(cwd, "x.npy")]


@pytest.mark.parametrize("path, says", [("a\0.npy", "NUL"), (b"\xff.npy", "not Unicode text")])
def test_a_path_that_cannot_be_sent_is_refused_naming_filepath(recording, path, says):
    with pytest.raises(ValueError, match=f"^filepath .*{says}.*{re.escape(repr(path))}$"):
        Numpy(recording, filepath=path)
    tensor = Numpy(recording)
    with pytest.raises(ValueError, match="^filepath "):
        tensor._filepath(path)
    assert not tensor.proto.filepath and recording.sent == []


def test_a_tensor_reaches_the_engine(engine):
    Numpy(engine.socket(), [A, B]).update()
    (received,) = engine.received
    assert [np.load(io.BytesIO(b)).tolist() for b in received.numpy.np_array] == [A.tolist(), B.tolist()]


# While the engine is away: what each step does to a tensor made with A, and the arrays and
# paths (file names in the test's folder) the engine gets from the first update once it is
# back. A failed update(data=...) or update(filepath=...) keeps what it added; the next
# update of the same kind replaces those arrays or paths instead of adding to them, while
# the message still holds them where they were added.
C = np.array([[9.5]])
RETRIES = [
    ("one failure loses nothing", [("update", B)], ("update", None), [A, B], []),
    ("retries keep the last", [("update", np.full(3, i)) for i in range(200)], ("update", None),
     [A, np.full(3, 199)], []),
    ("replaced once back", [("update", B)], ("update", C), [A, C], []),
    ("a failed plain update keeps them", [("update", B), ("update", None)], ("update", C), [A, C], []),
    ("arrays set between stay", [("update", B), ("_data", C), ("update", B)], ("update", None), [A, C, B], []),
    ("files given, data ignored", [("update", B)], ("files", "c.npy"), [A, B], ["c.npy"]),
    ("retried files keep the last", [("files", "a.npy")] * 200, ("update", None), [A], ["a.npy"]),
    ("files replaced once back", [("files", "a.npy")], ("files", "b.npy"), [A], ["b.npy"]),
    ("each kind replaces its own", [("files", "a.npy"), ("update", B)], ("files", "b.npy"), [A, B], ["b.npy"]),
    ("files set between stay", [("files", "a.npy"), ("_filepath", "b.npy"), ("files", "a.npy")],
     ("update", None), [A], ["b.npy", "a.npy"]),
    # a record that the message no longer matches removes nothing
    ("arrays cleared since", [("update", B), ("_clear_data", None), ("_data", [C, C]), ("update", B)],
     ("update", None), [C, C, B], []),
    ("arrays deleted since", [("update", B), ("del arrays", None), ("_data", [C, C]), ("update", B)],
     ("update", None), [C, C, B], []),
    ("paths deleted since", [("files", "a.npy"), ("del paths", None), ("_filepath", "b.npy"), ("files", "a.npy")],
     ("update", None), [A], ["b.npy", "a.npy"]),
]


@pytest.mark.parametrize("steps, back, arrays, paths", [case[1:] for case in RETRIES], ids=[case[0] for case in RETRIES])
def test_retried_updates_hold_one_set_of_arrays_and_paths(engine, tmp_path, steps, back, arrays, paths):
    tensor = Numpy(engine.socket(), A)
    engine.stop()
    for method, value in steps:
        if method == "update":
            with pytest.raises(EngineError):
                tensor.update(value)
        elif method == "files":
            with pytest.raises(EngineError):
                tensor.update(filepath=str(tmp_path / value))
        elif method == "_filepath":
            tensor._filepath(str(tmp_path / value))
        elif method == "_data":
            tensor._data(value)
        elif method == "_clear_data":
            tensor._clear_data()
        elif method == "del arrays":
            del tensor.proto.numpy.np_array[:]
        else:  # del paths
            del tensor.proto.filepath[:]
    assert len(tensor.proto.numpy.np_array) <= 3 and len(tensor.proto.filepath) <= 2
    engine.restart()
    method, value = back
    if method == "files":
        tensor.update(C, filepath=str(tmp_path / value))
    else:
        tensor.update(value)
    (received,) = engine.received
    assert list(received.numpy.np_array) == [npy(a) for a in arrays]
    assert list(received.filepath) == [str(tmp_path / name) for name in paths]
    tensor.update(B)
    assert list(engine.received[-1].numpy.np_array) == [npy(B)] and not engine.received[-1].filepath


# Records that match nothing in the message, as a user or an older version may leave them.
FOREIGN_RECORDS = [slice(0, 1), (0,), (0, [0]), ("0", ()), (-1, (0,)), (2**70, ()), (0, (2**70,)), (5, (0, 1))]


@pytest.mark.parametrize("attribute", ["_undelivered_arrays", "_undelivered_paths"])
@pytest.mark.parametrize("record", FOREIGN_RECORDS, ids=[repr(r) for r in FOREIGN_RECORDS])
def test_a_record_that_matches_nothing_removes_nothing(recording, cwd, attribute, record):
    tensor = Numpy(recording, A)
    tensor._filepath("a.npy")
    setattr(tensor, attribute, record)
    if attribute == "_undelivered_arrays":
        tensor.update(B)
    else:
        tensor.update(filepath="b.npy")
    assert len(recording.last.numpy.np_array) + len(recording.last.filepath) == 3

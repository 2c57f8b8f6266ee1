import io
import math
import subprocess
import sys

import numpy as np
import pytest

from kovrel import array_codec
from kovrel.array_codec import Bytes, grid, np_to_binary


def saved(value):
    stream = io.BytesIO()
    np.save(stream, value, allow_pickle=False)
    return stream.getvalue()


class Tagged(np.ndarray):
    """An array subclass, which NumPy's save writes as a plain array."""


def unaligned():
    return np.frombuffer(bytes(range(33)), dtype="<f8", offset=1)


ARRAYS = {
    "float32": np.arange(10, dtype=np.float32),
    "int64 2-d": np.arange(12).reshape(3, 4),
    "fortran 2-d": np.asfortranarray(np.arange(12, dtype=np.int16).reshape(3, 4)),
    "fortran 3-d": np.arange(24.0).reshape(2, 3, 4).T,
    "transposed middle": np.arange(24).reshape(2, 3, 4).transpose(1, 0, 2),
    "strided": np.arange(50, dtype=np.uint8)[::3],
    "reversed": np.arange(6, dtype=np.float64)[::-1],
    "sliced 3-d": np.arange(60).reshape(3, 4, 5)[:, 1:3, ::2],
    "broadcast": np.broadcast_to(np.arange(3), (4, 3)),
    "odd stride on a size-1 axis": np.lib.stride_tricks.as_strided(np.arange(4.0), (1, 4), (12345, 8)),
    "column of a matrix": np.arange(8.0).reshape(4, 2)[:, :1],
    "zero-d": np.array(5),
    "empty": np.array([], dtype=np.float64),
    "empty 3-d": np.zeros((2, 0, 3)),
    "empty fortran": np.zeros((0, 3), order="F"),
    "big first axis": np.zeros(1_000_003, dtype=np.uint8),
    "many axes": np.zeros((1,) * 32),
    "big-endian": np.arange(4, dtype=">i4"),
    "big-endian fortran": np.asfortranarray(np.arange(6, dtype=">f8").reshape(2, 3)),
    "bool": np.array([True, False, True]),
    "int8": np.array([-1, 2], dtype=np.int8),
    "float16": np.ones(3, dtype=np.float16),
    "longdouble": np.ones(3, dtype=np.longdouble),
    "complex64": np.array([1 + 2j], dtype=np.complex64),
    "clongdouble": np.ones(2, dtype=np.clongdouble),
    "unicode": np.array(["ab", "cde"]),
    "bytes": np.array([b"x", b"yy"]),
    "void": np.zeros(3, dtype="V4"),
    "datetime": np.array(["2020-01-01", "1999-12-31"], dtype="M8[D]"),
    "timedelta": np.arange(3).astype("m8[ns]"),
    "unaligned": unaligned(),
}


@pytest.mark.parametrize("array", ARRAYS.values(), ids=ARRAYS.keys())
def test_bytes_are_those_of_numpy_save(array):
    stream = np_to_binary(array)
    assert type(stream) is io.BytesIO and stream.tell() == 0
    content = stream.getvalue()
    assert content == saved(array)
    assert stream.read() == content
    back = np.load(io.BytesIO(content), allow_pickle=False)
    assert back.dtype == array.dtype and back.shape == array.shape
    np.testing.assert_array_equal(back, array)


@pytest.mark.parametrize(
    "value",
    [
        np.arange(6).reshape(2, 3).view(Tagged),
        np.ma.array([1, 2, 3], mask=[0, 1, 0]),
        np.zeros(3, dtype=[("a", "<i4"), ("b", ">f8")]),
        np.zeros(2, dtype=("<i4", (3,))),
        [1, 2, 3],
        [[1.5], [2.5]],
        3.5,
        np.float64(2.0),
        np.int8(-3),
    ],
    ids=["subclass", "masked", "structured", "subarray", "list", "nested list", "float", "numpy float", "numpy int8"],
)
def test_what_the_fast_path_leaves_to_numpy_comes_out_the_same(value):
    assert np_to_binary(value).getvalue() == saved(value)


def test_dtype_metadata_is_dropped_with_numpy_warning():
    array = np.zeros(2, dtype=np.dtype("<f4", metadata={"unit": "m"}))
    with pytest.warns(UserWarning, match="metadata"):
        content = np_to_binary(array).getvalue()
    assert content == saved(array.astype("<f4"))


def test_arrays_that_need_pickling_are_refused():
    with pytest.raises(ValueError, match="Object arrays"):
        np_to_binary(np.array([object(), 1]))
    with pytest.warns(UserWarning, match="pickle"), pytest.raises(ValueError):
        np_to_binary(np.array(["a"], dtype=np.dtypes.StringDType()))


def test_plain_arrays_are_encoded_without_numpy_save(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("np.save called")

    monkeypatch.setattr(array_codec.np, "save", refuse)
    for array in ARRAYS.values():
        np_to_binary(array)
    with pytest.raises(AssertionError, match="np.save called"):
        np_to_binary(np.arange(3).view(Tagged))


def test_encoding_copies_the_data():
    array = np.arange(4, dtype=np.int32)
    content = np_to_binary(array).getvalue()
    array[:] = 7
    assert np.load(io.BytesIO(content)).tolist() == [0, 1, 2, 3]


def test_loading_the_native_core_leaves_numpy_unloaded():
    script = (
        "import ctypes, pathlib, sys, kovrel\n"
        "ctypes.CDLL(str(pathlib.Path(kovrel.__file__).parent.with_name('kovrel.libs') / 'libkovrel_core.so'))\n"
        "print('numpy' in sys.modules)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout == "False\n", done.stderr


def test_bytes_length_is_its_whole_content_at_any_position():
    stream = Bytes(b"12345")
    assert isinstance(stream, io.BytesIO)
    for position in (0, 3, 5, 9):
        stream.seek(position)
        assert len(stream) == 5
    stream.seek(0, io.SEEK_END)
    stream.write(b"678")
    assert len(stream) == 8
    assert len(Bytes()) == 0
    with pytest.raises(TypeError):
        len(np_to_binary(np.arange(3)))


# --- grid ---------------------------------------------------------------------


class Thing:
    """A scene object that logs its placing and sending."""

    def __init__(self, name, log, fail=None):
        self.name, self.log, self.fail = name, log, fail

    def position(self, x=None, y=None, z=None):
        if self.fail == "position":
            raise RuntimeError(f"{self.name} cannot move")
        self.log.append((self.name, "position", x, y, z))
        return self

    def update(self):
        if self.fail == "update":
            raise RuntimeError(f"{self.name} cannot send")
        self.log.append((self.name, "update"))
        return self


def things(count, log, fail_at=None, fail=None):
    return [Thing(i, log, fail if i == fail_at else None) for i in range(count)]


def placed(log):
    return [entry[2:] for entry in log if entry[1] == "position"]


@pytest.mark.parametrize(
    "count, options, positions",
    [
        (7, {}, [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, -1, 0), (1, -1, 0), (2, -1, 0), (0, -2, 0)]),
        (3, {"num_columns": 1, "origin": (4, 2, 9), "cell_height": 3}, [(4, 2, 9), (4, -1, 9), (4, -4, 9)]),
        (2, {"num_columns": 10, "origin": (0, 7.5, 1)}, [(0, 7.5, 1), (1, 7.5, 1)]),
        (3, {"num_columns": -2}, [(0, 0, 0), (1, 0, 0), (0, -1, 0)]),
        (3, {"num_columns": 2.9}, [(0, 0, 0), (1, 0, 0), (0, -1, 0)]),
        (5, {"num_columns": "4"}, [(0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0), (0, -1, 0)]),
        (2, {"num_columns": 10**30}, [(0, 0, 0), (1, 0, 0)]),
        (
            4,
            {"cell_width": 2.5, "cell_height": 1.5, "num_columns": 2, "origin": (10, 5, -1), "reverse_y": False},
            [(10.0, 5.0, -1), (12.5, 5.0, -1), (10.0, 6.5, -1), (12.5, 6.5, -1)],
        ),
    ],
)
def test_grid_places_and_sends_row_after_row(count, options, positions):
    log = []
    assert grid(things(count, log), **options) is None
    assert placed(log) == positions
    assert [type(c) for p in placed(log) for c in p] == [type(c) for p in positions for c in p]
    assert log[1::2] == [(i, "update") for i in range(count)]


def test_grid_positional_order_puts_height_before_width():
    log = []
    grid(things(4, log), 2, 3, 2, [0, 0, 0], True, False)
    assert placed(log) == [(0, 0, 0), (3, 0, 0), (0, 2, 0), (3, 2, 0)]


def test_grid_without_update_only_places():
    log = []
    grid(tuple(things(4, log)), do_update=False)
    assert [entry[1] for entry in log] == ["position"] * 4


def test_grid_with_nothing_to_place():
    assert grid() is None
    assert grid([], num_columns=7) is None


@pytest.mark.parametrize("num_columns", [0, 0.5, -0.9, "0", False])
def test_grid_refuses_fewer_than_one_column(num_columns):
    with pytest.raises(Exception) as caught:
        grid([], num_columns=num_columns)
    assert type(caught.value) is Exception
    assert caught.value.args == ("Parameter `num_columns` needs to be a positive non-zero integer",)


@pytest.mark.parametrize(
    "num_columns, error",
    [(None, TypeError), ([3], TypeError), ("4.0", ValueError), (math.nan, ValueError), (math.inf, OverflowError)],
)
def test_grid_column_count_errors_come_from_int(num_columns, error):
    log = []
    with pytest.raises(error):
        grid(things(2, log), num_columns=num_columns)
    assert log == []


def test_grid_needs_a_length():
    with pytest.raises(TypeError):
        grid(iter(things(2, [])))


def test_grid_origin_of_two_places_nothing():
    log = []
    with pytest.raises(IndexError):
        grid(things(2, log), origin=(0, 0))
    assert log == []


@pytest.mark.parametrize(
    "fail, expected",
    [
        ("position", [(0, "position"), (0, "update"), (1, "position"), (1, "update")]),
        ("update", [(0, "position"), (0, "update"), (1, "position"), (1, "update"), (2, "position")]),
    ],
)
def test_grid_stops_at_the_first_failing_object(fail, expected):
    log = []
    with pytest.raises(RuntimeError):
        grid(things(4, log, fail_at=2, fail=fail))
    assert [entry[:2] for entry in log] == expected


def test_grid_object_without_update():
    class Still:
        def position(self, **kwargs):
            self.where = kwargs

    still = Still()
    with pytest.raises(AttributeError):
        grid([still])
    assert still.where == {"x": 0, "y": 0, "z": 0}



GRID_IN_LITTLE_MEMORY = """
import resource
from collections.abc import Sequence
from kovrel.array_codec import grid

class Endless(Sequence):
    # A trillion scene objects, each made when asked for; the third cannot move.
    def __len__(self):
        return 10**12

    def __getitem__(self, index):
        class Thing:
            def position(self, x, y, z):
                if index == 2:
                    raise RuntimeError(f"object {index} cannot move")

            def update(self):
                pass
        return Thing()

with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (200 << 20),) * 2)
for items in (range(20_000_000), Endless()):
    try:
        grid(items)
    except Exception as error:
        print(type(error).__name__, error)
"""


def test_grid_looks_at_each_item_when_it_reaches_it():
    # Nothing is made for the items ahead: with 200 MB to spare, the first
    # bad item ends the call however many follow.
    done = subprocess.run([sys.executable, "-c", GRID_IN_LITTLE_MEMORY], capture_output=True, text=True, timeout=120)
    assert done.stdout.splitlines() == [
        "AttributeError 'int' object has no attribute 'position'",
        "RuntimeError object 2 cannot move",
    ], done.stderr


def test_grid_sends_real_scene_objects(recording):
    from kovrel.render.numpy import Numpy

    tensors = [Numpy(recording) for _ in range(4)]
    grid(tensors, num_columns=2, origin=(1, 1, 3))
    sent = [(m.name, m.transformation["position"]) for m in recording.sent]
    assert [name for name, _ in sent] == [t.get_name() for t in tensors]
    assert [(p.x, p.y, p.z) for _, p in sent] == [(1, 1, 3), (2, 1, 3), (1, 0, 3), (2, 0, 3)]

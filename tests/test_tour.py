"""The demo tour, as `make demo` runs it: the stand-in engine in its own process and
every area of the package against it."""
import errno
import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_the_tour_reaches_the_engine_and_writes_its_files(tmp_path):
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "tour.py"), str(tmp_path)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    out = done.stdout
    received = {line.split()[1] for line in out.splitlines() if line.startswith("engine: ") and len(line.split()) > 2}
    for kind in ("Panel", "Numpy", "Vector", "Mesh", "Swarm", "Save", "Purge", "Load", "Line", "SpacePlot",
                 "WedgePlot", "LegacyGraph", "Text", "Image", "Onnx", "Dismiss"):
        assert kind in received, kind
    for name in ("tensors.kvlx", "assets.kvl", "tour.onnx", "tour_LIME.jpg", "tsne.png"):
        assert (tmp_path / name).stat().st_size > 0, name
    assert "Validation set: Average loss:" in out
    assert f"The tour's files are in {os.path.abspath(tmp_path)}" in out


# --- the folder that an example writes into -------------------------------------------

EXAMPLES = ROOT / "examples"


def output_folder_module():
    module_spec = importlib.util.spec_from_file_location("output_folder", EXAMPLES / "output_folder.py")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


# A folder as given, and why it cannot be made (None: it is made, or kept as it is).
FOLDERS = [
    ("new/and/nested", None),
    ("kept", None),
    ("notes.txt", errno.EEXIST),
    ("notes.txt/out", errno.ENOTDIR),
]


@pytest.mark.parametrize("folder, why", FOLDERS, ids=[folder for folder, _ in FOLDERS])
def test_the_output_folder_is_made_where_missing_and_refused_where_a_file_stands(tmp_path, monkeypatch, folder, why):
    (tmp_path / "kept").mkdir()
    (tmp_path / "kept" / "old.txt").write_text("old")
    (tmp_path / "notes.txt").write_text("notes")
    monkeypatch.setattr(sys, "argv", ["tour_x.py"])
    path = str(tmp_path / folder)
    if why is None:
        assert output_folder_module().output_folder(path) == path and os.path.isdir(path)
    else:
        with pytest.raises(SystemExit) as stop:
            output_folder_module().output_folder(path)
        assert str(stop.value) == f"tour_x.py cannot make its output folder {path}: {os.strerror(why)}"
    assert (tmp_path / "kept" / "old.txt").read_text() == "old" and (tmp_path / "notes.txt").read_text() == "notes"


def run_example(example, *arguments, cwd, way="path", prefix=()):
    command, environment = WAYS[way](example)
    return subprocess.run([*prefix, sys.executable, *command, *map(str, arguments)], cwd=cwd,
                          env={**os.environ, **environment}, capture_output=True, text=True, timeout=300)


# The ways of pointing Python at an example: its path; its module, from the checkout; its path
# with the safe path that leaves the script's folder off the import path.
WAYS = {
    "path": lambda example: ([str(EXAMPLES / example)], {}),
    "module": lambda example: (["-m", f"examples.{example.removesuffix('.py')}"], {}),
    "-P": lambda example: (["-P", str(EXAMPLES / example)], {}),
    "PYTHONSAFEPATH": lambda example: ([str(EXAMPLES / example)], {"PYTHONSAFEPATH": "1"}),
}

PART_EXAMPLES = ["tour_tensors.py", "tour_assets.py", "tour_cockpit.py", "tour_onnx.py", "tour_explain.py"]


def as_an_ordinary_user():
    """What runs a command as an ordinary user: for root, whose permission override writes
    anywhere, the command without that override."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("root, with no setpriv to drop its permission override")
    return [setpriv, "--bounding-set=-dac_override,-dac_read_search"]


@pytest.mark.parametrize("example", ["tour_tensors.py", "tour_assets.py", "tour_cockpit.py", "tour_onnx.py",
                                     "tour_explain.py", "tour.py"])
def test_an_example_refuses_a_folder_it_cannot_make_before_its_work(engine, tmp_path, example):
    """A folder under a file: the example stops with one line before it sends or writes anything."""
    (tmp_path / "notes.txt").write_text("")
    folder = tmp_path / "notes.txt" / "out"
    done = run_example(example, folder, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (1, f"{example} cannot make its output folder {folder}: "
                                                 f"{os.strerror(errno.ENOTDIR)}\n")
    assert engine.received == [] and "engine:" not in done.stdout
    assert [path.name for path in tmp_path.iterdir()] == ["notes.txt"]


@pytest.mark.parametrize("example, written", [("tour_tensors.py", "tensors.kvlx"), ("tour_assets.py", "assets.kvl")])
def test_a_part_example_makes_a_missing_folder_and_writes_there(engine, tmp_path, example, written):
    folder = tmp_path / "new" / "out"
    done = run_example(example, folder, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    assert (folder / written).stat().st_size > 0 and engine.received


@pytest.mark.parametrize("way", [way for way in WAYS if way != "path"])
@pytest.mark.parametrize("example", PART_EXAMPLES)
def test_a_part_example_finds_its_output_folder_however_python_is_pointed_at_it(engine, tmp_path, example, way):
    (tmp_path / "notes.txt").write_text("")
    folder = tmp_path / "notes.txt" / "out"
    done = run_example(example, folder, cwd=ROOT, way=way)
    assert (done.returncode, done.stderr) == (1, f"{example} cannot make its output folder {folder}: "
                                                 f"{os.strerror(errno.ENOTDIR)}\n")
    assert engine.received == []


@pytest.mark.parametrize("example, written, way", [("tour_tensors.py", "tensors.kvlx", "module"),
                                                   ("tour_assets.py", "assets.kvl", "-P")])
def test_a_part_example_pointed_at_otherwise_does_its_work(engine, tmp_path, example, written, way):
    done = run_example(example, tmp_path / "out", cwd=ROOT, way=way)
    assert done.returncode == 0, done.stderr[-3000:]
    assert (tmp_path / "out" / written).stat().st_size > 0 and engine.received


@pytest.mark.parametrize("example", [*PART_EXAMPLES, "tour.py"])
def test_an_example_refuses_a_folder_it_may_not_write_into_before_its_work(engine, tmp_path, example):
    """A folder that its user may only read: the example stops with one line naming it before
    it sends or writes anything, where it would fail at its first file after its work."""
    folder = tmp_path / "read only"
    folder.mkdir()
    folder.chmod(0o555)
    try:
        done = run_example(example, folder, cwd=tmp_path, prefix=as_an_ordinary_user())
    finally:
        folder.chmod(0o755)
    assert (done.returncode, done.stderr) == (1, f"{example} cannot make its output folder {folder}: "
                                                 f"{os.strerror(errno.EACCES)}\n")
    assert engine.received == [] and "engine:" not in done.stdout
    assert list(folder.iterdir()) == []

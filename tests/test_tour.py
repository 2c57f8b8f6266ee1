"""The demo tour, as `make demo` runs it: the stand-in engine in its own process and
every area of the package against it."""
import os
import subprocess
import sys
from pathlib import Path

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

"""Pictures and model files are written whole: a write that fails part way (a file-size limit)
leaves the earlier file as it was and no other file beside it, and its error names the file."""
import errno
import json
import os
import stat
import subprocess
import sys

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

# One writer per name: each builds its tiny input for the folder (the working directory), and
# returns the file that it writes there, as its error names it, and a call that writes it.
def tsne_fig(folder):
    from kovrel.explain.EmbeddingView import EmbeddingView

    rng = np.random.default_rng(0)
    view = EmbeddingView(rng.normal(size=(40, 5)), np.repeat([0, 1], 20))
    return "tsne.png", lambda: view.tsne_fig(1)


def show_image(folder):
    from kovrel.explain.keras.picture_io import show_image

    picture = np.random.default_rng(0).uniform(-100.0, 100.0, size=(12, 16, 3))
    return os.path.join(folder, "picture.png"), lambda: show_image(picture, folder, False, None, "picture")


def keras_lime(folder):
    from types import SimpleNamespace
    from kovrel.explain.keras.algorithms.mask_explainer import Lime

    batch = np.random.default_rng(0).uniform(0, 255, size=(1, 20, 24, 3))
    model = SimpleNamespace(predict=lambda images: np.stack([images.mean((1, 2, 3)), -images.mean((1, 2, 3))], 1))
    target = os.path.join(folder, "Classifier_Explainer.png")
    return target, lambda: Lime().classifier_explainer(batch, model, folder, True)


def torch_lime(folder):
    import torch
    from kovrel.explain.torch.algorithms.classifier_explainer import lime_img

    torch.set_num_threads(1)
    model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten())
    picture = np.random.default_rng(0).integers(0, 256, size=(20, 24, 3), dtype=np.uint8)
    return os.path.join(folder, "3_LIME.jpg"), lambda: lime_img(model, picture, 3, folder, 0.0)


def export_torch(folder):
    import torch
    from kovrel._convert import export_torch

    target = os.path.join(folder, "net.onnx")
    return target, lambda: export_torch(torch.nn.Linear(4, 2), torch.zeros(1, 4), target)


def export_keras(folder):
    import tensorflow as tf
    from kovrel._convert import export_keras

    inputs = tf.keras.Input((4,))
    model = tf.keras.Model(inputs, tf.keras.layers.Dense(2)(inputs))
    target = os.path.join(folder, "net.onnx")
    return target, lambda: export_keras(model, tf.TensorSpec((None, 4)), target)


def serialize(folder):
    from kovrel.snapshot import Snapshot

    return os.path.join(folder, "scene.kvlx"), lambda: Snapshot(None).serialize(os.path.join(folder, "scene"))


# Runs one writer of this file, in the folder given, under a file-size limit that a whole file
# exceeds; prints the error's errno and file name and the target asked for.
UNDER_A_SIZE_LIMIT = r"""
import importlib.util, json, os, resource, signal, sys

here, writer, folder = sys.argv[1:]
found = importlib.util.spec_from_file_location("writers", here)
writers = importlib.util.module_from_spec(found)
found.loader.exec_module(writers)
os.chdir(folder)
target, write = getattr(writers, writer)(folder)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))  # every file past 64 bytes fails: EFBIG
try:
    write()
except OSError as error:
    print(json.dumps([error.errno, error.filename, str(error), target]))
"""

WRITERS = [
    pytest.param("tsne_fig", "tsne.png", ["sklearn", "matplotlib"], id="EmbeddingView.tsne_fig"),
    pytest.param("show_image", "picture.png", ["matplotlib"], id="picture_io.show_image"),
    pytest.param("keras_lime", "Classifier_Explainer.png", ["lime", "tensorflow"], id="keras LIME picture"),
    pytest.param("torch_lime", "3_LIME.jpg", ["lime", "torch"], id="torch LIME picture"),
    pytest.param("export_torch", "net.onnx", ["torch", "onnx"], id="export_torch"),
    pytest.param("export_keras", "net.onnx", ["tensorflow", "tf2onnx"], id="export_keras"),
]


def write_under_a_size_limit(writer, folder):
    """Runs the writer in a process of its own under the limit; what its error said."""
    env = dict(os.environ, MPLBACKEND="Agg", OMP_NUM_THREADS="1", TF_CPP_MIN_LOG_LEVEL="3")
    done = subprocess.run([sys.executable, "-c", UNDER_A_SIZE_LIMIT, __file__, writer, str(folder)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0 and done.stdout.strip(), done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("writer, name, needs", WRITERS)
def test_a_write_that_fails_part_way_leaves_the_earlier_file(tmp_path, writer, name, needs):
    for module in needs:
        pytest.importorskip(module)
    earlier = bytes(range(256)) * 4  # longer than the limit: a cut new file cannot pass for it
    (tmp_path / name).write_bytes(earlier)

    code, filename, text, target = write_under_a_size_limit(writer, tmp_path)

    assert os.listdir(tmp_path) == [name]
    assert (tmp_path / name).read_bytes() == earlier
    assert code == errno.EFBIG
    assert filename == target and ".kovrel-" not in text  # the file asked for, not the new one beside it


# What may stand where a writer writes, and is no regular file: each is refused by the errno
# given, before anything is written, and stays as it was.
def link_loop(path):
    os.symlink(os.path.basename(path), path)


def link_to_a_pipe(path):
    os.mkfifo(path + ".pipe")
    os.symlink(os.path.basename(path) + ".pipe", path)


NO_REGULAR_FILE = {"pipe": (os.mkfifo, errno.EINVAL), "folder": (os.mkdir, errno.EISDIR),
                   "loop of links": (link_loop, errno.ELOOP), "link to a pipe": (link_to_a_pipe, errno.EINVAL)}


def kinds_of_files(folder):
    return {entry.name: stat.S_IFMT(entry.stat(follow_symlinks=False).st_mode) for entry in os.scandir(folder)}


@pytest.mark.parametrize("kind", NO_REGULAR_FILE)
@pytest.mark.parametrize("writer, name, needs",
                         WRITERS + [pytest.param("serialize", "scene.kvlx", [], id="Snapshot.serialize")])
def test_a_writer_refuses_a_target_that_is_no_regular_file(tmp_path, monkeypatch, writer, name, needs, kind):
    for module in needs:
        pytest.importorskip(module)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    target, write = globals()[writer](str(tmp_path))
    make, code = NO_REGULAR_FILE[kind]
    make(target)
    before = kinds_of_files(tmp_path)

    with pytest.raises(OSError) as refused, threadpool_limits(limits=1, user_api="openmp"):  # tiny fits
        write()

    assert refused.value.errno == code
    assert refused.value.filename in (target, os.path.realpath(target))  # or the file the link names
    assert kinds_of_files(tmp_path) == before


def test_an_oserror_of_the_write_is_named_after_the_file_reading_strerror_before_errno(tmp_path):
    from kovrel._file_beside import replace_file_written

    read = []

    class Full(OSError):
        errno = property(lambda self: read.append("errno") or errno.ENOSPC)
        strerror = property(lambda self: read.append("strerror") or "No space left on device")

    def write(path):
        raise Full()

    target = tmp_path / "out.bin"
    with pytest.raises(OSError) as caught:
        replace_file_written(target, write)
    assert (caught.value.errno, caught.value.filename) == (errno.ENOSPC, str(target))
    assert read == ["errno", "strerror", "errno"]  # whether it has one, then the text and the number
    assert list(tmp_path.iterdir()) == []


def test_a_model_export_rewrites_through_a_link_keeping_the_mode(tmp_path):
    torch = pytest.importorskip("torch")
    onnx = pytest.importorskip("onnx")
    from kovrel._convert import export_torch

    (tmp_path / "models").mkdir()
    real = tmp_path / "models" / "net.onnx"
    real.write_bytes(b"earlier")
    real.chmod(0o640)
    (tmp_path / "net.onnx").symlink_to(real)

    assert export_torch(torch.nn.Linear(4, 2), torch.zeros(1, 4), tmp_path / "net.onnx") == tmp_path / "net.onnx"

    assert (tmp_path / "net.onnx").is_symlink() and os.listdir(tmp_path / "models") == ["net.onnx"]
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    onnx.checker.check_model(onnx.load(real))


def test_a_model_export_that_fails_leaves_no_file(tmp_path):
    torch = pytest.importorskip("torch")
    pytest.importorskip("onnx")
    from kovrel._convert import export_torch

    with pytest.raises(RuntimeError):
        export_torch(torch.nn.Linear(4, 2), torch.zeros(1, 3), tmp_path / "net.onnx")  # a shape the model refuses
    assert os.listdir(tmp_path) == []

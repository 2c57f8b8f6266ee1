"""Pictures and model files are written whole: a write that fails part way (a file-size limit)
leaves the earlier file as it was and no other file beside it, and its error names the file."""
import errno
import json
import os
import stat
import subprocess
import sys

import pytest

# One writer per argument: each builds its tiny input, then, under a file-size limit that a
# whole file exceeds, writes it over the earlier file; prints the error's errno and file name
# and the target asked for.
UNDER_A_SIZE_LIMIT = r"""
import json, os, resource, signal, sys
import numpy as np

writer, folder = sys.argv[1], sys.argv[2]
rng = np.random.default_rng(0)


def tsne_fig():
    from kovrel.explain.EmbeddingView import EmbeddingView

    os.chdir(folder)
    view = EmbeddingView(rng.normal(size=(40, 5)), np.repeat([0, 1], 20))
    return "tsne.png", lambda: view.tsne_fig(1)


def show_image():
    from kovrel.explain.keras.picture_io import show_image

    picture = rng.uniform(-100.0, 100.0, size=(12, 16, 3))
    return os.path.join(folder, "picture.png"), lambda: show_image(picture, folder, False, None, "picture")


def keras_lime():
    from types import SimpleNamespace
    from kovrel.explain.keras.algorithms.mask_explainer import Lime

    batch = rng.uniform(0, 255, size=(1, 20, 24, 3))
    model = SimpleNamespace(predict=lambda images: np.stack([images.mean((1, 2, 3)), -images.mean((1, 2, 3))], 1))
    target = os.path.join(folder, "Classifier_Explainer.png")
    return target, lambda: Lime().classifier_explainer(batch, model, folder, True)


def torch_lime():
    import torch
    from kovrel.explain.torch.algorithms.classifier_explainer import lime_img

    torch.set_num_threads(1)
    model = torch.nn.Sequential(torch.nn.Conv2d(3, 2, 3), torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten())
    picture = rng.integers(0, 256, size=(20, 24, 3), dtype=np.uint8)
    return os.path.join(folder, "3_LIME.jpg"), lambda: lime_img(model, picture, 3, folder, 0.0)


def export_torch():
    import torch
    from kovrel._convert import export_torch

    target = os.path.join(folder, "net.onnx")
    return target, lambda: export_torch(torch.nn.Linear(4, 2), torch.zeros(1, 4), target)


def export_keras():
    import tensorflow as tf
    from kovrel._convert import export_keras

    inputs = tf.keras.Input((4,))
    model = tf.keras.Model(inputs, tf.keras.layers.Dense(2)(inputs))
    target = os.path.join(folder, "net.onnx")
    return target, lambda: export_keras(model, tf.TensorSpec((None, 4)), target)


target, write = globals()[writer]()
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
    done = subprocess.run([sys.executable, "-c", UNDER_A_SIZE_LIMIT, writer, str(folder)], capture_output=True,
                          text=True, env=env, timeout=600)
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

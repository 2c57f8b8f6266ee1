"""LIME for Keras image models: Lime.transform_img_fn and Lime.classifier_explainer,
and how the module finds lime when it loads."""
import json
import pathlib
import subprocess
import sys
import textwrap
import types

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from PIL import Image  # noqa: E402
from skimage.segmentation import mark_boundaries  # noqa: E402

from kovrel.explain.keras.algorithms import mask_explainer  # noqa: E402
from kovrel.explain.keras.algorithms.mask_explainer import Lime  # noqa: E402

PICTURE_NAME = "Classifier_Explainer.png"
# The module's text: the install command of its group, as the README and the import errors give it.
HINT = '\nInstall lime with the group that brings it:\n\npip install "kovrel[keras]"\n'


@pytest.fixture(autouse=True)
def no_figures_left():
    plt.close("all")
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def batch_of_one():
    """One 20 x 24 RGB picture in a batch axis, values 0..255: a red square and a
    blue band on black."""
    pixels = np.zeros((1, 20, 24, 3), np.float32)
    pixels[0, 3:11, 4:12] = (220, 40, 40)
    pixels[0, 14:, :, 2] = 200
    return pixels


class ColourScores:
    """A classifier with only `predict`: six class scores from the mean colour
    of each image, cheap enough for lime's 1000 samples."""

    def predict(self, images):
        means = images.reshape(len(images), -1, 3).mean(axis=1)
        scores = np.concatenate([means, 1.0 - means], axis=1) + 0.01
        return scores / scores.sum(axis=1, keepdims=True)


def explain_seeded(*args, **kwargs):
    np.random.seed(11)
    return Lime().classifier_explainer(*args, **kwargs)


def write_picture(path, mode, size):
    pixels = np.random.default_rng(1).integers(0, 256, size=(size[1], size[0], 3), dtype=np.uint8)
    Image.fromarray(pixels).convert(mode).save(path)
    return str(path)


def test_transform_img_fn_reads_paths_as_rgb_224_and_takes_arrays_as_they_are(tmp_path):
    paths = [
        write_picture(tmp_path / "wide.png", "RGB", (60, 20)),
        write_picture(tmp_path / "grey.png", "L", (30, 30)),
        write_picture(tmp_path / "palette.gif", "P", (10, 40)),
        write_picture(tmp_path / "alpha.png", "RGBA", (224, 224)),
    ]

    from_files = Lime().transform_img_fn(paths)

    assert from_files.shape == (4, 224, 224, 3) and from_files.dtype == np.float64
    assert 0.0 <= from_files.min() and from_files.max() <= 1.0
    with Image.open(paths[3]) as alpha:
        np.testing.assert_allclose(from_files[3], np.asarray(alpha.convert("RGB")) / 255.0)

    already_scaled = np.full((1, 5, 6, 3), 0.5)
    from_array = Lime().transform_img_fn([already_scaled])

    assert from_array.shape == (1, 5, 6, 3)
    np.testing.assert_allclose(from_array, 0.5 / 255.0)


class PathLike:
    """A path of the caller's own: only __fspath__."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("as_path", [pathlib.Path, lambda p: p.encode(), PathLike], ids=["Path", "bytes", "PathLike"])
def test_path_like_entries_are_read_as_files(tmp_path, as_path):
    path = write_picture(tmp_path / "wide.png", "RGB", (60, 20))

    np.testing.assert_array_equal(Lime().transform_img_fn([as_path(path)]), Lime().transform_img_fn([path]))


def test_a_path_object_is_explained_as_its_file(tmp_path):
    path = write_picture(tmp_path / "cat.png", "RGB", (60, 20))

    temp, mask = explain_seeded(pathlib.Path(path), ColourScores(), str(tmp_path), True)

    expected_temp, expected_mask = explain_seeded(path, ColourScores(), None)
    assert temp.shape == (224, 224, 3)
    np.testing.assert_array_equal(temp, expected_temp)
    np.testing.assert_array_equal(mask, expected_mask)
    assert sorted(p.name for p in tmp_path.iterdir()) == [PICTURE_NAME, "cat.png"]


@pytest.mark.parametrize(
    "path_list, error",
    [
        ([], ValueError),  # nothing to stack
        ([np.zeros((1, 4, 4, 3)), np.zeros((1, 5, 5, 3))], ValueError),  # shapes differ
        ([b"picture.png"], FileNotFoundError),  # a path as bytes, read as a file
        ([(7,)], ValueError),  # no path: its element 0, an int, is no image
        ([pathlib.Path("picture\0.png")], ValueError),  # a NUL would end the path early
        ("picture.png", FileNotFoundError),  # iterates over the characters
    ],
)
def test_transform_img_fn_errors_reach_the_caller(tmp_path, monkeypatch, path_list, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        Lime().transform_img_fn(path_list)


def test_explains_a_keras_model_without_a_picture(batch_of_one, tmp_path, monkeypatch):
    import tf_keras
    tf_keras.utils.set_random_seed(0)
    model = tf_keras.Sequential(
        [
            tf_keras.layers.Input((None, None, 3)),
            tf_keras.layers.Conv2D(4, 3, activation="relu"),
            tf_keras.layers.GlobalAveragePooling2D(),
            tf_keras.layers.Dense(6, activation="softmax"),
        ]
    )
    monkeypatch.chdir(tmp_path)

    temp, mask = explain_seeded(batch_of_one, model, None)

    assert temp.shape == (20, 24, 3)
    assert mask.shape == (20, 24)
    assert set(np.unique(mask)) <= {-1, 0, 1} and np.any(mask)
    assert list(tmp_path.iterdir()) == []
    assert plt.get_fignums() == []


def test_explains_the_best_of_five_labels_and_draws_its_boundaries(batch_of_one, tmp_path, monkeypatch):
    recorded = {}

    class RecordingExplainer(mask_explainer.lime_image.LimeImageExplainer):
        def explain_instance(self, image, classifier_fn, **settings):
            recorded.update(image=image, settings=settings)
            recorded["explanation"] = super().explain_instance(image, classifier_fn, **settings)
            return recorded["explanation"]

    monkeypatch.setattr(mask_explainer, "lime_image", types.SimpleNamespace(LimeImageExplainer=RecordingExplainer))

    temp, mask = explain_seeded(batch_of_one, ColourScores(), str(tmp_path), True)

    assert recorded["settings"] == {"top_labels": 5, "hide_color": 0, "num_samples": 1000}
    np.testing.assert_array_equal(recorded["image"], batch_of_one[0] / 255.0)
    explanation = recorded["explanation"]
    assert len(explanation.top_labels) == 5
    assert explanation.top_labels[0] == np.argmax(ColourScores().predict(batch_of_one / 255.0))
    expected_temp, expected_mask = explanation.get_image_and_mask(
        explanation.top_labels[0], positive_only=False, num_features=10, hide_rest=False
    )
    np.testing.assert_array_equal(temp, expected_temp)
    np.testing.assert_array_equal(mask, expected_mask)
    (drawn,) = plt.gca().get_images()
    np.testing.assert_allclose(drawn.get_array(), mark_boundaries(temp, mask))


@pytest.mark.parametrize("visualize", [1, "yes"])
@pytest.mark.parametrize("suffix", ["", "/"])
def test_a_true_visualize_saves_the_picture_in_result_dir(batch_of_one, tmp_path, visualize, suffix):
    temp, mask = explain_seeded(batch_of_one, ColourScores(), str(tmp_path) + suffix, visualize)

    assert [p.name for p in tmp_path.iterdir()] == [PICTURE_NAME]
    with Image.open(tmp_path / PICTURE_NAME) as picture:
        assert picture.format == "PNG" and picture.width > 0
    assert not plt.gca().axison
    assert len(plt.gca().get_images()) == 1


def test_an_empty_result_dir_saves_in_the_working_directory(batch_of_one, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    explain_seeded(batch_of_one, ColourScores(), "", visualize=True)

    assert [p.name for p in tmp_path.iterdir()] == [PICTURE_NAME]


def test_a_second_picture_overwrites_the_first_and_draws_over_it(batch_of_one, tmp_path):
    explain_seeded(batch_of_one, ColourScores(), str(tmp_path), True)
    first = (tmp_path / PICTURE_NAME).read_bytes()
    explain_seeded(batch_of_one[:, ::-1], ColourScores(), str(tmp_path), True)

    assert [p.name for p in tmp_path.iterdir()] == [PICTURE_NAME]
    assert (tmp_path / PICTURE_NAME).read_bytes() != first
    assert len(plt.gca().get_images()) == 2


@pytest.mark.parametrize(
    "model, result_dir, error",
    [
        (object(), None, AttributeError),  # no predict
        (ColourScores(), 7, TypeError),  # not a path
    ],
)
def test_explainer_errors_reach_the_caller(batch_of_one, model, result_dir, error):
    with pytest.raises(error):
        explain_seeded(batch_of_one, model, result_dir, True)


def test_module_text_is_the_install_hint():
    assert mask_explainer.__doc__ == HINT


# Loading the module in a fresh interpreter, started two folders below a
# temporary root that holds a planted lime/, with the installed lime hidden from
# the import system as each case says. TensorFlow plays no part in finding lime:
# stand-ins for its two modules keep the child quick.
PLANTED = "import pathlib\npathlib.Path(__file__).with_name('ran').touch()\n"
LOADER = textwrap.dedent(
    """
    import json, os, sys, types
    from importlib.machinery import PathFinder

    hide = sys.argv[1]
    environment = list(sys.path)

    class HideInstalledLime:
        # lime as if it were not installed: only a lime outside the environment's folders is found
        def find_spec(self, name, path=None, target=None):
            if name != "lime":
                return None
            if hide == "interrupt":
                raise KeyboardInterrupt
            found = PathFinder.find_spec(name, [folder for folder in sys.path if folder not in environment])
            if found is None:
                raise ModuleNotFoundError("No module named 'lime'", name="lime")
            return found

    if hide != "nothing":
        sys.meta_path.insert(0, HideInstalledLime())
    for name, attrs in [
        ("tensorflow", {}),
        ("tensorflow.keras.preprocessing.image", {"img_to_array": None}),
        ("tensorflow.keras.applications.resnet50", {"preprocess_input": None, "decode_predictions": None}),
    ]:
        sys.modules[name] = types.SimpleNamespace(**attrs)

    error = None
    try:
        import kovrel.explain.keras.algorithms.mask_explainer
        outcome = "loaded"
    except BaseException as caught:
        outcome, error = type(caught).__name__, caught
    print(json.dumps({
        "outcome": outcome,
        "path_kept": sys.path == environment,
        "message": str(error) if isinstance(error, ImportError) else None,
        "name": getattr(error, "name", None),
        "cause": repr(error.__cause__) if error is not None else None,
    }))
    """
)


@pytest.mark.parametrize(
    "hide, outcome",
    [
        ("nothing", "loaded"),
        ("installed lime", "ModuleNotFoundError"),
        ("interrupt", "KeyboardInterrupt"),
    ],
)
def test_lime_is_sought_on_the_search_path_alone(tmp_path, hide, outcome):
    planted = tmp_path / "lime"
    planted.mkdir()
    (planted / "__init__.py").write_text(PLANTED)
    start = tmp_path / "a" / "b"
    start.mkdir(parents=True)

    child = subprocess.run(
        [sys.executable, "-c", LOADER, hide], cwd=start, capture_output=True, text=True, timeout=120
    )

    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["outcome"] == outcome
    assert report["path_kept"]
    assert not (planted / "ran").exists(), "the lime/ two folders up was run"
    if outcome == "ModuleNotFoundError":
        # the keras group's install command follows the import system's own message; the original
        # error is the cause
        assert report["message"] == "No module named 'lime'; it comes with the group \"keras\": " \
                                    'pip install "kovrel[keras]"'
        assert report["name"] == "lime"
        assert report["cause"] == "ModuleNotFoundError(\"No module named 'lime'\")"

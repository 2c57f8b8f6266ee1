"""picture_io: image files read as RGB arrays, arrays drawn and saved as PNG files."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from PIL import Image  # noqa: E402

from kovrel.explain.keras import picture_io  # noqa: E402
from kovrel.explain.keras.picture_io import load_image, show_image  # noqa: E402

RNG = np.random.default_rng(3)
COLOUR = RNG.uniform(-100.0, 100.0, size=(12, 16, 3))


@pytest.fixture(autouse=True)
def no_figures_left():
    plt.close("all")
    yield
    plt.close("all")


def last_drawn():
    """The image that the last call put into pyplot's current axes."""
    return plt.gca().get_images()[-1]


def assert_png(path):
    assert path.is_file()
    with Image.open(path) as picture:
        assert picture.format == "PNG"
        assert picture.width > 0 and picture.height > 0


@pytest.mark.parametrize(
    "mode, size, shape",
    [
        ("RGB", None, (20, 30, 3)),
        ("L", None, (20, 30, 3)),
        ("P", None, (20, 30, 3)),
        ("RGBA", None, (20, 30, 3)),
        ("RGB", (8, 5), (5, 8, 3)),
        ("RGBA", (40, 10), (10, 40, 3)),
    ],
)
def test_load_image_gives_rgb_bytes_resized_on_request(tmp_path, mode, size, shape):
    pixels = RNG.integers(0, 256, size=(20, 30, 3), dtype=np.uint8)
    path = tmp_path / "picture.png"
    Image.fromarray(pixels).convert(mode).save(path)

    loaded = load_image(str(path), size=size)

    assert loaded.shape == shape and loaded.dtype == np.uint8
    if mode == "RGB" and size is None:
        np.testing.assert_array_equal(loaded, pixels)


def test_load_image_of_a_missing_file_fails(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_image(str(tmp_path / "missing.png"))


def grey_of(image):
    return np.abs(image).sum(axis=2) if image.ndim == 3 else image


@pytest.mark.parametrize(
    "image, grayscale, grey",
    [
        (COLOUR[..., 0], False, True),  # two dimensions: always grey, no channel sum
        (COLOUR, True, True),
        (COLOUR, 1, True),  # compares equal to True
        (COLOUR, 1.0, True),
        (COLOUR, 2, False),
        (COLOUR, "yes", False),  # a true value, but not equal to True
        (COLOUR, False, False),
    ],
)
def test_show_image_picks_grey_or_colour(tmp_path, image, grayscale, grey):
    show_image(image, str(tmp_path), grayscale=grayscale, title="shown")

    drawn = last_drawn()
    if grey:
        expected = grey_of(image)
        np.testing.assert_allclose(drawn.get_array(), expected)
        assert drawn.get_cmap().name == "gray"
        assert drawn.norm.vmin == pytest.approx(expected.min())
        assert drawn.norm.vmax == pytest.approx(np.percentile(expected, 99))
    else:
        assert drawn.get_array().dtype == np.uint8
        np.testing.assert_array_equal(drawn.get_array(), (image + 127.5).astype(np.uint8))
    assert_png(tmp_path / "shown.png")


def test_colour_values_are_clipped_not_wrapped(tmp_path):
    image = np.array([[[-300.0, -127.5, 0.0], [127.4, 127.5, 130.0], [np.nan, -0.2, 0.3]]])

    show_image(image, str(tmp_path), grayscale=False)

    np.testing.assert_array_equal(last_drawn().get_array(), [[[0, 0, 127], [254, 255, 255], [0, 127, 127]]])


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int16, np.uint8])
def test_display_bytes_match_numpy_clipped_within_range(dtype):
    image = RNG.uniform(-200.0, 200.0, size=(9, 7, 3)).astype(dtype)
    np.testing.assert_array_equal(
        picture_io._display_bytes(image), np.clip(image + 127.5, 0, 255).astype(np.uint8)
    )


@pytest.mark.parametrize("suffix", ["", "/"])
def test_file_lands_in_result_dir_named_by_title(tmp_path, suffix):
    show_image(COLOUR, str(tmp_path) + suffix)  # default title: the file is ".png"
    show_image(COLOUR, str(tmp_path) + suffix, title="named")

    assert sorted(p.name for p in tmp_path.iterdir()) == [".png", "named.png"]
    assert_png(tmp_path / "named.png")


def test_empty_result_dir_writes_to_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)

    show_image(COLOUR, "", title="here")

    assert_png(tmp_path / "here.png")


def test_each_call_opens_a_figure_unless_ax_is_given(tmp_path):
    show_image(COLOUR, str(tmp_path))
    show_image(COLOUR, str(tmp_path))
    assert len(plt.get_fignums()) == 2

    axes = plt.gca()
    show_image(COLOUR[..., 0], str(tmp_path), ax=axes)

    assert len(plt.get_fignums()) == 2
    assert len(axes.get_images()) == 2
    assert not axes.axison


@pytest.mark.parametrize(
    "image, result_dir, title, error",
    [
        ([[1.0, 2.0]], ".", "x", AttributeError),  # no shape
        (COLOUR, 7, "x", TypeError),
        (COLOUR, ".", 7, TypeError),
    ],
)
def test_show_image_errors_reach_the_caller(image, result_dir, title, error):
    with pytest.raises(error):
        show_image(image, result_dir, title=title)


def test_missing_result_dir_fails_on_saving(tmp_path):
    with pytest.raises(FileNotFoundError):
        show_image(COLOUR, str(tmp_path / "missing"))


@pytest.mark.parametrize("title", ["../escaped", "sub/x", "..//x", "ABSOLUTE"])
def test_a_title_naming_another_folder_is_refused_before_drawing(tmp_path, title):
    result_dir = tmp_path / "out"
    (result_dir / "sub").mkdir(parents=True)
    title = str(tmp_path / "absolute") if title == "ABSOLUTE" else title

    with pytest.raises(ValueError, match="title .* would put the image outside result_dir"):
        show_image(COLOUR, str(result_dir), title=title)

    assert plt.get_fignums() == []
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == ["out", "out/sub"]


@pytest.mark.parametrize("title, file_name", [("..", "...png"), ("..x", "..x.png"), ("a\\b", "a\\b.png")])
def test_dotted_titles_stay_in_result_dir(tmp_path, title, file_name):
    show_image(COLOUR, str(tmp_path), title=title)

    assert [p.name for p in tmp_path.iterdir()] == [file_name]


@pytest.mark.parametrize("name, call", [("plt", lambda d: show_image(COLOUR, d)), ("Image", lambda d: load_image(d))])
def test_a_library_taken_from_the_module_is_a_name_error(tmp_path, monkeypatch, name, call):
    monkeypatch.delattr(picture_io, name)
    with pytest.raises(NameError, match=f"name '{name}' is not defined"):
        call(str(tmp_path))

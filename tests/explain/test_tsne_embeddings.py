"""t-SNE embeddings: EmbeddingView's figures and the static tsne.tsne."""
import re

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from PIL import Image  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from kovrel.explain import EmbeddingView as embedding_module  # noqa: E402
from kovrel.explain import tsne as tsne_module  # noqa: E402
from kovrel.explain.EmbeddingView import EmbeddingView  # noqa: E402
from kovrel.explain.tsne import tsne  # noqa: E402

TIMING_LINE = re.compile(r"t-SNE done! Time elapsed: \d+\.\d+(e-\d+)? seconds")


@pytest.fixture(scope="module", autouse=True)
def one_openmp_thread():
    """The fits here are tiny: on a busy machine, waking OpenMP's thread team
    costs seconds, one thread milliseconds."""
    with threadpool_limits(limits=1, user_api="openmp"):
        yield


@pytest.fixture(scope="module")
def blobs():
    """Three well-separated blobs of 15 points in 5 dimensions, labelled 0, 1, 2."""
    rng = np.random.default_rng(7)
    X = np.vstack([rng.normal(centre, 0.5, size=(15, 5)) for centre in (0.0, 6.0, 12.0)])
    labels = np.repeat([0, 1, 2], 15)
    return X, labels


@pytest.fixture(autouse=True)
def in_tmp_dir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    yield tmp_path
    plt.close("all")


class RecordingTSNE(embedding_module.TSNE):
    """The real estimator, remembering the keywords it was made with."""

    made = []

    def __init__(self, **kwargs):
        RecordingTSNE.made.append(kwargs)
        super().__init__(**kwargs)


@pytest.fixture
def recorded(monkeypatch):
    RecordingTSNE.made = []
    monkeypatch.setattr(embedding_module, "TSNE", RecordingTSNE)
    monkeypatch.setattr(tsne_module, "TSNE", RecordingTSNE)
    return RecordingTSNE.made


# --- EmbeddingView ---------------------------------------------------------------


def test_constructor_keeps_arguments_and_shares_one_default_label_list(blobs):
    X, labels = blobs
    view = EmbeddingView(X, labels, 3)
    assert view.X is X and view.gt_label is labels and view.n_components == 3
    first, second = EmbeddingView(X), EmbeddingView(X)
    assert first.gt_label == [] and first.gt_label is second.gt_label
    assert first.n_components == 2
    with pytest.raises(TypeError):
        EmbeddingView(X, labels, 2, "extra")


@pytest.mark.parametrize("n_components", [2, 3])
def test_tsne_transform_fits_anew_with_only_the_dimension(blobs, recorded, n_components):
    X, labels = blobs
    view = EmbeddingView(X, labels, n_components)
    embedding = view.tsne_transform()
    view.tsne_transform()
    assert embedding.shape == (len(X), n_components)
    assert recorded == [{"n_components": n_components}] * 2


@pytest.mark.parametrize("mode", [1, 1.0, True, "default"])
def test_mode_1_writes_tsne_png_of_the_figure_size(blobs, in_tmp_dir, mode):
    X, labels = blobs
    (in_tmp_dir / "tsne.png").write_bytes(b"stale")
    view = EmbeddingView(X, labels)
    result = view.tsne_fig() if mode == "default" else view.tsne_fig(mode)
    assert result is None
    figure = plt.gcf()
    expected = tuple(int(round(v)) for v in figure.get_size_inches() * figure.dpi)
    with Image.open(in_tmp_dir / "tsne.png") as image:
        assert image.format == "PNG" and image.size == expected


def test_mode_2_returns_a_new_rgb_raster_of_the_canvas(blobs, in_tmp_dir):
    X, labels = blobs
    raster = EmbeddingView(X, labels, 3).tsne_fig(2)
    canvas = plt.gcf().canvas
    rgba = np.asarray(canvas.buffer_rgba())
    width, height = canvas.get_width_height(physical=True)
    assert raster.dtype == np.uint8 and raster.shape == (height, width, 3)
    np.testing.assert_array_equal(raster, rgba[:, :, :3])
    assert not np.shares_memory(raster, rgba)
    assert not (in_tmp_dir / "tsne.png").exists()


@pytest.mark.parametrize("mode", [0, 3, "1", None])
def test_unknown_mode_prints_and_keeps_the_figure_open(blobs, in_tmp_dir, capsys, mode):
    X, labels = blobs
    view = EmbeddingView(X, labels)
    assert view.tsne_fig(mode) is None
    assert capsys.readouterr().out == "Invalid mode\n"
    assert len(plt.get_fignums()) == 1
    assert not (in_tmp_dir / "tsne.png").exists()
    view.tsne_fig(mode)
    assert len(plt.get_fignums()) == 2


def test_figure_colours_points_by_label_with_white_frame(blobs):
    X, labels = blobs
    EmbeddingView(X, labels).tsne_fig(0)
    axes = plt.gcf().axes[0]
    (points,) = axes.collections
    np.testing.assert_array_equal(points.get_array(), labels)
    legend = axes.get_legend()
    assert legend.get_title().get_text() == "Classes"
    assert [t.get_text() for t in legend.get_texts()] == points.legend_elements()[1]
    assert len(legend.get_texts()) == 3
    assert (axes.get_xlabel(), axes.get_ylabel()) == ("Dimension 1", "Dimension 2")
    white = (1.0, 1.0, 1.0, 1.0)
    for side in ("bottom", "top", "left", "right"):
        assert tuple(axes.spines[side].get_edgecolor()) == white
    for axis in (axes.xaxis, axes.yaxis):
        assert axis.label.get_color() == "white"
        tick = axis.get_major_ticks()[0]
        assert tick.tick1line.get_color() == "white" and tick.label1.get_color() == "white"


def test_figure_without_labels_is_one_colour_with_an_empty_legend(blobs):
    X, _ = blobs
    with pytest.warns(UserWarning, match="Collection without array"):
        EmbeddingView(X).tsne_fig(0)
    axes = plt.gcf().axes[0]
    (points,) = axes.collections
    assert points.get_array() is None
    legend = axes.get_legend()
    assert legend.get_title().get_text() == "Classes" and legend.get_texts() == []


def test_tsne_fig_goes_through_an_overridden_transform():
    class Fixed(EmbeddingView):
        def tsne_transform(self):
            return np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]])

    Fixed(None, [0, 1, 1]).tsne_fig(0)
    (points,) = plt.gcf().axes[0].collections
    np.testing.assert_array_equal(points.get_offsets(), [[0, 1], [2, 3], [4, 5]])


@pytest.mark.parametrize(
    "n_components, label_count, error",
    [(1, 45, IndexError), (2, 44, ValueError)],
    ids=["one-dimensional embedding", "labels do not match samples"],
)
def test_library_errors_reach_the_caller(blobs, in_tmp_dir, n_components, label_count, error):
    X, labels = blobs
    with pytest.raises(error):
        EmbeddingView(X, labels[:label_count], n_components).tsne_fig(1)
    assert len(plt.get_fignums()) == 1
    assert not (in_tmp_dir / "tsne.png").exists()


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a,
        lambda a: a[:, ::2, :],
        lambda a: np.asfortranarray(a),
        lambda a: a[:, :1, :],
        lambda a: a[:, :0, :],
    ],
    ids=["contiguous", "strided", "fortran order", "one pixel wide", "no pixels"],
)
def test_rgb_copy_keeps_red_green_blue_in_pixel_order(view):
    rgba = np.arange(5 * 6 * 4, dtype=np.uint8).reshape(5, 6, 4)
    source = view(rgba)
    rgb = embedding_module._rgb_from_rgba(source)
    np.testing.assert_array_equal(rgb, source[:, :, :3])
    assert rgb.flags.c_contiguous


@pytest.mark.parametrize(
    "bad", [np.zeros((4, 4, 3), np.uint8), np.zeros((4, 4, 4), np.float32), np.zeros((16, 4), np.uint8)]
)
def test_rgb_copy_rejects_what_is_not_rgba_bytes(bad):
    with pytest.raises(ValueError, match="RGBA buffer"):
        embedding_module._rgb_from_rgba(bad)


# --- tsne.tsne ------------------------------------------------------------------

DEFAULT_SETTINGS = {
    "n_components": 2,
    "perplexity": 30,
    "early_exaggeration": 12.0,
    "learning_rate": 200.0,
    "max_iter": 1000,
    "n_iter_without_progress": 300,
    "min_grad_norm": 1e-07,
    "metric": "euclidean",
    "init": "random",
    "verbose": 0,
    "random_state": None,
    "method": "barnes_hut",
    "angle": 0.5,
    "n_jobs": None,
}


def test_tsne_passes_the_fourteen_defaults_and_prints_one_timing_line(blobs, recorded, capsys):
    X, _ = blobs
    embedding = tsne.tsne(X)
    assert embedding.shape == (len(X), 2)
    assert recorded == [DEFAULT_SETTINGS]
    assert TIMING_LINE.fullmatch(capsys.readouterr().out.rstrip("\n"))


@pytest.mark.parametrize(
    "args, kwargs, changed",
    [
        ((1,), {}, {}),
        ((3, 3), {}, {"n_components": 3}),
        ((), {"n_iter": 250, "random_state": 4, "init": "pca"}, {"max_iter": 250, "random_state": 4, "init": "pca"}),
        ((3, 2, 10, 4.0, "auto", 300, 50, 1e-6, "cosine", "random", 0, 1, "exact", 0.2, 1), {},
         {"perplexity": 10, "early_exaggeration": 4.0, "learning_rate": "auto", "max_iter": 300,
          "n_iter_without_progress": 50, "min_grad_norm": 1e-6, "metric": "cosine", "random_state": 1,
          "method": "exact", "angle": 0.2, "n_jobs": 1}),
    ],
    ids=["channels ignored", "three dimensions", "keywords, n_iter as the iteration limit", "all by position"],
)
def test_tsne_hands_settings_on_unchanged(blobs, recorded, args, kwargs, changed):
    X, _ = blobs
    embedding = tsne.tsne(X, *args, **kwargs)
    assert recorded == [{**DEFAULT_SETTINGS, **changed}]
    assert embedding.shape == (len(X), recorded[0]["n_components"])


def test_tsne_is_static_and_checks_its_arguments(blobs):
    X, _ = blobs
    assert tsne().tsne(X, n_iter=250, random_state=0).shape == (len(X), 2)
    with pytest.raises(TypeError):
        tsne.tsne()
    with pytest.raises(TypeError):
        tsne.tsne(X, *range(16))
    with pytest.raises(TypeError):
        tsne.tsne(X, max_iter=250)


def test_failed_fit_prints_no_timing_line(blobs, capsys):
    X, _ = blobs
    with pytest.raises(ValueError, match="perplexity"):
        tsne.tsne(X, perplexity=len(X))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "module, name, call",
    [
        (tsne_module, "TSNE", lambda X: tsne.tsne(X)),
        (tsne_module, "time", lambda X: tsne.tsne(X)),
        (embedding_module, "TSNE", lambda X: EmbeddingView(X).tsne_transform()),
    ],
)
def test_a_global_taken_from_the_module_is_a_name_error(blobs, monkeypatch, module, name, call):
    monkeypatch.delattr(module, name)
    with pytest.raises(NameError, match=f"name '{name}' is not defined"):
        call(blobs[0])

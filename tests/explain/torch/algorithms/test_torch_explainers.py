"""LIME for PyTorch image models: the classifier and the Darknet detector explainers."""
import types

import numpy as np
import pytest
import torch
from PIL import Image
from skimage.segmentation import mark_boundaries

from kovrel.explain.torch.algorithms import classifier_explainer
from kovrel.explain.torch.algorithms.darknet import detector_explainer

K = 3  # labels


class TinyClassifier(torch.nn.Module):
    """N x 3 x H x W -> N x K class scores."""

    def __init__(self):
        super().__init__()
        self.features = torch.nn.Conv2d(3, 4, 3)
        self.head = torch.nn.Linear(4, K)
        self.forward_calls = 0

    def forward(self, batch):
        self.forward_calls += 1
        return self.head(torch.relu(self.features(batch)).mean(dim=(2, 3)))


class TinyDetector(torch.nn.Module):
    """N x 3 x H x W -> (N x R x (5 + K), extra): one row of box, confidence
    and class columns per position of a feature map, as a Darknet head gives."""

    def __init__(self):
        super().__init__()
        self.head = torch.nn.Conv2d(3, 5 + K, 5, stride=4)
        self.forward_calls = 0

    def forward(self, batch):
        self.forward_calls += 1
        rows = self.head(batch).flatten(2).transpose(1, 2)
        return rows, "not used"


VARIANTS = {
    "classifier": (classifier_explainer, classifier_explainer.lime_img, TinyClassifier),
    "detector": (detector_explainer, detector_explainer.lime_img_darknet, TinyDetector),
}


@pytest.fixture(scope="module", autouse=True)
def one_torch_thread():
    """The models are tiny: on a busy machine, waking torch's thread team costs
    far more than the work."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture(params=sorted(VARIANTS))
def variant(request):
    module, explain, model_class = VARIANTS[request.param]
    torch.manual_seed(0)
    return module, explain, model_class()


@pytest.fixture(scope="module")
def picture():
    """24 x 20 RGB bytes: a red square and a blue band on black."""
    pixels = np.zeros((20, 24, 3), np.uint8)
    pixels[3:11, 4:12] = (220, 40, 40)
    pixels[14:, :, 2] = 200
    return Image.fromarray(pixels)


def explain_seeded(explain, model, picture, out_class, out_dir, min_weight=0.0):
    np.random.seed(5)
    return explain(model, picture, out_class, out_dir, min_weight)


def test_writes_the_marked_image_and_returns_it_scaled_to_one(variant, picture, tmp_path):
    module, explain, model = variant
    model.train()

    result = explain_seeded(explain, model, picture, "3\n\n", str(tmp_path))

    assert not model.training
    assert result.shape == (20, 24, 3) and result.dtype == np.float64
    assert result.min() >= 0.0 and result.max() <= 1.0
    np.testing.assert_allclose(result * 255, np.round(result * 255), atol=1e-9)
    assert [p.name for p in tmp_path.iterdir()] == ["3_LIME.jpg"]
    with Image.open(tmp_path / "3_LIME.jpg") as written:
        assert written.format == "JPEG" and written.size == (24, 20)

    again = explain_seeded(explain, model, picture, "3", None)

    np.testing.assert_array_equal(again, result)
    assert [p.name for p in tmp_path.iterdir()] == ["3_LIME.jpg"]


class Spy:
    """lime's image module with an explainer that keeps its explanation and the
    probabilities its classifier function returned."""

    def __init__(self, lime_image):
        spy = self
        self.probabilities = []

        class LimeImageExplainer(lime_image.LimeImageExplainer):
            def explain_instance(self, image, classifier_fn, **settings):
                def recorded(images):
                    probs = classifier_fn(images)
                    spy.probabilities.append(probs)
                    return probs

                spy.settings = settings
                spy.explanation = super().explain_instance(image, recorded, **settings)
                return spy.explanation

        self.module = types.SimpleNamespace(LimeImageExplainer=LimeImageExplainer)


def test_explains_the_top_label_from_softmax_probabilities(variant, picture, monkeypatch):
    module, explain, model = variant
    spy = Spy(module.lime_image)
    monkeypatch.setattr(module, "lime_image", spy.module)

    result = explain_seeded(explain, model, picture, "label 7", None, min_weight=0.01)

    assert spy.settings == {"top_labels": 1, "hide_color": 0, "num_samples": 1000}
    assert sum(len(p) for p in spy.probabilities) == 1000
    first = spy.probabilities[0]
    assert isinstance(first, np.ndarray) and first.shape == (10, K)
    np.testing.assert_allclose(first.sum(axis=1), 1.0, rtol=1e-5)

    whole = module.get_preprocess_transform()(np.array(picture))[None]
    with torch.no_grad():
        output = model(whole)
    scores = output if module is classifier_explainer else output[0].sum(dim=1)[:, 5:]
    assert spy.explanation.top_labels == [int(scores.argmax())]

    temp, mask = spy.explanation.get_image_and_mask(
        spy.explanation.top_labels[0], positive_only=False, num_features=10, hide_rest=False, min_weight=0.01
    )
    expected = (mark_boundaries(temp / 255.0, mask) * 255).astype(np.uint8) / 255
    np.testing.assert_array_equal(result, expected)


class DtypeSeen(torch.nn.Module):
    """Wraps a model and keeps the element type of every batch it is given."""

    def __init__(self, model):
        super().__init__()
        self.model, self.seen = model, set()

    def forward(self, batch):
        self.seen.add(batch.dtype)
        return self.model(batch)


@pytest.mark.parametrize("image_dtype, model_dtype", [(np.float64, torch.float32), (np.float32, torch.float64),
                                                      (np.uint8, torch.float64)])
def test_the_model_gets_its_batch_in_its_own_floating_type(variant, picture, image_dtype, model_dtype):
    module, explain, model = variant
    image = np.array(picture).astype(image_dtype)  # as img.astype(float) or img / 1.0 gives
    watched = DtypeSeen(model.to(model_dtype))

    result = explain_seeded(explain, watched, image, 0, None)

    assert watched.seen == {model_dtype}
    assert result.shape == (20, 24, 3) and result.dtype == np.float64
    if model_dtype == torch.float32:  # the same batches as a float32 image gives
        np.testing.assert_array_equal(result, explain_seeded(explain, model, image.astype(np.float32), 0, None))


@pytest.mark.parametrize("out_class", ["../escaped", "sub/dir", "/absolute"])
def test_a_label_naming_another_folder_is_refused_before_any_work(variant, picture, tmp_path, out_class):
    module, explain, model = variant
    out_dir = tmp_path / "out"
    out_dir.mkdir()

    with pytest.raises(ValueError, match="outside out_dir"):
        explain(model, picture, out_class, str(out_dir), 0.0)

    assert model.forward_calls == 0
    assert [p.name for p in tmp_path.rglob("*")] == ["out"]


@pytest.mark.parametrize(
    "out_class, file_name",
    [("..plain \r", "..plain \r_LIME.jpg"), (("a", 1), "('a', 1)_LIME.jpg")],
)
def test_labels_keep_everything_but_trailing_newlines(picture, tmp_path, monkeypatch, out_class, file_name):
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)

    explain_seeded(classifier_explainer.lime_img, TinyClassifier(), picture, out_class, "")

    assert [p.name for p in tmp_path.iterdir()] == [file_name]


def test_a_model_without_parameters_fails(variant, picture):
    module, explain, _ = variant

    with pytest.raises(ValueError, match="no parameters"):
        explain_seeded(explain, torch.nn.Flatten(), picture, 0, None)


def test_a_missing_output_folder_fails_on_saving(picture, tmp_path):
    with pytest.raises(FileNotFoundError):
        explain_seeded(classifier_explainer.lime_img, TinyClassifier(), picture, 0, str(tmp_path / "missing"))


def test_get_preprocess_transform_only_converts_to_a_tensor():
    for module in (classifier_explainer, detector_explainer):
        transform = module.get_preprocess_transform()
        assert transform is not module.get_preprocess_transform()
        tensor = transform(np.full((5, 7, 3), 255, np.uint8))
        assert tensor.shape == (3, 5, 7) and tensor.dtype == torch.float32
        assert torch.all(tensor == 1.0)

"""remap: any array as a displayable uint8 image."""
import numpy as np
import pytest

from kovrel.utils import remap


@pytest.mark.parametrize(
    "values, expected",
    [
        ([[0.0, 0.5, 1.0]], [[0, 128, 255]]),
        ([[-2, 0, 2]], [[0, 128, 255]]),
        ([[7, 7]], [[0, 0]]),
        ([[np.nan, 1.0, 3.0]], [[0, 0, 255]]),
        ([[np.nan, np.nan]], [[0, 0]]),
    ],
)
def test_remap(values, expected):
    image = remap(np.array(values, dtype=np.float64))
    assert image.dtype == np.uint8
    np.testing.assert_array_equal(image, expected)


def test_remap_keeps_the_shape():
    assert remap(np.random.default_rng(0).normal(size=(4, 5, 3))).shape == (4, 5, 3)

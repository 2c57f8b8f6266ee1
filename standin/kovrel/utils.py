"""Stands in for the platform's utilities module."""

__all__ = ["remap"]


def remap(array):
    """An array of any numbers as a displayable image: uint8 of the same shape, its smallest
    value mapped to 0 and its largest to 255 (all 0 when every value is equal; NaN gives 0)."""
    import numpy as np

    values = np.asarray(array, dtype=np.float64)
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return np.zeros(values.shape, dtype=np.uint8)
    low, high = finite.min(), finite.max()
    span = high - low
    if span == 0:
        return np.zeros(values.shape, dtype=np.uint8)
    scaled = (np.nan_to_num(values, nan=low, posinf=high, neginf=low) - low) * (255.0 / span)
    return np.clip(np.rint(scaled), 0, 255).astype(np.uint8)

"""The colour rendering's byte conversion in show_image: one C++ pass that adds 127.5, clips to
0..255 and cuts to bytes (picture_io._display_bytes), against the NumPy expression
np.clip(image + 127.5, 0, 255).astype(np.uint8), which makes two temporary arrays.

Inputs: random images centred on zero (values -200..200, so some clip) of 64 x 64, 224 x 224 and
1024 x 1024 pixels with 3 channels, as float64 and float32, plus one float64 1024 x 1024 x 3
image that is a non-contiguous view (every other column). Both ways give the same bytes (checked
first). Each figure is the best of several timed batches, all measured in this one run.

    python bench/bench_picture_io.py
"""

import timeit

import numpy as np

from kovrel.explain.keras.picture_io import _display_bytes


def with_numpy(image):
    return np.clip(image + 127.5, 0, 255).astype(np.uint8)


def best_seconds(call, pixels):
    number = max(1, 2_000_000 // pixels)
    return min(timeit.repeat(call, number=number, repeat=5)) / number


def measure(label, image):
    np.testing.assert_array_equal(_display_bytes(image), with_numpy(image))
    pixels = image.size
    ours = best_seconds(lambda: _display_bytes(image), pixels)
    numpy = best_seconds(lambda: with_numpy(image), pixels)
    print(f"{label:<28} {ours * 1e6:>10.1f} {numpy * 1e6:>10.1f} {numpy / ours:>9.2f}x")


def main():
    rng = np.random.default_rng(0)
    print(f"{'image':<28} {'ours (us)':>10} {'numpy (us)':>10} {'numpy/ours':>10}")
    for side in (64, 224, 1024):
        image = rng.uniform(-200.0, 200.0, size=(side, side, 3))
        measure(f"float64 {side} x {side} x 3", image)
        measure(f"float32 {side} x {side} x 3", image.astype(np.float32))
    wide = rng.uniform(-200.0, 200.0, size=(1024, 2048, 3))
    measure("float64 1024 x 1024 x 3 view", wide[:, ::2])


if __name__ == "__main__":
    main()

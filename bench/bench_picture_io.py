"""The colour rendering's byte conversion in show_image: one C++ pass that adds 127.5, clips to
0..255 and cuts to bytes (picture_io._display_bytes), against the NumPy a user would write with
one temporary: shifted = image + 127.5; np.clip(shifted, 0, 255, out=shifted); shifted.astype(np.uint8).

Inputs: random images centred on zero (values -200..200, so some clip) of 64 x 64, 224 x 224 and
1024 x 1024 pixels with 3 channels, as float64 and float32, plus float64 1024 x 1024 x 3 images
that are non-contiguous views (every other column); three images of each kind, in rotation. Both
ways give the same bytes (checked first).
Sides, interleaved round by round (9 rounds, their order reversed every round and turning every
second round):
  C++    _display_bytes(image)
  numpy  the three lines above
  floor  np.copyto of the image into an array of its own shape and type made and written
         beforehand (memory already mapped): one read and one write of the input, more than the
         conversion has to write
Ratio: numpy time / C++ time, the median of the per-round ratios (above 1: C++ is faster).
Goal: C++ at least 1.5x faster than numpy on the 224 x 224 and 1024 x 1024 images.

    python bench/bench_picture_io.py
"""
import statistics

import numpy as np

from kovrel.explain.keras.picture_io import _display_bytes
from rounds import interleaved, median_ratio, ratios, rotation, timed_each, verdict

ROUNDS = 9
VARIANTS = 3
GOAL = 1.5


def with_numpy(image):
    shifted = image + 127.5
    np.clip(shifted, 0, 255, out=shifted)
    return shifted.astype(np.uint8)


def measure(label, images, goal_applies):
    for image in images:
        np.testing.assert_array_equal(_display_bytes(image), with_numpy(image))
    turns = rotation(images, VARIANTS * max(1, 1_000_000 // images[0].size))
    target = np.empty(images[0].shape, images[0].dtype)
    target.fill(1)  # its pages mapped
    times = interleaved({
        "C++": lambda: timed_each(_display_bytes, turns),
        "numpy": lambda: timed_each(with_numpy, turns),
        "floor": lambda: timed_each(lambda source: np.copyto(target, source), turns),
    }, ROUNDS)
    ratio = median_ratio(times["numpy"], times["C++"])
    each = {side: statistics.median(t) * 1e6 for side, t in times.items()}
    goal = verdict(ratios(times["numpy"], times["C++"]), at_least=GOAL) if goal_applies else "-"
    print(f"{label:<28} {each['C++']:>9.1f} {each['numpy']:>10.1f} {each['floor']:>10.1f} {ratio:>11.2f}x  {goal}")


def main():
    rng = np.random.default_rng(0)
    print(f"{ROUNDS} rounds, {VARIANTS} images of each kind in rotation; goal: numpy/C++ >= {GOAL}x "
          f"for 224 x 224 and larger")
    print(f"{'image':<28} {'C++ (us)':>9} {'numpy (us)':>10} {'floor (us)':>10} {'numpy/C++':>12}  goal")
    for side in (64, 224, 1024):
        images = [rng.uniform(-200.0, 200.0, size=(side, side, 3)) for _ in range(VARIANTS)]
        measure(f"float64 {side} x {side} x 3", images, side >= 224)
        measure(f"float32 {side} x {side} x 3", [image.astype(np.float32) for image in images], side >= 224)
    wide = [rng.uniform(-200.0, 200.0, size=(1024, 2048, 3))[:, ::2] for _ in range(VARIANTS)]
    measure("float64 1024 x 1024 x 3 view", wide, True)


if __name__ == "__main__":
    main()

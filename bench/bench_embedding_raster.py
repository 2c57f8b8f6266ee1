"""The RGB copy behind EmbeddingView.tsne_fig(2): the canvas's RGBA buffer to a new
(height, width, 3) uint8 array, in C++ (_rgb_from_rgba) against the plain NumPy way,
np.asarray(buffer)[:, :, :3].copy().

Inputs: the RGBA buffers of real Agg canvases of a scatter plot at the default figure size
(640 x 480 pixels) and at 1920 x 1080 and 3840 x 2160 pixels. Both ways give the same array
(checked first).
Sides, interleaved round by round (9 rounds, their order turning each round):
  C++    _rgb_from_rgba(buffer)
  numpy  np.asarray(buffer)[:, :, :3].copy()
  floor  np.copyto of the RGBA buffer into an array of its shape made beforehand: a memcpy of
         the whole buffer, which reads what the copy reads and writes a third more
Ratio: numpy time / C++ time, the median of the per-round ratios (above 1: C++ is faster).
Goal: C++ at least 3x faster than numpy at every size.

    python bench/bench_embedding_raster.py
"""
import statistics

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from kovrel.explain.EmbeddingView import _rgb_from_rgba  # noqa: E402
from rounds import interleaved, timed  # noqa: E402

ROUNDS = 9
GOAL = 3.0


def canvas_buffer(width, height):
    figure = plt.figure(figsize=(width / 100, height / 100), dpi=100)
    figure.add_subplot(111).scatter(*np.random.default_rng(0).normal(size=(2, 200)))
    figure.canvas.draw()
    return figure.canvas.buffer_rgba()


def with_numpy(buffer):
    return np.asarray(buffer)[:, :, :3].copy()


def main():
    print(f"{ROUNDS} rounds; goal: numpy/C++ >= {GOAL}x at every size")
    print(f"{'canvas':<12} {'C++ (ms)':>9} {'numpy (ms)':>11} {'floor (ms)':>11} {'numpy/C++':>10}  goal")
    for width, height in ((640, 480), (1920, 1080), (3840, 2160)):
        buffer = canvas_buffer(width, height)
        assert np.array_equal(_rgb_from_rgba(buffer), with_numpy(buffer))
        number = max(1, 20_000_000 // (width * height * 40))
        target = np.empty_like(np.asarray(buffer))
        times = interleaved({
            "C++": lambda: timed(_rgb_from_rgba, buffer, number),
            "numpy": lambda: timed(with_numpy, buffer, number),
            "floor": lambda: timed(lambda source: np.copyto(target, source), buffer, number),
        }, ROUNDS)
        ratio = statistics.median(theirs / ours for ours, theirs in zip(times["C++"], times["numpy"]))
        each = {side: statistics.median(t) * 1e3 for side, t in times.items()}
        print(f"{width}x{height:<7} {each['C++']:>9.3f} {each['numpy']:>11.3f} {each['floor']:>11.3f} "
              f"{ratio:>9.2f}x  {'met' if ratio >= GOAL else 'not met'}")
        plt.close("all")


if __name__ == "__main__":
    main()

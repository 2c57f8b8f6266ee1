"""The RGB copy behind EmbeddingView.tsne_fig(2): the canvas's RGBA buffer to a new
(height, width, 3) uint8 array, in C++ (_rgb_from_rgba) against the plain NumPy way,
np.asarray(buffer)[:, :, :3].copy().

Inputs: the RGBA buffers of real Agg canvases of scatter plots at the default figure size
(640 x 480 pixels) and at 1920 x 1080 and 3840 x 2160 pixels; three canvases of each size, each
its own plot, in rotation. Both ways give the same array (checked first).
Sides, interleaved round by round (9 rounds, their order reversed every round and turning every
second round):
  C++    _rgb_from_rgba(buffer)
  numpy  np.asarray(buffer)[:, :, :3].copy()
  floor  np.copyto of the RGBA buffer into an array of its shape made and written beforehand
         (memory already mapped): a memcpy of the whole buffer, which reads what the copy reads
         and writes a third more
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
from rounds import interleaved, median_ratio, ratios, rotation, timed_each, verdict  # noqa: E402

ROUNDS = 9
VARIANTS = 3
GOAL = 3.0


def canvas_buffer(width, height, seed):
    figure = plt.figure(figsize=(width / 100, height / 100), dpi=100)
    figure.add_subplot(111).scatter(*np.random.default_rng(seed).normal(size=(2, 200)))
    figure.canvas.draw()
    return figure.canvas.buffer_rgba()


def with_numpy(buffer):
    return np.asarray(buffer)[:, :, :3].copy()


def main():
    print(f"{ROUNDS} rounds, {VARIANTS} canvases of each size in rotation; goal: numpy/C++ >= {GOAL}x at every size")
    print(f"{'canvas':<12} {'C++ (ms)':>9} {'numpy (ms)':>11} {'floor (ms)':>11} {'numpy/C++':>10}  goal")
    for width, height in ((640, 480), (1920, 1080), (3840, 2160)):
        buffers = [canvas_buffer(width, height, seed) for seed in range(VARIANTS)]
        for buffer in buffers:
            assert np.array_equal(_rgb_from_rgba(buffer), with_numpy(buffer))
        turns = rotation(buffers, VARIANTS * max(1, 20_000_000 // (width * height * 40)))
        target = np.empty_like(np.asarray(buffers[0]))
        target.fill(1)  # its pages mapped
        times = interleaved({
            "C++": lambda: timed_each(_rgb_from_rgba, turns),
            "numpy": lambda: timed_each(with_numpy, turns),
            "floor": lambda: timed_each(lambda source: np.copyto(target, source), turns),
        }, ROUNDS)
        ratio = median_ratio(times["numpy"], times["C++"])
        each = {side: statistics.median(t) * 1e3 for side, t in times.items()}
        print(f"{width}x{height:<7} {each['C++']:>9.3f} {each['numpy']:>11.3f} {each['floor']:>11.3f} "
              f"{ratio:>9.2f}x  {verdict(ratios(times['numpy'], times['C++']), at_least=GOAL)}")
        plt.close("all")


if __name__ == "__main__":
    main()

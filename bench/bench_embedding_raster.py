"""The RGB copy behind EmbeddingView.tsne_fig(2): the canvas's RGBA buffer to a new
(height, width, 3) uint8 array, in C++ (_rgb_from_rgba) against the plain NumPy way,
np.asarray(buffer)[:, :, :3].copy().

Inputs: the RGBA buffers of real Agg canvases of a scatter plot at the default figure size
(640 x 480 pixels) and at 1920 x 1080 and 3840 x 2160 pixels. Each figure is the best of
several timed batches, all measured in this one run.

    python bench/bench_embedding_raster.py
"""

import timeit

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from kovrel.explain.EmbeddingView import _rgb_from_rgba  # noqa: E402


def canvas_buffer(width, height):
    figure = plt.figure(figsize=(width / 100, height / 100), dpi=100)
    figure.add_subplot(111).scatter(*np.random.default_rng(0).normal(size=(2, 200)))
    figure.canvas.draw()
    return figure.canvas.buffer_rgba()


def with_numpy(buffer):
    return np.asarray(buffer)[:, :, :3].copy()


def best_seconds(call, pixels):
    number = max(1, 20_000_000 // (pixels * 40))
    return min(timeit.repeat(call, number=number, repeat=7)) / number


def main():
    print(f"{'canvas':<12} {'ours (ms)':>10} {'numpy (ms)':>11} {'numpy/ours':>11}")
    for width, height in ((640, 480), (1920, 1080), (3840, 2160)):
        buffer = canvas_buffer(width, height)
        assert np.array_equal(_rgb_from_rgba(buffer), with_numpy(buffer))
        ours = best_seconds(lambda: _rgb_from_rgba(buffer), width * height)
        numpy = best_seconds(lambda: with_numpy(buffer), width * height)
        print(f"{width}x{height:<7} {ours * 1e3:>10.3f} {numpy * 1e3:>11.3f} {numpy / ours:>10.2f}x")
        plt.close("all")


if __name__ == "__main__":
    main()

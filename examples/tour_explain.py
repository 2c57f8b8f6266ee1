"""Explanation tools: a t-SNE plot of random blobs, written as an image file."""
import os
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from kovrel.explain.EmbeddingView import EmbeddingView  # noqa: E402


def tsne_plot(out_dir):
    """Embeds three labelled blobs of random points and writes the class-coloured
    scatter plot "tsne.png" into out_dir; returns its path."""
    rng = np.random.default_rng(0)
    centres = rng.uniform(-10, 10, size=(3, 8))
    points = np.vstack([rng.normal(centre, 1.0, size=(40, 8)) for centre in centres])
    labels = np.repeat([0, 1, 2], 40)

    view = EmbeddingView(points, labels)
    here = os.getcwd()
    os.chdir(out_dir)  # tsne_fig writes "tsne.png" into the working directory
    try:
        view.tsne_fig(1)
    finally:
        os.chdir(here)
        plt.close()
    return os.path.join(out_dir, "tsne.png")


if __name__ == "__main__":
    print(tsne_plot(sys.argv[1] if len(sys.argv) > 1 else "."))

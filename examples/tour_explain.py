"""Explanation tools: a LIME explanation of a small image classifier and a t-SNE
plot of random blobs, each written as an image file.

    pip install ".[torch,tsne]"          # the groups it needs
    python examples/tour_explain.py [out_dir]

`python` is one that kovrel is installed for, such as ~/.cache/kovrel/venv/bin/python
after `make setup` (README.md, "Running one example").
"""
import os
import sys

import numpy as np

try:  # the libraries of the groups it needs, before anything runs
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import torch
    from threadpoolctl import threadpool_limits

    from kovrel.explain.EmbeddingView import EmbeddingView
    from kovrel.explain.torch.algorithms.classifier_explainer import lime_img
except ModuleNotFoundError as missing:
    sys.exit(f'tour_explain.py needs the groups "torch" and "tsne" (no module named {missing.name!r}): '
             'pip install "kovrel[torch,tsne]"')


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
    # A fit this small runs fastest on one thread; on a busy machine, waking
    # OpenMP's thread team costs minutes instead of a second.
    try:
        with threadpool_limits(limits=1, user_api="openmp"):
            view.tsne_fig(1)
    finally:
        os.chdir(here)
        plt.close()
    return os.path.join(out_dir, "tsne.png")


def run(out_dir):
    """Explains with LIME what a small, untrained PyTorch classifier bases its
    prediction for a synthetic picture on, and writes the picture with the
    explanation's boundaries drawn as "tour_LIME.jpg" into out_dir; returns its
    path."""
    torch.manual_seed(0)
    np.random.seed(0)
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 8, 3),
        torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1),
        torch.nn.Flatten(),
        torch.nn.Linear(8, 4),
    )
    picture = np.zeros((48, 48, 3), np.uint8)
    picture[6:26, 8:28] = (230, 60, 40)  # a red square
    picture[30:, :, 2] = 200  # over a blue band
    picture[34:44, 30:44] = (250, 220, 60)  # with a yellow patch

    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # a model this small runs fastest on one thread
    try:
        lime_img(model, picture, "tour", out_dir, 0.0)
    finally:
        torch.set_num_threads(threads)
    return os.path.join(out_dir, "tour_LIME.jpg")


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # however Python was pointed at this file
    from output_folder import output_folder

    target = output_folder(sys.argv[1] if len(sys.argv) > 1 else ".")
    print(run(target))
    print(tsne_plot(target))

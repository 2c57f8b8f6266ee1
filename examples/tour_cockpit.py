"""The inference cockpit: a tiny PyTorch classifier of 8 x 8 images is trained
for two epochs, pushed to the engine after each, and then run over a test set,
with the first sample of every batch shown in the cockpit's panels (its image,
its five most probable classes and its target).

    pip install ".[torch]"               # the groups it needs
    make engine &                        # or any engine at $KOVREL_ENGINE
    python examples/tour_cockpit.py [out_dir]

`python` is one that kovrel is installed for, such as ~/.cache/kovrel/venv/bin/python
after `make setup` (README.md, "Running one example").
"""
import os
import sys
import tempfile

try:  # the libraries of the group it needs, before anything is sent
    import onnx  # noqa: F401  (the model travels to the engine as an ONNX file)
    import torch
    from torch import nn
    from torch.utils.data import DataLoader, TensorDataset
except ModuleNotFoundError as missing:
    sys.exit(f'tour_cockpit.py needs the group "torch" (no module named {missing.name!r}): '
             'pip install "kovrel[torch]"')

import kovrel  # noqa: E402
from kovrel.cockpit import Cockpit  # noqa: E402

CLASSES = {"ring": 0, "cross": 1, "bar": 2, "dot": 3, "blank": 4, "wave": 5}


def image_data(count, seed):
    """`count` random 3 x 8 x 8 images in [0, 1), labelled by which of their
    top six rows is brightest, so that a linear model can learn them."""
    generator = torch.Generator().manual_seed(seed)
    images = torch.rand(count, 3, 8, 8, generator=generator)
    labels = torch.randint(0, len(CLASSES), (count,), generator=generator)
    rows = images[:, :, :6, :].clone()
    rows[torch.arange(count), :, labels, :] += 1.0
    images[:, :, :6, :] = rows / 2
    return TensorDataset(images, labels)


def run(ctx, out_dir=None):
    """Trains and runs the classifier through a cockpit on the engine context
    `ctx`; the model is written as ONNX into out_dir (a new temporary folder
    when none is given). Returns (validation loss, accuracy) after training."""
    out_dir = out_dir or tempfile.mkdtemp(prefix="kovrel-cockpit-")
    torch.manual_seed(0)
    model = nn.Sequential(nn.Flatten(), nn.Linear(3 * 8 * 8, len(CLASSES)))
    train_loader = DataLoader(image_data(64, seed=1), batch_size=16, shuffle=True)
    test_loader = DataLoader(image_data(24, seed=2), batch_size=8)
    loss = nn.CrossEntropyLoss()
    optimizer = torch.optim.SGD(model.parameters(), lr=0.5)

    cockpit = Cockpit(model, ctx, ctx.model())
    model_file = os.path.join(out_dir, "tour_cockpit.onnx")
    cockpit.pytorch_train("cpu", train_loader, optimizer, 2, loss, test_loader, list(CLASSES),
                          model_name=model_file)
    cockpit.pytorch_inference("cpu", test_loader, loss, CLASSES, model_name=model_file)
    return cockpit.pytorch_test_loss("cpu", test_loader, loss)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # however Python was pointed at this file
    from output_folder import output_folder

    out_dir = output_folder(sys.argv[1]) if len(sys.argv) > 1 else None
    with kovrel.Context() as context:
        run(context, out_dir)

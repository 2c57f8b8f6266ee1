"""Tensors on a grid, with a snapshot: the tensors are laid out three to a row,
their client-side state is written to a ".kvlx" file, then they go to the engine
with their arrays as NPY bytes.

    make engine &                        # or any engine at $KOVREL_ENGINE
    python examples/tour_tensors.py [out_dir]

`python` is one that kovrel is installed for, such as ~/.cache/kovrel/venv/bin/python
after `make setup` (README.md, "Running one example").
"""
import os
import sys

import numpy as np

from kovrel.array_codec import grid
from kovrel.render.numpy import Numpy
from kovrel.render.vector import Vector
from kovrel.snapshot import Snapshot
from kovrel.socket import Socket


def tensors_on_a_grid(nsocket, out_dir):
    """Places five tensors and a vector on a grid, writes their snapshot as
    "tensors.kvlx" into out_dir, then sends them through nsocket; returns the
    snapshot's path."""
    rng = np.random.default_rng(0)
    tensors = [Numpy(nsocket, rng.normal(size=(8, 8)).astype(np.float32)) for _ in range(5)]
    tensors.append(Vector(nsocket, np.linspace(0.0, 1.0, 16)))
    grid(tensors, cell_height=2, cell_width=2, num_columns=3, origin=(-2, 1, 0), do_update=False)

    snapshot = Snapshot(nsocket)
    snapshot.capture({tensor.get_name(): tensor for tensor in tensors})
    path = os.path.join(out_dir, "tensors")
    snapshot.serialize(path)

    for tensor in tensors:
        tensor.update()
    return path + ".kvlx"


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # however Python was pointed at this file
    from output_folder import output_folder

    out_dir = output_folder(sys.argv[1] if len(sys.argv) > 1 else ".")
    connection = Socket()
    try:
        print(tensors_on_a_grid(connection, out_dir))
    finally:
        connection.close()

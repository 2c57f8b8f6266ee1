"""Meshes, point clouds and the scene commands: a mesh and a point cloud are
shown, the scene is saved to a ".kvl" file, emptied, and loaded back, and the
loaded objects are listed by their unique names.

    make engine &                        # or any engine at $KOVREL_ENGINE
    python examples/tour_assets.py [out_dir]

`python` is one that kovrel is installed for, such as ~/.cache/kovrel/venv/bin/python
after `make setup` (README.md, "Running one example").
"""
import os
import sys

import kovrel
from kovrel.render.dismiss import Dismiss
from kovrel.render.mesh import Mesh
from kovrel.render.swarm import Swarm
from kovrel.save import Save

CUBE = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n"
CLOUD = (
    "ply\nformat ascii 1.0\nelement vertex 2\n"
    "property float x\nproperty float y\nproperty float z\nend_header\n0 0 0\n1 1 1\n"
)


def save_and_reload(context, out_dir):
    """Shows a mesh and a point cloud (files written into out_dir), saves the
    scene as "assets.kvl" there, empties it and loads it back; returns the
    unique names of the objects loaded."""
    paths = {}
    for name, text in (("cube.obj", CUBE), ("cloud.ply", CLOUD)):
        paths[name] = os.path.join(out_dir, name)
        with open(paths[name], "w") as file:
            file.write(text)

    nsocket = context.nsocket
    Mesh(nsocket, paths["cube.obj"]).highlight(1.0, 0.5, 0.0, 0.3).wireframe(False).position(x=-1).update()
    Swarm(nsocket, paths["cloud.ply"]).point_is_circle(True).point_size(0.05).position(x=1).update()

    scene = os.path.join(out_dir, "assets.kvl")
    Save(nsocket, scene)
    context.purge()
    load = context.load(scene)
    return [handle.get_name() for handle in load.get_objects_sorted_by_name()]


def close_window(context):
    """Asks the engine to close its window."""
    Dismiss(context.nsocket)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # however Python was pointed at this file
    from output_folder import output_folder

    out_dir = output_folder(sys.argv[1] if len(sys.argv) > 1 else ".")
    with kovrel.Context() as context:
        for name in save_and_reload(context, out_dir):
            print("loaded", name)

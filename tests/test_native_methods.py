"""C++ methods on Python classes speak as Python methods do: argument errors in the
interpreter's own words, signatures that inspect reads, descriptors that refuse a
foreign object as the interpreter's own descriptors do, and calls that profilers see."""
import cProfile
import inspect
import pstats
import sys

import numpy as np
import pytest

from kovrel.array_codec import np_to_binary
from kovrel.render.mesh import Mesh
from kovrel.render.panel import Panel


def python_error(signature, *args, **kwargs):
    """The TypeError a Python function `signature` raises for these arguments."""
    name = signature.split("(")[0]
    scope = {}
    exec(f"def {signature}: pass", scope)
    with pytest.raises(TypeError) as caught:
        scope[name](*args, **kwargs)
    return str(caught.value)


@pytest.fixture
def panel():
    return Panel(None, "main", 0.5, 0.5, 0.0, 0.0, "2d", 0)


# (call on a panel, the same call on a Python function of the same signature)
CASES = [
    (lambda p: p.set_width(), ("set_width(self, /, width)", None)),
    (lambda p: p.set_width(1, 2), ("set_width(self, /, width)", None, 1, 2)),
    (lambda p: p.set_width(wid=1), ("set_width(self, /, width)", None), {"wid": 1}),
    (lambda p: p.set_width(1, width=2), ("set_width(self, /, width)", None, 1), {"width": 2}),
    (lambda p: p.update(1, 2, 3), ("update(self, /, debug=False)", None, 1, 2, 3)),
    (lambda p: p.set_camera(1, 2, 3), ("set_camera(self, /, position=None, aim=None)", None, 1, 2, 3)),
    (lambda p: Panel(None), ("__init__(self, /, nsocket, name, width, height, screen_x, screen_y, navigation, "
                             "depth_priority, is_dynamic=True, has_border=True, light=1.0)", None, None)),
    (lambda p: Mesh(filepath="a", nsocket=None, colour=1),
     ("__init__(self, /, nsocket, filepath=None)", None), {"filepath": "a", "nsocket": None, "colour": 1}),
    (lambda p: np_to_binary(), ("np_to_binary(nparray)",)),
    (lambda p: np_to_binary(np.zeros(1), 2), ("np_to_binary(nparray)", 1, 2)),
]


@pytest.mark.parametrize("case", CASES, ids=range(len(CASES)))
def test_argument_errors_are_the_interpreters_own(panel, case):
    call, (signature, *args), kwargs = case if len(case) == 3 else (*case, {})
    with pytest.raises(TypeError) as caught:
        call(panel)
    assert str(caught.value) == python_error(signature, *args, **kwargs)


def test_table_setters_show_their_signature_and_help(panel):
    assert str(inspect.signature(Panel.set_width)) == "(self, /, width)"
    assert str(inspect.signature(panel.set_navigation_mode)) == "(mode=None)"
    assert Panel.set_width.__qualname__ == "Panel.set_width"
    assert "negative width is sent as 0" in inspect.getdoc(Panel.set_width)
    assert panel.set_width.__self__ is panel


def _refusals(cls, name):
    """What calling the unbound method with a foreign object, and with nothing, raises."""
    texts = []
    for args in [(1, 2), ()]:
        with pytest.raises(TypeError) as caught:
            getattr(cls, name)(*args)
        texts.append(str(caught.value))
    return texts


@pytest.mark.parametrize("name", ["set_width", "set_camera", "_clear_data"])
def test_a_method_refuses_a_foreign_object_as_the_interpreters_descriptors_do(name):
    assert type(vars(Panel)[name]) is type(vars(str)["upper"])
    expected = [text.replace("upper", name).replace("str", "Panel") for text in _refusals(str, "upper")]
    assert _refusals(Panel, name) == expected


def _own_methods(cls):
    return [name for name, value in vars(cls).items()
            if callable(value) and (not name.startswith("__") or name == "__init__")]


# Each class defines its operations in the order users meet them, tables or not.
DEFINITION_ORDERS = [
    ("kovrel.render.panel", "Panel",
     "__init__ set_panel_name set_width set_height set_screen_X set_screen_Y set_navigation_mode set_depth_order "
     "dynamic movable maximizable set_background_color set_background_gradient set_background_image "
     "set_background_alpha remove_background border set_border_color set_border_alpha set_camera "
     "content_brightness update _clear_data"),
    ("kovrel.render.numpy", "Numpy", "__init__ _clear_data _data _filepath update read_as_1d_data visualize"),
    ("kovrel.render.mesh", "Mesh", "__init__ obj highlight transparency backface_culling wireframe _clear_data clone"),
    ("kovrel.render.swarm", "Swarm", "__init__ obj elevation_texture particle_texture point_is_circle point_is_deep "
                                     "point_size _clear_data clone"),
    ("kovrel.render.purge", "Purge", "__init__ _clear_data update"),
    ("kovrel.load", "Load", "__init__ update _clear_data add_tag objects get_objects_sorted_by_name"),
    ("kovrel.render.spaceplot", "SpacePlot", "__init__ _clear_data set_3Dpoints set_points as_surface wireframe clone"),
    ("kovrel.render.wedgeplot", "WedgePlot", "__init__ _clear_data pielabels clone"),
    ("kovrel.render.chart", "Chart", "__init__ update include_metrics metric set_title set_type set_domain "
                                     "set_range set_attribute set_window _clear_data clone send_to position "
                                     "set_random_unique_name"),
    ("kovrel.render.legacygraph", "LegacyGraph", "__init__ _clear_data points color compress set_labels_with_indices "
     "dimensions smooth as_bar_graph color_floor add_border filled heightmap wireframe clone"),
]


@pytest.mark.parametrize("module, name, order", DEFINITION_ORDERS, ids=[row[1] for row in DEFINITION_ORDERS])
def test_classes_define_their_operations_in_order(module, name, order):
    import importlib

    assert _own_methods(getattr(importlib.import_module(module), name)) == order.split()


def _panel_chain(panel):
    """Every method of Panel but the constructor and update, in the order the class defines them."""
    (panel.set_panel_name("main").set_width(0.5).set_height(0.5).set_screen_X(0.1).set_screen_Y(0.1)
     .set_navigation_mode("3d").set_depth_order(1).dynamic(True).movable(True).maximizable(True)
     .set_background_color((0.1, 0.2, 0.3)).set_background_gradient((0, 0, 0)).set_background_image("sky.png")
     .set_background_alpha(0.5).remove_background().border(2.0).set_border_color((1, 0, 0)).set_border_alpha(0.5)
     .set_camera((0, 0, 5), (0, 0, 0)).content_brightness(0.8)._clear_data())


# (module, class, constructor arguments after the socket, the method called, its arguments)
ONE_METHOD_EACH = [
    ("kovrel.render.numpy", "Numpy", (), "visualize", (False,)),
    ("kovrel.render.mesh", "Mesh", (), "transparency", (0.5,)),
    ("kovrel.render.swarm", "Swarm", (), "point_size", (0.2,)),
    ("kovrel.render.chart", "Chart", (), "set_title", ("loss",)),
    ("kovrel.render.spaceplot", "SpacePlot", (), "as_surface", (True,)),
    ("kovrel.render.wedgeplot", "WedgePlot", (), "_clear_data", ()),
    ("kovrel.render.legacygraph", "LegacyGraph", (), "smooth", (True,)),
    ("kovrel.load", "Load", ("scene.obj",), "_clear_data", ()),
    ("kovrel.render.purge", "Purge", (), "_clear_data", ()),
    ("kovrel.render.dismiss", "Dismiss", (), "update", ()),
]


def _c_calls(run):
    """The names of the C functions that sys.setprofile reports while `run` runs."""
    seen = []

    def profile(frame, event, arg):
        if event == "c_call":
            seen.append(arg.__name__)

    sys.setprofile(profile)
    try:
        run()
    finally:
        sys.setprofile(None)
    return seen[:-1]  # the last is sys.setprofile itself


def test_profilers_see_every_method_of_panel(panel):
    expected = [name for name in _own_methods(Panel) if name not in ("__init__", "update")]
    assert _c_calls(lambda: _panel_chain(panel)) == expected

    profiler = cProfile.Profile()
    profiler.runcall(_panel_chain, panel)
    listed = [label for _, _, label in pstats.Stats(profiler).stats]
    assert all(f"<method '{name}' of 'Panel' objects>" in listed for name in expected)


@pytest.mark.parametrize("module, name, args, method, method_args", ONE_METHOD_EACH,
                         ids=[row[1] for row in ONE_METHOD_EACH])
def test_profilers_see_a_method_of_each_scene_class(recording, module, name, args, method, method_args):
    import importlib

    obj = getattr(importlib.import_module(module), name)(recording, *args)
    assert method in _c_calls(lambda: getattr(obj, method)(*method_args))


# Imports a module afresh beside its first import; both classes keep working.
AFRESH = """
import sys
import kovrel.render.panel as first
before = first.Panel(None, "a", 0.5, 0.5, 0.0, 0.0, "2d", 0)
del sys.modules["kovrel.render.panel"]
import kovrel.render.panel as second
after = second.Panel(None, "b", 0.5, 0.5, 0.0, 0.0, "2d", 0)
assert second.Panel is not first.Panel
for panel, width in [(before, 0.25), (after, 0.75)]:
    assert panel.set_width(width).proto.panel.width.value == width
    panel._clear_data()
    assert panel.proto.panel.ByteSize() == 0
"""


def test_a_module_imported_afresh_makes_working_classes_again():
    import subprocess

    done = subprocess.run([sys.executable, "-c", AFRESH], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr

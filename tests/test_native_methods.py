"""C++ methods on Python classes speak as Python methods do: argument errors in the
interpreter's own words, signatures that inspect reads, and descriptors that refuse a
foreign object as the interpreter's own descriptors do."""
import inspect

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
    return [name for name in vars(cls) if not name.startswith("__") or name == "__init__"]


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
    ("kovrel.load", "Load", "__init__ _clear_data add_tag objects get_objects_sorted_by_name"),
    ("kovrel.render.spaceplot", "SpacePlot", "__init__ _clear_data set_3Dpoints set_points as_surface wireframe clone"),
    ("kovrel.render.wedgeplot", "WedgePlot", "__init__ _clear_data pielabels clone"),
    ("kovrel.render.chart", "Chart", "__init__ update include_metrics metric set_title set_type set_domain "
                                     "set_range set_attribute set_window _clear_data clone"),
    ("kovrel.render.legacygraph", "LegacyGraph", "__init__ _clear_data points color compress set_labels_with_indices "
     "dimensions smooth as_bar_graph color_floor add_border filled heightmap wireframe clone"),
]


@pytest.mark.parametrize("module, name, order", DEFINITION_ORDERS, ids=[row[1] for row in DEFINITION_ORDERS])
def test_classes_define_their_operations_in_order(module, name, order):
    import importlib

    assert _own_methods(getattr(importlib.import_module(module), name)) == order.split()

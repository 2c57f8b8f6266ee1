"""Panel: each setter's field and attribute, the clamps, the typed arguments, the constructor,
the background's states and what reaches the engine."""
import collections
import math

import numpy as np
import pytest

from kovrel.render.kobj import Kobj
from kovrel.render.panel import Panel

NAN = float("nan")
Point = collections.namedtuple("Point", "x y z")


class Text(str):
    pass


def make(nsocket, navigation="3d", **settings):
    return Panel(nsocket, "main", 0.5, 0.25, 0.1, 0.2, navigation, 1, **settings)


@pytest.fixture
def panel(recording):
    return make(recording)


@pytest.fixture
def empty(panel):
    """A panel whose payload holds nothing, so what a setter writes stands alone."""
    panel._clear_data()
    return panel


def present(panel):
    """{field: value} of what the payload holds; wrappers by value, points as tuples."""
    out = {}
    for field, value in panel.proto.panel.ListFields():
        if field.message_type is None:
            out[field.name] = value
        elif field.message_type.name.endswith("Value"):
            out[field.name] = value.value
        elif field.message_type.name == "Vec3":
            out[field.name] = (value.x, value.y, value.z)
        else:
            out[field.name] = value
    return out


# --- each setter writes its own field and keeps its own attribute --------------------

SETTERS = [
    # call, field -> value, attribute -> value (None: no attribute)
    (lambda p: p.set_panel_name("top"), {"name": "top"}, ("name", "top")),
    (lambda p: p.set_width(0.75), {"width": 0.75}, ("width", 0.75)),
    (lambda p: p.set_height(2), {"height": 2.0}, ("height", 2)),
    (lambda p: p.set_screen_X(1.5), {"screen_x": 1.5}, ("screen_X", 1.5)),
    (lambda p: p.set_screen_Y(-0.5), {"screen_y": -0.5}, ("screen_Y", -0.5)),
    (lambda p: p.set_screen_X(), {"screen_x": 0.0}, ("screen_X", 0.0)),
    (lambda p: p.set_navigation_mode(""), {"navigation": ""}, ("navigation_mode", "")),
    (lambda p: p.set_navigation_mode("fly"), {"navigation": "fly"}, ("navigation_mode", "fly")),
    (lambda p: p.set_depth_order(), {"depth_priority": 0.0}, ("depth_priority", 0)),
    (lambda p: p.set_depth_order(3), {"depth_priority": 3.0}, ("depth_priority", 3)),
    (lambda p: p.dynamic(False), {"dynamic": False}, None),
    (lambda p: p.movable(), {"movable": False}, None),
    (lambda p: p.maximizable(True), {"maximizable": True}, None),
    (lambda p: p.set_background_color((1, 0.5, 0)), {"bg_color": (1, 0.5, 0)}, ("bg_color", (1, 0.5, 0))),
    (lambda p: p.set_background_image("bg.png"), {"bg_image": "bg.png"}, ("bg_image", "bg.png")),
    (lambda p: p.set_background_alpha(0.25), {"bg_alpha": 0.25}, ("bg_alpha", 0.25)),
    (lambda p: p.remove_background(), {"bg_removed": True}, None),
    (lambda p: p.border(), {"border_thickness": 1.0}, ("border_thickness", 1.0)),
    (lambda p: p.border(0), {"border_thickness": 0.0}, ("border_thickness", 0)),
    (lambda p: p.set_border_color([0.5, 0.25, 1]), {"border_color": (0.5, 0.25, 1)}, ("border_color", [0.5, 0.25, 1])),
    (lambda p: p.set_border_alpha(0.5), {"border_alpha": 0.5}, ("border_alpha", 0.5)),
    (lambda p: p.content_brightness(2.5), {"light_intensity": 2.5}, None),
]


@pytest.mark.parametrize("call, fields, attribute", SETTERS)
def test_a_setter_writes_only_its_field_and_returns_the_panel(empty, call, fields, attribute):
    assert call(empty) is empty
    assert present(empty) == fields
    if attribute:
        name, value = attribute
        assert getattr(empty, name) == value


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.set_navigation_mode(None),
        lambda p: p.set_background_color(None),
        lambda p: p.set_background_image(None),
        lambda p: p.set_background_gradient(),
        lambda p: p.border(None),
        lambda p: p.set_border_color(None),
        lambda p: p.set_camera(),
    ],
)
def test_none_changes_nothing(empty, call):
    before = dict(vars(empty))
    assert call(empty) is empty
    assert present(empty) == {}
    assert vars(empty) == before


# --- clamps --------------------------------------------------------------------------

CLAMPS = [
    # setter, argument, written, stored
    ("set_width", -0.2, 0.0, -0.2),
    ("set_width", 1.5, 1.5, 1.5),
    ("set_width", NAN, NAN, NAN),
    ("set_height", -1, 0.0, -1),
    ("set_background_alpha", 2, 1.0, 1.0),
    ("set_background_alpha", -1, 0.0, 0.0),
    ("set_background_alpha", NAN, NAN, NAN),
    ("set_border_alpha", 1, 1.0, 1),
    ("set_border_alpha", 5, 1.0, 1.0),
    ("set_border_alpha", -3, 0.0, 0.0),
    ("set_border_alpha", NAN, NAN, NAN),
]
# the name of the attribute and of the payload field that each setter writes
WRITES = {"set_width": "width", "set_height": "height", "set_background_alpha": "bg_alpha",
          "set_border_alpha": "border_alpha"}


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and type(a) is type(b))


@pytest.mark.parametrize("setter, argument, written, stored", CLAMPS)
def test_clamps(panel, setter, argument, written, stored):
    getattr(panel, setter)(argument)
    assert same(getattr(panel, WRITES[setter]), stored)
    sent = getattr(panel.proto.panel, WRITES[setter]).value
    assert math.isnan(sent) if math.isnan(written) else sent == written


def test_alphas_default_to_opaque_and_keep_a_value_inside_as_given(panel):
    inside = 0.5
    panel.set_background_alpha().set_border_alpha(inside)
    assert panel.proto.panel.bg_alpha.value == 1.0
    assert panel.border_alpha is inside


# --- typed arguments -----------------------------------------------------------------

TYPE_ERRORS = [
    (lambda p: p.set_background_color([1, 0, 0]), "Argument 'rgb' has incorrect type (expected tuple, got list)"),
    (lambda p: p.set_background_color(Point(1, 0, 0)), "Argument 'rgb' has incorrect type (expected tuple, got Point)"),
    (lambda p: p.set_navigation_mode(3), "Argument 'mode' has incorrect type (expected str, got int)"),
    (lambda p: p.set_navigation_mode(Text("2d")), "Argument 'mode' has incorrect type (expected str, got Text)"),
    (lambda p: p.set_background_image(b"bg.png"), "Argument 'image_path' has incorrect type (expected str, got bytes)"),
    (lambda p: p.set_camera((0, 0, 1), [0, 0, 0]), "Argument 'aim' has incorrect type (expected tuple, got list)"),
    (lambda p: p.set_camera(aim=Point(0, 0, 0)), "Argument 'aim' has incorrect type (expected tuple, got Point)"),
    (lambda p: p.set_background_gradient((1, 0, 0), None, [0, 1, 0], 5),
     "Argument 'bottom_left' has incorrect type (expected tuple, got list)"),
]


@pytest.mark.parametrize("call, message", TYPE_ERRORS)
def test_a_refused_type_stores_and_writes_nothing(empty, call, message):
    before = dict(vars(empty))
    with pytest.raises(TypeError) as error:
        call(empty)
    assert str(error.value) == message
    assert present(empty) == {}
    assert vars(empty) == before


def test_named_tuples_and_arrays_make_a_border_colour(empty):
    empty.set_border_color(Point(1, 0, 0))
    assert present(empty) == {"border_color": (1, 0, 0)}
    empty.set_border_color(np.array([0.0, 0.5, 1.0]))
    assert present(empty) == {"border_color": (0, 0.5, 1)}


@pytest.mark.parametrize(
    "call, kept",
    [
        (lambda p: p.set_background_alpha(None), None),
        (lambda p: p.set_background_alpha("0.5"), None),
        (lambda p: p.set_border_alpha(None), None),
        (lambda p: p.set_border_alpha("x"), None),
        (lambda p: p.set_width(None), ("width", None)),
        (lambda p: p.set_height("wide"), ("height", "wide")),
    ],
)
def test_values_that_are_no_numbers_fail_in_the_interpreter(empty, call, kept):
    before = dict(vars(empty))
    with pytest.raises(TypeError):
        call(empty)
    assert present(empty) == {}
    if kept:  # the size setters store the attribute before they compare
        name, value = kept
        before[name] = value
    assert vars(empty) == before


@pytest.mark.parametrize(
    "setter, value, attribute",
    [("set_screen_X", "left", "screen_X"), ("set_panel_name", 5, "name"), ("content_brightness", None, None)],
)
def test_the_message_refuses_what_its_fields_cannot_hold(empty, setter, value, attribute):
    with pytest.raises(TypeError):
        getattr(empty, setter)(value)
    assert present(empty) == {}  # a refused value leaves its setting unset
    if attribute:
        assert getattr(empty, attribute) == value


# --- triples -------------------------------------------------------------------------


def test_a_short_triple_writes_up_to_the_missing_element(empty):
    empty.set_background_gradient(top_right=(0, 0, 1))
    with pytest.raises(IndexError):
        empty.set_background_color((1, 0.5))
    assert empty.bg_color == (1, 0.5)
    assert empty.proto.panel.WhichOneof("background") == "bg_color"
    assert (empty.proto.panel.bg_color.x, empty.proto.panel.bg_color.y) == (1, 0.5)


def test_a_short_camera_point_leaves_the_aim_unwritten(empty):
    with pytest.raises(IndexError):
        empty.set_camera(position=(1, 2), aim=(0, 0, 0))
    assert not empty.proto.panel.camera.HasField("aim")


def test_elements_after_the_third_are_ignored(empty):
    empty.set_background_color((1, 0, 0, 0.5))
    assert present(empty) == {"bg_color": (1, 0, 0)}


# --- background, camera and clearing ---------------------------------------------------


def test_the_last_background_setter_wins_and_alpha_stays(panel):
    payload = panel.proto.panel
    panel.set_background_alpha(0.5).set_background_color((1, 0, 0)).set_background_image("sky.png")
    assert payload.WhichOneof("background") == "bg_image"
    assert panel.bg_color == (1, 0, 0)

    panel.set_background_gradient(top_left=(1, 0, 0))
    assert payload.WhichOneof("background") == "bg_gradient"
    assert [f.name for f, _ in payload.bg_gradient.ListFields()] == ["top_left"]

    panel.set_background_gradient(bottom_right=(0, 0, 1))
    assert [f.name for f, _ in payload.bg_gradient.ListFields()] == ["top_left", "bottom_right"]

    panel.remove_background()
    assert payload.WhichOneof("background") == "bg_removed"
    assert payload.bg_alpha.value == 0.5


def test_the_camera_keeps_the_point_not_given(panel):
    panel.set_camera(aim=(0, 0, 0))
    camera = panel.proto.panel.camera
    assert camera.HasField("aim") and (camera.aim.x, camera.aim.y, camera.aim.z) == (0, 0, 0)
    assert (camera.position.x, camera.position.y, camera.position.z) == (0, 0, 10)


def test_clear_data_empties_the_payload_and_keeps_the_attributes(panel):
    panel.set_background_gradient((1, 0, 0)).set_border_color((1, 1, 1)).set_border_alpha(0.5)
    panel.movable(True).maximizable(True).set_camera(aim=(1, 2, 3)).set_background_alpha(0.5)
    attributes = dict(vars(panel))
    assert panel._clear_data() is None
    assert panel.proto.panel.ListFields() == []
    assert panel.proto.WhichOneof("data") == "panel"
    assert vars(panel) == attributes


# --- constructor -----------------------------------------------------------------------


def test_the_constructor_lays_out_without_sending(recording):
    panel = make(recording, navigation=None)
    assert recording.sent == []
    assert present(panel).keys() == {"name", "width", "height", "screen_x", "screen_y", "depth_priority",
                                      "dynamic", "border_thickness", "light_intensity", "camera"}
    assert not panel.proto.panel.camera.HasField("aim")
    assert (panel.name, panel.width, panel.height, panel.screen_X, panel.screen_Y, panel.depth_priority) == (
        "main", 0.5, 0.25, 0.1, 0.2, 1)
    assert not hasattr(panel, "navigation_mode")
    assert panel.type == Panel.get_type()


@pytest.mark.parametrize("has_border, bordered", [(True, True), (1, True), ("yes", True), (False, False),
                                                  (0, False), ("", False), (None, False)])
def test_the_border_follows_the_truth_of_has_border(recording, has_border, bordered):
    panel = make(recording, has_border=has_border)
    assert panel.proto.panel.HasField("border_thickness") is bordered
    assert hasattr(panel, "border_thickness") is bordered


def test_a_subclass_has_its_overrides_called_and_keeps_the_panel_kind(recording):
    class Mine(Panel):
        calls = []

        @classmethod
        def get_type(cls):
            return "Mine"

        def set_width(self, width):
            Mine.calls.append(width)
            return Panel.set_width(self, width * 2)

    mine = Mine(recording, "m", 0.25, 1, 0, 0, "2d", 0)
    assert Mine.calls == [0.25]
    assert mine.proto.panel.width.value == 0.5
    mine.update()
    assert recording.last.type == Panel.get_type()


def test_arguments_by_keyword_and_the_signature_shown():
    import inspect

    assert str(inspect.signature(Panel.set_background_gradient)) == (
        "(self, /, top_left=None, top_right=None, bottom_left=None, bottom_right=None)")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'depth_priority'"):
        Panel(None, "p", 1, 1, 0, 0, "2d")


# --- sending ---------------------------------------------------------------------------


@pytest.mark.parametrize("args, passed", [((), False), ((True,), True)])
def test_update_hands_debug_to_the_base_and_chains(panel, monkeypatch, args, passed):
    calls = []
    monkeypatch.setattr(Kobj, "update", lambda self, *a: calls.append(a) or "the base's result")
    assert panel.update(*args).set_width(0.3) is panel
    assert calls == [(passed,)]


def test_a_panel_reaches_the_engine_then_sends_what_changed(engine):
    context = engine.context()
    panel = context.panel("main", width=0.5, height=1.0, has_border=False)
    panel.set_background_color((0.1, 0.2, 0.3)).set_border_alpha(0.5).update()
    panel.set_width(0.3).update(True)

    first, second = engine.received
    assert first.type == "Panel" and first.name == panel.get_name()
    assert first.panel.name == "main" and first.panel.border_alpha.value == 0.5
    assert not first.panel.HasField("border_thickness") and not first.HasField("debug")
    assert [f.name for f, _ in second.panel.ListFields()] == ["width"]
    assert second.HasField("debug")

    state = engine.scene[panel.get_name()].panel
    assert state.width.value == pytest.approx(0.3) and state.name == "main"
    assert state.WhichOneof("background") == "bg_color"


def test_a_failed_send_keeps_the_panel_whole(engine):
    panel = make(engine.socket()).set_border_alpha(0.5)
    engine.stop()
    with pytest.raises(ConnectionError, match="%s:%d" % engine.address):
        panel.update()
    assert panel.proto.panel.border_alpha.value == 0.5 and panel.proto.panel.name == "main"

    engine.restart()
    panel.update()
    (received,) = engine.received
    assert received.panel.border_alpha.value == 0.5 and received.panel.name == "main"

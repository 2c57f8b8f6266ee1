"""The engine context and its text, image and model objects, through the stand-in engine."""
import io
import os
import re
import socket

import numpy as np
import pytest

import kovrel
from kovrel.render.panel import Panel


def npy(data):
    return np.load(io.BytesIO(data), allow_pickle=False)


def test_context_without_arguments_reaches_the_engine_of_kovrel_engine(engine):
    with kovrel.Context() as context:
        context.text("hi").update()
    assert engine.received[-1].text.str_text == "hi"


@pytest.mark.parametrize(
    "address, reason",
    [
        (("127.0.0.1", 7745.9), "the port 7745.9 is not a whole number"),
        (True, "neither a text, a port nor a (host, port) pair"),
        ("127.0.0.1 :7745", "the host '127.0.0.1 ' holds a space"),
        ("[::1]7745", "after the bracketed host comes ':port' or nothing"),
    ],
)
def test_a_wrong_address_is_refused_saying_what_is_wrong(address, reason):
    with pytest.raises(ValueError, match=re.escape(f"address {address!r} is not an engine address") + ".*"
                       + re.escape(reason)):
        kovrel.Context(address)


def test_a_context_on_an_ipv6_host_shows_its_address_bracketed():
    try:
        listener = socket.create_server(("::1", 0), family=socket.AF_INET6)
    except OSError:
        pytest.skip("no IPv6 loopback here")
    with listener, kovrel.Context(f"[::1]:{listener.getsockname()[1]}") as context:
        assert repr(context) == f"<kovrel.Context [::1]:{listener.getsockname()[1]}>"
        assert context.nsocket.address == ("::1", listener.getsockname()[1])


@pytest.mark.parametrize(
    "keywords, fields",
    [
        # the cockpit's call forms: what it leaves out takes the context's value
        (dict(width=0.33, height=1.0, screen_x=0.0, screen_y=0, has_border=False),
         dict(width=0.33, height=1.0, screen_x=0.0, screen_y=0.0, navigation=None, border_thickness=None)),
        (dict(width=1, height=0.2, screen_y=0.8, has_border=False),
         dict(screen_x=0.0, screen_y=0.8, navigation=None)),
        (dict(width=0.45, height=0.825, screen_x=0.0, navigation=""),
         dict(screen_y=0.0, navigation="", border_thickness=1.0)),
    ],
)
def test_panels_take_the_contexts_values_for_what_is_left_out(engine, keywords, fields):
    panel = engine.context().panel("p", **keywords)
    assert type(panel) is Panel and panel.name == "p"
    payload = panel.proto.panel
    for name, value in fields.items():
        if value is None:
            assert not payload.HasField(name)
        else:
            assert getattr(payload, name).value == pytest.approx(value)
    assert engine.received == []


def test_a_text_carries_its_settings(engine):
    context = engine.context()
    panel = context.panel("out").update()
    colours = ((140 / 255, 140 / 255, 144 / 255), (180 / 255, 180 / 255, 190 / 255))
    text = (context.text().position(-7.5, 0, 9).font("roboto-mono").font_size(0.18).gradient(color_list=colours)
            .prefix("Debugging Model Input").postfix("").precision(5).align("right").color((0.6, 0.7, 0.24)))
    text.send_to(panel)
    assert text.text("#3").update() is text
    sent = engine.received[-1]
    assert sent.type == "Text" and sent.to_panel == panel.get_name()
    payload = sent.text
    assert (payload.str_text, payload.font.value, payload.prefix.value, payload.precision.value) == (
        "#3", "roboto-mono", "Debugging Model Input", 5)
    assert payload.HasField("postfix") and payload.align.value == "right"
    assert [(round(c.x, 4), c.w) for c in payload.gradient] == [(0.549, 1.0), (0.7059, 1.0)]
    assert sent.transformation["position"].x == -7.5

    text.text(0.25).update()
    assert engine.received[-1].text.WhichOneof("text_types") == "num_text"
    assert [f.name for f, _ in engine.received[-1].text.ListFields()] == ["num_text"]


def test_an_image_sends_its_array(engine):
    image = engine.context().image().position(-10.0, 2.5, 0.0).scale(0.25, 0.25, 0.0)
    picture = np.arange(24, dtype=np.float32).reshape(2, 4, 3)
    assert image.update(data=picture) is image
    (array,) = engine.received[-1].image.np_array
    np.testing.assert_array_equal(npy(array), picture)
    assert engine.received[-1].transformation["scale"].x == 0.25
    with pytest.raises(ValueError, match="2 or 3 dimensions"):
        image.update(data=np.zeros((1, 2, 3, 4)))


def test_a_model_names_its_files(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = engine.context().model()
    inputs = np.ones((1, 3, 4, 4), dtype=np.float32)
    assert model.onnx("net.onnx").inputs(inputs).update() is model
    sent = engine.received[-1]
    assert sent.type == "Onnx" and sent.onnx.onnx_filepath == str(tmp_path / "net.onnx")
    np.testing.assert_array_equal(np.load(sent.onnx.numpy_filepath), inputs)
    assert model.copy.type == "Onnx"

    model.inputs(inputs * 2).debug()
    assert engine.received[-1].HasField("debug")
    np.testing.assert_array_equal(np.load(engine.received[-1].onnx.numpy_filepath), inputs * 2)


def test_purge_empties_the_scene(engine):
    context = engine.context()
    context.panel("p").update()
    context.purge()
    assert engine.scene == {} and engine.received[-1].WhichOneof("data") == "purge"


def test_load_brings_back_a_saved_scene(engine, tmp_path):
    from kovrel.save import Save

    context = engine.context()
    panels = [context.panel(name).update() for name in ("b", "a")]
    Save(context.nsocket, str(tmp_path / "scene.kvl"))
    context.purge()

    load = context.load(str(tmp_path / "scene.kvl"))
    assert sorted(load.objects()) == sorted(p.get_name() for p in panels)
    assert [h.get_name() for h in load.get_objects_sorted_by_name()] == sorted(p.get_name() for p in panels)
    assert set(engine.scene) == {p.get_name() for p in panels}


def test_updating_a_loaded_object_keeps_its_kind(engine, tmp_path):
    from kovrel.save import Save

    context = engine.context()
    panel = context.panel("p").update()
    scene = str(tmp_path / "scene.kvl")
    Save(context.nsocket, scene)
    context.purge()
    (handle,) = context.load(scene).objects().values()
    handle.position(1, 2, 3).update()
    held = engine.scene[panel.get_name()]
    assert (held.type, held.panel.name, held.transformation["position"].y) == ("Panel", "p", 2)

    Save(context.nsocket, scene)
    context.purge()
    context.load(scene)
    assert engine.scene[panel.get_name()].type == "Panel"


def test_load_of_a_file_and_of_no_file(engine, tmp_path):
    context = engine.context()
    (tmp_path / "chair.obj").write_text("v 0 0 0\n")
    (name,) = context.load(str(tmp_path / "chair.obj")).objects()
    assert name.startswith("chair.obj")
    assert context.load(str(tmp_path / "missing.kvl")).objects() == {}
    assert any("cannot load" in line for line in engine.log)


def test_conversions_write_the_model_file_they_are_named_by(engine, tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    monkeypatch.chdir(tmp_path)
    model = engine.context().model()
    model.torch(torch.nn.Linear(3, 2), inputs=torch.zeros(1, 3), name="pytorch_model", opset_version=12).update()
    assert os.path.exists("pytorch_model")
    assert engine.received[-1].onnx.onnx_filepath == str(tmp_path / "pytorch_model")

"""The core schema modules (vectors to dictionary) as the schema harness checks them.

`CASES`: one `SchemaCase` per module. Module names are under `kovrel.proto` unless they hold a
dot (`google.protobuf.wrappers_pb2`). A link names the descriptor that a field's `message_type`,
or for an enumeration field its `enum_type`, must be.

`WIRE`: `(module, message, build, hex)`; `build(cls)` returns a filled message, `hex` is its
serialised form as spaced lowercase hex ("" for no bytes).

The `test_*` functions at the end check what a row cannot hold; test_schema.py imports them.
"""
import importlib

import pytest

from schema_case import SchemaCase

FRAME = ("_descriptor", "_message", "_reflection", "_symbol_database", "_sym_db")
WRAPPERS = "google.protobuf.wrappers_pb2"
WRAPPERS_ALIAS = "google_dot_protobuf_dot_wrappers__pb2"
VECTORS_ALIAS = "kovrel_dot_proto_dot_vectors__schema"
OPCODES = ("DEFAULT", "STOP", "REMOVE", "CLONE", "FORWARD", "RETURN")


def links(message, module, target, *fields):
    return tuple((message, field, module, target) for field in fields)


CASES = [
    SchemaCase(
        module="vectors_schema",
        path="kovrel/proto/types.proto",
        attributes=FRAME + ("DESCRIPTOR", "_VEC4", "_VEC3", "Vec4", "Vec3"),
        loads=("vectors_schema",),
        size=135,
        ranges={"Vec4": (36, 86), "Vec3": (88, 127)},
    ),
    SchemaCase(
        module="command_schema",
        path="kovrel/proto/opcode.proto",
        attributes=("enum_type_wrapper",) + FRAME + ("DESCRIPTOR", "_OPCODE", "Opcode") + OPCODES,
        loads=("command_schema",),
        size=124,
        ranges={"Opcode": (37, 116)},
    ),
    SchemaCase(
        module="trace_schema",
        path="kovrel/proto/debug.proto",
        attributes=FRAME + ("kovrel_dot_proto_dot_command__schema", "DESCRIPTOR", "_DEBUG", "Debug"),
        loads=("command_schema", "trace_schema"),
        size=157,
        ranges={"Debug": (63, 149)},
        links=(("Debug", "opcode", "command_schema", "_OPCODE"),),
    ),
    SchemaCase(
        module="ingest_schema",
        path="kovrel/proto/load.proto",
        attributes=FRAME + ("DESCRIPTOR", "_LOADTAG", "_LOAD", "LoadTag", "Load"),
        loads=("ingest_schema",),
        size=120,
        ranges={"LoadTag": (35, 69), "Load": (71, 112)},
        links=(("Load", "load_tag", "ingest_schema", "_LOADTAG"),),
    ),
    SchemaCase(
        module="dismiss_schema",
        path="kovrel/proto/dismiss.proto",
        attributes=FRAME + ("DESCRIPTOR", "_DISMISS", "Dismiss"),
        loads=("dismiss_schema",),
        # Not given as figures: they follow from the file's contents.
        size=70,
        ranges={"Dismiss": (38, 62)},
    ),
    SchemaCase(
        module="layout_schema",
        path="kovrel/proto/panel.proto",
        attributes=FRAME + (WRAPPERS_ALIAS, VECTORS_ALIAS, "DESCRIPTOR", "_CAMERA", "_GRADIENT", "_PANEL",
                            "Camera", "Gradient", "Panel"),
        loads=("vectors_schema", "layout_schema"),
        size=1321,
        ranges={"Camera": (94, 204), "Gradient": (207, 353), "Panel": (356, 1313)},
        links=(
            links("Camera", "vectors_schema", "_VEC3", "position", "aim")
            + links("Camera", WRAPPERS, "_FLOATVALUE", "zoom")
            + links("Gradient", "vectors_schema", "_VEC3", "top_left", "top_right", "bottom_left", "bottom_right")
            + links("Panel", WRAPPERS, "_FLOATVALUE", "width", "height", "screen_x", "screen_y",
                    "depth_priority", "border_thickness", "border_alpha", "light_intensity", "bg_alpha")
            + links("Panel", WRAPPERS, "_STRINGVALUE", "navigation", "bg_image")
            + links("Panel", WRAPPERS, "_BOOLVALUE", "dynamic", "movable", "resizable", "maximizable", "bg_removed")
            + links("Panel", "vectors_schema", "_VEC3", "border_color", "bg_color")
            + links("Panel", "layout_schema", "_CAMERA", "camera")
            + links("Panel", "layout_schema", "_GRADIENT", "bg_gradient")
        ),
        oneofs={"Panel.background": ("bg_color", "bg_image", "bg_gradient", "bg_removed")},
    ),
    SchemaCase(
        module="caption_schema",
        path="kovrel/proto/text.proto",
        attributes=FRAME + (WRAPPERS_ALIAS, VECTORS_ALIAS, "DESCRIPTOR", "_TEXT", "Text"),
        loads=("vectors_schema", "caption_schema"),
        size=727,
        ranges={"Text": (94, 719)},
        links=(
            links("Text", "vectors_schema", "_VEC3", "color")
            + links("Text", "vectors_schema", "_VEC4", "highlight", "gradient")
            + links("Text", WRAPPERS, "_STRINGVALUE", "font", "prefix", "postfix", "fixed", "billboard",
                    "align", "valign")
            + links("Text", WRAPPERS, "_FLOATVALUE", "font_size")
            + links("Text", WRAPPERS, "_INT32VALUE", "precision", "chars_per_line")
        ),
        oneofs={"Text.text_types": ("str_text", "num_text")},
    ),
    SchemaCase(
        module="picture_schema",
        path="kovrel/proto/image.proto",
        attributes=FRAME + (VECTORS_ALIAS, "DESCRIPTOR", "_IMAGE", "Image"),
        loads=("vectors_schema", "picture_schema"),
        size=128,
        ranges={"Image": (62, 120)},
        links=(("Image", "highlight", "vectors_schema", "_VEC4"),),
    ),
    SchemaCase(
        module="tensor_schema",
        path="kovrel/proto/numpy.proto",
        attributes=FRAME + ("DESCRIPTOR", "_NUMPY", "Numpy"),
        loads=("tensor_schema",),
        size=108,
        ranges={"Numpy": (36, 100)},
    ),
    SchemaCase(
        module="lookup_schema",
        path="kovrel/proto/dictionary.proto",
        attributes=FRAME + ("kovrel_dot_proto_dot_tensor__schema", "DESCRIPTOR", "_DICTIONARY", "Dictionary"),
        loads=("tensor_schema", "lookup_schema"),
        size=133,
        ranges={"Dictionary": (67, 125)},
        links=(("Dictionary", "np_array", "tensor_schema", "_NUMPY"),),
    ),
]


# Builders that take more than one statement.

def color_then_image(cls):
    panel = cls()
    panel.bg_color.x = 1.0
    panel.bg_image.value = "a.png"
    return panel


def image_then_removed_false(cls):
    panel = cls(bg_image={"value": "a.png"})
    panel.bg_removed.value = False
    return panel


def text_then_number(cls):
    text = cls(str_text="abc")
    text.num_text = 0.0
    return text


def number_then_text(cls):
    text = cls(num_text=2.0)
    text.str_text = "abc"
    return text


U64_MAX = 2**64 - 1

WIRE = [
    # Vectors: little-endian single floats, zeros left out.
    ("vectors_schema", "Vec3", lambda c: c(x=1.0, y=0.0, z=0.5), "0d 00 00 80 3f 1d 00 00 00 3f"),
    ("vectors_schema", "Vec3", lambda c: c(x=0.0, y=0.0, z=0.0), ""),
    ("vectors_schema", "Vec4", lambda c: c(x=1.0, y=2.0, z=3.0, w=4.0),
     "0d 00 00 80 3f 15 00 00 00 40 1d 00 00 40 40 25 00 00 80 40"),
    ("vectors_schema", "Vec3", lambda c: c(x=float("nan")), "0d 00 00 c0 7f"),
    # Debug: open enumeration, unpacked bytes list, full uint64 range.
    ("trace_schema", "Debug", lambda c: c(), ""),
    ("trace_schema", "Debug", lambda c: c(opcode=0), ""),
    ("trace_schema", "Debug", lambda c: c(opcode=1), "18 01"),
    ("trace_schema", "Debug", lambda c: c(opcode=5), "18 05"),
    ("trace_schema", "Debug", lambda c: c(opcode=9), "18 09"),
    ("trace_schema", "Debug", lambda c: c(debug_array=[b"", b"x"]), "22 00 22 01 78"),
    ("trace_schema", "Debug", lambda c: c(id=2**63), "08 80 80 80 80 80 80 80 80 80 01"),
    ("trace_schema", "Debug", lambda c: c(id=U64_MAX), "08 ff ff ff ff ff ff ff ff ff 01"),
    ("trace_schema", "Debug", lambda c: c(id=1, type="ab"), "08 01 12 02 61 62"),
    # Load: empty entries still count.
    ("ingest_schema", "Load", lambda c: c(), ""),
    ("ingest_schema", "LoadTag", lambda c: c(id=0, tag=""), ""),
    ("ingest_schema", "LoadTag", lambda c: c(id=1, tag="abc"), "08 01 12 03 61 62 63"),
    ("ingest_schema", "Load", lambda c: c(load_tag=[{"id": 1, "tag": "abc"}]), "0a 07 08 01 12 03 61 62 63"),
    ("ingest_schema", "Load", lambda c: c(load_tag=[{}, {}, {}]), "0a 00 0a 00 0a 00"),
    ("ingest_schema", "LoadTag", lambda c: c(id=U64_MAX), "08 ff ff ff ff ff ff ff ff ff 01"),
    # Dismiss.
    ("dismiss_schema", "Dismiss", lambda c: c(close=True), "08 01"),
    ("dismiss_schema", "Dismiss", lambda c: c(close=False), ""),
    # Panel: wrappers holding zero are present; fields from 16 take two-byte keys.
    ("layout_schema", "Panel", lambda c: c(), ""),
    ("layout_schema", "Panel", lambda c: c(name="abc"), "0a 03 61 62 63"),
    ("layout_schema", "Panel", lambda c: c(name=""), ""),
    ("layout_schema", "Panel", lambda c: c(width={"value": 0.0}), "12 00"),
    ("layout_schema", "Panel", lambda c: c(width={"value": 1.0}), "12 05 0d 00 00 80 3f"),
    ("layout_schema", "Panel", lambda c: c(width={"value": 0.175}), "12 05 0d 33 33 33 3e"),
    ("layout_schema", "Panel", lambda c: c(navigation={"value": "3d"}), "32 04 0a 02 33 64"),
    ("layout_schema", "Panel", lambda c: c(navigation={"value": ""}), "32 00"),
    ("layout_schema", "Panel", lambda c: c(depth_priority={"value": 2}), "3a 05 0d 00 00 00 40"),
    ("layout_schema", "Panel", lambda c: c(dynamic={"value": False}), "42 00"),
    ("layout_schema", "Panel", lambda c: c(dynamic={"value": True}), "42 02 08 01"),
    ("layout_schema", "Panel", lambda c: c(border_thickness={"value": 0.0}), "4a 00"),
    ("layout_schema", "Panel", lambda c: c(camera={"position": {"z": 10.0}}), "6a 07 0a 05 1d 00 00 20 41"),
    ("layout_schema", "Panel", lambda c: c(camera={"position": {}}), "6a 02 0a 00"),
    ("layout_schema", "Panel", lambda c: c(maximizable={"value": True}), "82 01 02 08 01"),
    ("layout_schema", "Panel", lambda c: c(bg_color={}), "8a 01 00"),
    ("layout_schema", "Panel", lambda c: c(bg_gradient={}), "9a 01 00"),
    ("layout_schema", "Panel", lambda c: c(bg_removed={"value": True}), "a2 01 02 08 01"),
    ("layout_schema", "Panel", lambda c: c(bg_alpha={"value": 0.5}), "aa 01 05 0d 00 00 00 3f"),
    ("layout_schema", "Panel", color_then_image, "92 01 07 0a 05 61 2e 70 6e 67"),
    ("layout_schema", "Panel", image_then_removed_false, "a2 01 00"),
    ("layout_schema", "Panel", lambda c: c(bg_image={"value": "a.png"}, bg_alpha={"value": 0.5}),
     "92 01 07 0a 05 61 2e 70 6e 67 aa 01 05 0d 00 00 00 3f"),
    ("layout_schema", "Panel", lambda c: c(bg_alpha={"value": 0.5}, bg_image={"value": "a.png"}),
     "92 01 07 0a 05 61 2e 70 6e 67 aa 01 05 0d 00 00 00 3f"),
    # Text: the member set last is the one written, even when it holds zero.
    ("caption_schema", "Text", lambda c: c(), ""),
    ("caption_schema", "Text", lambda c: c(num_text=0.0), "15 00 00 00 00"),
    ("caption_schema", "Text", lambda c: c(str_text=""), "0a 00"),
    ("caption_schema", "Text", text_then_number, "15 00 00 00 00"),
    ("caption_schema", "Text", number_then_text, "0a 03 61 62 63"),
    ("caption_schema", "Text", lambda c: c(color={}, highlight={}), "1a 00 22 00"),
    ("caption_schema", "Text", lambda c: c(gradient=[{"x": 1.0}, {}]), "2a 05 0d 00 00 80 3f 2a 00"),
    ("caption_schema", "Text", lambda c: c(font={"value": ""}), "32 00"),
    ("caption_schema", "Text", lambda c: c(precision={"value": 0}), "52 00"),
    ("caption_schema", "Text", lambda c: c(precision={"value": 5}), "52 02 08 05"),
    ("caption_schema", "Text", lambda c: c(valign={"value": "top"}), "7a 05 0a 03 74 6f 70"),
    # Image.
    ("picture_schema", "Image", lambda c: c(), ""),
    ("picture_schema", "Image", lambda c: c(np_array=[b""]), "0a 00"),
    ("picture_schema", "Image", lambda c: c(highlight={}), "12 00"),
    ("picture_schema", "Image", lambda c: c(np_array=[b""], highlight={}), "0a 00 12 00"),
    # Numpy: switches written only when true, every element kept.
    ("tensor_schema", "Numpy", lambda c: c(), ""),
    ("tensor_schema", "Numpy", lambda c: c(visualize=True), "10 01"),
    ("tensor_schema", "Numpy", lambda c: c(read_as_1d=True), "18 01"),
    ("tensor_schema", "Numpy", lambda c: c(np_array=[b""]), "0a 00"),
    ("tensor_schema", "Numpy", lambda c: c(np_array=[b"a", b"", b"b"], visualize=True),
     "0a 01 61 0a 00 0a 01 62 10 01"),
    # Dictionary: two independent lists.
    ("lookup_schema", "Dictionary", lambda c: c(), ""),
    ("lookup_schema", "Dictionary", lambda c: c(key=[""]), "0a 00"),
    ("lookup_schema", "Dictionary", lambda c: c(key=["a", "a"]), "0a 01 61 0a 01 61"),
    ("lookup_schema", "Dictionary", lambda c: c(np_array=[{}]), "12 00"),
    ("lookup_schema", "Dictionary", lambda c: c(key=["k"], np_array=[{"visualize": True}, {}]),
     "0a 01 6b 12 02 10 01 12 00"),
]


# Every field of the core messages: "name=number type", with "repeated" before the type where it
# is a list. Size and ranges do not tell float from double or uint64 from int64; this does.
FIELDS = {
    ("vectors_schema", "Vec4"): "x=1 float, y=2 float, z=3 float, w=4 float",
    ("vectors_schema", "Vec3"): "x=1 float, y=2 float, z=3 float",
    ("trace_schema", "Debug"): "id=1 uint64, type=2 string, opcode=3 Opcode, debug_array=4 repeated bytes",
    ("ingest_schema", "LoadTag"): "id=1 uint64, tag=2 string",
    ("ingest_schema", "Load"): "load_tag=1 repeated LoadTag",
    ("dismiss_schema", "Dismiss"): "close=1 bool",
    ("layout_schema", "Camera"): "position=1 Vec3, aim=2 Vec3, zoom=3 FloatValue",
    ("layout_schema", "Gradient"): "top_left=1 Vec3, top_right=2 Vec3, bottom_left=3 Vec3, bottom_right=4 Vec3",
    ("layout_schema", "Panel"): (
        "name=1 string, width=2 FloatValue, height=3 FloatValue, screen_x=4 FloatValue, screen_y=5 FloatValue,"
        " navigation=6 StringValue, depth_priority=7 FloatValue, dynamic=8 BoolValue,"
        " border_thickness=9 FloatValue, border_color=10 Vec3, border_alpha=11 FloatValue,"
        " light_intensity=12 FloatValue, camera=13 Camera, movable=14 BoolValue, resizable=15 BoolValue,"
        " maximizable=16 BoolValue, bg_color=17 Vec3, bg_image=18 StringValue, bg_gradient=19 Gradient,"
        " bg_removed=20 BoolValue, bg_alpha=21 FloatValue"),
    ("caption_schema", "Text"): (
        "str_text=1 string, num_text=2 float, color=3 Vec3, highlight=4 Vec4, gradient=5 repeated Vec4,"
        " font=6 StringValue, font_size=7 FloatValue, prefix=8 StringValue, postfix=9 StringValue,"
        " precision=10 Int32Value, chars_per_line=11 Int32Value, fixed=12 StringValue,"
        " billboard=13 StringValue, align=14 StringValue, valign=15 StringValue"),
    ("picture_schema", "Image"): "np_array=1 repeated bytes, highlight=2 Vec4",
    ("tensor_schema", "Numpy"): "np_array=1 repeated bytes, visualize=2 bool, read_as_1d=3 bool",
    ("lookup_schema", "Dictionary"): "key=1 repeated string, np_array=2 repeated Numpy",
}

# type code, cpp_type code, default of a singular field
SCALARS = {
    "float": (2, 6, 0.0),
    "uint64": (4, 4, 0),
    "bool": (8, 7, False),
    "string": (9, 9, ""),
    "bytes": (12, 9, b""),
}
ENUMS = {"Opcode"}


def parse_fields(text):
    for entry in text.split(","):
        name_number, *kind = entry.split()
        name, number = name_number.split("=")
        yield name, int(number), kind[0] == "repeated", kind[-1]


def full_type_name(type_name):
    return ("google.protobuf." if type_name.endswith("Value") else "kovrel.") + type_name


def oneof_of(module, message, field):
    case = next(c for c in CASES if c.module == module)
    for key, members in case.oneofs.items():
        owner, _, oneof = key.partition(".")
        if owner == message and field in members:
            return oneof
    return None


@pytest.mark.parametrize("module, message", list(FIELDS))
def test_fields_types_and_defaults(module, message):
    descriptor = getattr(importlib.import_module(f"kovrel.proto.{module}"), message).DESCRIPTOR
    expected = list(parse_fields(FIELDS[module, message]))
    assert [f.name for f in descriptor.fields] == [name for name, *_ in expected]
    for index, (field, (name, number, repeated, type_name)) in enumerate(zip(descriptor.fields, expected)):
        assert (field.number, field.index, field.is_repeated) == (number, index, repeated)
        assert field.full_name == f"kovrel.{message}.{name}"
        assert field.has_default_value is False
        if type_name in SCALARS:
            code, cpp_code, default = SCALARS[type_name]
            assert (field.message_type, field.enum_type) == (None, None)
        elif type_name in ENUMS:
            code, cpp_code, default = 14, 8, 0
            assert field.enum_type.full_name == full_type_name(type_name)
        else:
            code, cpp_code, default = 11, 10, None
            assert field.message_type.full_name == full_type_name(type_name)
        assert (field.type, field.cpp_type) == (code, cpp_code)
        if repeated:
            assert field.default_value == []
        else:
            # 0.0 must be a float and "" a str, not 0 and b"".
            assert type(field.default_value) is type(default) and field.default_value == default
        oneof = field.containing_oneof
        assert (oneof.name if oneof else None) == oneof_of(module, message, name)


def test_opcode_wrapper_and_constants():
    from google.protobuf import descriptor_pool

    command = importlib.import_module("kovrel.proto.command_schema")
    numbers = list(range(len(OPCODES)))
    assert command.Opcode.DESCRIPTOR is command._OPCODE
    assert (command.Opcode.keys(), command.Opcode.values()) == (list(OPCODES), numbers)
    assert command.Opcode.items() == list(zip(OPCODES, numbers))
    for number, name in enumerate(OPCODES):
        constant = getattr(command, name)
        assert type(constant) is int and constant == number == command.Opcode.Value(name)
        assert command.Opcode.Name(number) == name
    assert [(v.name, v.index, v.number) for v in command._OPCODE.values] == list(zip(OPCODES, numbers, numbers))
    with pytest.raises(ValueError):
        command.Opcode.Value("stop")
    with pytest.raises(ValueError):
        command.Opcode.Name(6)

    assert dict(command.DESCRIPTOR.enum_types_by_name) == {"Opcode": command._OPCODE}
    assert dict(command.DESCRIPTOR.message_types_by_name) == {}
    pool = descriptor_pool.Default()
    assert pool.FindFileByName("kovrel/proto/opcode.proto") is command.DESCRIPTOR
    assert pool.FindEnumTypeByName("kovrel.Opcode") is command._OPCODE

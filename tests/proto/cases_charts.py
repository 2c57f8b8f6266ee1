"""The chart, geometry and widget schema modules, the envelope and the outside schema modules, as the
schema harness checks them.

Same format as cases_core.py: `CASES` (one `SchemaCase` per module; module names are under
`kovrel.proto` unless they hold a dot), `WIRE` (`(module, message, build, hex)`), and `test_*`
functions for what a row cannot hold, which test_schema.py imports.
"""
import importlib

import pytest

from schema_case import SchemaCase

FRAME = ("_descriptor", "_message", "_reflection", "_symbol_database", "_sym_db")
WRAPPERS = "google.protobuf.wrappers_pb2"
WRAPPERS_ALIAS = "google_dot_protobuf_dot_wrappers__pb2"
VECTORS_ALIAS = "kovrel_dot_proto_dot_vectors__schema"

# What kobj.proto imports, in its order, and the modules that serve those files.
ENVELOPE_IMPORTS = (
    "vectors_schema", "command_schema", "tensor_schema", "picture_schema", "onnx_pb2", "trace_schema",
    "caption_schema", "legacygraph_schema", "spaceplot_schema", "sector_schema", "gauge_schema",
    "ingest_schema", "solid_schema", "entry_schema", "swarm_schema", "rows_schema", "graph_schema",
    "purge_schema", "dismiss_schema", "layout_schema",
)
ENVELOPE_LOADS = ENVELOPE_IMPORTS + ("series_schema", "envelope_schema")
PAYLOADS = (
    ("numpy", "tensor_schema", "_NUMPY"), ("image", "picture_schema", "_IMAGE"), ("onnx", "onnx_pb2", "_ONNX"),
    ("text", "caption_schema", "_TEXT"), ("chart", "graph_schema", "_CHART"),
    ("spaceplot", "spaceplot_schema", "_SPACEPLOT"), ("pie", "sector_schema", "_PIE"),
    ("dial", "gauge_schema", "_DIAL"), ("load", "ingest_schema", "_LOAD"), ("mesh", "solid_schema", "_MESH"),
    ("form", "entry_schema", "_FORM"), ("swarm", "swarm_schema", "_SWARM"), ("table", "rows_schema", "_TABLE"),
    ("panel", "layout_schema", "_PANEL"), ("purge", "purge_schema", "_PURGE"),
    ("legacygraph", "legacygraph_schema", "_LEGACYGRAPH"), ("dismiss", "dismiss_schema", "_DISMISS"),
)


def alias(module):
    return "kovrel_dot_proto_dot_" + module.replace("_", "__")


def links(message, module, target, *fields):
    return tuple((message, field, module, target) for field in fields)


CASES = [
    SchemaCase(
        module="graph_schema",
        path="kovrel/proto/chart.proto",
        attributes=FRAME + (WRAPPERS_ALIAS, alias("series_schema"), "DESCRIPTOR", "_MIN_MAX_PAIR", "_CHART",
                            "Min_Max_Pair", "Chart"),
        loads=("vectors_schema", "series_schema", "graph_schema"),
        links=(
            links("Chart", "series_schema", "_METRIC_PROTO", "metrics")
            + links("Chart", "graph_schema", "_MIN_MAX_PAIR", "domain", "range")
            + links("Chart", WRAPPERS, "_UINT64VALUE", "sequential_window", "sparse_window")
        ),
        oneofs={"Chart.data": ("sequential_window", "sparse_window")},
    ),
    SchemaCase(
        module="series_schema",
        path="kovrel/proto/metric.proto",
        attributes=FRAME + (VECTORS_ALIAS, "DESCRIPTOR", "_COLOR", "_METRIC_PROTO", "_METRIC",
                            "Color", "Metric_Proto", "Metric"),
        loads=("vectors_schema", "series_schema"),
        size=276,
        ranges={"Color": (63, 122), "Metric_Proto": (125, 258), "Metric": (260, 268)},
        links=links("Color", "vectors_schema", "_VEC3", "vector") + links("Metric_Proto", "series_schema",
                                                                          "_COLOR", "color"),
    ),
    SchemaCase(
        module="legacygraph_schema",
        path="kovrel/proto/legacygraph.proto",
        attributes=FRAME + (WRAPPERS_ALIAS, VECTORS_ALIAS, "DESCRIPTOR", "_LEGACYGRAPH_LABELSWITHINDICESENTRY",
                            "_LEGACYGRAPH", "LegacyGraph"),
        loads=("vectors_schema", "legacygraph_schema"),
        links=(
            links("LegacyGraph", WRAPPERS, "_BOOLVALUE", "append")
            + links("LegacyGraph", "vectors_schema", "_VEC3", "color")
            + links("LegacyGraph", "legacygraph_schema", "_LEGACYGRAPH_LABELSWITHINDICESENTRY",
                    "labels_with_indices")
        ),
    ),
    SchemaCase(
        module="spaceplot_schema",
        path="kovrel/proto/spaceplot.proto",
        attributes=FRAME + (WRAPPERS_ALIAS, VECTORS_ALIAS, "DESCRIPTOR", "_SPACEPLOT", "SpacePlot"),
        loads=("vectors_schema", "spaceplot_schema"),
        links=links("SpacePlot", "vectors_schema", "_VEC3", "scale") + links("SpacePlot", WRAPPERS,
                                                                              "_BOOLVALUE", "append"),
    ),
    SchemaCase(
        module="sector_schema",
        path="kovrel/proto/pie.proto",
        attributes=FRAME + ("DESCRIPTOR", "_PIE_PIELABELSENTRY", "_PIE", "Pie"),
        loads=("sector_schema",),
        links=links("Pie", "sector_schema", "_PIE_PIELABELSENTRY", "pielabels"),
    ),
    SchemaCase(
        module="swarm_schema",
        path="kovrel/proto/swarm.proto",
        attributes=FRAME + (WRAPPERS_ALIAS, "DESCRIPTOR", "_SWARM", "Swarm"),
        loads=("swarm_schema",),
        links=(
            links("Swarm", WRAPPERS, "_STRINGVALUE", "elevation_texture", "particle_texture")
            + links("Swarm", WRAPPERS, "_FLOATVALUE", "point_is_circle", "point_is_deep", "point_size")
        ),
    ),
    SchemaCase(
        module="solid_schema",
        path="kovrel/proto/mesh.proto",
        attributes=FRAME + (WRAPPERS_ALIAS, VECTORS_ALIAS, "DESCRIPTOR", "_MESH", "Mesh"),
        loads=("vectors_schema", "solid_schema"),
        links=(
            links("Mesh", "vectors_schema", "_VEC4", "highlight")
            + links("Mesh", WRAPPERS, "_FLOATVALUE", "transparency", "backface_culling", "wireframe")
        ),
    ),
    SchemaCase(
        module="entry_schema",
        path="kovrel/proto/form.proto",
        attributes=FRAME + ("DESCRIPTOR", "_FORM", "Form"),
        loads=("entry_schema",),
        links=links("Form", "entry_schema", "_FORM", "subforms"),
    ),
    SchemaCase(
        module="rows_schema",
        path="kovrel/proto/table.proto",
        attributes=FRAME + (WRAPPERS_ALIAS, "DESCRIPTOR", "_TABLE", "Table"),
        loads=("rows_schema",),
        links=links("Table", WRAPPERS, "_INT32VALUE", "header"),
    ),
    SchemaCase(
        module="gauge_schema",
        path="kovrel/proto/dial.proto",
        attributes=FRAME + ("DESCRIPTOR", "_DIAL", "Dial"),
        loads=("gauge_schema",),
        size=91,
        ranges={"Dial": (35, 83)},
    ),
    SchemaCase(
        module="envelope_schema",
        path="kovrel/proto/kobj.proto",
        attributes=FRAME + (WRAPPERS_ALIAS,) + tuple(alias(m) for m in ENVELOPE_IMPORTS)
        + ("DESCRIPTOR", "_KOBJ_TRANSFORMATIONENTRY", "_KOBJ", "Kobj"),
        loads=ENVELOPE_LOADS,
        links=(
            links("Kobj.TransformationEntry", "vectors_schema", "_VEC4", "value")
            + links("Kobj", "command_schema", "_OPCODE", "opcode")
            + links("Kobj", "envelope_schema", "_KOBJ_TRANSFORMATIONENTRY", "transformation")
            + links("Kobj", "trace_schema", "_DEBUG", "debug")
            + links("Kobj", WRAPPERS, "_UINT64VALUE", "panel_id")
            + tuple(("Kobj", field, module, target) for field, module, target in PAYLOADS)
        ),
        oneofs={"Kobj.data": tuple(field for field, _, _ in PAYLOADS)},
    ),
    # Outside the system proper: only the names and fields that their users rely on are fixed.
    SchemaCase(
        module="onnx_pb2",
        path="kovrel/proto/onnx.proto",
        attributes=FRAME + ("DESCRIPTOR", "_ONNX", "Onnx"),
        loads=("onnx_pb2",),
    ),
    SchemaCase(
        module="purge_schema",
        path="kovrel/proto/purge.proto",
        attributes=FRAME + ("DESCRIPTOR", "_PURGE", "Purge"),
        loads=("purge_schema",),
    ),
    SchemaCase(
        module="snapshot_pb2",
        path="kovrel/proto/snapshot.proto",
        attributes=FRAME + ("google_dot_protobuf_dot_timestamp__pb2", alias("envelope_schema"), "DESCRIPTOR",
                            "_SNAPSHOT", "Snapshot"),
        loads=ENVELOPE_LOADS + ("snapshot_pb2",),
        links=(
            links("Snapshot", "google.protobuf.timestamp_pb2", "_TIMESTAMP", "timestamp")
            + links("Snapshot", "envelope_schema", "_KOBJ", "kobj_pack")
        ),
    ),
]


# Builders that take more than one statement.

def windows(*calls):
    """A chart whose windows were written in the given order: (field, count) pairs."""
    def build(cls):
        chart = cls()
        for field, count in calls:
            getattr(chart, field).value = count
        return chart
    return build


def forms_three_deep(cls):
    form = cls(type="a")
    form.subforms.add(type="b").subforms.add(type="c")
    return form


def mesh_over_panel(cls):
    kobj = cls()
    kobj.panel.width.value = 0.5
    kobj.mesh.wireframe.value = 1.0
    return kobj


def cleared_payload(field, **values):
    """An envelope whose payload was written and then had those fields cleared one by one."""
    def build(cls):
        kobj = cls()
        payload = getattr(kobj, field)
        payload.MergeFrom(type(payload)(**values))
        for name in values:
            payload.ClearField(name)
        return kobj
    return build


def onnx_snapshot(cls):
    snapshot = cls()
    snapshot.timestamp.seconds = 1
    snapshot.kobj_pack.add(type="Onnx").onnx.np_bytes = b"\x93"
    return snapshot


def hexes(*floats):
    import struct
    return " ".join(f"{b:02x}" for b in struct.pack(f"<{len(floats)}f", *floats))


U64_MAX = 2**64 - 1
ONE, TWO, THREE = "00 00 80 3f", "00 00 00 40", "00 00 40 40"

WIRE = [
    # Chart: pairs and windows are present even when empty; plain zeros and empty texts are not written.
    ("graph_schema", "Chart", lambda c: c(visual_type="Line", domain={"min": 0.0, "max": 1.0},
                                         range={"min": 0.0, "max": 1.0}),
     f"1a 04 4c 69 6e 65 22 05 15 {ONE} 2a 05 15 {ONE}"),
    ("graph_schema", "Chart", lambda c: c(title="", visual_type=""), ""),
    ("graph_schema", "Chart", windows(("sequential_window", 0)), "3a 00"),
    ("graph_schema", "Chart", windows(("sparse_window", 0)), "42 00"),
    ("graph_schema", "Chart", windows(("sparse_window", U64_MAX)), "42 0b 08 ff ff ff ff ff ff ff ff ff 01"),
    ("graph_schema", "Chart", windows(("sequential_window", 50), ("sparse_window", 10)), "42 02 08 0a"),
    ("graph_schema", "Chart", windows(("sparse_window", 10), ("sequential_window", 50)), "3a 02 08 32"),
    ("graph_schema", "Chart", lambda c: c(domain={"min": 0.0, "max": 0.0}), "22 00"),
    ("graph_schema", "Chart", lambda c: c(range={}), "2a 00"),
    ("graph_schema", "Chart", lambda c: c(metrics=[{}], attributes=["wireframe"]),
     "12 00 32 09 77 69 72 65 66 72 61 6d 65"),
    # Series: packed single floats, colour or the request for one.
    ("series_schema", "Metric_Proto", lambda c: c(), ""),
    ("series_schema", "Metric", lambda c: c(), ""),
    ("series_schema", "Metric_Proto", lambda c: c(color={"random_color": True}), "2a 02 10 01"),
    ("series_schema", "Metric_Proto", lambda c: c(color={"vector": {"x": 0.0}, "random_color": False}),
     "2a 02 0a 00"),
    ("series_schema", "Metric_Proto", lambda c: c(color={"vector": {"x": 0.5, "y": 0.25, "z": 1.0}}),
     f"2a 11 0a 0f 0d 00 00 00 3f 15 00 00 80 3e 1d {ONE}"),
    ("series_schema", "Metric_Proto", lambda c: c(points_x=[1.0, 2.0]), f"0a 08 {ONE} {TWO}"),
    ("series_schema", "Metric_Proto", lambda c: c(points_x=[1, 2, 3], points_y=[5]),
     f"0a 0c {hexes(1, 2, 3)} 12 04 {hexes(5)}"),
    ("series_schema", "Metric_Proto", lambda c: c(points_x=[0.1]), "0a 04 cd cc cc 3d"),
    ("series_schema", "Metric_Proto", lambda c: c(attributes=["points", "smooth"]),
     "32 06 70 6f 69 6e 74 73 32 06 73 6d 6f 6f 74 68"),
    ("series_schema", "Metric_Proto", lambda c: c(label="a", points_z=[1.0]), f"1a 04 {ONE} 22 01 61"),
    # Legacy graph: field 16 is the one two-byte key.
    ("legacygraph_schema", "LegacyGraph", lambda c: c(), ""),
    ("legacygraph_schema", "LegacyGraph", lambda c: c(points=[1.0, 2.0], append={"value": False}),
     f"0a 08 {ONE} {TWO} 12 00"),
    ("legacygraph_schema", "LegacyGraph", lambda c: c(color={"x": 0.0, "y": 0.0, "z": 0.0}), "1a 00"),
    ("legacygraph_schema", "LegacyGraph", lambda c: c(wireframe=True), "80 01 01"),
    ("legacygraph_schema", "LegacyGraph", lambda c: c(smooth=False, heightmap_width=0), ""),
    ("legacygraph_schema", "LegacyGraph", lambda c: c(heightmap=True, heightmap_width=10, heightmap_length=20),
     "48 01 60 0a 68 14"),
    ("legacygraph_schema", "LegacyGraph", lambda c: c(labels_with_indices={"a": 3}), "7a 05 0a 01 61 10 03"),
    ("legacygraph_schema", "LegacyGraph", lambda c: c(domain=1.0, range=2.0, compress=True),
     f"55 {ONE} 5d {TWO} 70 01"),
    # Space plot: the lists as given, the append flag present when false.
    ("spaceplot_schema", "SpacePlot", lambda c: c(), ""),
    ("spaceplot_schema", "SpacePlot", lambda c: c(points_X=[1.0], points_Y=[2.0], points_Z=[3.0],
                                                  append={"value": False}),
     f"0a 04 {ONE} 12 04 {TWO} 1a 04 {THREE} 3a 00"),
    ("spaceplot_schema", "SpacePlot", lambda c: c(append={"value": True}, as_surface=True, wireframe=True),
     "28 01 30 01 3a 02 08 01"),
    ("spaceplot_schema", "SpacePlot", lambda c: c(scale={}), "22 00"),
    # Pie: one entry per sector, empty label and zero size included.
    ("sector_schema", "Pie", lambda c: c(), ""),
    ("sector_schema", "Pie", lambda c: c(pielabels={"a": 1.0}), f"0a 08 0a 01 61 15 {ONE}"),
    # Point cloud and mesh: wrappers holding zero are present.
    ("swarm_schema", "Swarm", lambda c: c(), ""),
    ("swarm_schema", "Swarm", lambda c: c(point_is_circle={"value": 0.0}), "1a 00"),
    ("swarm_schema", "Swarm", lambda c: c(point_size={"value": 0.1}), "2a 05 0d cd cc cc 3d"),
    ("swarm_schema", "Swarm", lambda c: c(elevation_texture={"value": ""}, particle_texture={"value": "/a"}),
     "0a 00 12 04 0a 02 2f 61"),
    ("solid_schema", "Mesh", lambda c: c(), ""),
    ("solid_schema", "Mesh", lambda c: c(backface_culling={"value": 0.0}), "1a 00"),
    ("solid_schema", "Mesh", lambda c: c(wireframe={"value": 1.0}), f"22 05 0d {ONE}"),
    ("solid_schema", "Mesh", lambda c: c(highlight={"x": 1, "y": 0, "z": 0, "w": 1}),
     f"0a 0a 0d {ONE} 25 {ONE}"),
    ("solid_schema", "Mesh", lambda c: c(highlight={"x": 0, "y": 0, "z": 0, "w": 0}), "0a 00"),
    ("solid_schema", "Mesh", lambda c: c(transparency={"value": -0.2}), f"12 05 0d {hexes(-0.2)}"),
    # Form: a tree of forms, doubles packed.
    ("entry_schema", "Form", lambda c: c(), ""),
    ("entry_schema", "Form", lambda c: c(subforms=[{}]), "22 00"),
    ("entry_schema", "Form", forms_three_deep, "0a 01 61 22 08 0a 01 62 22 03 0a 01 63"),
    ("entry_schema", "Form", lambda c: c(values=[0.0]), "12 08 00 00 00 00 00 00 00 00"),
    ("entry_schema", "Form", lambda c: c(words=["", "a"], parent_name="p", has_subform_data=True),
     "1a 00 1a 01 61 2a 01 70 30 01"),
    # Table: the header is present at 0; int32 lists packed, negatives in ten bytes.
    ("rows_schema", "Table", lambda c: c(), ""),
    ("rows_schema", "Table", lambda c: c(header={"value": 0}), "0a 00"),
    ("rows_schema", "Table", lambda c: c(header={"value": 5}), "0a 02 08 05"),
    ("rows_schema", "Table", lambda c: c(custom_column_int=[1, 2, 3]), "1a 03 01 02 03"),
    ("rows_schema", "Table", lambda c: c(custom_row=[-1]), "2a 0a ff ff ff ff ff ff ff ff ff 01"),
    ("rows_schema", "Table", lambda c: c(custom_header=["", "h"], custom_column_str=["s"]),
     "12 00 12 01 68 22 01 73"),
    # Dial.
    ("gauge_schema", "Dial", lambda c: c(max_value=0.0, current_value=0.0), ""),
    ("gauge_schema", "Dial", lambda c: c(max_value=100.0, current_value=42.5), "0d 00 00 c8 42 15 00 00 2a 42"),
    ("gauge_schema", "Dial", lambda c: c(current_value=7.0), "15 00 00 e0 40"),
    ("gauge_schema", "Dial", lambda c: c(max_value=0.1), "0d cd cc cc 3d"),
    # Envelope: payloads present with empty bodies, numbers from 16 on in two-byte keys,
    # to_panel (25) written between the payloads and dismiss (26).
    ("envelope_schema", "Kobj", lambda c: c(), ""),
    ("envelope_schema", "Kobj", lambda c: c(id=0, type="", opcode=0, name="", to_panel=""), ""),
    ("envelope_schema", "Kobj", lambda c: c(opcode=1), "18 01"),
    ("envelope_schema", "Kobj", lambda c: c(panel_id={"value": 0}), "42 00"),
    ("envelope_schema", "Kobj", lambda c: c(numpy={}), "4a 00"),
    ("envelope_schema", "Kobj", lambda c: c(purge={}), "ba 01 00"),
    ("envelope_schema", "Kobj", cleared_payload("purge", clear=True), "ba 01 00"),
    ("envelope_schema", "Kobj", cleared_payload("swarm", point_size={"value": 0.5}, elevation_texture={"value": "/t"}),
     "a2 01 00"),
    ("envelope_schema", "Kobj", cleared_payload("mesh", highlight={"x": 1.0}, wireframe={"value": 1.0}), "92 01 00"),
    ("envelope_schema", "Kobj", mesh_over_panel, f"92 01 07 22 05 0d {ONE}"),
    ("envelope_schema", "Kobj", lambda c: c(to_panel="p", dismiss={"close": True}), "ca 01 01 70 d2 01 02 08 01"),
    ("envelope_schema", "Kobj", lambda c: c(legacygraph={}, to_panel="p"), "c2 01 00 ca 01 01 70"),
    ("envelope_schema", "Kobj", lambda c: c(filepath=["/b", "/a", "/b"]), "3a 02 2f 62 3a 02 2f 61 3a 02 2f 62"),
    ("envelope_schema", "Kobj", lambda c: c(id=7, type="Save", filepath=["/s.kvl"]),
     "08 07 12 04 53 61 76 65 3a 06 2f 73 2e 6b 76 6c"),
    ("envelope_schema", "Kobj", lambda c: c(transformation={"t": {"w": 1.0}}),
     f"2a 0a 0a 01 74 12 05 25 {ONE}"),
    ("envelope_schema", "Kobj", lambda c: c(debug={}), "32 00"),
    # Outside messages, in the field numbers that the engine reads.
    ("purge_schema", "Purge", lambda c: c(clear=True), "08 01"),
    ("onnx_pb2", "Onnx", lambda c: c(onnx_filepath="m", onnx_bytes=b"\x01", numpy_filepath="n", np_bytes=b"\x02"),
     "0a 01 6d 12 01 01 1a 01 6e 22 01 02"),
    ("snapshot_pb2", "Snapshot", onnx_snapshot, "0a 02 08 01 12 0b 12 04 4f 6e 6e 78 5a 03 22 01 93"),
]


# Every field of these messages, in declaration order: "name=number type", "repeated" or "map"
# before the type where it applies. Sizes are stated for two files only; this pins the rest.
FIELDS = {
    ("graph_schema", "Min_Max_Pair"): "min=1 float, max=2 float",
    ("graph_schema", "Chart"): (
        "title=1 string, metrics=2 repeated Metric_Proto, visual_type=3 string, domain=4 Min_Max_Pair,"
        " range=5 Min_Max_Pair, attributes=6 repeated string, sequential_window=7 UInt64Value,"
        " sparse_window=8 UInt64Value"),
    ("series_schema", "Color"): "vector=1 Vec3, random_color=2 bool",
    ("series_schema", "Metric_Proto"): (
        "points_x=1 repeated float, points_y=2 repeated float, points_z=3 repeated float, label=4 string,"
        " color=5 Color, attributes=6 repeated string"),
    ("series_schema", "Metric"): "",
    ("legacygraph_schema", "LegacyGraph"): (
        "points=1 repeated float, append=2 BoolValue, color=3 Vec3, smooth=4 bool, bar_graph=5 bool,"
        " color_floor=6 bool, add_border=7 bool, filled=8 bool, heightmap=9 bool, domain=10 float,"
        " range=11 float, heightmap_width=12 int32, heightmap_length=13 int32, compress=14 bool,"
        " labels_with_indices=15 map int32, wireframe=16 bool"),
    ("spaceplot_schema", "SpacePlot"): (
        "points_X=1 repeated float, points_Y=2 repeated float, points_Z=3 repeated float, scale=4 Vec3,"
        " wireframe=5 bool, as_surface=6 bool, append=7 BoolValue"),
    ("sector_schema", "Pie"): "pielabels=1 map float",
    ("swarm_schema", "Swarm"): (
        "elevation_texture=1 StringValue, particle_texture=2 StringValue, point_is_circle=3 FloatValue,"
        " point_is_deep=4 FloatValue, point_size=5 FloatValue"),
    ("solid_schema", "Mesh"): (
        "highlight=1 Vec4, transparency=2 FloatValue, backface_culling=3 FloatValue, wireframe=4 FloatValue"),
    ("entry_schema", "Form"): (
        "type=1 string, values=2 repeated double, words=3 repeated string, subforms=4 repeated Form,"
        " parent_name=5 string, has_subform_data=6 bool"),
    ("rows_schema", "Table"): (
        "header=1 Int32Value, custom_header=2 repeated string, custom_column_int=3 repeated int32,"
        " custom_column_str=4 repeated string, custom_row=5 repeated int32"),
    ("gauge_schema", "Dial"): "max_value=1 float, current_value=2 float",
    ("envelope_schema", "Kobj"): (
        "id=1 uint64, type=2 string, opcode=3 Opcode, name=4 string, transformation=5 map Vec4, debug=6 Debug,"
        " filepath=7 repeated string, panel_id=8 UInt64Value, to_panel=25 string, numpy=9 Numpy,"
        " image=10 Image, onnx=11 Onnx, text=12 Text, chart=13 Chart, spaceplot=14 SpacePlot, pie=15 Pie,"
        " dial=16 Dial, load=17 Load, mesh=18 Mesh, form=19 Form, swarm=20 Swarm, table=21 Table,"
        " panel=22 Panel, purge=23 Purge, legacygraph=24 LegacyGraph, dismiss=26 Dismiss"),
}

# declared type -> (type code, cpp_type code, default of a singular field)
SCALARS = {
    "float": (2, 6, 0.0), "double": (1, 5, 0.0), "int32": (5, 1, 0), "uint64": (4, 4, 0),
    "bool": (8, 7, False), "string": (9, 9, ""),
}


def parse_fields(text):
    for entry in filter(None, text.split(",")):
        name_number, *kind = entry.split()
        name, number = name_number.split("=")
        yield name, int(number), kind[0] if len(kind) == 2 else None, kind[-1]


def check_value_type(field, type_name):
    if type_name in SCALARS:
        assert (field.type, field.cpp_type) == SCALARS[type_name][:2]
        assert (field.message_type, field.enum_type) == (None, None)
    elif type_name == "Opcode":
        assert (field.type, field.cpp_type, field.enum_type.full_name) == (14, 8, "kovrel.Opcode")
    else:
        assert (field.type, field.cpp_type) == (11, 10)
        package = "google.protobuf." if type_name.endswith("Value") else "kovrel."
        assert field.message_type.full_name == package + type_name


@pytest.mark.parametrize("module, message", list(FIELDS))
def test_chart_fields_types_and_defaults(module, message):
    descriptor = getattr(importlib.import_module(f"kovrel.proto.{module}"), message).DESCRIPTOR
    expected = list(parse_fields(FIELDS[module, message]))
    assert [f.name for f in descriptor.fields] == [name for name, *_ in expected]
    for index, (field, (name, number, kind, type_name)) in enumerate(zip(descriptor.fields, expected)):
        assert (field.number, field.index, field.full_name) == (number, index, f"kovrel.{message}.{name}")
        assert field.is_repeated == (kind is not None)
        assert field.has_default_value is False
        if kind == "map":
            entry = field.message_type
            assert entry.GetOptions().map_entry and entry.containing_type is descriptor
            assert [(f.name, f.number) for f in entry.fields] == [("key", 1), ("value", 2)]
            check_value_type(entry.fields[0], "string")
            check_value_type(entry.fields[1], type_name)
            continue
        check_value_type(field, type_name)
        if kind == "repeated":
            assert field.default_value == []
        elif type_name in SCALARS:
            default = SCALARS[type_name][2]
            # 0.0 must be a float and "" a str.
            assert type(field.default_value) is type(default) and field.default_value == default
        else:
            assert field.default_value == (0 if type_name == "Opcode" else None)


def test_outside_messages_hold_what_their_users_set():
    onnx = importlib.import_module("kovrel.proto.onnx_pb2")
    purge = importlib.import_module("kovrel.proto.purge_schema")
    snapshot = importlib.import_module("kovrel.proto.snapshot_pb2")
    envelope = importlib.import_module("kovrel.proto.envelope_schema")

    fields = {f.name: f.type for f in onnx._ONNX.fields}
    assert fields == {"numpy_filepath": 9, "onnx_filepath": 9, "np_bytes": 12, "onnx_bytes": 12}
    assert [(f.name, f.type) for f in purge._PURGE.fields] == [("clear", 8)]

    # A snapshot keeps copies: later changes to an appended message do not reach it.
    shot = snapshot.Snapshot()
    shot.timestamp.GetCurrentTime()
    assert shot.timestamp.ToNanoseconds() > 0
    kobj = envelope.Kobj(type="Onnx")
    kobj.onnx.numpy_filepath = "a.npy"
    shot.kobj_pack.append(kobj)
    kobj.onnx.ClearField("numpy_filepath")
    assert type(shot.kobj_pack[0]) is envelope.Kobj
    assert shot.kobj_pack[0].onnx.numpy_filepath == "a.npy"
    assert snapshot.Snapshot.FromString(shot.SerializeToString()) == shot


def test_parsing_an_unknown_envelope_field_succeeds():
    kobj_class = importlib.import_module("kovrel.proto.envelope_schema").Kobj
    kobj = kobj_class.FromString(bytes.fromhex("d8 01 05 12 01 61"))  # field 27 = 5, then type "a"
    assert [(f.name, value) for f, value in kobj.ListFields()] == [("type", "a")]


@pytest.mark.parametrize("module, message, field, entries", [
    ("sector_schema", "Pie", "pielabels", {"": 0.0, "a": 1.0}),
    ("legacygraph_schema", "LegacyGraph", "labels_with_indices", {"a": 0, "": 2}),
    ("envelope_schema", "Kobj", "transformation", {"": {}, "t": {"x": 1.0}}),
])
def test_map_entries_with_empty_keys_or_values_survive(module, message, field, entries):
    cls = getattr(importlib.import_module(f"kovrel.proto.{module}"), message)
    parsed = cls.FromString(cls(**{field: entries}).SerializeToString())
    assert sorted(getattr(parsed, field)) == sorted(entries)
    assert parsed == cls(**{field: entries})

"""One harness over every schema module, driven by the tables of cases_core.py and cases_charts.py.

Each row of `CASES` says what importing one module must give; each row of `WIRE` is a message and
its bytes. Checks that need a fresh interpreter (what an import loads, a dependency that fails,
third-party libraries imported around ours) run in subprocesses.
"""
import importlib
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message, symbol_database

import cases_charts
import cases_core

TABLES = (cases_core, cases_charts)
CASES = [case for table in TABLES for case in table.CASES]
WIRE = [row for table in TABLES for row in table.WIRE]

# Module-specific checks live beside their rows; collect them here.
for _table in TABLES:
    for _name, _check in vars(_table).items():
        if _name.startswith("test_"):
            assert _name not in globals(), f"{_name} is defined twice"
            globals()[_name] = _check

PACKAGE = "kovrel.proto."
RUNTIME = {
    "_descriptor": "google.protobuf.descriptor",
    "_message": "google.protobuf.message",
    "_reflection": "google.protobuf.reflection",
    "_symbol_database": "google.protobuf.symbol_database",
}


def schema(name):
    return importlib.import_module(name if "." in name else PACKAGE + name)


def unalias(alias):
    """google_dot_protobuf_dot_wrappers__pb2 -> google.protobuf.wrappers_pb2"""
    return alias.replace("_dot_", ".").replace("__", "_")


def descriptor_name(dotted):
    return "_" + dotted.replace(".", "_").upper()


def message_class(module, dotted):
    """`Kobj` or, for a nested message, `Kobj.TransformationEntry`."""
    cls = module
    for part in dotted.split("."):
        cls = getattr(cls, part)
    return cls


def case_id(case):
    return case.module


# --- The serialised schema, walked by hand -------------------------------------------------------

def varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        value |= (byte & 0x7F) << shift
        shift += 7
        at += 1
        if byte < 0x80:
            return value, at


def records(data, start=0, end=None):
    """(field number, content start, content end) of each length-delimited record in data[start:end]."""
    end = len(data) if end is None else end
    at = start
    while at < end:
        key, at = varint(data, at)
        kind = key & 7
        if kind == 0:
            _, at = varint(data, at)
        elif kind == 2:
            length, at = varint(data, at)
            yield key >> 3, at, at + length
            at += length
        else:
            raise AssertionError(f"unexpected wire type {kind} at {at}")


def record_name(data, start, end):
    return next(bytes(data[s:e]).decode() for number, s, e in records(data, start, end) if number == 1)


def record_range(data, dotted):
    """Content range of a message or enumeration record: top level in the file (fields 4 and 5 of a
    file descriptor), then nested (fields 3 and 4 of a message descriptor)."""
    start, end, kinds = 0, len(data), (4, 5)
    for name in dotted.split("."):
        start, end = next((s, e) for number, s, e in records(data, start, end)
                          if number in kinds and record_name(data, s, e) == name)
        kinds = (3, 4)
    return start, end


def all_messages(container):
    for m in container:
        yield m
        yield from all_messages(m.nested_type)


# --- Per module ----------------------------------------------------------------------------------

@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_attributes_in_binding_order(case):
    module = schema(case.module)
    assert [name for name in vars(module) if not name.startswith("__")] == list(case.attributes)
    for name, runtime in RUNTIME.items():
        assert getattr(module, name) is sys.modules[runtime]
    assert module._sym_db is symbol_database.Default()
    for name in case.attributes:
        if "_dot_" in name:
            assert getattr(module, name) is sys.modules[unalias(name)]


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_file_descriptor_is_registered_with_its_imports(case):
    module = schema(case.module)
    file = module.DESCRIPTOR
    assert (file.name, file.package) == (case.path, "kovrel")
    assert descriptor_pool.Default().FindFileByName(case.path) is file
    imported = [getattr(module, name) for name in case.attributes if "_dot_" in name]
    assert len(file.dependencies) == len(imported)
    assert all(dep is mod.DESCRIPTOR for dep, mod in zip(file.dependencies, imported))


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_serialized_schema(case):
    data = schema(case.module).DESCRIPTOR.serialized_pb
    if case.size is not None:
        assert len(data) == case.size
    for name, expected in case.ranges.items():
        assert record_range(data, name) == expected, name

    # Written in field order, and nothing beyond names, numbers, labels, types and map entries.
    file = descriptor_pb2.FileDescriptorProto.FromString(data)
    assert file.SerializeToString() == data
    assert (file.name, file.package, file.syntax) == (case.path, "kovrel", "proto3")
    assert not file.HasField("options") and not file.HasField("source_code_info")
    for m in all_messages(file.message_type):
        assert not m.HasField("options") or m.options == descriptor_pb2.MessageOptions(map_entry=True)
        assert not m.extension_range and not m.reserved_range and not m.extension
        for f in m.field:
            assert not f.HasField("json_name") and not f.HasField("options")
            assert not f.HasField("default_value")


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_message_classes(case):
    module = schema(case.module)
    symbols = symbol_database.Default()
    for name, descriptor in module.DESCRIPTOR.message_types_by_name.items():
        cls = getattr(module, name)
        assert cls.DESCRIPTOR is descriptor is getattr(module, descriptor_name(name))
        assert issubclass(cls, message.Message) and cls.__module__ == module.__name__
        assert symbols.GetSymbol(descriptor.full_name) is cls
        for entry in descriptor.nested_types:
            entry_class = getattr(cls, entry.name)
            assert entry_class.DESCRIPTOR is entry is getattr(module, descriptor_name(f"{name}.{entry.name}"))
            assert entry.containing_type is descriptor and entry.GetOptions().map_entry
            assert entry_class.__module__ == module.__name__
            assert symbols.GetSymbol(entry.full_name) is entry_class
            assert not hasattr(module, entry.name)


LINKS = [(case.module, link) for case in CASES for link in case.links]


@pytest.mark.parametrize("module, link", LINKS, ids=[f"{m}:{l[0]}.{l[1]}" for m, l in LINKS])
def test_field_types_are_the_imported_descriptors(module, link):
    owner, field_name, target_module, target = link
    field = message_class(schema(module), owner).DESCRIPTOR.fields_by_name[field_name]
    linked = field.enum_type if field.enum_type is not None else field.message_type
    assert linked is getattr(schema(target_module), target)


ONEOFS = [(case.module, key, members) for case in CASES for key, members in case.oneofs.items()]
SAMPLE = {1: 1, 2: 1, 3: 1, 4: 1, 5: 1.0, 6: 1.0, 7: True, 8: 1}  # by cpp_type; 9 is text or bytes


def select(msg, field):
    if field.message_type is not None:
        getattr(msg, field.name).SetInParent()
    elif field.cpp_type == 9:
        setattr(msg, field.name, b"x" if field.type == 12 else "x")
    else:
        setattr(msg, field.name, SAMPLE[field.cpp_type])


@pytest.mark.parametrize("module, key, members", ONEOFS, ids=[key for _, key, _ in ONEOFS])
def test_oneof_members_and_switching(module, key, members):
    owner, oneof_name = key.rsplit(".", 1)
    cls = message_class(schema(module), owner)
    fields = cls.DESCRIPTOR.fields_by_name
    oneof = cls.DESCRIPTOR.oneofs_by_name[oneof_name]
    assert [f.name for f in oneof.fields] == list(members)
    assert [f.name for f in cls.DESCRIPTOR.fields if f.containing_oneof is oneof] == list(members)

    msg = cls()
    assert msg.WhichOneof(oneof_name) is None
    for member in (*members, members[0]):
        select(msg, fields[member])
        assert msg.WhichOneof(oneof_name) == member
        assert [m for m in members if msg.HasField(m)] == [member]

    # Parsing keeps the member that comes last on the wire.
    first, last = cls(), cls()
    select(first, fields[members[0]])
    select(last, fields[members[-1]])
    parsed = cls.FromString(first.SerializeToString() + last.SerializeToString())
    assert parsed.WhichOneof(oneof_name) == members[-1]


@pytest.mark.parametrize("module, name, build, expected", WIRE,
                         ids=[f"{row[0]}.{row[1]}-{i}" for i, row in enumerate(WIRE)])
def test_wire_examples(module, name, build, expected):
    cls = message_class(schema(module), name)
    data = build(cls).SerializeToString()
    assert data.hex(" ") == expected
    assert cls.FromString(data).SerializeToString() == data


# --- In fresh interpreters -----------------------------------------------------------------------

def run_python(code, *args, timeout=120):
    done = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "MPLBACKEND": "Agg"})
    assert done.returncode == 0, done.stderr
    return done.stdout


IMPORT_PROBE = """
import importlib, json, sys
looked_up = []

class Log:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("kovrel.proto."):
            looked_up.append(name[len("kovrel.proto."):])

sys.meta_path.insert(0, Log())
importlib.import_module("kovrel.proto." + sys.argv[1])
loaded = [name[len("kovrel.proto."):] for name in sys.modules if name.startswith("kovrel.proto.")]
print(json.dumps({"looked_up": looked_up, "loaded": loaded}))
"""


@pytest.fixture(scope="module")
def fresh_imports():
    """What a fresh interpreter loads when it imports each module, all modules probed at once."""
    with ThreadPoolExecutor(max_workers=8) as pool:
        outputs = pool.map(lambda case: run_python(IMPORT_PROBE, case.module), CASES)
        return {case.module: json.loads(out) for case, out in zip(CASES, outputs)}


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_import_loads_its_dependencies_and_nothing_else(case, fresh_imports):
    probe = fresh_imports[case.module]
    assert sorted(probe["loaded"]) == sorted(case.loads)
    assert len(probe["looked_up"]) == len(set(probe["looked_up"]))


def test_envelope_loads_its_imports_depth_first_in_order(fresh_imports):
    imports = list(cases_charts.ENVELOPE_IMPORTS)
    imports.insert(imports.index("graph_schema") + 1, "series_schema")
    assert fresh_imports["envelope_schema"]["looked_up"] == ["envelope_schema", *imports]


BLOCKED_IMPORT = """
import importlib, sys
from google.protobuf import descriptor_pool

class Blocked(ImportError):
    pass

class Block:
    def find_spec(self, name, path=None, target=None):
        if name == sys.argv[2]:
            raise Blocked("no " + name)

sys.meta_path.insert(0, Block())
try:
    importlib.import_module(sys.argv[1])
except ImportError as error:
    print(type(error).__name__, error)
print(sys.argv[1] in sys.modules)
try:
    descriptor_pool.Default().FindFileByName(sys.argv[3])
    print("registered")
except KeyError:
    print("unregistered")
"""


@pytest.mark.parametrize("dependent, dependency, path", [
    ("layout_schema", "kovrel.proto.vectors_schema", "kovrel/proto/panel.proto"),
    ("swarm_schema", "google.protobuf.wrappers_pb2", "kovrel/proto/swarm.proto"),
    ("graph_schema", "kovrel.proto.series_schema", "kovrel/proto/chart.proto"),
    ("envelope_schema", "kovrel.proto.onnx_pb2", "kovrel/proto/kobj.proto"),
    ("envelope_schema", "kovrel.proto.purge_schema", "kovrel/proto/kobj.proto"),
])
def test_failing_dependency_leaves_the_module_unbuilt(dependent, dependency, path):
    out = run_python(BLOCKED_IMPORT, PACKAGE + dependent, dependency, path)
    assert out.splitlines() == [f"Blocked no {dependency}", "False", "unregistered"]


MISSING_NAME = """
import importlib, sys
from google.protobuf import descriptor_pool

delattr(importlib.import_module(sys.argv[2]), sys.argv[3])
try:
    importlib.import_module(sys.argv[1])
except AttributeError as error:
    print(type(error).__name__, repr(sys.argv[3]) in str(error))
print(sys.argv[1] in sys.modules)
try:
    descriptor_pool.Default().FindFileByName(sys.argv[4])
    print("registered")
except KeyError:
    print("unregistered")
"""


@pytest.mark.parametrize("dependent, dependency, name, path", [
    ("trace_schema", "kovrel.proto.command_schema", "DESCRIPTOR", "kovrel/proto/debug.proto"),
    ("trace_schema", "kovrel.proto.command_schema", "_OPCODE", "kovrel/proto/debug.proto"),
    ("layout_schema", "google.protobuf.wrappers_pb2", "_STRINGVALUE", "kovrel/proto/panel.proto"),
    ("lookup_schema", "kovrel.proto.tensor_schema", "_NUMPY", "kovrel/proto/dictionary.proto"),
    ("envelope_schema", "kovrel.proto.onnx_pb2", "_ONNX", "kovrel/proto/kobj.proto"),
    ("envelope_schema", "kovrel.proto.purge_schema", "DESCRIPTOR", "kovrel/proto/kobj.proto"),
])
def test_dependency_without_a_name_it_must_offer_fails_the_import(dependent, dependency, name, path):
    out = run_python(MISSING_NAME, PACKAGE + dependent, dependency, name, path)
    assert out.splitlines() == ["AttributeError True", "False", "unregistered"]


REJECTED_FILE = """
import sys
from google.protobuf import descriptor_pb2, descriptor_pool

# Another file under the same path is in the pool already: the runtime refuses ours.
taken = descriptor_pb2.FileDescriptorProto(name="kovrel/proto/dial.proto", package="other", syntax="proto3")
descriptor_pool.Default().AddSerializedFile(taken.SerializeToString())
try:
    import kovrel.proto.gauge_schema
except Exception as error:
    # The runtime's own error (a TypeError under the native runtime), not one wrapped around it.
    print(isinstance(error, (ImportError, SystemError)), error.__cause__)
print("kovrel.proto.gauge_schema" in sys.modules)
"""


def test_schema_file_refused_by_the_runtime_fails_the_import_with_its_error():
    assert run_python(REJECTED_FILE).splitlines() == ["False None", "False"]


# The pinned third-party libraries, as the package's modules import them.
THIRD_PARTY = (
    "google.protobuf", "numpy", "torch", "torchvision", "tensorflow", "tf_keras",
    "tensorflow_model_optimization", "onnx", "lime.lime_image", "skimage.segmentation", "sklearn.manifold",
    "matplotlib.pyplot", "PIL.Image",
)

SIDE_BY_SIDE = """
import importlib, sys
for name in sys.argv[1:]:
    importlib.import_module(name)

from kovrel.proto import envelope_schema, snapshot_pb2
kobj = envelope_schema.Kobj(type="Onnx", filepath=["/a"])
kobj.onnx.np_bytes = b"x"
kobj.chart.metrics.add(color={"random_color": True})
shot = snapshot_pb2.Snapshot(kobj_pack=[kobj])
print(snapshot_pb2.Snapshot.FromString(shot.SerializeToString()) == shot)
if "onnx" in sys.modules:
    import onnx
    print(onnx.ModelProto.FromString(onnx.ModelProto(ir_version=9).SerializeToString()).ir_version == 9)
if "tensorflow" in sys.modules:
    import tensorflow
    print(int(tensorflow.constant(2) + 1) == 3)
"""


@pytest.mark.parametrize("order", [
    ("kovrel", "kovrel.proto.envelope_schema") + THIRD_PARTY,
    ("tensorflow", "kovrel.proto.envelope_schema", "onnx"),
    ("onnx", "kovrel.proto.snapshot_pb2"),
    ("tensorflow", "kovrel.proto.envelope_schema", "torchvision"),
], ids=["kovrel-first-with-every-dependency", "tensorflow-first", "onnx-first", "tensorflow-then-torchvision"])
def test_imports_beside_third_party_libraries(order):
    out = run_python(SIDE_BY_SIDE, *order, timeout=300)
    assert set(out.split()) == {"True"}

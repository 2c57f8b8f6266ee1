"""Importing the whole schema: `kovrel.proto.envelope_schema` against the Python modules that the
protocol compiler generates for the same .proto files.

Each run is a fresh interpreter that imports the envelope module (which loads every schema module it
needs) and reports how long that import statement took. The two sides alternate round by round (the
side that runs first changing every round), each in interpreters of its own so that both register
the same schema files in their own default descriptor pool; the ratio is the median of the per-round
ratios. Every run builds the whole schema afresh, so there is nothing to rotate.
"cold" includes loading protobuf's runtime; "warm" imports the runtime modules both sides use first,
so it times building the schema alone.

The reference modules are generated here with `protoc --python_out` into a temporary directory and
moved to the top-level package `kovrel_ref`, so they cannot be confused with the package under test;
a first run of each side caches their bytecode, as an installed package would have it.

usage: bench_schema_import.py [RUNS]    (default 40 runs a side)
The package under test is the `kovrel` that this interpreter imports (the installed one, or the
staged one that PYTHONPATH names).
"""
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from rounds import interleaved, median_ratio, ratios, verdict

ROOT = Path(__file__).resolve().parent.parent
PROTO = ROOT / "proto"

RUNTIME = ("google.protobuf.descriptor", "google.protobuf.descriptor_pool", "google.protobuf.message",
           "google.protobuf.reflection", "google.protobuf.symbol_database", "google.protobuf.internal.builder",
           "google.protobuf.wrappers_pb2")

TIMED_IMPORT = """
import importlib, sys, time
sys.path.insert(0, sys.argv[1])
for name in sys.argv[3:]:
    importlib.import_module(name)
start = time.perf_counter()
importlib.import_module(sys.argv[2])
print(time.perf_counter() - start)
"""


def stage():
    """The directory that holds the `kovrel` package under test."""
    import kovrel
    return str(Path(kovrel.__file__).parent.parent)


def generate_reference(into):
    """protoc's Python modules for every schema file, under the package kovrel_ref."""
    protoc = shutil.which("protoc")
    if protoc is None:
        raise SystemExit("bench_schema_import: protoc not found")
    include = Path(protoc).resolve().parent.parent / "include"
    files = sorted(str(p.relative_to(PROTO)) for p in (PROTO / "kovrel").rglob("*.proto"))
    subprocess.run([protoc, f"-I{PROTO}", f"-I{include}", f"--python_out={into}", *files], check=True)
    (into / "kovrel").rename(into / "kovrel_ref")
    for module in (into / "kovrel_ref").rglob("*_pb2.py"):
        text = module.read_text()
        text = re.sub(r"\bfrom kovrel\.proto import\b", "from kovrel_ref.proto import", text)
        text = re.sub(r"'kovrel\.proto\.", "'kovrel_ref.proto.", text)
        module.write_text(text)


def time_import(path, module, preload):
    out = subprocess.run([sys.executable, "-I", "-c", TIMED_IMPORT, path, module, *preload],
                         capture_output=True, text=True, check=True)
    return float(out.stdout)


def measure(sides, preload, runs):
    return interleaved({name: (lambda path=path, module=module: time_import(path, module, preload))
                        for name, (path, module) in sides.items()}, runs)


def report(label, times):
    ours, theirs = times["kovrel"], times["protoc"]
    print(f"{label}: envelope_schema median {statistics.median(ours) * 1e3:.2f} ms, "
          f"min {min(ours) * 1e3:.2f} ms; kobj_pb2 median {statistics.median(theirs) * 1e3:.2f} ms, "
          f"min {min(theirs) * 1e3:.2f} ms")
    ratio = median_ratio(ours, theirs)
    print(f"{label}: ratio ours/protoc, median of {len(ours)} per-round ratios {ratio:.2f}  "
          f"(min/min {min(ours) / min(theirs):.2f})")
    print(f"{label}: goal: ratio at most 1.0: {verdict(ratios(ours, theirs), at_most=1.0)}")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 40
    with tempfile.TemporaryDirectory() as tmp:
        reference = Path(tmp)
        generate_reference(reference)
        sides = {
            "kovrel": (stage(), "kovrel.proto.envelope_schema"),
            "protoc": (str(reference), "kovrel_ref.proto.kobj_pb2"),
        }
        print(f"inputs: {len(list(reference.rglob('*_pb2.py')))} schema files, {runs} fresh interpreters a side, "
              f"python {sys.version.split()[0]}")
        for name, (path, module) in sides.items():
            time_import(path, module, ())  # both sides import cleanly, and caches are warm
        report("cold", measure(sides, (), runs))
        report("warm", measure(sides, RUNTIME, runs))


if __name__ == "__main__":
    main()

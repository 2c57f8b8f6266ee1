"""The envelope message as the protocol compiler's own Python module, for benchmarks that
compare kovrel with the plain Python a user would write on protoc's classes.

The schema files are copied under the package `kovrel_ref` (proto package and import paths
renamed), so protoc's modules register in the default descriptor pool beside kovrel's own
without clashing.
"""
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PROTO = Path(__file__).resolve().parent.parent / "proto" / "kovrel" / "proto"


def reference_kobj():
    """protoc's `Kobj` message class, generated into a temporary folder."""
    protoc = shutil.which("protoc")
    if protoc is None:
        raise SystemExit("protoc not found")
    include = Path(protoc).resolve().parent.parent / "include"
    root = Path(tempfile.mkdtemp(prefix="kovrel_ref"))
    target = root / "kovrel_ref" / "proto"
    target.mkdir(parents=True)
    for schema in PROTO.glob("*.proto"):
        text = schema.read_text()
        text = re.sub(r"^package kovrel;", "package kovrel_ref;", text, flags=re.M)
        text = text.replace('import "kovrel/proto/', 'import "kovrel_ref/proto/')
        text = re.sub(r"\bkovrel\.(?=[A-Z])", "kovrel_ref.", text)
        (target / schema.name).write_text(text)
    files = [str(p.relative_to(root)) for p in sorted(target.glob("*.proto"))]
    subprocess.run([protoc, f"-I{root}", f"-I{include}", f"--python_out={root}", *files], check=True)
    sys.path.insert(0, str(root))
    from kovrel_ref.proto.kobj_pb2 import Kobj
    return Kobj

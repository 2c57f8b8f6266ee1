"""The native modules load in the main interpreter only: they keep process-wide
handles, so an import in a subinterpreter raises ImportError with a one-line
reason, and both interpreters go on."""
import json
import subprocess
import sys

import pytest

_interpreters = pytest.importorskip("_xxsubinterpreters")

# The main interpreter imports the module first; the subinterpreter then tries
# to import it and use it, reports what happened and goes on; the main one then
# makes and changes a panel.
SCRIPT = r'''
import json, os, sys
import _xxsubinterpreters as interpreters
import kovrel.proto.vectors_schema
from kovrel.render.panel import Panel

TRY_IMPORT = """
import importlib, os
try:
    module = importlib.import_module(name)
    if name == "kovrel.render.panel":
        module.Panel(None, "inner", 0.5, 0.5, 0.0, 0.0, "2d", 0)
    outcome = ["imported"]
except ImportError as error:
    outcome = ["ImportError", error.name, str(error)]
os.write(fd, repr(outcome).encode() + b"\\n")
"""

read, write = os.pipe()
inner = interpreters.create()
interpreters.run_string(inner, TRY_IMPORT, shared={"name": sys.argv[1], "fd": write})
interpreters.run_string(inner, "os.write(fd, repr(['alive', 6 * 7]).encode() + b'\\n')")
interpreters.destroy(inner)
os.close(write)
with os.fdopen(read) as lines:
    outcome, alive = [eval(line) for line in lines]

panel = Panel(None, "main", 0.5, 0.5, 0.0, 0.0, "2d", 0).set_width(0.25)
print(json.dumps([outcome, alive, panel.proto.panel.width.value]))
'''


@pytest.mark.parametrize("module", ["kovrel.render.panel", "kovrel.proto.vectors_schema"])
def test_an_import_in_a_subinterpreter_is_refused_and_both_go_on(module):
    done = subprocess.run([sys.executable, "-c", SCRIPT, module], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    (kind, name, message), alive, width = json.loads(done.stdout.splitlines()[-1])
    assert kind == "ImportError" and name == module
    assert message == (f"{module} cannot be imported in a subinterpreter: it keeps process-wide state, "
                       "so it loads in the main interpreter only")
    assert alive == ["alive", 42] and width == 0.25


# Every extension module of the package, tried in one subinterpreter without
# the main interpreter having imported any: each is refused under its own name.
EVERY_MODULE = r'''
import importlib.machinery, json, os, pathlib
import _xxsubinterpreters as interpreters
import kovrel

root = pathlib.Path(kovrel.__file__).parent
suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
names = sorted("kovrel." + ".".join(path.relative_to(root).parts)[: -len(suffix)]
               for path in root.rglob("*" + suffix))
read, write = os.pipe()
inner = interpreters.create()
interpreters.run_string(inner, """
import importlib, os
for name in names.split():
    try:
        importlib.import_module(name)
        outcome = "imported"
    except ImportError as error:
        outcome = "refused" if error.name == name else "refused for " + str(error.name)
    os.write(fd, (name + " " + outcome + "\\n").encode())
""", shared={"names": " ".join(names), "fd": write})
interpreters.destroy(inner)
os.close(write)
with os.fdopen(read) as lines:
    print(json.dumps([len(names), lines.read().splitlines()]))
'''


def test_every_extension_module_is_refused_in_a_subinterpreter():
    done = subprocess.run([sys.executable, "-c", EVERY_MODULE], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    count, outcomes = json.loads(done.stdout.splitlines()[-1])
    assert count > 40 and len(outcomes) == count
    assert [line for line in outcomes if not line.endswith(" refused")] == []

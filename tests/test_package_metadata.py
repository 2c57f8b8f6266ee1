"""What the package says about itself agrees with what builds it, what it holds and what it imports."""
import ast
import functools
import json
import re
import shutil
import subprocess
import sys
import tomllib
from importlib.metadata import PackageNotFoundError, metadata, packages_distributions, requires, version
from pathlib import Path

import pytest

packaging = pytest.importorskip("packaging")
from packaging.markers import default_environment  # noqa: E402
from packaging.requirements import Requirement  # noqa: E402
from packaging.specifiers import SpecifierSet  # noqa: E402
from packaging.utils import canonicalize_name  # noqa: E402

import kovrel  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
PYTHONS = [f"3.{minor}" for minor in range(6, 20)]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
OURS = SpecifierSet(PROJECT["project"]["requires-python"])
LOCK = {
    canonicalize_name(name): value
    for name, value in re.findall(r"^([\w.-]+)==(\S+)", (ROOT / "requirements.lock").read_text(), re.M)
}


# The protobuf compiler of an isolated build; the `make` flow builds with the system's.
BUILD_ONLY = {"grpcio-tools"}


def build_requirements(python):
    """The build requirements that pip installs on `python` ("3.10")."""
    environment = {**default_environment(), "python_version": python, "python_full_version": python + ".0"}
    requirements = map(Requirement, PROJECT["build-system"]["requires"])
    return [r for r in requirements if r.marker is None or r.marker.evaluate(environment)]


def test_requires_python_admits_only_pythons_that_build_it():
    admitted = [python for python in PYTHONS if python in OURS]
    pins = {requirement.name: requirement for requirement in build_requirements(admitted[0])}
    if version("numpy") not in pins["numpy"].specifier:
        pytest.skip("the NumPy installed is not one the build admits")
    numpy_builds_on = SpecifierSet(metadata("numpy")["Requires-Python"])
    assert admitted and all(python in numpy_builds_on for python in admitted)

    lists = [ROOT / "CMakeLists.txt", *(ROOT / "proto").rglob("CMakeLists.txt"), *(ROOT / "src").rglob("CMakeLists.txt")]
    cmake = "".join(path.read_text() for path in lists)
    assert set(re.findall(r"find_package\(Python (\S+)", cmake)) == {admitted[0]}


@pytest.mark.parametrize("python", PYTHONS[2:])
def test_build_requirements_are_ranges_the_lock_meets(python):
    """No pins (they resolve on one Python only, and pip then fails before it can say which
    Python kovrel requires); on a Python kovrel admits, the locked versions build it; below
    that, only the backend that writes the metadata is installed."""
    requirements = build_requirements(python)
    assert requirements
    for requirement in requirements:
        assert all(clause.operator not in ("==", "===") for clause in requirement.specifier), requirement
        if python in OURS and requirement.name not in BUILD_ONLY:
            assert LOCK[canonicalize_name(requirement.name)] in requirement.specifier, requirement
    if python not in OURS:
        assert [r.name for r in requirements] == ["scikit-build-core"]
    else:
        assert {r.name for r in requirements} >= {"scikit-build-core", "pybind11", "numpy", "protobuf", "grpcio-tools"}


def test_metadata_names_the_python_and_the_extras(tmp_path):
    """What pip reads before it builds: the backend writes it without compiling anything."""
    pytest.importorskip("scikit_build_core")
    script = "import sys\nfrom scikit_build_core import build\nprint(build.prepare_metadata_for_build_wheel(sys.argv[1]))"
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path)], cwd=ROOT, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    written = (tmp_path / done.stdout.strip().splitlines()[-1] / "METADATA").read_text()
    assert f"Requires-Python: {PROJECT['project']['requires-python']}" in written.splitlines()
    assert set(re.findall(r"^Provides-Extra: (\S+)", written, re.M)) == set(PROJECT["project"]["optional-dependencies"])


# --- optional dependencies ---------------------------------------------------------------

EXTRAS = PROJECT["project"].get("optional-dependencies", {})
BASE = {canonicalize_name(Requirement(text).name) for text in PROJECT["project"]["dependencies"]}


def extra_distributions(group):
    """The distributions that `pip install kovrel[group]` brings, kovrel's own extras unfolded."""
    found = set()
    for requirement in map(Requirement, EXTRAS[group]):
        if canonicalize_name(requirement.name) == "kovrel":
            found |= {name for extra in requirement.extras for name in extra_distributions(extra)}
        else:
            found.add(canonicalize_name(requirement.name))
    return found


@pytest.mark.parametrize(
    "requirement",
    [r for group in EXTRAS.values() for r in map(Requirement, group) if canonicalize_name(r.name) != "kovrel"],
    ids=str,
)
def test_optional_lower_bounds_are_met_by_the_lock(requirement):
    assert any(clause.operator == ">=" for clause in requirement.specifier), "give a lower bound"
    assert LOCK[canonicalize_name(requirement.name)] in requirement.specifier


def test_all_is_every_group():
    assert extra_distributions("all") == set().union(*(extra_distributions(g) for g in EXTRAS if g != "all"))


# The optional groups a module's imports need. Every module whose imports reach past
# protobuf and NumPy has a row here.
AREAS = {
    "kovrel.cockpit": ["torch"],
    "kovrel.explain.torch.algorithms.classifier_explainer": ["torch"],
    "kovrel.explain.torch.algorithms.darknet.detector_explainer": ["torch"],
    "kovrel.explain.keras.kovrel_pruning": ["keras"],
    "kovrel.explain.keras.picture_io": ["keras"],
    "kovrel.explain.keras.algorithms.mask_explainer": ["keras"],
    "kovrel.explain.tsne": ["tsne"],
    "kovrel.explain.EmbeddingView": ["tsne"],
    "kovrel.reveal_internals": ["onnx"],
    "kovrel.snapshot": ["onnx"],
    "kovrel._convert": ["torch", "keras", "onnx"],  # export_torch needs torch, export_keras tf2onnx
    "kovrel.analytics.mixpanel": ["analytics"],
    "kovrel.analytics.async_buffered_consumer": ["analytics"],
    "kovrel.analytics.event_relay": ["analytics"],
    "kovrel.analytics.kanalytics": ["analytics"],
}

NATIVE = ROOT / "src" / "native"
# A native module that calls the core's import_libraries imports what core/explain.cpp names.
SHARED_IMPORTS = {"import_libraries(": NATIVE / "core" / "explain.cpp"}


def module_sources():
    """Import path -> the source files whose imports the module makes."""
    sources = {}
    for path in NATIVE.rglob("*.cpp"):
        relative = path.relative_to(NATIVE)
        if relative.parts[0] in ("core", "proto"):
            continue
        text = path.read_text()
        sources["kovrel." + ".".join(relative.with_suffix("").parts)] = [path] + [
            shared for call, shared in SHARED_IMPORTS.items() if call in text
        ]
    for root in (ROOT / "src" / "kovrel", ROOT / "standin" / "kovrel"):
        for path in root.rglob("*.py"):
            parts = path.relative_to(root).with_suffix("").parts
            name = ".".join(("kovrel",) + (parts[:-1] if parts[-1] == "__init__" else parts))
            sources.setdefault(name, []).append(path)
    return sources


def imported_names(path, module):
    """The absolute names that a source file imports, and whether each is imported with the
    module (a Python import inside a function is made by that function's caller)."""
    if path.suffix == ".cpp":
        return {(name, True) for name in re.findall(r'import(?:_from)?\("([\w.]+)"', path.read_text())}
    tree = ast.parse(path.read_text())
    at_load = {id(node) for statement in tree.body if not isinstance(statement, (ast.FunctionDef, ast.ClassDef))
               for node in ast.walk(statement)}
    package = module if path.name == "__init__.py" else module.rpartition(".")[0]
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names |= {(alias.name, id(node) in at_load) for alias in node.names}
        elif isinstance(node, ast.ImportFrom):
            base = package.rsplit(".", node.level - 1)[0] if node.level else ""
            names.add((".".join(filter(None, (base, node.module))), id(node) in at_load))
    return names


@functools.cache
def providers():
    return packages_distributions()


def distributions_needed(module, sources, seen):
    """The distributions outside the standard library that importing and using `module` needs,
    through the kovrel modules it imports as it loads."""
    seen.add(module)
    needed = set()
    for path in sources[module]:
        for name, at_load in imported_names(path, module):
            top = name.partition(".")[0]
            if top == "kovrel":
                inner = max((m for m in sources if name == m or name.startswith(m + ".")), key=len, default=None)
                if at_load and inner is not None and inner not in seen:
                    needed |= distributions_needed(inner, sources, seen)
            elif top not in sys.stdlib_module_names:
                assert top in providers(), f"{module} imports {name}, which no installed distribution provides"
                needed.add(frozenset(map(canonicalize_name, providers()[top])))
    return needed


def test_areas_name_modules_of_the_package():
    assert set(AREAS) <= set(module_sources())
    assert {group for groups in AREAS.values() for group in groups} <= set(EXTRAS)


@pytest.mark.parametrize("module", sorted(module_sources()))
def test_each_module_imports_only_what_its_groups_bring(module):
    sources = module_sources()
    brought = BASE.union(*(extra_distributions(group) for group in AREAS.get(module, [])))
    missing = [sorted(any_of) for any_of in distributions_needed(module, sources, set()) if not any_of & brought]
    assert not missing, f"{module} needs {missing}: add them to its groups in pyproject.toml and AREAS"


# Hides the top-level modules named in `hidden` from the import system, as if not installed.
HIDE_LIBRARIES = """
class NotInstalled:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in hidden:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None

sys.meta_path.insert(0, NotInstalled())
"""

# A fresh interpreter in which the names given after the module are not installed.
WITHOUT_LIBRARIES = """
import importlib, json, sys

module, use, hidden = sys.argv[1], sys.argv[2], set(sys.argv[3:])
""" + HIDE_LIBRARIES + """try:
    exec(use, {"module": importlib.import_module(module)})
    print(json.dumps(None))
except ImportError as error:
    cause = error.__cause__
    print(json.dumps({"type": type(error).__name__, "name": error.name, "message": str(error),
                      "cause": cause and [type(cause).__name__, cause.name, str(cause)]}))
"""

# Modules that import their libraries in the calls that need them rather than as they load,
# with such a call; "" where none can be made without the libraries (only the calls for a
# PyTorch model import PyTorch).
ON_USE = {
    "kovrel.cockpit": "",
    "kovrel.explain.keras.kovrel_pruning": "module.kovrel_pruning().pruning_model(None, None)",
    "kovrel.snapshot": "from types import SimpleNamespace\n"
                       "from kovrel.proto.envelope_schema import Kobj\n"
                       "model = Kobj(type='Onnx')\n"
                       "model.onnx.onnx_filepath = 'model.onnx'\n"
                       "module.Snapshot(None).capture({'model': SimpleNamespace(copy=model)})",
}


@pytest.mark.parametrize("module", sorted(m for m in AREAS if module_sources()[m][0].suffix == ".cpp"))
def test_a_module_used_without_its_group_names_the_group(module, tmp_path):
    """The package's own modules: the import error that a missing library raises keeps its
    type and name, has the import system's error as its cause and ends with the install
    command of the group that brings the library."""
    (group,) = AREAS[module]
    brought = extra_distributions(group) - BASE
    hidden = {top for top, names in providers().items() if set(map(canonicalize_name, names)) <= brought}
    use = ON_USE.get(module, "")
    done = subprocess.run([sys.executable, "-c", WITHOUT_LIBRARIES, module, use, *sorted(hidden)],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    if module in ON_USE and not use:
        assert report is None  # it loads
        return
    missing = report["name"]
    assert missing.partition(".")[0] in hidden
    original = f"No module named {missing!r}"
    assert report == {"type": "ModuleNotFoundError", "name": missing,
                      "message": f'{original}; it comes with the group "{group}": pip install "kovrel[{group}]"',
                      "cause": ["ModuleNotFoundError", missing, original]}


def test_a_keras_export_without_the_onnx_group_names_the_group_and_saves_nothing(tmp_path):
    use = "module.k_model(None).keras(object(), output_path='model.onnx')"
    done = subprocess.run([sys.executable, "-c", WITHOUT_LIBRARIES, "kovrel.context", use, "tf2onnx", "onnx"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    original = "No module named 'tf2onnx'"
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {
        "type": "ModuleNotFoundError", "name": "tf2onnx",
        "message": f'{original}; it comes with the group "onnx": pip install "kovrel[onnx]"',
        "cause": ["ModuleNotFoundError", "tf2onnx", original]}
    assert list(tmp_path.iterdir()) == []  # no Keras model saved in place of the export


@pytest.mark.parametrize("hidden, use", [
    ("torch", "module.k_model(None).torch(object(), name='model.onnx')"),
    ("onnx", "import torch\nmodule.k_model(None).torch(torch.nn.Linear(2, 1), torch.zeros(1, 2), name='model.onnx')"),
], ids=["without torch", "without onnx"])
def test_a_pytorch_export_without_the_torch_group_names_the_group_and_writes_nothing(tmp_path, hidden, use):
    """The torch group brings both libraries that the export imports; a missing one is named
    before anything is traced (PyTorch itself says only "Module onnx is not installed!")."""
    done = subprocess.run([sys.executable, "-c", WITHOUT_LIBRARIES, "kovrel.context", use, hidden],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    original = f"No module named {hidden!r}"
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {
        "type": "ModuleNotFoundError", "name": hidden,
        "message": f'{original}; it comes with the group "torch": pip install "kovrel[torch]"',
        "cause": ["ModuleNotFoundError", hidden, original]}
    assert list(tmp_path.iterdir()) == []


def hidden_but(groups):
    """The top-level modules that a `pip install ".[groups]"` would not bring, of those that
    the all group brings here."""
    brought = installed_with(BASE.union(*map(extra_distributions, groups)))
    others = installed_with(BASE | extra_distributions("all")) - brought
    return sorted(top for top, names in providers().items() if set(map(canonicalize_name, names)) <= others)


def test_the_torch_group_brings_what_the_pytorch_export_needs(tmp_path):
    """`pip install ".[torch]"`, then a PyTorch model exported, as the cockpit pushes it."""
    use = "import torch\nmodule.k_model(None).torch(torch.nn.Linear(2, 1), torch.zeros(1, 2), name='model.onnx')"
    done = subprocess.run([sys.executable, "-c", WITHOUT_LIBRARIES, "kovrel.context", use, *hidden_but(["torch"])],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) is None
    assert (tmp_path / "model.onnx").stat().st_size > 0


def installed_with(names):
    """The distributions `names` and every one that they require, as installed here."""
    found, todo = set(), list(names)
    while todo:
        name = todo.pop()
        if name in found:
            continue
        found.add(name)
        try:
            requirements = requires(name) or []
        except PackageNotFoundError:
            continue
        for requirement in map(Requirement, requirements):
            if requirement.marker is None or requirement.marker.evaluate({"extra": ""}):
                todo.append(canonicalize_name(requirement.name))
    return found


EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.name)
def test_the_examples_run_on_what_the_all_group_brings(example):
    """`pip install ".[all]"`, then the tour: each library that an example imports comes with it."""
    brought = installed_with(BASE | extra_distributions("all"))
    imported = {name.partition(".")[0] for name, _ in imported_names(example, "examples." + example.stem)}
    libraries = imported - sys.stdlib_module_names - {"kovrel"} - {path.stem for path in EXAMPLES}
    missing = sorted(top for top in libraries if not set(map(canonicalize_name, providers()[top])) & brought)
    assert not missing, f"{example.name} imports {missing}, which no group brings: add them to pyproject.toml"


# An example run as a script, in a fresh interpreter in which the names given after its
# arguments are not installed: python -c EXAMPLE_WITHOUT_LIBRARIES example [arguments] -- hidden...
EXAMPLE_WITHOUT_LIBRARIES = """
import os, runpy, sys

split = sys.argv.index("--")
example, arguments, hidden = sys.argv[1], sys.argv[2:split], set(sys.argv[split + 1:])
""" + HIDE_LIBRARIES + """sys.argv = [example, *arguments]
sys.path.insert(0, os.path.dirname(example))
runpy.run_path(example, run_name="__main__")
"""

# An example, the groups installed (or one library hidden by name), and the part that stops
# with the groups it needs; the tour stops with the line of its part, then its own.
MISSING = [
    ("tour_cockpit.py", [], "tour_cockpit.py", "torch"),
    ("tour_cockpit.py", "onnx", "tour_cockpit.py", "torch"),  # the push to the engine exports ONNX
    ("tour_onnx.py", ["onnx"], "tour_onnx.py", "onnx,torch"),
    ("tour_explain.py", ["onnx"], "tour_explain.py", "torch,tsne"),
    ("analytics_usage.py", ["torch"], "analytics_usage.py", "analytics"),
    ("tour.py", ["torch", "tsne", "analytics"], "tour_onnx.py", "onnx,torch"),
]


@pytest.mark.parametrize("example, installed, part, groups", MISSING,
                         ids=[f"{e} with .[{','.join(i)}]" if isinstance(i, list) else f"{e} without {i}"
                              for e, i, _, _ in MISSING])
def test_an_example_without_its_groups_names_them_before_it_sends_anything(engine, tmp_path, example, installed,
                                                                           part, groups):
    """`pip install ".[groups]"` with groups too few, then an example: it stops with a line that
    names the groups it needs, before it sends anything (or starts an engine)."""
    hidden = [installed] if isinstance(installed, str) else hidden_but(installed)
    done = subprocess.run([sys.executable, "-c", EXAMPLE_WITHOUT_LIBRARIES, str(ROOT / "examples" / example),
                           str(tmp_path), "--", *hidden], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stderr[-3000:]
    lines = done.stderr.splitlines()
    assert lines[0].startswith(f"{part} needs the group") and lines[0].endswith(f'pip install "kovrel[{groups}]"')
    assert lines[1:] == (['The whole tour needs the groups "torch", "onnx", "tsne" and "analytics": '
                          'pip install "kovrel[torch,onnx,tsne,analytics]"'] if example == "tour.py" else [])
    assert engine.received == [] and "engine:" not in done.stdout


# --- what the package holds ---------------------------------------------------------------

WALK = """
import importlib, json, pkgutil, kovrel
names, failed = [], []
for info in pkgutil.walk_packages(kovrel.__path__, "kovrel.", onerror=failed.append):
    names.append(info.name)
    try:
        importlib.import_module(info.name)
    except Exception as error:
        failed.append(f"{info.name}: {error!r}")
print(json.dumps({"names": names, "failed": failed}))
"""


def test_every_module_the_package_lists_imports():
    """Documentation tools walk the package and import what it lists: the native core
    library is no module, so it lies where the import system does not look."""
    done = subprocess.run([sys.executable, "-c", WALK], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert not [name for name in report["names"] if "libkovrel" in name]
    assert report["failed"] == []
    assert {"kovrel.render.panel", "kovrel.cockpit", "kovrel.proto.envelope_schema"} <= set(report["names"])


def test_each_module_finds_the_core_from_its_own_folder():
    """A module that links the core looks for it in kovrel.libs through a path relative
    to itself alone: an absolute folder would point into the build tree, an empty entry
    at the working directory."""
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("no readelf")
    package = Path(kovrel.__file__).parent
    libs = package.with_name("kovrel.libs")
    assert (libs / "libkovrel_core.so").is_file()
    assert not list(package.rglob("libkovrel_core*"))
    linking = 0
    for module in package.rglob("*.so"):
        dynamic = subprocess.run([readelf, "-d", str(module)], capture_output=True, text=True, check=True).stdout
        if "[libkovrel_core.so]" not in dynamic:
            continue
        linking += 1
        (runpath,) = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
        assert runpath.startswith("$ORIGIN/") and ":" not in runpath, (module, runpath)
        assert (module.parent / runpath.removeprefix("$ORIGIN/")).resolve() == libs.resolve(), (module, runpath)
    assert linking > 20

"""What the package says about itself agrees with what builds it."""
import re
import tomllib
from importlib.metadata import metadata, version
from pathlib import Path

import pytest

packaging = pytest.importorskip("packaging")
from packaging.requirements import Requirement  # noqa: E402
from packaging.specifiers import SpecifierSet  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
PYTHONS = [f"3.{minor}" for minor in range(6, 20)]


def test_requires_python_admits_only_pythons_that_build_it():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    ours = SpecifierSet(project["project"]["requires-python"])
    pins = {requirement.name: requirement for requirement in map(Requirement, project["build-system"]["requires"])}
    if version("numpy") not in pins["numpy"].specifier:
        pytest.skip("the NumPy installed is not the one the build pins")
    numpy_builds_on = SpecifierSet(metadata("numpy")["Requires-Python"])
    admitted = [python for python in PYTHONS if python in ours]
    assert admitted and all(python in numpy_builds_on for python in admitted)

    lists = [ROOT / "CMakeLists.txt", *(ROOT / "proto").rglob("CMakeLists.txt"), *(ROOT / "src").rglob("CMakeLists.txt")]
    cmake = "".join(path.read_text() for path in lists)
    assert set(re.findall(r"find_package\(Python (\S+)", cmake)) == {admitted[0]}

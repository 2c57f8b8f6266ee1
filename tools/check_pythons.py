#!/usr/bin/env python3
"""Builds and imports kovrel on each Python from 3.11 to 3.13 that this machine has.

    python3 tools/check_pythons.py          every version from 3.11 to 3.13 found
    python3 tools/check_pythons.py 3.13     only the versions named

For each version, as a user installs it: `pip install .` into a throw-away
virtual environment (isolated build, pip's cache reused), then, from outside
the checkout, an import of every package and every extension module of the
installed kovrel. A module that needs an optional group that is not installed
may fail only with the import error that names that group (`... it comes with
the group "tsne": pip install "kovrel[tsne]"`); any other failure fails the
check. The versions build side by side, sharing the machine's cores; a version
the machine lacks is skipped with a line saying so. Exits non-zero when any
version fails, after printing the end of its log.

Each version's interpreter is the first that runs, has that version, venv and
the headers that extensions compile against, among: pythonX.Y on PATH, pyenv's
versions folder ($PYENV_ROOT, else ~/.pyenv; the newest release first), then
/usr/local/bin and /usr/bin.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

VERSIONS = ("3.11", "3.12", "3.13")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_TIMEOUT = 45 * 60
IMPORT_TIMEOUT = 10 * 60

# Run by each candidate interpreter: its version, and whether it can make a
# virtual environment and compile an extension.
PROBE = """
import sys
print("%d.%d %s" % (sys.version_info[0], sys.version_info[1], sys.version.split()[0]))
try:
    import ensurepip, os, sysconfig, venv
    usable = os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
except ImportError:
    usable = False
print("usable" if usable else "incomplete")
"""


def candidates(version):
    on_path = shutil.which("python" + version)
    if on_path:
        yield on_path
    pyenv = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = glob.glob(os.path.join(pyenv, "versions", version + ".*", "bin", "python" + version))

    def release(path):
        name = path.split(os.sep)[-3]
        return [int(part) if part.isdigit() else -1 for part in re.split(r"[.]", name)]

    yield from sorted(found, key=release, reverse=True)
    for folder in ("/usr/local/bin", "/usr/bin"):
        yield os.path.join(folder, "python" + version)


def find_python(version):
    """(interpreter, full version), or (None, why not) when the machine has none usable."""
    tried, incomplete = set(), []
    for path in candidates(version):
        if path in tried or not os.access(path, os.X_OK):
            continue
        tried.add(path)
        try:
            done = subprocess.run([path, "-I", "-c", PROBE], capture_output=True, text=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            continue  # a launcher that has no such version, or no interpreter at all
        words = done.stdout.split()
        if done.returncode != 0 or len(words) != 3 or words[0] != version:
            continue
        if words[2] == "usable":
            return path, words[1]
        incomplete.append(path)
    if incomplete:
        return None, "only %s, without venv or the Python headers" % ", ".join(incomplete)
    return None, "not on this machine"


def import_every_module():
    """Run inside a throw-away environment: imports every package and extension
    module of the installed kovrel (the plain modules load with them as they
    need them); prints one line of counts, or the failures, and exits non-zero
    on any."""
    import importlib
    import importlib.machinery
    import importlib.metadata
    import traceback

    import kovrel

    package = os.path.dirname(kovrel.__file__)
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    modules, native = [], set()
    for folder, folders, files in os.walk(package):
        folders[:] = sorted(f for f in folders if f != "__pycache__")
        inside = os.path.relpath(folder, package)
        prefix = "kovrel" if inside == "." else "kovrel." + inside.replace(os.sep, ".")
        for name in sorted(files):
            if name == "__init__.py":
                modules.append(prefix)
            else:
                suffix = next((s for s in suffixes if name.endswith(s)), None)
                if suffix:
                    modules.append(prefix + "." + name[: -len(suffix)])
                    native.add(modules[-1])

    # The distributions of each optional group, as the package's metadata lists them.
    groups = {}
    for requirement in importlib.metadata.requires("kovrel") or []:
        extra = re.search(r"""extra\s*==\s*["']([\w-]+)["']""", requirement)
        if extra:
            groups.setdefault(extra.group(1), []).append(re.match(r"[\w.-]+", requirement).group(0))

    def absent(group):
        for distribution in groups.get(group, []):
            try:
                importlib.metadata.distribution(distribution)
            except importlib.metadata.PackageNotFoundError:
                return True
        return False

    failed, skipped = [], {}
    for module in modules:
        try:
            importlib.import_module(module)
        except ImportError as error:
            named = re.search(r'it comes with the group "([\w-]+)": pip install "kovrel\[\1\]"$', str(error))
            if named and absent(named.group(1)):
                skipped.setdefault(named.group(1), []).append(module)
            else:
                failed.append((module, traceback.format_exc()))
        except BaseException:
            failed.append((module, traceback.format_exc()))
    for module, trace in failed:
        print("%s failed to import:\n%s" % (module, trace.rstrip()))
    if not native:
        sys.exit("no extension module found in %s" % package)
    left_out = {f for f, _ in failed}.union(*skipped.values())
    done = [m for m in modules if m not in left_out]
    line = "imported %d modules (%d native)" % (len(done), len(native.intersection(done)))
    if skipped:
        line += "; skipped %d whose group is not installed (%s)" % (
            sum(map(len, skipped.values())), ", ".join("%s: %d" % (g, len(n)) for g, n in sorted(skipped.items())))
    print(line)
    sys.exit(1 if failed else 0)


def check(version, python, jobs, results):
    """Builds and imports on one interpreter; results[version] = (ok, line, log)."""
    started = time.monotonic()
    folder = tempfile.mkdtemp(prefix="kovrel-py%s-" % version)
    environment = os.path.join(folder, "venv")
    log_path = os.path.join(folder, "build.log")
    env = dict(os.environ, PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1", CMAKE_BUILD_PARALLEL_LEVEL=str(jobs))
    env.pop("PYTHONPATH", None)
    env.pop("PYTHONHOME", None)
    env.pop("VIRTUAL_ENV", None)
    ok, line = False, ""
    try:
        with open(log_path, "w") as log:
            steps = [
                ("virtual environment", [python, "-m", "venv", environment], ROOT, 300),
                ("pip install .", [os.path.join(environment, "bin", "python"), "-m", "pip", "install", "-q", ROOT],
                 ROOT, BUILD_TIMEOUT),
                ("import", [os.path.join(environment, "bin", "python"), "-I", os.path.abspath(__file__),
                            "--import-every-module"], folder, IMPORT_TIMEOUT),
            ]
            for what, command, cwd, timeout in steps:
                log.write("$ %s\n" % " ".join(command))
                log.flush()
                try:
                    done = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                          stderr=subprocess.STDOUT, timeout=timeout)
                except subprocess.TimeoutExpired:
                    line = "%s did not end within %d s" % (what, timeout)
                    break
                if done.returncode != 0:
                    line = "%s failed (exit code %d)" % (what, done.returncode)
                    break
            else:
                ok = True
        with open(log_path, errors="replace") as log:
            lines = log.read().splitlines()
        if ok:
            line = "built and %s" % lines[-1]
        results[version] = (ok, "%s in %.0f s" % (line, time.monotonic() - started), lines)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main(arguments):
    if arguments == ["--import-every-module"]:
        import_every_module()
    if any(a in ("-h", "--help") for a in arguments):
        print(__doc__.strip())
        return 0
    unknown = [a for a in arguments if a not in VERSIONS]
    if unknown:
        sys.exit("usage: tools/check_pythons.py [%s]...; unknown: %s" % ("|".join(VERSIONS), " ".join(unknown)))
    wanted = arguments or list(VERSIONS)

    found = {}
    for version in wanted:
        python, what = find_python(version)
        if python:
            found[version] = (python, what)
        else:
            print("python %s: %s, skipped" % (version, what), flush=True)
    if not found:
        print("check_pythons: none of Python %s on this machine, nothing checked" % ", ".join(wanted))
        return 0
    # The builds share the cores (one more job each, as they do not all compile at once).
    jobs = -(-(os.cpu_count() or 1) // len(found)) + 1
    print("check_pythons: pip install . and an import of every extension module on %s%s" % (", ".join(
        "%s (%s)" % (release, python) for python, release in found.values()), ", side by side" if len(found) > 1 else ""),
        flush=True)

    started = time.monotonic()
    results = {}
    threads = [threading.Thread(target=check, args=(version, python, jobs, results))
               for version, (python, _) in found.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    failures = 0
    for version, (_, release) in found.items():
        ok, line, lines = results.get(version, (False, "the check itself failed", []))
        if not ok:
            failures += 1
            print("---- python %s: the end of its log" % release)
            shown = lines[-120:]
            errors = [l for l in lines[:-120] if re.search(r"\berror\b", l)][:40]
            print("\n".join(errors + (["..."] if errors else []) + shown))
        print("python %s: %s" % (release, line if ok else "FAILED: " + line), flush=True)
    print("check_pythons: %d of %d Pythons passed in %.0f s" % (len(found) - failures, len(found),
                                                                time.monotonic() - started))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

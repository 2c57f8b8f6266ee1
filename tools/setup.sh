#!/usr/bin/env bash
# Sets up everything kovrel needs and builds it; fast when nothing changed.
#   1. the protobuf compiler (Debian package), if missing;
#   2. a virtual environment with the pinned dependencies (requirements.lock),
#      shared by every checkout on this machine and reused while the pins match;
#   3. the package itself, built by CMake through scikit-build-core.
# Prints the environment's python on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { echo "setup: $*" >&2; }

if ! command -v protoc >/dev/null || [ ! -f /usr/include/google/protobuf/wrappers.proto ]; then
    log "installing the protobuf compiler"
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq protobuf-compiler libprotobuf-dev >&2
fi

python=${PYTHON:-python3}
venv=${KOVREL_VENV:-$HOME/.cache/kovrel/venv}
stamp="$venv/.kovrel-lock"
want="$($python --version 2>&1) $(sha256sum requirements.lock | cut -d' ' -f1)"
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    log "installing the pinned dependencies into $venv (minutes on a fresh machine)"
    [ -x "$venv/bin/python" ] || $python -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade "pip==26.3" >&2
    # The lock is the whole resolved set, so nothing beyond it is installed: it
    # leaves out the torch compiler's triton, which crashes the interpreter when
    # it loads after TensorFlow (kovrel never compiles torch models).
    # pip names every local index folder it skips: keep its other output.
    "$venv/bin/python" -m pip install -q --no-deps -r requirements.lock 2>&1 | { grep -v "is ignored: it is neither" || true; } >&2
    "$venv/bin/python" -m pip uninstall -q -y triton >&2 2>/dev/null || true
    echo "$want" > "$stamp"
else
    log "dependencies up to date in $venv"
fi

log "building kovrel"
# The build folder stays in the tree, so that rebuilds are incremental.
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps --force-reinstall -C build-dir="build/{wheel_tag}" . >&2
echo "$venv/bin/python"

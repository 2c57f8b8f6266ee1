#!/usr/bin/env bash
# Incremental developer build, without touching the installed package.
#   tools/dev.sh build [targets...]   build (all, or the named targets) into build/dev-$KOVREL_DEV
#   tools/dev.sh test [pytest args]   build everything, then run pytest on the staged package
#   tools/dev.sh python [args]        run the environment's python on the staged package
# Targets are import paths with "_" for ".": kovrel_render_panel, kovrel_proto_vectors_schema...
# The staged package lives in build/dev-$KOVREL_DEV/stage (KOVREL_DEV defaults to "main").
set -euo pipefail
cd "$(dirname "$0")/.."
py=${KOVREL_VENV:-$HOME/.cache/kovrel/venv}/bin/python
dir=build/dev-${KOVREL_DEV:-main}
if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$py" \
          -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
what=${1:-build}; shift || true
case "$what" in
    build)
        if [ $# -gt 0 ]; then cmake --build "$dir" --target kovrel_python "$@"; else cmake --build "$dir"; fi ;;
    test)
        cmake --build "$dir"
        PYTHONPATH="$PWD/$dir/stage" exec "$py" -m pytest "$@" ;;
    python)
        PYTHONPATH="$PWD/$dir/stage" exec "$py" "$@" ;;
    *) echo "usage: tools/dev.sh build|test|python ..." >&2; exit 2 ;;
esac

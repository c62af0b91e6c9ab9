# Sourced by the scripts beside it: where the repository and the build trees are, and the one way
# a build tree is configured and built for a CPython 3.14 interpreter.
# shellcheck shell=bash

# The repository (this folder's parent) and the folder of the build trees (VARNOK_BUILD_DIR moves it).
# shellcheck disable=SC2034  # read by the scripts that source this file
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck disable=SC2034
build_root="${VARNOK_BUILD_DIR:-$repo/build}"

# configure_build DIR PYTHON [CMAKE_OPTION...]: configures build tree DIR of the repository for
# the interpreter command PYTHON (python3.14 or python3.14d), printing only CMake's warnings and errors.
# The options name the configuration as one of CMakePresets.json (--preset tsan); DIR replaces
# the preset's own build folder, so VARNOK_BUILD_DIR moves every tree.
configure_build() {
    local dir="$1" python="$2"
    shift 2
    cmake -S "$repo" -B "$dir" -DPython_EXECUTABLE="$(command -v "$python")" "$@" >/dev/null
}

# run_build DIR [OPTION...]: builds DIR on every processor; options go to cmake --build (--target ...).
run_build() {
    local dir="$1"
    shift
    cmake --build "$dir" --parallel "$(nproc)" "$@"
}

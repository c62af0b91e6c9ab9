#!/usr/bin/env bash
# Builds the release flavour quietly, then runs a Python script of the repository against it,
# passing the built example plugins' folder: run-built.sh examples/demo.py | bench/bench_process.py
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dir="$build_root/py314-release"
script="$1"
shift
log="$build_root/$(basename "$script" .py)-build.log"

# The build's own output goes to a log so the script's stays readable; it is shown on failure.
mkdir -p "$build_root"
if ! "$repo/scripts/build.sh" release >"$log" 2>&1; then
    cat "$log" >&2
    echo "run-built.sh: the release build failed (log: $log)" >&2
    exit 1
fi

PYTHONPATH="$dir/python" exec python3.14 "$repo/$script" "$dir/examples/plugins" "$@"

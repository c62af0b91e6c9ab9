#!/usr/bin/env bash
# Builds the release flavour and runs the process() benchmark against the built example plugins.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_root="${VARNOK_BUILD_DIR:-$repo/build}"
dir="$build_root/py314-release"
log="$build_root/bench-build.log"

# The build's own output goes to a log so the table stays readable; it is shown on failure.
mkdir -p "$build_root"
if ! "$repo/scripts/build.sh" release >"$log" 2>&1; then
    cat "$log" >&2
    echo "bench.sh: the release build failed (log: $log)" >&2
    exit 1
fi

PYTHONPATH="$dir/python" exec python3.14 "$repo/bench/bench_process.py" "$dir/examples/plugins"

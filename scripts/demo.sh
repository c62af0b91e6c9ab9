#!/usr/bin/env bash
# Builds the release flavour and runs examples/demo.py against the built example plugins.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_root="${VARNOK_BUILD_DIR:-$repo/build}"
dir="$build_root/py314-release"
log="$build_root/demo-build.log"

# The build's own output goes to a log so the demo's stays short; it is shown on failure.
mkdir -p "$build_root"
if ! "$repo/scripts/build.sh" release >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo.sh: the release build failed (log: $log)" >&2
    exit 1
fi

PYTHONPATH="$dir/python" exec python3.14 "$repo/examples/demo.py" "$dir/examples/plugins"

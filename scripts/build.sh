#!/usr/bin/env bash
# Configures and builds the module, the test plugins and the examples for one interpreter:
# build.sh release (python3.14) or build.sh debug (python3.14d). Prints nothing but the build's own output.
set -euo pipefail

flavour="${1:-release}"
case "$flavour" in
    release) python=python3.14; build_type=Release ;;
    debug) python=python3.14d; build_type=Debug ;;
    *) echo "build.sh: unknown flavour '$flavour' (release or debug)" >&2; exit 2 ;;
esac

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dir="$build_root/py314-$flavour"

configure_build "$dir" "$python" -DCMAKE_BUILD_TYPE="$build_type"
run_build "$dir"

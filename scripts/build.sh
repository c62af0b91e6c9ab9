#!/usr/bin/env bash
# Configures and builds the module, the test plugins and the examples for one interpreter:
# build.sh release (python3.14) or build.sh debug (python3.14d). Prints nothing but the build's own output.
set -euo pipefail

flavour="${1:-release}"
case "$flavour" in
    release) python=python3.14 ;;
    debug) python=python3.14d ;;
    *) echo "build.sh: unknown flavour '$flavour' (release or debug)" >&2; exit 2 ;;
esac

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dir="$build_root/py314-$flavour"

configure_build "$dir" "$python" --preset "$flavour"
run_build "$dir"

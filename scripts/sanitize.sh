#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs the suite under python3.14.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${VARNOK_BUILD_DIR:-$repo/build}/py314-sanitize"
cd "$repo"

cmake -S "$repo" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOK_SANITIZE=ON \
    -DPython_EXECUTABLE="$(command -v python3.14)" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"

# The interpreter itself is not instrumented, so the runtimes are preloaded. Leak reports would
# list the interpreter's own allocations; an impossible allocation (tested on purpose) must
# return null rather than abort.
runtimes="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
VARNOK_BUILD="$dir" LD_PRELOAD="$runtimes" \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    python3.14 -m pytest -q -p no:cacheprovider tests "$@"

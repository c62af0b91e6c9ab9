#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs the suite under python3.14
# with leak detection on: a leak in module code fails the run.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dir="$build_root/py314-sanitize"
cd "$repo"

configure_build "$dir" python3.14 --preset sanitize
run_build "$dir"

# The tools the suite starts (compilers, binutils, cmake, wine) are not under test:
# they run through shims that drop the preloaded runtimes, so their own exit-time leaks do not
# count. Every interpreter the suite starts is checked like the suite's own process.
plain="$dir/plain-tools"
rm -rf "$plain"
mkdir -p "$plain"
for tool in cc c++ gcc g++ clang clang++ cpp ld as ar nm objdump readelf strip cmake ctest ninja make \
    pkg-config pkgconf x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++ wine wine64; do
    real="$(command -v "$tool" || true)"
    [ -n "$real" ] || continue
    printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$real" >"$plain/$tool"
    chmod +x "$plain/$tool"
done

# The interpreter itself is not instrumented, so the runtimes are preloaded. An impossible
# allocation (tested on purpose) must return null rather than abort. The suppressions cover
# only what the test plugins keep on purpose; the interpreter frees what it allocated.
runtimes="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
PATH="$plain:$PATH" VARNOK_BUILD="$dir" LD_PRELOAD="$runtimes" \
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    LSAN_OPTIONS=suppressions="$repo/tests/sanitizers/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    python3.14 -m pytest -q -p no:cacheprovider tests "$@"

#!/usr/bin/env bash
# Builds and runs the whole test suite under the release and the debug CPython 3.14 interpreters.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_root="${VARNOK_BUILD_DIR:-$repo/build}"
cd "$repo"

flavours=(release)
if command -v python3.14d >/dev/null 2>&1; then
    flavours+=(debug)
else
    echo "test.sh: python3.14d not found; running the release interpreter only" >&2
fi

status=0
for flavour in "${flavours[@]}"; do
    python=python3.14
    [ "$flavour" = debug ] && python=python3.14d
    echo "=== building for $python"
    scripts/build.sh "$flavour"
    core_tests="$build_root/py314-$flavour/tests/core"
    if [ "$flavour" = release ] && [ -f "$core_tests/CTestTestfile.cmake" ]; then
        echo "=== C++ core tests"
        ctest --test-dir "$core_tests" --output-on-failure || status=$?
    fi
    echo "=== pytest under $python"
    VARNOK_BUILD="$build_root/py314-$flavour" "$python" -m pytest -q -p no:cacheprovider tests "$@" || status=$?
done
# The Windows x64 cross build, its C++ tests and the checker under wine64 (VARNOK_SKIP_WINDOWS=1 skips).
if [ "${VARNOK_SKIP_WINDOWS:-0}" != 1 ]; then
    echo "=== Windows x64 cross build under wine64"
    scripts/test-windows.sh || status=$?
fi
exit "$status"

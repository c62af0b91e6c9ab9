#!/usr/bin/env bash
# Builds and runs the whole test suite: for the release (python3.14) and the debug (python3.14d)
# interpreter a build, the C++ core tests and the Python suite spread over the machine's cores,
# and the Windows x64 cross build under wine64. The three share nothing on disk and run at once,
# each into its own log, printed when it ends with the time of every stage. Arguments go to pytest.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
logs="$build_root/test-logs"
cd "$repo"
mkdir -p "$logs"

flavours=(release)
if command -v python3.14d >/dev/null 2>&1; then
    flavours+=(debug)
else
    echo "test.sh: python3.14d not found; running the release interpreter only" >&2
fi

stage() {  # stage NAME COMMAND...: one stage with its time and, when it fails, its exit status
    local name="$1" start=$SECONDS status=0
    shift
    echo "=== $name"
    "$@" || status=$?
    if [ "$status" -eq 0 ]; then
        echo "=== $name: $((SECONDS - start)) s"
    else
        echo "=== $name: $((SECONDS - start)) s, FAILED (exit $status)"
    fi
    return "$status"
}

# shellcheck disable=SC2329  # called through stage
pytest_suite() {  # pytest_suite PYTHON BUILD [ARGS...]
    local python="$1" build="$2" status=0
    shift 2
    local common=(-q -p no:cacheprovider)
    if ! "$python" -c 'import xdist' >/dev/null 2>&1; then
        echo "test.sh: pytest-xdist not found; the suite runs in one process"
        VARNOK_BUILD="$build" "$python" -m pytest "${common[@]}" tests "$@"
        return
    fi
    # Tests sharing a directory outside tmp_path share an xdist_group, so one worker runs them;
    # tests marked serial run afterwards with nothing beside them.
    VARNOK_BUILD="$build" "$python" -m pytest "${common[@]}" -n auto --dist loadgroup -m "not serial" \
        tests "$@" || status=$?
    local serial=0
    VARNOK_BUILD="$build" "$python" -m pytest "${common[@]}" -p no:xdist -m serial tests "$@" || serial=$?
    [ "$serial" -eq 5 ] && serial=0  # no test is marked serial
    [ "$status" -ne 0 ] && return "$status"
    return "$serial"
}

interpreter() {  # interpreter FLAVOUR [PYTEST ARGS...]
    local flavour="$1" python=python3.14 status=0
    shift
    [ "$flavour" = debug ] && python=python3.14d
    local build="$build_root/py314-$flavour"
    stage "build for $python" scripts/build.sh "$flavour" || return
    if [ "$flavour" = release ] && [ -f "$build/tests/core/CTestTestfile.cmake" ]; then
        stage "C++ core tests" ctest --test-dir "$build/tests/core" --output-on-failure -j "$(nproc)" \
            || status=$?
    fi
    stage "pytest under $python" pytest_suite "$python" "$build" "$@" || status=$?
    return "$status"
}

names=()
pids=()
for flavour in "${flavours[@]}"; do
    interpreter "$flavour" "$@" >"$logs/$flavour.log" 2>&1 &
    names+=("$flavour")
    pids+=($!)
done
# The Windows x64 cross build, its C++ tests and the checker under wine64 (VARNOK_SKIP_WINDOWS=1 skips).
if [ "${VARNOK_SKIP_WINDOWS:-0}" != 1 ]; then
    stage "Windows x64 cross build under wine64" scripts/test-windows.sh >"$logs/windows.log" 2>&1 &
    names+=(windows)
    pids+=($!)
fi

status=0
summary=()
for i in "${!pids[@]}"; do
    result=0
    wait "${pids[$i]}" || result=$?
    cat "$logs/${names[$i]}.log"
    summary+=("$(grep -E '^=== .*: [0-9]+ s' "$logs/${names[$i]}.log" || true)")
    [ "$result" -ne 0 ] && status=$result
done
echo "=== stage times (the pipelines ran at once; total $SECONDS s)"
printf '%s\n' "${summary[@]}"
exit "$status"

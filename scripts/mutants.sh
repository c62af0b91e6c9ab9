#!/usr/bin/env bash
# Puts each deliberate fault of tests/mutants/ into a scratch clone of this checkout's last commit,
# rebuilds, runs the tests the patch names, and reports each patch's result and time, then a
# summary. A surviving fault is a gap in the tests; the run fails when any patch survives, does not
# apply or does not build. scripts/mutants.sh [NAME...] runs only the named patches.
#
# A patch starts with one line saying what the fault is and a line "Tests: ID..." naming the
# tests that must catch it: pytest node ids, "tsan-core:REGEX" for the C++ core tests matching
# REGEX under ThreadSanitizer, or "tsan:ID" for a pytest node id run against the ThreadSanitizer
# build (where a report fails the process that made it), or "win64:PROGRAM:FILTER" for the
# GoogleTest program PROGRAM of the Windows cross build (a path under build/win64, without .exe)
# run under wine64 with --gtest_filter=FILTER. The diff follows (git diff output, applied with git apply).
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

mutants="$repo/tests/mutants"
patches=()
if [ "$#" -gt 0 ]; then
    for name in "$@"; do
        if [ ! -f "$mutants/$name.patch" ]; then
            echo "mutants.sh: no patch $name in tests/mutants/" >&2
            exit 2
        fi
        patches+=("$mutants/$name.patch")
    done
else
    patches=("$mutants"/*.patch)
fi

scratch="$build_root/mutants"
rm -rf "$scratch"
git clone -q --no-hardlinks "$repo" "$scratch"
cd "$scratch"
export VARNOK_BUILD_DIR="$scratch/build"
# Git runs here; builds and tests where CPython 3.14 and the tools are (the clone's own entry
# into the private root binds the clone).
inroot() {
    "$scratch/scripts/in-py314.sh" "$@"
}
python_exe="$(inroot sh -c 'command -v python3.14')"

tests_of() {  # tests_of PATCH: the ids on its Tests: line
    sed -n 's/^Tests: //p' "$1" | head -n 1
}

tsan_configured=0
build() {  # build KIND: release for pytest ids, tsan for tsan-core ones; quiet unless it fails
    local log="$scratch/build.log"
    if [ "$1" = tsan ]; then
        if [ "$tsan_configured" = 0 ]; then
            inroot cmake -S . -B build/py314-tsan --preset tsan -DPython_EXECUTABLE="$python_exe" >"$log" 2>&1 \
                || { cat "$log"; return 1; }
            tsan_configured=1
        fi
        inroot cmake --build build/py314-tsan --parallel "$(nproc)" >"$log" 2>&1 || { cat "$log"; return 1; }
    else
        inroot scripts/build.sh release >"$log" 2>&1 || { cat "$log"; return 1; }
    fi
}

win64_configured=0
build_win64() {  # the Windows cross build, quiet unless it fails
    local log="$scratch/build.log"
    if [ "$win64_configured" = 0 ]; then
        inroot cmake -S . -B build/win64 --preset windows >"$log" 2>&1 || { cat "$log"; return 1; }
        win64_configured=1
    fi
    inroot cmake --build build/win64 --parallel "$(nproc)" >"$log" 2>&1 || { cat "$log"; return 1; }
}

# Wine's private prefix for the Windows tests, made on first use; at the end its wineserver is
# stopped (with whatever a surviving fault left running) and the prefix removed.
wine_env=(env WINEPREFIX="$scratch/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    LANG=C.UTF-8 LC_ALL=C.UTF-8 XDG_RUNTIME_DIR="$scratch/xdg-runtime")
remove_wine() {
    if [ -d "$scratch/wineprefix" ]; then
        # shellcheck disable=SC2016  # the inner shell expands its own loop variable
        inroot "${wine_env[@]}" sh -c 'for s in wineserver /usr/lib/x86_64-linux-gnu/wine/wineserver; do
            command -v "$s" >/dev/null 2>&1 && { "$s" -k; "$s" -w; break; }; done' >/dev/null 2>&1 || true
        rm -rf "$scratch/wineprefix" "$scratch/xdg-runtime"
    fi
}
trap remove_wine EXIT

run_tests() {  # run_tests ID...: status 0 when every named test passes
    local pytest_ids=() regexes=() tsan_ids=() win64_ids=() status=0
    for id in "$@"; do
        case "$id" in
            tsan-core:*) regexes+=("${id#tsan-core:}") ;;
            tsan:*) tsan_ids+=("${id#tsan:}") ;;
            win64:*) win64_ids+=("${id#win64:}") ;;
            *) pytest_ids+=("$id") ;;
        esac
    done
    if [ "${#regexes[@]}" -gt 0 ]; then
        build tsan || return 2
        local regex
        for regex in "${regexes[@]}"; do
            inroot env TSAN_OPTIONS="exitcode=66:halt_on_error=1" \
                ctest --test-dir build/py314-tsan/tests/core -R "$regex" -j "$(nproc)" >>"$scratch/tests.log" 2>&1 \
                || status=1
        done
    fi
    if [ "${#tsan_ids[@]}" -gt 0 ]; then
        build tsan || return 2
        VARNOK_BUILD="$scratch/build/py314-tsan" VARNOK_TSAN=1 inroot env TSAN_OPTIONS="exitcode=66:halt_on_error=1" \
            python3.14 -m pytest -q -p no:cacheprovider -p no:xdist "${tsan_ids[@]}" >>"$scratch/tests.log" 2>&1 \
            || status=1
    fi
    if [ "${#win64_ids[@]}" -gt 0 ]; then
        build_win64 || return 2
        mkdir -p "$scratch/xdg-runtime"
        chmod 700 "$scratch/xdg-runtime"
        local id
        for id in "${win64_ids[@]}"; do
            inroot "${wine_env[@]}" timeout 600 wine64 "build/win64/${id%%:*}.exe" --gtest_filter="${id#*:}" \
                >>"$scratch/tests.log" 2>&1 || status=1
        done
    fi
    if [ "${#pytest_ids[@]}" -gt 0 ]; then
        build release || return 2
        # The kit tests keep their out-of-tree plugin builds, which need not see a changed
        # installed header: they start afresh.
        rm -rf "$scratch/build/py314-release/kit-tests"
        VARNOK_BUILD="$scratch/build/py314-release" inroot python3.14 -m pytest -q -p no:cacheprovider -p no:xdist \
            "${pytest_ids[@]}" >>"$scratch/tests.log" 2>&1 || status=1
    fi
    return "$status"
}

# Every named test must pass without a fault first, or a failure would prove nothing.
echo "=== the named tests without any fault"
start=$SECONDS
all_ids=()
for patch in "${patches[@]}"; do
    read -r -a ids <<<"$(tests_of "$patch")"
    all_ids+=("${ids[@]}")
done
: >"$scratch/tests.log"
status=0
run_tests "${all_ids[@]}" || status=$?
if [ "$status" -ne 0 ]; then
    cat "$scratch/tests.log" >&2
    if [ "$status" -eq 2 ]; then
        echo "mutants.sh: the unchanged tree does not build" >&2
    else
        echo "mutants.sh: the named tests fail on the unchanged tree" >&2
    fi
    exit 2
fi
echo "=== the named tests pass without any fault: $((SECONDS - start)) s"

# One line per patch: its result, name, time (rebuild and tests) and what to look at.
caught=0 survived=0 stale=0 unbuilt=0
failed=()
width=0
for patch in "${patches[@]}"; do
    name="$(basename "$patch" .patch)"
    if [ "${#name}" -gt "$width" ]; then width="${#name}"; fi
done
report() {  # report RESULT NAME SECONDS [DETAIL]
    case "$1" in
        caught) caught=$((caught + 1)) ;;
        SURVIVED) survived=$((survived + 1)) ;;
        STALE) stale=$((stale + 1)) ;;
        *) unbuilt=$((unbuilt + 1)) ;;
    esac
    [ "$1" = caught ] || failed+=("$2")
    printf '%-9s %-*s %4d s%s\n' "$1" "$width" "$2" "$3" "${4:+  $4}"
}
for patch in "${patches[@]}"; do
    name="$(basename "$patch" .patch)"
    start=$SECONDS
    read -r -a ids <<<"$(tests_of "$patch")"
    : >"$scratch/tests.log"
    log="$scratch/$name.log"
    if ! git apply "$patch" 2>/dev/null; then
        report STALE "$name" 0 "does not apply to this tree any more; rewrite it against the code"
        continue
    fi
    status=0
    run_tests "${ids[@]}" || status=$?
    case "$status" in
        0) report SURVIVED "$name" "$((SECONDS - start))" "$(head -n 1 "$patch") (log: $log)" ;;
        1) report caught "$name" "$((SECONDS - start))" ;;
        *) report "NO BUILD" "$name" "$((SECONDS - start))" "the fault does not build (log: $log)" ;;
    esac
    cp "$scratch/tests.log" "$log"
    git checkout -q -- .
done
echo "=== mutants: ${#patches[@]} run in $SECONDS s: $caught caught, $survived survived, $stale stale," \
    "$unbuilt do not build"
if [ "${#failed[@]}" -gt 0 ]; then
    echo "=== not caught: ${failed[*]}"
    exit 1
fi

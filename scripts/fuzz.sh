#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for VARNOK_FUZZ_SECONDS (default 60) from its
# seed corpus in fuzz/corpus/<target>/: fuzz.sh [emit] [marshal]. A crash or failed oracle check
# fails the run and leaves the input under <build>/py314-fuzz/artifacts/.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dir="$build_root/py314-fuzz"
seconds="${VARNOK_FUZZ_SECONDS:-${FUZZ_SECONDS:-60}}"
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(emit marshal)
cd "$repo"

configure_build "$dir" python3.14 --preset fuzz
run_build "$dir" --target "${targets[@]/%/_fuzzer}"

mkdir -p "$dir/artifacts"
status=0
for target in "${targets[@]}"; do
    # New inputs go to a scratch corpus in the build; the repository's seeds are only read.
    work="$dir/corpus/$target"
    mkdir -p "$work"
    log="$dir/$target.log"
    # An impossible allocation must return null (the host reports it). The emit harness is checked
    # for leaks input by input; the embedded interpreter keeps caches across inputs, so the
    # marshalling oracle checks references and exports itself.
    leaks=1
    [ "$target" = marshal ] && leaks=0
    if ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=$leaks UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$dir/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
        -artifact_prefix="$dir/artifacts/$target-" "$work" "$repo/fuzz/corpus/$target" >"$log" 2>&1; then
        result=clean
    else
        result=FAILED
        status=1
        grep -v '^#' "$log" | tail -40 >&2
    fi
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz $target: ${runs:-0} executions in ${seconds}s, $result"
done
exit "$status"

#!/usr/bin/env bash
# Builds with ThreadSanitizer (clang) and runs the C++ core tests, the suite's concurrency tests
# and the race detector's two controls under python3.14. Any report in module code fails the run,
# and every report's text is printed at the end, whichever process made it.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dir="$build_root/py314-tsan"
cd "$repo"

configure_build "$dir" python3.14 --preset tsan
run_build "$dir"

# Overlapping calls on one host, pins released on plugin threads, emits from a plugin thread,
# exit with busy threads, fork and subinterpreters, exporters handed to the main thread, the
# checker's own threads (late emits and releases, two threads calling one node); then the controls.
checker=tests/test_plugin_check.py
# The isolated node's tests run too (the proxy's threads in this process, the runner's in its
# own), but for the thousand-node cycle: a sanitized runner takes about a second to start.
isolated=tests/test_isolated_node.py
skipped=(--deselect "$isolated::test_a_thousand_nodes_made_used_and_destroyed_leave_nothing")
tests=(tests/test_ownership.py tests/test_exit.py tests/test_process_level.py tests/test_embedding.py
       tests/test_reliability_faults.py
       "$checker::test_faulty_plugin_gives_its_finding" "$checker::test_emit_after_its_call_returned_is_found_whatever_the_delay"
       "$checker::test_last_error_warning" "$checker::test_clean_nodes_pass_every_check" tests/test_tsan_controls.py
       "$isolated")

# Reports go to files (report.PID), not to a standard error that pytest captures and shows only
# for a failed test; the controls send their children's reports back to standard error.
reports="$dir/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$repo/tests/sanitizers/tsan.supp:exitcode=66:halt_on_error=0:second_deadlock_stack=1:log_path=$reports/report"

status=0
echo "=== C++ core tests under ThreadSanitizer"
ctest --test-dir "$dir/tests/core" --output-on-failure -j "$(nproc)" || status=$?

# The interpreter is not instrumented, so the runtime is preloaded; it sees the interpreter
# lock's mutex and condition variable, which order everything the module does under the lock.
# A report makes the reporting process exit with status 66: the suite's own process fails the
# run, a child process fails its test.
echo "=== concurrency tests under ThreadSanitizer"
runtime="$(clang -print-file-name=libclang_rt.tsan-x86_64.so)"
VARNOK_BUILD="$dir" VARNOK_TSAN=1 LD_PRELOAD="$runtime" \
    python3.14 -m pytest -q -p no:cacheprovider "${tests[@]}" "${skipped[@]}" "$@" || status=$?

shopt -s nullglob
found=("$reports"/report.*)
if [ "${#found[@]}" -gt 0 ]; then
    echo "=== ThreadSanitizer reports (${#found[@]} processes)" >&2
    cat "${found[@]}" >&2
    [ "$status" -eq 0 ] && status=66
fi
exit "$status"

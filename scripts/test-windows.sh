#!/usr/bin/env bash
# Cross-builds core, its C++ tests, the checker, the plugins and the module for Windows x64 with
# mingw-w64, then runs the C++ tests (the isolated node's among them) and the checker over the
# example plugin DLLs and over the isolated node's proxy under wine64.
# Build dir: $VARNOK_BUILD_DIR/win64 (default build/win64); wine gets a private prefix inside it.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
dir="$build_root/win64"

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-dlltool wine64; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "test-windows.sh: $tool not found (scripts/py314-root.sh installs it)" >&2
        exit 1
    fi
done
wineserver="$(command -v wineserver || true)"
for candidate in /usr/lib/x86_64-linux-gnu/wine/wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
    [ -n "$wineserver" ] && break
    [ -x "$candidate" ] && wineserver="$candidate"
done

echo "=== cross-building for Windows x64 in $dir"
cmake -S "$repo" -B "$dir" --preset windows >/dev/null
run_build "$dir" >"$dir/build.log" 2>&1 || {
    cat "$dir/build.log" >&2
    echo "test-windows.sh: the Windows cross build failed (log: $dir/build.log)" >&2
    exit 1
}

# A private prefix, quiet, UTF-8, no prompts for the .NET and HTML runtimes. At the end, whatever
# happens (a stop signal included), its wineserver is stopped and waited for, then the prefix
# removed: it holds about 1.2 GB, and wine makes a new one in a few seconds.
export WINEPREFIX="$dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export XDG_RUNTIME_DIR="$dir/xdg-runtime"
remove_wine() {
    if [ -n "$wineserver" ]; then
        "$wineserver" -k >/dev/null 2>&1 || true
        "$wineserver" -w >/dev/null 2>&1 || true
    fi
    rm -rf "$WINEPREFIX" "$XDG_RUNTIME_DIR"
}
trap remove_wine EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$WINEPREFIX" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

passed=0
failed=0
record() {  # record NAME STATUS
    if [ "$2" -eq 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $1" >&2
    fi
}

echo "=== runtime DLLs of the Windows binaries"
# Linked -static, no binary needs a mingw runtime DLL (libstdc++, libgcc, winpthread) beside it;
# the module exports its init function.
objdump=x86_64-w64-mingw32-objdump
status=0
while IFS= read -r -d '' binary; do
    imports="$("$objdump" -p "$binary" 2>/dev/null | sed -n 's/^[[:space:]]*DLL Name: //p')" || continue
    runtime="$(grep -iE '^(libstdc\+\+|libgcc|libwinpthread)' <<<"$imports" || true)"
    if [ -n "$runtime" ]; then
        echo "${binary#"$dir"/} needs ${runtime//$'\n'/ }" >&2
        status=1
    fi
done < <(find "$dir" \( -path "$dir/wineprefix" -o -name CMakeFiles \) -prune -o \
    -type f \( -name '*.exe' -o -name '*.dll' -o -name '*.pyd' \) -print0)
module="$(find "$dir/python/varnok" -name '_native_plugin*.pyd' | head -n 1)"
if [ -z "$module" ] || ! grep -q 'PyInit__native_plugin' <<<"$("$objdump" -p "$module")"; then
    echo "the Windows module ${module:-(not built)} does not export PyInit__native_plugin" >&2
    status=1
fi
record "runtime DLLs and the module's export" "$status"

echo "=== C++ tests under wine64"
# The test executables run through the toolchain's emulator, wine64.
status=0
ctest --test-dir "$dir" --output-on-failure --timeout 300 || status=$?
record ctest "$status"

checker="$dir/tools/plugin_check/varnok-plugin-check.exe"
examples="$dir/examples/plugins"
if [ -f "$checker" ] && [ -f "$examples/plugin_files.json" ]; then
    echo "=== varnok-plugin-check over the example plugin DLLs under wine64"
    file_of() {  # file_of MANIFEST_DIR TARGET: the target's file name from CMake's manifest
        sed -n "s/^ *\"$2\": \"\\([^\"]*\\)\".*/\\1/p" "$1/plugin_files.json"
    }
    # Wine's drive Z: is the root of the Unix file system: a Windows absolute path for the loader.
    windows_path() {
        local path="Z:$1"
        echo "${path//\//\\}"
    }
    signal="$examples/$(file_of "$examples" varnok_example_signal)"
    stream="$examples/$(file_of "$examples" varnok_example_stream)"
    # library | node type | parameters | expected exit status
    cases=(
        "$signal|pattern_source|{}|0"
        "$signal|gain|{\"gain\": 0.5}|0"
        "$stream|checksum_sink|{}|0"
        "$stream|passthrough|{\"mode\": \"adopt\"}|0"
        "$stream|passthrough|{\"mode\": \"copy\"}|0"
    )
    # A plugin of the wrong version fails its handshake: the report says so and the exit status is 1.
    fixtures="$dir/tests/plugins"
    if [ -f "$fixtures/plugin_files.json" ]; then
        cases+=("$fixtures/$(file_of "$fixtures" fixture_version_1_0)|fixture|{}|1")
    fi
    # The isolated node: the proxy wrapping a good plugin passes as the plugin does, and the
    # node's process crashing in process is reported; once from the build, once from the kit
    # installed into a prefix, where the proxy finds its runner beside itself.
    isolated() {  # isolated LIBRARY NODE PARAMETERS: the proxy's parameters text
        python3.14 -c 'import json, sys; print(json.dumps({"library": sys.argv[1], "node_type": sys.argv[2], "parameters": sys.argv[3]}))' \
            "$(windows_path "$1")" "$2" "$3"
    }
    kit="$dir/kit"
    rm -rf "$kit"
    # The wheel's files (component python): the proxy and its runner beside the module, where
    # varnok.native_isolation looks for them.
    status=0
    cmake --install "$dir" --component python --prefix "$kit/wheel" >/dev/null || status=1
    for file in varnok_proxy.dll varnok-node-runner.exe; do
        [ -f "$kit/wheel/varnok/_isolated_node/$file" ] || { echo "the wheel has no $file" >&2; status=1; }
    done
    record "the wheel's isolated node files" "$status"
    if cmake --install "$dir" --prefix "$kit" >/dev/null; then
        for proxy in "$dir/python/varnok/_isolated_node/varnok_proxy.dll" "$kit/lib/varnok/varnok_proxy.dll"; do
            cases+=("$proxy|gain|$(isolated "$signal" gain '{"gain": 0.5}')|0")
        done
        if [ -f "$fixtures/plugin_files.json" ]; then
            faults="$fixtures/$(file_of "$fixtures" fault_nodes)"
            cases+=("$proxy|fault|$(isolated "$faults" fault '{"fault_in": "process"}')|1")
        fi
    else
        record "cmake --install of the Windows build" 1
    fi
    for case in "${cases[@]}"; do
        IFS='|' read -r library node parameters expected <<<"$case"
        echo "--- $(basename "$library") $node $parameters (expect exit $expected)"
        status=0
        timeout 300 wine64 "$checker" "$(windows_path "$library")" "$node" "$parameters" || status=$?
        [ "$status" -eq "$expected" ] && status=0 || status=1
        record "varnok-plugin-check $(basename "$library") $node $parameters" "$status"
    done
    rm -rf "$kit"
    echo "=== the checker's tests under wine64"
    # The Linux suite's own tables (memory findings among them), each checker run under wine64.
    status=0
    parallel=()
    python3.14 -c 'import xdist' >/dev/null 2>&1 && parallel=(-n 6)
    VARNOK_BUILD="$dir" python3.14 -m pytest -q -p no:cacheprovider "${parallel[@]}" \
        "$repo/tests/test_plugin_check.py" || status=$?
    record "tests/test_plugin_check.py under wine64" "$status"
else
    echo "=== varnok-plugin-check not built: skipped"
fi

echo "windows: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

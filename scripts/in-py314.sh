#!/usr/bin/env bash
# Runs a command where CPython 3.14 and the build tools are available: directly when python3.14
# with pytest is on PATH, otherwise inside the project's private Debian sid root (made on first use).
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ "${VARNOK_IN_PY314:-}" = 1 ] || { command -v python3.14 >/dev/null 2>&1 && python3.14 -c 'import pytest' >/dev/null 2>&1 \
        && command -v cmake >/dev/null 2>&1; }; then
    cd "$repo"
    exec env VARNOK_IN_PY314=1 "$@"
fi

root="$("$repo/scripts/py314-root.sh")"

# The project's own settings (VARNOK_*), pytest's and CI's cross into the root; nothing else does.
settings=()
while IFS= read -r -d '' entry; do
    case "$entry" in
        VARNOK_*=* | PYTEST_ADDOPTS=* | CI=* | TERM=*) settings+=("$entry") ;;
    esac
done < <(env -0)

# A private mount namespace: the binds vanish with the command, and concurrent runs do not see
# each other's mounts. The repository appears at the same path inside the root.
# shellcheck disable=SC2016  # the inner script expands its own arguments
exec unshare --mount --propagation private -- bash -euo pipefail -c '
    root="$1"; repo="$2"; count="$3"; shift 3
    settings=("${@:1:$count}"); shift "$count"
    mkdir -p "$root$repo" "$root/proc" "$root/dev"
    mount --bind "$repo" "$root$repo"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        VARNOK_IN_PY314=1 "${settings[@]}" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$repo" "$@"
' inner "$root" "$repo" "${#settings[@]}" "${settings[@]}" "$@"

#!/usr/bin/env bash
# Provisions (once) and prints the path of a private Debian sid root holding CPython 3.14 and the build tools.
# The root lives outside the repository and is reused while its stamp matches the package list below.
set -euo pipefail

ROOT="${VARNOK_PY314_ROOT:-/var/cache/varnok/py314-root}"
PACKAGES="python3.14 python3.14-dev python3.14-dbg python3.14-venv g++ cmake make python3-pytest clang libclang-rt-dev llvm valgrind libgtest-dev googletest python3-scikit-build-core python3-pip python3-build ninja-build mypy pkgconf g++-mingw-w64-x86-64-posix wine wine64 python3-pytest-xdist python3-distributed shellcheck cython3 clang-format linux-perf python3-cffi"
STAMP="$ROOT/.varnok-root-ready"
APT_OPTS=(-o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false -y)

log() { echo "py314-root: $*" >&2; }

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$PACKAGES" ]; then
    echo "$ROOT"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    log "making the CPython 3.14 root needs root (debootstrap, chroot); run as root or put python3.14 with pytest on PATH"
    exit 1
fi

# Concurrent first uses wait for one provisioning instead of racing debootstrap and apt.
mkdir -p "$(dirname "$ROOT")"
exec 9>"$ROOT.lock"
flock 9
if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$PACKAGES" ]; then
    echo "$ROOT"
    exit 0
fi

if ! command -v debootstrap >/dev/null 2>&1; then
    log "installing debootstrap"
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >&2
fi

if [ ! -x "$ROOT/usr/bin/apt-get" ] || [ ! -f "$ROOT/.varnok-bootstrapped" ]; then
    log "bootstrapping Debian sid into $ROOT (a few minutes)"
    rm -rf "$ROOT"
    debootstrap --variant=minbase sid "$ROOT" >&2
    touch "$ROOT/.varnok-bootstrapped"
fi

log "installing $PACKAGES"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
# An install cut short on an earlier run is finished first.
chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive dpkg --configure -a >&2
chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get "${APT_OPTS[@]}" update >&2
# shellcheck disable=SC2086
chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive apt-get "${APT_OPTS[@]}" install $PACKAGES >&2
chroot "$ROOT" apt-get clean >&2
echo "$PACKAGES" > "$STAMP"
echo "$ROOT"

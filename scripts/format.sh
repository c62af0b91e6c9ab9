#!/usr/bin/env bash
# Checks the C and C++ sources against .clang-format: format.sh names every file clang-format would
# change, shows the lines, and fails; format.sh --fix rewrites those files in place. Either takes
# files; by default every .c, .h, .cpp and .hpp of the tree outside the build folders.
set -euo pipefail

# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$repo"

fix=0
if [ "${1:-}" = --fix ]; then
    fix=1
    shift
fi
if ! command -v clang-format >/dev/null 2>&1; then
    echo "format.sh: clang-format not found (scripts/py314-root.sh installs it)" >&2
    exit 2
fi

files=("$@")
if [ "${#files[@]}" -eq 0 ]; then
    while IFS= read -r -d '' file; do
        files+=("${file#./}")
    done < <(find . \( -path './.*' -o -path './build*' -o -path ./dist \) -prune -o -type f \
        \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)
fi

if [ "$fix" = 1 ]; then
    clang-format -i "${files[@]}"
    exit 0
fi

# One warning per line that would change ("FILE:LINE:COLUMN: warning: ..."), with the line.
report="$(clang-format --dry-run "${files[@]}" 2>&1)" || {
    echo "$report" >&2
    exit 2
}
if [ -n "$report" ]; then
    mapfile -t differing < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: .*/\1/p' <<<"$report" | sort -u)
    head -n 60 <<<"$report"
    echo "format.sh: ${#differing[@]} files differ from .clang-format (scripts/format.sh --fix rewrites them):"
    printf '  %s\n' "${differing[@]}"
    exit 1
fi
echo "format.sh: ${#files[@]} files follow .clang-format"

#!/usr/bin/env bash
# Every C++ file of the tree is formatted with the project's .clang-format.
# Lists the files that are not and fails; `clang-format -i FILE` mends one.
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$root"

if ! command -v clang-format >/dev/null; then
    echo "format check: clang-format not found (scripts/setup installs it), failed"
    exit 1
fi

mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c')
unformatted=()
for file in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
        unformatted+=("$file")
    fi
done

if ((${#unformatted[@]})); then
    echo "format check: ${#unformatted[@]} of ${#files[@]} files differ from .clang-format:"
    printf '  %s\n' "${unformatted[@]}"
    exit 1
fi
echo "format check: ${#files[@]} files formatted"

#!/usr/bin/env bash
# Builds the whole tree with Clang's thread-safety analysis, warnings as
# errors (the clang-tsa preset, in build-clang-tsa/): a member marked
# GUARDED_BY touched without its lock, or a REQUIRES function called without
# it, fails the build. Build only; the other presets run the tests. Bounded
# by ORVELLO_TSA_TIMEOUT seconds (900 by default; about three minutes on a
# fresh 16-core machine, less with ccache).
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$root"

clang="" clang_c=""
for version in "" -16 -15 -14; do
    if command -v "clang++$version" >/dev/null && command -v "clang$version" >/dev/null; then
        clang=clang++$version clang_c=clang$version
        break
    fi
done
if [[ -z $clang ]]; then
    echo "thread-safety build: clang++ not found (scripts/setup installs it), failed"
    exit 1
fi

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

timeout --kill-after=10 "${ORVELLO_TSA_TIMEOUT:-900}" bash -c '
    set -euo pipefail
    cmake --preset clang-tsa -DCMAKE_CXX_COMPILER="$1" -DCMAKE_C_COMPILER="$2" "${@:3}" >/dev/null
    cmake --build --preset clang-tsa --parallel "$(nproc)"
' thread-safety "$clang" "$clang_c" "${launcher[@]}"
echo "thread-safety build: clean with $clang -Wthread-safety -Werror"

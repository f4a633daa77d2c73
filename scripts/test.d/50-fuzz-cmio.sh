#!/usr/bin/env bash
# Fuzzes the camera device service's message decoder for a bounded time
# (ORVELLO_FUZZ_SECONDS, 60 by default). Built with clang on its own, in
# build-fuzz/cmio, so the other builds are untouched. Skipped without clang.
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
seconds=${ORVELLO_FUZZ_SECONDS:-60}

clang=""
for candidate in clang++ clang++-16 clang++-15 clang++-14; do
    if command -v "$candidate" >/dev/null; then
        clang=$candidate
        break
    fi
done
if [[ -z $clang ]]; then
    echo "cmio fuzzer: clang++ not found, skipped"
    exit 0
fi

out="$root/build-fuzz/cmio"
mkdir -p "$out/corpus"
"$clang" -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -I"$root/platform" \
    "$root/fuzz/cmio/ProtocolFuzzer.cpp" \
    "$root/platform/cmio/Protocol.cpp" \
    "$root/platform/media/MediaTime.cpp" \
    -o "$out/protocol-fuzzer"

# Seeds: a greeting and a stream start, each without a descriptor (first byte 0).
printf '\x00\x4f\x43\x01\x01\x01\x00\x00\x00\x04\x00\x00\x00\x01\x00\x00\x00' >"$out/corpus/seed-hello"
printf '\x00\x4f\x43\x01\x07\x02\x00\x00\x00\x08\x00\x00\x00\x07\x00\x00\x00\x08\x00\x00\x00' >"$out/corpus/seed-start"

"$out/protocol-fuzzer" -max_total_time="$seconds" -max_len=65537 -print_final_stats=1 "$out/corpus"

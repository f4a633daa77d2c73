#!/usr/bin/env bash
# Orvello Camera on a v4l2loopback device, read by GStreamer and Chromium,
# inside a virtual machine (tests/vm/run-loopback-vm.sh), once, on the
# default build. Installs the packages only this stage needs first
# (tests/vm/debian-packages.txt). The stage has its own time limit
# (ORVELLO_VM_STAGE_SECONDS, 900 by default); ORVELLO_VM=0 leaves it out.
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
stage_seconds=${ORVELLO_VM_STAGE_SECONDS:-900}

if [[ ${ORVELLO_VM:-1} == 0 ]]; then
    echo "v4l2loopback VM: SKIP: ORVELLO_VM=0"
    exit 0
fi

# shellcheck source=../lib/stage-packages.sh
source "$root/scripts/lib/stage-packages.sh"
if ! stage_packages_install "v4l2loopback VM" "$root/tests/vm/debian-packages.txt"; then
    echo "v4l2loopback VM: SKIP: $stage_packages_reason"
    exit 0
fi

timeout --kill-after=30 "$stage_seconds" \
    env ORVELLO_VM_SECONDS=$((stage_seconds - 60)) \
    bash "$root/tests/vm/run-loopback-vm.sh" "$root" "$root/build"

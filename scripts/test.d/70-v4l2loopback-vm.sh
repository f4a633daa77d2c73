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

mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$root/tests/vm/debian-packages.txt")
missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null; then
            echo "v4l2loopback VM: SKIP: missing ${missing[*]}, and no root or sudo to install them"
            exit 0
        fi
        sudo=(sudo)
    fi
    echo "v4l2loopback VM: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! timeout 900 "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q ||
        ! timeout 900 "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q \
            --no-install-recommends "${missing[@]}"; then
        echo "v4l2loopback VM: SKIP: cannot install ${missing[*]}"
        exit 0
    fi
fi

timeout --kill-after=30 "$stage_seconds" \
    env ORVELLO_VM_SECONDS=$((stage_seconds - 60)) \
    bash "$root/tests/vm/run-loopback-vm.sh" "$root" "$root/build"

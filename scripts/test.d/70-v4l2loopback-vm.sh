#!/usr/bin/env bash
# Orvello Camera on a v4l2loopback device, read by GStreamer and Chromium,
# inside a virtual machine (tests/vm/run-loopback-vm.sh), once, on the
# default build. Installs the packages only this stage needs first. The
# stage has its own time limit (ORVELLO_VM_STAGE_SECONDS, 900 by default);
# set ORVELLO_VM=0 to leave it out.
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
stage_seconds=${ORVELLO_VM_STAGE_SECONDS:-900}

if [[ ${ORVELLO_VM:-1} == 0 ]]; then
    echo "v4l2loopback VM: SKIP: ORVELLO_VM=0"
    exit 0
fi

# The kernel and the module it boots with, qemu, the initramfs's busybox,
# and the readers.
packages=(qemu-system-x86 linux-image-amd64 linux-headers-amd64 dkms v4l2loopback-dkms busybox-static
    gstreamer1.0-tools gstreamer1.0-plugins-good chromium nodejs)
missing=()
for pkg in "${packages[@]}"; do
    if [[ $pkg == nodejs ]] && command -v node >/dev/null; then
        continue
    fi
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
    echo "v4l2loopback VM: installing ${missing[*]}"
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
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

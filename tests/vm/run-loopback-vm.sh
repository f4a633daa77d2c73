#!/usr/bin/env bash
# Publishes Orvello Camera as a v4l2loopback device inside a virtual machine
# and reads it with real programs: the machines the tests run on cannot load
# kernel modules, but Debian's kernel boots under qemu with the module dkms
# built for it: with KVM where /dev/kvm can be used (many times faster), else
# under TCG.
#
#   tests/vm/run-loopback-vm.sh <repository root> [build directory]
#
# The guest is a busybox initramfs that mounts this machine's root read-only
# over 9p and runs tests/vm/guest-test.sh inside it, so it uses this build's
# binaries and the installed GStreamer and Chromium. Its results (lines and
# the frames it read) come back on a second, writable 9p share; the serial
# console carries the log.
#
# Exit status: 0 when every check passed or the stage was skipped (the
# reason is printed), 1 when a check failed or the guest did not finish.
# ORVELLO_VM_SECONDS limits the guest's run (600 by default).
set -euo pipefail

root=${1:?usage: run-loopback-vm.sh <repository root> [build directory]}
root=$(cd "$root" && pwd)
build=$(cd "${2:-$root/build}" && pwd)
limit=${ORVELLO_VM_SECONDS:-600}

skip() {
    echo "v4l2loopback VM: SKIP: $*"
    exit 0
}

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
busybox=/bin/busybox
if [[ ! -x $busybox ]] || ldd "$busybox" >/dev/null 2>&1; then
    skip "no static busybox for the initramfs (package busybox-static)"
fi

# The newest kernel that has both an image and a dkms-built v4l2loopback.
kernel=""
for modules in /lib/modules/*; do
    version=${modules##*/}
    if [[ -e /boot/vmlinuz-$version ]] && compgen -G "$modules/updates/dkms/v4l2loopback.ko*" >/dev/null; then
        kernel=$version
    fi
done
[[ -n $kernel ]] || skip "no kernel image with a v4l2loopback module built by dkms (packages linux-image-amd64, linux-headers-amd64, v4l2loopback-dkms)"
[[ -r /boot/vmlinuz-$kernel ]] || skip "/boot/vmlinuz-$kernel is not readable"

for program in "$build/libexec/orvello/orvello-camera-extension" "$build/bin/orvello-camera-view" \
    "$build/tests/orvello-vm-probe"; do
    [[ -x $program ]] || skip "$program is not built (scripts/setup builds it)"
done

[[ -s $root/tests/fixtures/faces/astronaut.png ]] ||
    skip "the portrait tests/fixtures/faces/astronaut.png is missing (scripts/setup copies it)"

# Paths go on the kernel command line, which splits at white space.
for path in "$root" "$build"; do
    [[ $path != *[[:space:]]* ]] || skip "the path \"$path\" holds white space"
done

work="$build/vm"
results="$work/results"
rm -rf "$work/initramfs" "$results"
mkdir -p "$work/initramfs"/{bin,modules} "$results"

# The initramfs: busybox, the init script, and the modules that reach the
# host's root over virtio 9p.
cp "$busybox" "$work/initramfs/bin/busybox"
install -m 0755 "$root/tests/vm/init.sh" "$work/initramfs/init"
mapfile -t insmods < <(modprobe -S "$kernel" --show-depends -a virtio_pci 9pnet_virtio 9p |
    awk '$1 == "insmod" && !seen[$2]++ { print $2 }')
((${#insmods[@]})) || skip "modprobe lists no modules for 9p over virtio on $kernel"
: >"$work/initramfs/modules/order"
for module in "${insmods[@]}"; do
    name=$(basename "$module")
    case $name in
    *.ko) cp "$module" "$work/initramfs/modules/$name" ;;
    *.ko.xz) name=${name%.xz} && xz -dc "$module" >"$work/initramfs/modules/$name" ;;
    *.ko.zst) name=${name%.zst} && zstd -qdc "$module" >"$work/initramfs/modules/$name" ;;
    *) skip "cannot unpack the module $module" ;;
    esac
    echo "$name" >>"$work/initramfs/modules/order"
done
(cd "$work/initramfs" && find . | sort | "$busybox" cpio -o -H newc 2>/dev/null) >"$work/initramfs.cpio"

console="$work/console.log"
# One boot of the guest, in the background so that a stop of this script
# also stops it; sets qemu_status. With a watch time, a guest whose init has
# not spoken within it is stopped (qemu_status 125).
boot_guest() {
    local watch=$1
    shift
    : >"$console"
    timeout --kill-after=10 "$limit" qemu-system-x86_64 \
        "$@" -smp 4 -m 3072 \
        -kernel "/boot/vmlinuz-$kernel" -initrd "$work/initramfs.cpio" \
        -append "console=ttyS0 quiet loglevel=3 panic=-1 orvello.script=$root/tests/vm/guest-test.sh orvello.build=$build orvello.source=$root" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=$results,mount_tag=results,security_model=none" \
        -nic none -display none -monitor none -serial stdio -no-reboot \
        </dev/null >"$console" 2>&1 &
    qemu=$!
    trap 'kill "$qemu" 2>/dev/null; exit 1' INT TERM
    if ((watch > 0)); then
        local waited=0
        while ((waited < watch * 10)) && kill -0 "$qemu" 2>/dev/null &&
            ! grep -aq '^orvello-vm: init' "$console"; do
            sleep 0.1
            waited=$((waited + 1))
        done
        if kill -0 "$qemu" 2>/dev/null && ! grep -aq '^orvello-vm: init' "$console"; then
            kill "$qemu" 2>/dev/null
            wait "$qemu" 2>/dev/null
            trap - INT TERM
            qemu_status=125
            return
        fi
    fi
    qemu_status=0
    wait "$qemu" || qemu_status=$?
    trap - INT TERM
}

# KVM when this machine lets qemu use it: /dev/kvm may be there without the
# right to open it (a container), or open but unable to run this kernel (a
# nested hypervisor that stalls it before its first line), so a KVM guest
# whose init has not started within 20 s is stopped and booted under TCG.
tcg=(-accel tcg,thread=multi -cpu max)
accel_name="TCG (no usable /dev/kvm)"
started=$(date +%s%N)
qemu_status=125
if [[ -c /dev/kvm && -r /dev/kvm && -w /dev/kvm ]]; then
    if echo quit | timeout 20 qemu-system-x86_64 -accel kvm -machine pc -cpu host -nodefaults \
        -display none -monitor stdio -S >/dev/null 2>&1; then
        echo "v4l2loopback VM: booting $kernel under qemu with KVM, at most ${limit}s; console in $console"
        accel_name=KVM
        boot_guest 20 -accel kvm -cpu host
        if ((qemu_status == 125)); then
            accel_name="TCG (a KVM guest did not start its init within 20 s)"
        fi
    else
        accel_name="TCG (qemu cannot use /dev/kvm)"
    fi
fi
if ((qemu_status == 125)); then
    echo "v4l2loopback VM: booting $kernel under qemu with $accel_name, at most ${limit}s; console in $console"
    boot_guest 0 "${tcg[@]}"
fi
status=$qemu_status
elapsed_ms=$((($(date +%s%N) - started) / 1000000))

# What the guest reported, then the verdict.
grep -a '^orvello-vm:\|^\(PASS\|FAIL\|SKIP\|FIGURE\)' "$console" | sed 's/\r$//' || true
echo "v4l2loopback VM: qemu ran $((elapsed_ms / 1000)).$((elapsed_ms % 1000 / 100)) s with $accel_name"
if ((status == 124 || status == 137)); then
    echo "v4l2loopback VM: FAIL: the guest did not finish within ${limit}s"
    tail -n 40 "$console"
    exit 1
fi
guest=$(grep -a '^orvello-vm: exit ' "$console" | tail -n 1 | tr -dc '0-9')
if [[ -z $guest ]]; then
    echo "v4l2loopback VM: FAIL: the guest stopped without a result (qemu status $status)"
    tail -n 40 "$console"
    exit 1
fi
if grep -aq '^FAIL' "$console" || ((guest != 0)); then
    echo "v4l2loopback VM: FAIL (guest exit $guest)"
    exit 1
fi
echo "v4l2loopback VM: PASS"

#!/bin/busybox sh
# The guest's first process. It loads what the kernel needs to reach the
# host's root over 9p, mounts that read-only with writable scratch space on
# top, and runs the test inside it with chroot. Every line it prints goes to
# the serial console; the last one is "orvello-vm: exit <status>".
/bin/busybox --install -s /bin
export PATH=/bin

mkdir -p /proc /sys /dev /host
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

say() { echo "orvello-vm: $*"; }
# The runner watches for this line to know that the guest started.
say "init started after $(cut -d' ' -f1 /proc/uptime) s"
finish() {
    say "exit $1"
    sync
    poweroff -f
}

# Options from the kernel command line: orvello.script=, orvello.build=,
# orvello.source=.
vm_script= vm_build= vm_source=
for word in $(cat /proc/cmdline); do
    case $word in
    orvello.script=*) vm_script=${word#*=} ;;
    orvello.build=*) vm_build=${word#*=} ;;
    orvello.source=*) vm_source=${word#*=} ;;
    esac
done

# The modules, in dependency order, as the runner listed them.
while read -r module; do
    [ -n "$module" ] || continue
    insmod "/modules/$module" || say "insmod $module failed"
done </modules/order

if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=loose,ro hostroot /host; then
    say "cannot mount the host root over 9p"
    finish 125
fi
# A second view of the host's root, which the scratch file systems below do
# not cover: a tree that lives in /tmp or /run (a fresh clone in /tmp, say)
# is bound back from it.
mkdir -p /hostview
mount -o bind /host /hostview
mount -t proc proc /host/proc
mount -t sysfs sysfs /host/sys
mount -t devtmpfs devtmpfs /host/dev
mkdir -p /host/dev/pts /host/dev/shm
mount -t devpts devpts /host/dev/pts
mount -t tmpfs -o mode=1777 tmpfs /host/dev/shm
mount -t tmpfs -o mode=1777 tmpfs /host/tmp
mount -t tmpfs -o mode=0755 tmpfs /host/run
for path in "$vm_source" "$vm_build"; do
    case $path in
    /tmp/* | /run/*)
        mkdir -p "/host$path"
        mount -o bind "/hostview$path" "/host$path" || say "cannot reach $path"
        ;;
    esac
done
# The writable share for results, where the test finds it.
mkdir -p /host/run/results
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288 results /host/run/results; then
    say "cannot mount the results share"
    finish 125
fi

chroot /host /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home TERM=dumb \
    ORVELLO_BUILD="$vm_build" ORVELLO_SOURCE="$vm_source" ORVELLO_RESULTS=/run/results \
    /bin/bash "$vm_script"
finish $?

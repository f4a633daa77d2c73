#!/bin/bash
# Runs inside the v4l2loopback virtual machine (see run-loopback-vm.sh), as
# root, on this machine's root mounted read-only: creates the device as the
# provisioner does, publishes Orvello Camera on it, reads it with GStreamer,
# Chromium, ffmpeg and v4l2-ctl, checks that the frames hold the face the
# application sends, that a slow camera shows no black frame, and that the
# consumer-active property follows each reader. Then the real application
# captures real kernel cameras (guest-cameras.sh).
#
# Environment: ORVELLO_BUILD (the build tree), ORVELLO_SOURCE (the
# repository), ORVELLO_RESULTS (writable; the frames read are left there).
# Prints PASS, FAIL, SKIP and FIGURE lines; exit status 1 if anything failed.
set -u

build=${ORVELLO_BUILD:?}
source=${ORVELLO_SOURCE:?}
results=${ORVELLO_RESULTS:?}
probe=$build/tests/orvello-vm-probe
view=$build/bin/orvello-camera-view
portrait=$source/tests/fixtures/faces/astronaut.png

failures=0
pass() { echo "PASS $*"; }
fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}
skip() { echo "SKIP $*"; }
figure() { echo "FIGURE $*"; }
uptime_seconds() { cut -d' ' -f1 /proc/uptime; }
milliseconds() { echo $(($(date +%s%N) / 1000000)); }

started=$(uptime_seconds)
mkdir -p "$HOME"
export XDG_RUNTIME_DIR=/run/user/0
mkdir -p -m 0700 "$XDG_RUNTIME_DIR"

children=()
cleanup() {
    for ((i = ${#children[@]} - 1; i >= 0; i--)); do
        kill "${children[i]}" 2>/dev/null
        wait "${children[i]}" 2>/dev/null
    done
    children=()
}
trap cleanup EXIT

finish() {
    cleanup
    figure "guest: test ran $(echo "$(uptime_seconds) $started" | awk '{ printf "%.1f", $1 - $2 }') s after a boot of ${started} s (uptime)"
    ((failures == 0))
    exit $?
}

# udev, as on a desktop: the application finds cameras and hears of their
# arrival and departure through it.
udevd=""
for candidate in /lib/systemd/systemd-udevd /usr/lib/systemd/systemd-udevd; do
    [[ -x $candidate ]] && udevd=$candidate && break
done
if [[ -n $udevd ]] && "$udevd" --daemon >"$results/udevd.log" 2>&1; then
    udevadm trigger --action=add >/dev/null 2>&1
    udevadm settle -t 20 >/dev/null 2>&1
else
    skip "udev does not run in the guest (package udev): cameras are found without its database and hot-plug goes unheard"
fi

# The device, made by the real helper as pkexec runs it (as root, with a
# clean environment and SIGCHLD ignored, which pkexec does not reset). A
# second device stands for another program's virtual camera (made, like
# OBS's, with exclusive_caps=1 and no writer yet): its option file sorts
# before ours, and the helper must keep it. The guest's /etc is the host's,
# read-only: its two configuration folders get writable copies.
helper=$build/libexec/orvello/orvello-loopback-helper
for folder in /etc/modprobe.d /etc/modules-load.d; do
    mkdir -p "/tmp/etc-copy$folder"
    cp -a "$folder/." "/tmp/etc-copy$folder/" 2>/dev/null
    mount --bind "/tmp/etc-copy$folder" "$folder"
done
printf 'options v4l2loopback devices=1 video_nr=11 card_label="Virtual Webcam" exclusive_caps=1\n' \
    >/etc/modprobe.d/00-virtual-webcam.conf
as_pkexec() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV or die "$!"' "$@"; }
if ! command -v perl >/dev/null; then
    skip "perl is missing: the helper runs without SIGCHLD ignored"
    as_pkexec() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
fi
if [[ ! -x $helper ]]; then
    fail "$helper is not built"
    finish
fi
as_pkexec "$helper" create-device >"$results/helper.log" 2>&1
helper_status=$?
if ((helper_status != 0)); then
    fail "the loopback helper's create-device ended with status $helper_status: $(tr '\n' ' ' <"$results/helper.log")"
    finish
fi
pass "the loopback helper made the device (status 0): $(grep -h '^options' /etc/modprobe.d/orvello-v4l2loopback.conf)"
udevadm settle -t 10 >/dev/null 2>&1
device=""
other_device=""
for node in /sys/class/video4linux/video*; do
    case $(cat "$node/name" 2>/dev/null) in
    "Orvello Camera") device=/dev/${node##*/} ;;
    "Virtual Webcam") other_device=/dev/${node##*/} ;;
    esac
done
if [[ -z $device || ! -c $device ]]; then
    fail "the loopback helper made no device named \"Orvello Camera\": $(cat /sys/class/video4linux/*/name 2>/dev/null | tr '\n' ',')"
    finish
fi
if [[ -n $other_device ]]; then
    pass "$device is \"Orvello Camera\", and the other program's $other_device \"Virtual Webcam\" is kept"
else
    fail "$device is \"Orvello Camera\", but the other program's \"Virtual Webcam\" is gone"
fi

# Orvello Camera, with a stand-in for the application sending the portrait.
"$build/libexec/orvello/orvello-camera-extension" >"$results/extension.log" 2>&1 &
extension=$!
children+=("$extension")
published=0
for _ in $(seq 600); do
    if "$view" list 2>/dev/null | grep -q '"Orvello Camera"'; then
        published=1
        break
    fi
    sleep 0.1
done
if ((!published)); then
    fail "the camera extension did not publish Orvello Camera within 60 s"
    tail -n 20 "$results/extension.log"
    finish
fi
"$probe" portrait "$portrait" >"$results/portrait.log" 2>&1 &
stand_in=$!
children+=("$stand_in")

# Whether this extension writes to the device: it holds it open once it
# found it by its card label.
holds_device() { ls -l "/proc/$1/fd" 2>/dev/null | grep -q " -> $device\$"; }
writer=""
for _ in $(seq 200); do
    if holds_device "$extension"; then
        writer=extension
        break
    fi
    sleep 0.1
done
if [[ $writer == extension ]]; then
    pass "the camera extension writes Orvello Camera to $device"
else
    skip "the camera extension does not open $device (no v4l2loopback writer in this build):" \
        "the probe writes the portrait instead, and consumer-active is not checked"
    # One 1080p YUYV frame, converted once, written 30 times a second.
    frame=/tmp/portrait.yuy2
    if ! gst-launch-1.0 -q filesrc location="$portrait" ! pngdec ! videoconvert ! \
        videoscale add-borders=true ! \
        video/x-raw,format=YUY2,width=1920,height=1080,pixel-aspect-ratio=1/1 ! \
        filesink location="$frame" >"$results/writer.log" 2>&1; then
        fail "GStreamer cannot convert the portrait: $(tail -n 3 "$results/writer.log")"
        finish
    fi
    "$probe" write "$device" "$frame" >>"$results/writer.log" 2>&1 &
    children+=("$!")
    writer=probe
fi
# Readers see the device once the writer wrote a first frame: then the
# module shows the format in sysfs.
sysfs_format=/sys/class/video4linux/${device#/dev/}/format
format=""
for _ in $(seq 600); do
    format=$(cat "$sysfs_format" 2>/dev/null)
    [[ -n $format ]] && break
    sleep 0.1
done
if [[ -z $format ]]; then
    fail "the $writer writer set no format on $device within 60 s"
    finish
fi
pass "the $writer writer set $device to $format"
# What readers are told about the colours: how the writer converts them.
if [[ $writer == extension ]] && command -v v4l2-ctl >/dev/null; then
    colours=$(v4l2-ctl -d "$device" --get-fmt-video 2>&1)
    encoding=$(sed -n 's/.*YCbCr\/HSV Encoding *: *//p' <<<"$colours")
    quantization=$(sed -n 's/.*Quantization *: *//p' <<<"$colours")
    if [[ $encoding == *601* && $quantization == Limited* ]]; then
        pass "readers of $device are told YCbCr encoding $encoding, $quantization: what the writer's conversion makes"
    else
        fail "readers of $device are told YCbCr encoding \"${encoding:-none}\", quantization \"${quantization:-none}\"; the frames are BT.601 limited range"
    fi
fi
# The format shows as the writer starts streaming, before its frames flow.
sleep 5

# orvello --check sees the module, the device with its format, and a program
# that holds the device open (this shell, for a moment).
exec 9<"$device"
"$build/bin/orvello" --check >"$results/check.txt" 2>&1
exec 9<&-
for line in "OK      v4l2loopback module: " "OK      v4l2loopback loaded: the module is loaded" \
    "OK      V4L2 device: \"Orvello Camera\" is $device, format $format." \
    "$(cat /proc/$$/comm) (pid $$)"; do
    if grep -qF -- "$line" "$results/check.txt"; then
        pass "orvello --check: $line"
    else
        fail "orvello --check has no line \"$line\": $(grep -E 'v4l2loopback|V4L2' "$results/check.txt" | tr '\n' ' ')"
    fi
done
# The shell held the device open without streaming (no reader); it has
# let go again.
sleep 2

# Starts the consumer-active watcher for a reader that is about to start.
watch_arrival() {
    [[ $writer == extension ]] || return 0
    "$probe" wait 0 10 >/dev/null || fail "$1: consumer-active is not \"0\" before the reader starts"
    "$probe" wait 1 180 >"$results/$1-arrival.log" 2>&1 &
    arrival_watcher=$!
    children+=("$arrival_watcher")
}
# After the reader left: did consumer-active go "1" while it read, and "0"
# after it?
check_presence() {
    [[ $writer == extension ]] || return 0
    if wait "$arrival_watcher"; then
        pass "$1: consumer-active $(sed -n 's/^PASS consumer-active //p' "$results/$1-arrival.log") of the reader's start"
    else
        fail "$1: $(cat "$results/$1-arrival.log")"
    fi
    local left
    if left=$("$probe" wait 0 10); then
        pass "$1: consumer-active ${left#PASS consumer-active } of the reader's end"
    else
        fail "$1: $left"
    fi
}

# GStreamer: 60 frames, the last one kept and then converted to a PNG
# (converting each as it comes would hold the reader up).
if command -v gst-launch-1.0 >/dev/null && gst-inspect-1.0 v4l2src >/dev/null 2>&1; then
    watch_arrival gstreamer
    # Every failed attempt is reported.
    read_ok=0
    for attempt in 1 2 3; do
        begun=$(milliseconds)
        if timeout 120 gst-launch-1.0 v4l2src device="$device" num-buffers=60 ! \
            video/x-raw,width=1920,height=1080 ! \
            multifilesink location=/tmp/gstreamer-%02d.yuy2 max-files=1 \
            >"$results/gstreamer-reader.log" 2>&1; then
            read_ok=1
            break
        fi
        echo "GStreamer v4l2src attempt $attempt failed: $(grep -m 1 ERROR "$results/gstreamer-reader.log")"
        sleep 2
    done
    if ((read_ok)); then
        took=$(sed -n 's/^Execution ended after //p' "$results/gstreamer-reader.log")
        pass "GStreamer v4l2src read 60 frames of 1920x1080 in ${took:-?} ($(($(milliseconds) - begun)) ms from its start, attempt $attempt)"
        last=$(ls /tmp/gstreamer-*.yuy2 2>/dev/null | tail -n 1)
        if [[ -n $last ]] && timeout 120 gst-launch-1.0 -q filesrc location="$last" ! \
            rawvideoparse format=yuy2 width=1920 height=1080 ! videoconvert ! pngenc ! \
            filesink location="$results/gstreamer.png" >>"$results/gstreamer-reader.log" 2>&1; then
            "$probe" face "$results/gstreamer.png" || failures=$((failures + 1))
        else
            fail "GStreamer v4l2src kept no frame to check"
        fi
    elif grep -q 'v4l2src0: Failed to allocate a buffer' "$results/gstreamer-reader.log"; then
        # GStreamer 1.22's v4l2src on v4l2loopback 0.12.7 in this emulated
        # machine has failed its first buffer whichever program wrote the
        # device (every time when run with -v); said as a skip, with the
        # kernel's last lines.
        skip "GStreamer v4l2src fails its first buffer on $device in all 3 attempts" \
            "(\"Failed to allocate a buffer\"); kernel: $(dmesg | tail -n 2 | tr '\n' ' ')"
    else
        fail "GStreamer v4l2src could not read $device: $(grep -m 2 ERROR "$results/gstreamer-reader.log" | tr '\n' ' ')"
    fi
    check_presence gstreamer
else
    skip "GStreamer's v4l2src is not installed (packages gstreamer1.0-tools, gstreamer1.0-plugins-good)"
fi

# Chromium: getUserMedia on the device, a frame drawn to a canvas.
chromium=$(command -v chromium || true)
if [[ -n $chromium ]] && command -v node >/dev/null; then
    watch_arrival chromium
    begun=$(milliseconds)
    if timeout 360 node "$source/tests/vm/chromium-camera.mjs" "$chromium" "$results/chromium.png" 3 \
        >"$results/chromium.log" 2>"$results/chromium-browser.log"; then
        seen=$(head -n 1 "$results/chromium.log")
        if grep -q '"Orvello Camera' <<<"$seen" && grep -q '"width":1920,"height":1080' <<<"$seen"; then
            pass "Chromium getUserMedia in $(($(milliseconds) - begun)) ms: $seen"
        else
            fail "Chromium did not get Orvello Camera at 1920x1080: $seen"
        fi
        "$probe" face "$results/chromium.png" || failures=$((failures + 1))
    else
        fail "Chromium could not read Orvello Camera: $(head -n 1 "$results/chromium.log")"
        tail -n 5 "$results/chromium-browser.log"
    fi
    check_presence chromium
else
    skip "Chromium or node is not installed (packages chromium, nodejs)"
fi

# ffmpeg (and everything built on libavdevice) refuses a buffer that holds
# more than one picture: every frame must come, without a warning.
if command -v ffmpeg >/dev/null; then
    watch_arrival ffmpeg
    begun=$(milliseconds)
    if timeout 120 ffmpeg -hide_banner -nostdin -f v4l2 -input_format yuyv422 -video_size 1920x1080 \
        -i "$device" -frames:v 60 -update 1 -y "$results/ffmpeg.png" >"$results/ffmpeg-reader.log" 2>&1; then
        frames=$(tr '\r' '\n' <"$results/ffmpeg-reader.log" | sed -n 's/^frame= *\([0-9]*\).*/\1/p' | tail -n 1)
        refused=$(grep -c 'Dequeued v4l2 buffer contains' "$results/ffmpeg-reader.log")
        if ((refused > 0)); then
            fail "ffmpeg -f v4l2 refused $refused buffers of $device: $(grep -m 1 'Dequeued v4l2 buffer contains' "$results/ffmpeg-reader.log")"
        elif ((${frames:-0} < 60)); then
            fail "ffmpeg -f v4l2 read ${frames:-no} frames of $device, not 60"
        else
            pass "ffmpeg -f v4l2 read $frames frames of 1920x1080 without a warning in $(($(milliseconds) - begun)) ms"
            "$probe" face "$results/ffmpeg.png" || failures=$((failures + 1))
        fi
    else
        fail "ffmpeg -f v4l2 could not read $device: $(grep -a -m 1 'Dequeued v4l2 buffer contains' "$results/ffmpeg-reader.log" || tail -n 1 "$results/ffmpeg-reader.log")"
    fi
    check_presence ffmpeg
else
    skip "ffmpeg is not installed (package ffmpeg)"
fi

frame_bytes=$((1920 * 1080 * 2))
if command -v v4l2-ctl >/dev/null; then
    # v4l2-ctl writes each buffer's bytesused bytes: 60 frames must be 60
    # pictures exactly.
    watch_arrival v4l2-ctl
    begun=$(milliseconds)
    bytes=$(timeout 120 v4l2-ctl -d "$device" --stream-mmap --stream-count=60 --stream-to=- \
        2>"$results/v4l2-ctl-reader.log" | wc -c)
    took=$(($(milliseconds) - begun))
    if ((bytes == 60 * frame_bytes)); then
        pass "v4l2-ctl --stream-mmap read 60 buffers of $frame_bytes bytes each in $took ms"
    elif ((bytes % frame_bytes == 0 && bytes > 0)); then
        fail "v4l2-ctl --stream-mmap read $((bytes / frame_bytes)) frames of $device, not 60: $(tail -n 1 "$results/v4l2-ctl-reader.log")"
    else
        fail "v4l2-ctl --stream-mmap read $bytes bytes in 60 buffers of $device: not 60 pictures of $frame_bytes bytes ($(tail -n 1 "$results/v4l2-ctl-reader.log"))"
    fi
    check_presence v4l2-ctl

    # A camera slower than the bridge's idle interval (6 frames/s, as a
    # webcam in a dim room): every buffer after the first picture holds a
    # picture, never the black idle frame.
    kill "$stand_in" 2>/dev/null
    wait "$stand_in" 2>/dev/null
    "$probe" portrait "$portrait" 6 >"$results/portrait-slow.log" 2>&1 &
    stand_in=$!
    children+=("$stand_in")
    sleep 2
    begun=$(milliseconds)
    timeout 120 v4l2-ctl -d "$device" --stream-mmap --stream-count=60 --stream-to=- \
        2>"$results/v4l2-ctl-slow.log" |
        "$probe" black 1920 1080 "slow camera (6 frames/s) read by v4l2-ctl" || failures=$((failures + 1))
    figure "slow camera: 60 buffers read in $(($(milliseconds) - begun)) ms"
    "$probe" wait 0 10 >/dev/null
else
    skip "v4l2-ctl is not installed (package v4l-utils)"
fi

# Presence figures: a program that only opens the device, then a reader
# that streams from it, five times.
if [[ $writer == extension ]]; then
    if "$probe" presence "$device" 5 >"$results/presence.log" 2>&1; then
        grep -v '^FIGURE' "$results/presence.log"
        grep '^FIGURE' "$results/presence.log"
        pass "consumer-active follows a reader's streaming, and not a bare open"
    else
        cat "$results/presence.log"
        failures=$((failures + 1))
    fi
fi

# Programs probe cameras over and over without streaming (open, ask the
# capabilities and formats, close): 40 probes every 750 ms must never make
# a consumer.
if [[ $writer == extension ]] && command -v v4l2-ctl >/dev/null; then
    "$probe" wait 1 32 >"$results/probers.log" 2>&1 &
    probers_watch=$!
    for round in $(seq 40); do
        if ((round % 2)); then
            v4l2-ctl -d "$device" --all >/dev/null 2>&1
        else
            { v4l2-ctl -d "$device" --list-formats-ext >/dev/null 2>&1; sleep 0.4; } <"$device"
        fi
        sleep 0.75
    done
    if wait "$probers_watch"; then
        fail "40 probes of $device (v4l2-ctl --all, --list-formats-ext) made consumer-active \"1\": $(cat "$results/probers.log")"
    else
        pass "40 probes of $device in 30 s (v4l2-ctl --all, --list-formats-ext) never made a consumer"
    fi
fi

# The real application, with real kernel cameras; the stand-in must go, as
# the sink takes one writer.
kill "$stand_in" 2>/dev/null
wait "$stand_in" 2>/dev/null
if [[ $writer != extension ]]; then
    skip "cameras: this build's extension does not write Orvello Camera to $device"
elif [[ ! -x $build/bin/orvello ]]; then
    skip "cameras: $build/bin/orvello is not built"
elif ! command -v v4l2-ctl >/dev/null; then
    skip "cameras: v4l2-ctl is not installed (package v4l-utils)"
else
    # shellcheck source=guest-cameras.sh
    source "$source/tests/vm/guest-cameras.sh"
    run_vivid_checks
    # The other virtual camera must be the only one the application finds.
    for _ in $(seq 20); do
        lsmod | grep -q '^vivid ' || break
        rmmod vivid 2>/dev/null && break
        sleep 0.25
    done
    if lsmod | grep -q '^vivid '; then
        fail "vivid cannot be unloaded once the application stopped: $(holders_of "$vivid" vivid)"
    fi
    run_other_loopback_checks
    run_pipewire_checks
fi

# Uninstalling: the helper's second verb takes our configuration away and
# leaves the other program's; the module stays for that program's device.
as_pkexec "$helper" remove-device >>"$results/helper.log" 2>&1
helper_status=$?
left=$(ls /etc/modprobe.d/orvello-v4l2loopback.conf /etc/modules-load.d/orvello-v4l2loopback.conf 2>/dev/null | tr '\n' ' ')
if ((helper_status == 0)) && [[ -z $left && -e /etc/modprobe.d/00-virtual-webcam.conf ]]; then
    pass "the loopback helper's remove-device removed our configuration and kept the other program's"
else
    fail "the loopback helper's remove-device: status $helper_status, left: ${left:-nothing of ours}, other file: $(ls /etc/modprobe.d/00-virtual-webcam.conf 2>&1)"
fi

finish

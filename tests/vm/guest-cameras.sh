# shellcheck shell=bash
# Sourced by guest-test.sh inside the v4l2loopback virtual machine, once the
# readers of Orvello Camera are done and the stand-in for the application is
# stopped: the real application (offscreen) captures cameras that real
# kernel drivers make.
#
#  - vivid, the kernel's test driver, as a webcam in YUYV and NV12 at
#    640 x 480 and 1080p, and with its scaler on (stepwise sizes); its colour
#    bars, read back from Orvello Camera, in SMPTE 170M, Rec. 709 and full
#    range; the disconnect control and an unload and reload of the module
#    while the application runs;
#  - a second v4l2loopback device that ffmpeg feeds MJPEG with the moving
#    portrait, as another program's virtual camera would: listed, captured,
#    the face framed;
#  - PipeWire with WirePlumber exposing vivid as a camera node.
#
# Uses from guest-test.sh: build, source, results, device (Orvello Camera's
# node), other_device (the second loopback node), portrait, probe, view,
# pass, fail, skip, figure, milliseconds, children.

app=$build/bin/orvello
offer=$build/tests/orvello-vm-camera-offer.so
app_root=/tmp/orvello-app
app_pid=""

node_named() {
    local node
    for node in /sys/class/video4linux/video*; do
        if [[ $(cat "$node/name" 2>/dev/null) == "$1" ]]; then
            echo "/dev/${node##*/}"
            return 0
        fi
    done
    return 1
}

# The application's settings: with tracking off and no zoom the frame is
# passed whole (scaled to 1920 x 1080), so the colour bars stay where the
# camera put them; with tracking on, the face is framed.
write_settings() {
    mkdir -p "$app_root/home" "$app_root/config/io.orvello"
    chmod 0700 "$app_root/home" "$app_root/config"
    printf '[General]\nfaceTrackingEnabled=%s\nzoomFactor=%s\nsmoothing=0.1\nheadPosition=center\n' \
        "$1" "$2" >"$app_root/config/io.orvello/MiranoApp.ini"
}

# start_app <log name> [VARIABLE=value...]: the real application, offscreen,
# on a private HOME and configuration directory.
start_app() {
    local name=$1
    shift
    env HOME="$app_root/home" XDG_CONFIG_HOME="$app_root/config" QT_QPA_PLATFORM=offscreen "$@" \
        "$app" >"$results/app-$name.log" 2>&1 &
    app_pid=$!
    children+=("$app_pid")
    sleep 2
    if ! kill -0 "$app_pid" 2>/dev/null; then
        fail "$name: the application exited at its start: $(tail -n 3 "$results/app-$name.log" | tr '\n' ' ')"
        app_pid=""
        return 1
    fi
}

stop_app() {
    [[ -n $app_pid ]] || return 0
    kill "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
    app_pid=""
}

# The descriptors the application holds on a node (also once the node was
# removed: the link then ends in " (deleted)").
descriptors_on() {
    local pid=$1 node=$2
    ls -l "/proc/$pid/fd" 2>/dev/null | grep -c -e " -> $node\$" -e " -> $node (deleted)\$"
}

# Who keeps a node (and so its module) in use: every process with a
# descriptor on it or a mapping of its buffers, and the module's use count.
holders_of() {
    local node=$1 module=$2 proc pid who=""
    for proc in /proc/[0-9]*; do
        pid=${proc#/proc/}
        if ls -l "$proc/fd" 2>/dev/null | grep -q -e " -> $node\$" -e " -> $node (deleted)\$" ||
            grep -q " $node\( (deleted)\)\?\$" "$proc/maps" 2>/dev/null; then
            who+=" $pid ($(tr '\0' ' ' <"$proc/cmdline" | cut -c1-60))"
        fi
    done
    echo "holders of $node:${who:- none}; lsmod: $(lsmod | awk -v m="$module" '$1 == m { print $3 " users " $4 }')"
}

# The V4L2 nodes the application streams from or holds.
nodes_held_by() {
    ls -l "/proc/$1/fd" 2>/dev/null | sed -n 's/.* -> \(\/dev\/video[0-9]*\).*/\1/p' | sort -u | tr '\n' ' '
}

# What the driver streams now, as another program sees it ("NV12 1920x1080").
streamed_format() {
    v4l2-ctl -d "$1" --get-fmt-video 2>/dev/null | awk -F': *' '
        /Width\/Height/ { split($2, size, "/"); width = size[1]; height = size[2] }
        /Pixel Format/ { gsub(/\x27/, "", $2); split($2, name, " "); format = name[1] }
        END { print format " " width "x" height }'
}

# read_orvello_camera <label> <frames> <seconds>: reads Orvello Camera as a
# program would (which makes the application open its camera), keeps the
# last frame as $results/<label>.png; true when the frames came.
read_orvello_camera() {
    local label=$1 frames=$2 seconds=$3
    if ! timeout $((seconds + 30)) "$view" read --frames "$frames" --seconds "$seconds" \
        --png "$results/$label.png" >"$results/$label-reader.log" 2>&1; then
        return 1
    fi
    [[ -s $results/$label.png ]]
}

# vivid_case <label> <format> <size or ""> <vivid controls> <settings...>:
# one capture of vivid's colour bars through the real application.
vivid_case() {
    local label=$1 format=$2 size=$3 controls=$4 offered=()
    if ! v4l2-ctl -d "$vivid" -c "$controls" 2>"$results/vivid-$label-controls.log"; then
        fail "vivid $label: v4l2-ctl -c $controls refused: $(head -n 1 "$results/vivid-$label-controls.log")"
        return
    fi
    offered=(LD_PRELOAD="$offer" ORVELLO_VM_CAMERA="$vivid" ORVELLO_VM_FORMAT="$format")
    [[ -n $size ]] && offered+=(ORVELLO_VM_SIZE="$size")
    start_app "vivid-$label" "${offered[@]}" || return
    local begun took streamed width height
    begun=$(milliseconds)
    if read_orvello_camera "vivid-$label" 15 60; then
        took=$(($(milliseconds) - begun))
        # The driver keeps the format the application set.
        streamed=$(streamed_format "$vivid")
        width=${streamed#* } height=${width#*x} width=${width%x*}
        if [[ $streamed != "$format "* || (-n $size && $streamed != "$format $size") ]]; then
            fail "vivid $label: the application captured vivid in $streamed, not $format${size:+ $size} (the only one offered)"
        elif ((${width:-0} * ${height:-0} > 3840 * 2160)); then
            fail "vivid $label: the application asked vivid for $streamed, more than the 1920x1080 output needs and more than 4K"
        else
            pass "vivid $label: the application captured vivid in $streamed and Orvello Camera gave 15 frames in $took ms"
        fi
        "$probe" bars "$results/vivid-$label.png" "vivid $label" || failures=$((failures + 1))
    else
        streamed=$(streamed_format "$vivid")
        fail "vivid $label: Orvello Camera gave no 15 frames within 60 s (vivid is set to ${streamed:-nothing}; reader: $(tail -n 1 "$results/vivid-$label-reader.log"); application: $(grep -a -m 2 -i 'error\|fail\|refus' "$results/app-vivid-$label.log" | tr '\n' ' '))"
    fi
    stop_app
}

run_vivid_checks() {
    if ! modprobe vivid n_devs=1 node_types=0x1 2>"$results/vivid-modprobe.log"; then
        skip "vivid: the module does not load on $(uname -r): $(head -n 1 "$results/vivid-modprobe.log")"
        return
    fi
    udevadm settle -t 10 2>/dev/null
    vivid=$(node_named vivid-000-vid-cap)
    if [[ -z $vivid ]]; then
        fail "vivid: modprobe vivid made no capture node"
        return
    fi
    pass "modprobe vivid: $vivid is vivid's webcam input ($(v4l2-ctl -d "$vivid" --list-formats 2>/dev/null | grep -c "\[[0-9]*\]") pixel formats)"
    v4l2-ctl -d "$vivid" --list-formats-ext >"$results/vivid-formats.txt" 2>&1
    write_settings false 1.0

    # Webcam input; 75 % colour bars; (colorspace 0: SMPTE 170M, 1: Rec. 709;
    # quantization 0: the colour space's default, 1: full range).
    v4l2-ctl -d "$vivid" -i 0 >/dev/null
    vivid_case yuyv-640x480-smpte170m YUYV 640x480 test_pattern=0,colorspace=0,quantization=0
    vivid_case nv12-640x480-smpte170m NV12 640x480 test_pattern=0,colorspace=0,quantization=0
    vivid_case yuyv-1080p-rec709 YUYV 1920x1080 test_pattern=0,colorspace=1,quantization=0
    vivid_case nv12-1080p-rec709 NV12 1920x1080 test_pattern=0,colorspace=1,quantization=0
    vivid_case nv12-1080p-rec709-full NV12 1920x1080 test_pattern=0,colorspace=1,quantization=1
    # The HDMI input with the scaler on: any size from 16 x 16 to
    # 16384 x 8640 in steps; the application chooses one.
    if v4l2-ctl -d "$vivid" -i 3 >/dev/null 2>&1; then
        vivid_case nv12-stepwise NV12 "" test_pattern=0,colorspace=1,quantization=0,enable_capture_scaler=1
        v4l2-ctl -d "$vivid" -c enable_capture_scaler=0 >/dev/null 2>&1
        v4l2-ctl -d "$vivid" -i 0 >/dev/null
    else
        fail "vivid: its HDMI input (3) cannot be selected"
    fi

    # vivid's webcam gives 1080p at 5 frames/s at most: Orvello Camera then
    # comes slower than the bridge's idle interval, and a V4L2 reader must
    # see no black frame once the first picture came.
    v4l2-ctl -d "$vivid" -c test_pattern=0,colorspace=0,quantization=0 >/dev/null 2>&1
    if start_app vivid-slow LD_PRELOAD="$offer" ORVELLO_VM_CAMERA="$vivid" ORVELLO_VM_FORMAT=NV12 \
        ORVELLO_VM_SIZE=1920x1080; then
        local begun
        begun=$(milliseconds)
        timeout 120 v4l2-ctl -d "$device" --stream-mmap --stream-count=120 --stream-to=- \
            2>"$results/vivid-slow-reader.log" |
            "$probe" black 1920 1080 "vivid 1080p at 5 frames/s through the application, read from $device by v4l2-ctl" ||
            failures=$((failures + 1))
        figure "vivid 1080p at 5 frames/s: 120 buffers of Orvello Camera read in $(($(milliseconds) - begun)) ms"
        stop_app
    fi

    run_vivid_unplug
}

# Unplug and return: vivid's disconnect control removes its nodes as a
# hot-unplug does; the application must let go of every descriptor (then
# the module can be unloaded), and frames must come back once the module is
# loaded again and the same camera reappears.
# The guest's time of the first frame line stamped after a moment, waiting
# up to the given milliseconds; nothing if none came.
wait_for_frame_after() {
    local lines=$1 after=$2 limit=$3 at=""
    while (($(milliseconds) - after < limit)); do
        at=$(awk -v after="$after" '$1 > after && $2 == "frame" { print $1; exit }' "$lines")
        [[ -n $at ]] && break
        sleep 0.1
    done
    echo "$at"
}

run_vivid_unplug() {
    local begun reader lines returned_at released_at first_back
    v4l2-ctl -d "$vivid" -c test_pattern=0,colorspace=0,quantization=0 >/dev/null 2>&1
    start_app vivid-unplug || return
    lines=$results/vivid-unplug-frames.log
    : >"$lines"
    # Every frame line stamped with the guest's clock, in milliseconds.
    (stdbuf -oL "$view" read --verbose --seconds 150 2>/dev/null | while IFS= read -r line; do
        [[ $line == frame* ]] && echo "$(($(date +%s%N) / 1000000)) $line"
    done >>"$lines") &
    reader=$!
    children+=("$reader")
    begun=$(milliseconds)
    while (($(milliseconds) - begun < 60000)) && (($(grep -c ' frame ' "$lines") < 10)); do
        sleep 0.5
    done
    if (($(grep -c ' frame ' "$lines") < 10)); then
        fail "vivid unplug: Orvello Camera gave $(wc -l <"$lines") frames in 60 s before the unplug"
        kill "$reader" 2>/dev/null
        stop_app
        return
    fi
    local held
    held=$(descriptors_on "$app_pid" "$vivid")
    pass "vivid unplug: streaming before the unplug ($(wc -l <"$lines") frames, the application holds $held descriptor(s) on $vivid)"

    # A hot-unplug: vivid's disconnect makes the driver fail every call, and
    # the node goes (vivid itself leaves it in place, working again for a
    # new open, which no unplugged camera does).
    local unplugged_at
    unplugged_at=$(milliseconds)
    echo "$unplugged_at event disconnect" >>"$lines"
    v4l2-ctl -d "$vivid" -c disconnect=1 >/dev/null 2>&1
    rm -f "$vivid"
    released_at=""
    while (($(milliseconds) - unplugged_at < 10000)); do
        if (($(descriptors_on "$app_pid" "$vivid") == 0)); then
            released_at=$(milliseconds)
            break
        fi
        sleep 0.02
    done
    if [[ -n $released_at ]]; then
        echo "$released_at event released" >>"$lines"
        figure "vivid unplug: every descriptor of the gone camera released $((released_at - unplugged_at)) ms after the unplug"
    else
        fail "vivid unplug: 10 s after the unplug the application still holds $(descriptors_on "$app_pid" "$vivid") descriptor(s) on the gone $vivid"
    fi
    if ! kill -0 "$app_pid" 2>/dev/null; then
        fail "vivid unplug: the application exited after the disconnect: $(tail -n 3 "$results/app-vivid-unplug.log" | tr '\n' ' ')"
        kill "$reader" 2>/dev/null
        app_pid=""
        return
    fi
    # Unloading the module while the application runs: possible once it let
    # go of the camera.
    local unloaded=0 holders=""
    while [[ -n $released_at ]] && (($(milliseconds) - released_at < 5000)); do
        if (($(descriptors_on "$app_pid" "$vivid") == 0)) && rmmod vivid 2>"$results/vivid-rmmod.log"; then
            unloaded=1
            break
        fi
        sleep 0.02
    done
    if ((!unloaded)); then
        holders=$(holders_of "$vivid" vivid)
        fail "vivid unplug: rmmod vivid failed for 5 s after the unplug while the application runs: $(head -n 1 "$results/vivid-rmmod.log" 2>/dev/null); $holders"
        kill "$reader" 2>/dev/null
        stop_app
        return
    fi
    echo "$(milliseconds) event unloaded" >>"$lines"
    pass "vivid unplug: rmmod vivid succeeds $(($(milliseconds) - unplugged_at)) ms after the unplug while the application runs"
    local before_return
    before_return=$(wc -l <"$lines")
    sleep 2
    modprobe vivid n_devs=1 node_types=0x1
    returned_at=$(milliseconds)
    echo "$returned_at event loaded" >>"$lines"
    udevadm settle -t 10 2>/dev/null
    vivid=$(node_named vivid-000-vid-cap)
    v4l2-ctl -d "$vivid" -c test_pattern=0 >/dev/null 2>&1
    first_back=$(wait_for_frame_after "$lines" "$returned_at" 30000)
    if [[ -n $first_back ]]; then
        figure "vivid unplug: the first frame came back $((first_back - returned_at)) ms after vivid was loaded again (the application streams from $(nodes_held_by "$app_pid"))"
        pass "vivid unplug: frames come back from the reloaded camera ($vivid)"
    else
        fail "vivid unplug: no frame in the 30 s after vivid was loaded again ($before_return frames before; the application holds $(descriptors_on "$app_pid" "${vivid:-/dev/none}") descriptor(s) on ${vivid:-no node})"
    fi
    kill "$reader" 2>/dev/null
    wait "$reader" 2>/dev/null
    stop_app
}

# Another program's virtual camera: ffmpeg writes MJPEG frames of the
# portrait, moving over a plain background, to the second loopback device.
# Made with exclusive_caps=1 and no writer, udev saw an output device only.
run_other_loopback_checks() {
    if [[ -z $other_device ]]; then
        skip "other virtual camera: no second v4l2loopback device"
        return
    fi
    if ! command -v ffmpeg >/dev/null; then
        skip "other virtual camera: ffmpeg is not installed (package ffmpeg)"
        return
    fi
    ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i "color=c=0x6a7f8f:s=1280x720:r=30" \
        -loop 1 -framerate 30 -i "$portrait" \
        -filter_complex "[1:v]scale=-2:640[face];[0:v][face]overlay=x='(W-w)/2+160*sin(t/2)':y='(H-h)/2+20*sin(t/3)':shortest=1,format=yuvj422p" \
        -c:v mjpeg -q:v 4 -f v4l2 "$other_device" >"$results/other-writer.log" 2>&1 &
    local writer=$!
    children+=("$writer")
    sleep 3
    if ! kill -0 "$writer" 2>/dev/null; then
        fail "other virtual camera: ffmpeg cannot write MJPEG to $other_device: $(head -n 2 "$results/other-writer.log" | tr '\n' ' ')"
        return
    fi
    "$view" list >"$results/other-published.txt" 2>&1
    pass "other virtual camera: ffmpeg writes MJPEG 1280x720 to $other_device (udev: $(udevadm info -q property -n "$other_device" 2>/dev/null | sed -n 's/^ID_V4L_CAPABILITIES=//p'))"
    write_settings true 1.5
    start_app other || return
    local begun
    begun=$(milliseconds)
    if read_orvello_camera other 60 90; then
        local held
        held=$(descriptors_on "$app_pid" "$other_device")
        if ((held > 0)); then
            pass "other virtual camera: the application captures $other_device; Orvello Camera gave 60 frames in $(($(milliseconds) - begun)) ms"
        else
            fail "other virtual camera: Orvello Camera gave frames, but the application captured $(nodes_held_by "$app_pid")instead of $other_device ($(grep -a -m 1 'streaming' "$results/app-other.log" | sed 's/^[^:]*: //'))"
        fi
        "$probe" face "$results/other.png" || failures=$((failures + 1))
    else
        fail "other virtual camera: the application did not capture $other_device (holds $(descriptors_on "$app_pid" "$other_device") descriptor(s) on it; Orvello Camera: $(tail -n 1 "$results/other-reader.log"))"
    fi
    stop_app
    kill "$writer" 2>/dev/null
    wait "$writer" 2>/dev/null
}

# PipeWire and WirePlumber in the guest: WirePlumber's V4L2 monitor makes
# vivid a camera node, which the application lists once and captures.
run_pipewire_checks() {
    if ! command -v pipewire >/dev/null || ! command -v wireplumber >/dev/null; then
        skip "PipeWire camera: pipewire or wireplumber is not installed (packages pipewire, wireplumber)"
        return
    fi
    # Whether this build captures from PipeWire cameras at all: such a build
    # can say that it captures from a camera's PipeWire node.
    if ! grep -aq 'capturing from its PipeWire node' "$app" 2>/dev/null; then
        skip "PipeWire camera: this build of the application has no PipeWire camera capture, so a camera node of vivid is neither listed nor captured"
        return
    fi
    # A session of its own (D-Bus, pipewire, wireplumber); the extension's
    # runtime directory stays XDG_RUNTIME_DIR, PipeWire's is
    # PIPEWIRE_RUNTIME_DIR.
    # shellcheck source=../../scripts/lib/pipewire-session.sh
    source "$source/scripts/lib/pipewire-session.sh"
    local runtime=$XDG_RUNTIME_DIR
    mkdir -p "$results/pipewire"
    # Under TCG WirePlumber may take longer to join than the session waits:
    # a second try.
    if ! PIPEWIRE_SESSION_LOG_DIR=$results/pipewire pipewire_session_start >"$results/pipewire-session.log" 2>&1 &&
        ! PIPEWIRE_SESSION_LOG_DIR=$results/pipewire pipewire_session_start >>"$results/pipewire-session.log" 2>&1; then
        # Seen in this guest: WirePlumber 0.4.13 leaves (exit status 70,
        # "disconnected from pipewire") as it activates its plugins, while
        # the same session runs on the build machine. Not the application's
        # doing, so it is said as a skip, with WirePlumber's last words.
        skip "PipeWire camera: the PipeWire session does not start in this guest ($(tail -n 1 "$results/pipewire-session.log")): $(tail -n 2 "$results/pipewire/wireplumber.log" 2>/dev/null | tr '\n' ' ')"
        export XDG_RUNTIME_DIR=$runtime
        return
    fi
    export XDG_RUNTIME_DIR=$runtime
    # vivid arrives once the session runs: WirePlumber hears of it from udev.
    if modprobe vivid n_devs=1 node_types=0x1 2>/dev/null; then
        udevadm settle -t 10 2>/dev/null
        vivid=$(node_named vivid-000-vid-cap)
        pipewire_checks_in_session
    else
        skip "PipeWire camera: vivid does not load"
    fi
    pipewire_session_stop
}

pipewire_checks_in_session() {
    local nodes=""
    for _ in $(seq 100); do
        pw-dump >"$results/pipewire/pw-dump.json" 2>&1
        nodes=$(grep -c '"api.v4l2.path": "'"$vivid"'"' "$results/pipewire/pw-dump.json")
        ((nodes > 0)) && break
        sleep 0.2
    done
    if ((nodes == 0)) && ! pgrep -x wireplumber >/dev/null; then
        # WirePlumber 0.4.13 leaves the session in this guest once it
        # activates its V4L2 monitor (not on a desktop, nor in the host's
        # private sessions, where the PipeWire camera path is tested): not
        # Orvello's doing, so said as a skip, with its last words.
        skip "PipeWire camera: WirePlumber left the guest's session before it made a node for vivid: $(tail -n 2 "$results/pipewire/wireplumber.log" 2>/dev/null | tr '\n' ' ')"
        return
    fi
    if ((nodes == 0)); then
        fail "PipeWire camera: WirePlumber made no node for vivid ($vivid) within 20 s of its arrival ($(grep -c '"type": "PipeWire:Interface:Node"' "$results/pipewire/pw-dump.json") nodes in all; devices: $(grep -o '"device.description": "[^"]*"' "$results/pipewire/pw-dump.json" | sort -u | tr '\n' ' '); wireplumber: $(tail -n 2 "$results/pipewire/wireplumber.log" 2>/dev/null | tr '\n' ' '))"
        return
    fi
    pass "PipeWire camera: WirePlumber exposes vivid ($vivid) as a Video/Source node"
    write_settings false 1.0
    start_app pipewire || return
    if read_orvello_camera pipewire 15 60; then
        pass "PipeWire camera: the application captured vivid with PipeWire running; Orvello Camera gave 15 frames"
        "$probe" bars "$results/pipewire.png" "PipeWire camera" || failures=$((failures + 1))
    else
        fail "PipeWire camera: Orvello Camera gave no 15 frames within 60 s with vivid behind PipeWire ($(tail -n 1 "$results/pipewire-reader.log"))"
    fi
    local path="its V4L2 node $vivid"
    grep -aq 'PipeWire node' "$results/app-pipewire.log" && path="its PipeWire node"
    figure "PipeWire camera: the application captured vivid through $path"
    stop_app
}

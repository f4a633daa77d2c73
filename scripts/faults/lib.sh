# Helpers of the fault-injection suite (scripts/faults/run): each case runs
# the real programs (camera extension, demo camera, the app offscreen,
# readers) in a runtime directory and home of its own.

build=${ORVELLO_BUILD:-$root/build}
extension_bin="$build/libexec/orvello/orvello-camera-extension"
camera_bin="$build/bin/orvello-demo-camera"
app_bin="$build/bin/orvello"
view_bin="$build/bin/orvello-camera-view"
provider_id=io.orvello.MiranoApp.Extension

failures=0
cases=0
case_pids=()

effects_debug_categories='io.orvello.vision.SequenceRequestHandler.debug=true;io.orvello.MiranoApp.VideoEffectsRenderer.debug=true'

# Whether the case's app ran with every effect on, as its settings said:
# the segmentation model loaded and the eye lift reached a frame. Prints
# what is missing.
effects_were_on() {
    local missing=()
    grep -q 'loaded the person segmentation model' "$case_dir/app.log" || missing+=("no segmentation model loaded")
    grep -q 'the eye lift is applied' "$case_dir/app.log" || missing+=("no eye lift applied")
    ((${#missing[@]} == 0)) && return 0
    printf '%s' "${missing[*]}"
    return 1
}

now() { printf '%s' "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# A fresh runtime directory, home and configuration for one case.
new_case() {
    case_name=$1
    cases=$((cases + 1))
    case_dir=$(mktemp -d "${TMPDIR:-/tmp}/orvello-fault-XXXXXX")
    mkdir -p "$case_dir/run" "$case_dir/home" "$case_dir/config"
    chmod 0700 "$case_dir/run"
    export XDG_RUNTIME_DIR="$case_dir/run" HOME="$case_dir/home" XDG_CONFIG_HOME="$case_dir/config"
    export QT_QPA_PLATFORM=offscreen
    unset DBUS_SESSION_BUS_ADDRESS
    case_pids=()
}

# Ends whatever the case started, last first. A case whose app could not
# read the effects record it was given fails, whatever else it checked: it
# ran without the effects it claims.
end_case() {
    local i
    if grep -q 'is not an effects record' "$case_dir/app.log" 2>/dev/null; then
        failures=$((failures + 1))
        printf '  FAIL  %-58s %s\n' "$case_name" "the app did not read the effects record it was given:"
        grep -m 1 'is not an effects record' "$case_dir/app.log" | sed 's/^/    /'
    fi
    for ((i = ${#case_pids[@]} - 1; i >= 0; i--)); do
        kill -CONT "${case_pids[i]}" 2>/dev/null || true
        kill "${case_pids[i]}" 2>/dev/null || true
    done
    for ((i = ${#case_pids[@]} - 1; i >= 0; i--)); do
        wait "${case_pids[i]}" 2>/dev/null || true
    done
    case_pids=()
    if [[ ${ORVELLO_FAULTS_KEEP:-0} == 1 ]]; then
        echo "    (kept $case_dir)"
    else
        rm -rf "$case_dir"
    fi
}

pass() { printf '  ok    %-58s %s\n' "$case_name" "$*"; }
fail() {
    failures=$((failures + 1))
    printf '  FAIL  %-58s %s\n' "$case_name" "$*"
    local log
    for log in "$case_dir"/*.log; do
        [[ -e $log ]] || continue
        echo "    --- $(basename "$log") (last lines)"
        tail -n 15 "$log" | sed 's/^/    /'
    done
}

# Waits up to $2 seconds for the file $1 to exist.
wait_for_file() {
    local deadline=$((SECONDS + $2))
    while [[ ! -e $1 ]]; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

# Waits up to $3 seconds for a line matching $2 in file $1.
wait_for_line() {
    local deadline=$((SECONDS + $3))
    until grep -q -- "$2" "$1" 2>/dev/null; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

start_extension() {
    "$extension_bin" >"$case_dir/extension.log" 2>&1 &
    extension_pid=$!
    case_pids+=("$extension_pid")
    wait_for_file "$XDG_RUNTIME_DIR/camera-providers/$provider_id.sock" 10
}

start_camera() {
    "$camera_bin" "$@" >>"$case_dir/camera.log" 2>&1 &
    camera_pid=$!
    case_pids+=("$camera_pid")
    wait_for_line "$case_dir/camera.log" '^ready' 10
}

# The app, offscreen; $1 is the program (a copy of the bundle for damaged
# resources), the default the build's.
start_app() {
    local program=${1:-$app_bin}
    # The debug lines that show which models loaded and that the eye lift
    # reached a frame, and no others.
    ORVELLO_DEBUG=1 QT_LOGGING_RULES="*.debug=false;$effects_debug_categories" \
        "$program" >"$case_dir/app.log" 2>&1 &
    app_pid=$!
    case_pids+=("$app_pid")
}

# A reader of Orvello Camera for $1 seconds; every frame line is stamped with
# the wall-clock time it arrived. Output in $case_dir/reader-$2.log.
start_reader() {
    local seconds=$1 name=$2
    (
        stdbuf -oL "$view_bin" read --seconds "$seconds" --verbose 2>&1 |
            while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
    ) >"$case_dir/reader-$name.log" 2>/dev/null &
    reader_pid=$!
    case_pids+=("$reader_pid")
}

# Frames a reader log holds between wall-clock times $2 and $3.
frames_between() {
    awk -v a="$2" -v b="$3" '$2 == "frame" && $1 >= a && $1 < b { n++ } END { print n + 0 }' "$1"
}

# The wall-clock time of the first frame at or after time $2 (empty if none).
first_frame_after() {
    awk -v a="$2" '$2 == "frame" && $1 >= a { print $1; exit }' "$1"
}

# Waits until the reader log $1 has frames, up to $2 seconds.
wait_for_frames() {
    wait_for_line "$1" ' frame ' "$2"
}

# The app's exit status after SIGNAL $1 (waits up to 15 s).
signal_app() {
    kill "-$1" "$app_pid"
    local deadline=$((SECONDS + 15))
    while kill -0 "$app_pid" 2>/dev/null; do
        if ((SECONDS >= deadline)); then
            kill -KILL "$app_pid" 2>/dev/null
            break
        fi
        sleep 0.05
    done
    wait "$app_pid"
}

#!/usr/bin/env bash
# A private PipeWire session: its own XDG_RUNTIME_DIR (0700), a session D-Bus,
# pipewire and wireplumber, without systemd. Nothing of the caller's desktop
# session is touched, and several sessions can run side by side.
#
# Run a command inside a session; the session ends with the command, whose
# exit status is returned (SIGTERM or SIGINT end the command and the session):
#
#   scripts/lib/pipewire-session.sh COMMAND [ARG...]
#
# Or source it and manage the session yourself:
#
#   source scripts/lib/pipewire-session.sh
#   pipewire_session_start        # exports XDG_RUNTIME_DIR,
#                                 # DBUS_SESSION_BUS_ADDRESS, PIPEWIRE_RUNTIME_DIR
#   ...                           # pw-*, gst-launch-1.0 pipewiresrc, the extension
#   pipewire_session_stop         # ends every process it started, removes the dir
#
# pipewire_session_start returns 0 once $XDG_RUNTIME_DIR/pipewire-0 answers and
# wireplumber has joined; otherwise it prints why, cleans up and returns 1 (2
# when pipewire, wireplumber or dbus-daemon is not installed). Sourcing sets no
# trap: call pipewire_session_stop from your own EXIT trap. Logs of the three
# daemons go to $PIPEWIRE_SESSION_LOG_DIR (default: inside the session dir,
# removed with it); set it to keep them.

pipewire_session_pids=()
pipewire_session_dir=""

pipewire_session_stop() {
    local i
    for ((i = ${#pipewire_session_pids[@]} - 1; i >= 0; i--)); do
        kill "${pipewire_session_pids[i]}" 2>/dev/null || true
    done
    for ((i = ${#pipewire_session_pids[@]} - 1; i >= 0; i--)); do
        wait "${pipewire_session_pids[i]}" 2>/dev/null || true
    done
    pipewire_session_pids=()
    if [[ -n $pipewire_session_dir && -d $pipewire_session_dir ]]; then
        rm -rf -- "$pipewire_session_dir"
    fi
    pipewire_session_dir=""
}

pipewire_session_start() {
    local tool
    for tool in pipewire wireplumber dbus-daemon; do
        if ! command -v "$tool" >/dev/null; then
            echo "pipewire-session: $tool is not installed" >&2
            return 2
        fi
    done

    pipewire_session_dir=$(mktemp -d "${TMPDIR:-/tmp}/orvello-pipewire-XXXXXX") || return 1
    chmod 0700 "$pipewire_session_dir"
    export XDG_RUNTIME_DIR=$pipewire_session_dir
    export PIPEWIRE_RUNTIME_DIR=$pipewire_session_dir
    # wireplumber keeps its state (default nodes, restored volumes) per user;
    # a private state dir keeps sessions from seeing each other's choices.
    export XDG_STATE_HOME=$pipewire_session_dir/state
    mkdir -p "$XDG_STATE_HOME"
    unset PIPEWIRE_REMOTE
    local logs=${PIPEWIRE_SESSION_LOG_DIR:-$pipewire_session_dir}
    mkdir -p "$logs"

    local address_file=$pipewire_session_dir/dbus-address
    dbus-daemon --session --nofork --nopidfile \
        --address="unix:path=$pipewire_session_dir/bus" \
        --print-address=3 3>"$address_file" >"$logs/dbus.log" 2>&1 &
    pipewire_session_pids+=("$!")
    local _
    for _ in $(seq 100); do
        [[ -s $address_file ]] && break
        sleep 0.05
    done
    if [[ ! -s $address_file ]]; then
        echo "pipewire-session: dbus-daemon did not start (see $logs/dbus.log)" >&2
        pipewire_session_stop
        return 1
    fi
    DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$address_file")
    export DBUS_SESSION_BUS_ADDRESS

    pipewire >"$logs/pipewire.log" 2>&1 &
    pipewire_session_pids+=("$!")
    for _ in $(seq 100); do
        [[ -S $pipewire_session_dir/pipewire-0 ]] && break
        sleep 0.05
    done
    if [[ ! -S $pipewire_session_dir/pipewire-0 ]]; then
        echo "pipewire-session: pipewire did not start (see $logs/pipewire.log)" >&2
        pipewire_session_stop
        return 1
    fi

    wireplumber >"$logs/wireplumber.log" 2>&1 &
    pipewire_session_pids+=("$!")
    # Linking a consumer to a node by name is wireplumber's work: wait until
    # it is connected as a client.
    local joined=""
    for _ in $(seq 100); do
        if command -v pw-cli >/dev/null; then
            if pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"'; then
                joined=1
                break
            fi
        elif kill -0 "${pipewire_session_pids[2]}" 2>/dev/null; then
            sleep 1
            joined=1
            break
        fi
        kill -0 "${pipewire_session_pids[2]}" 2>/dev/null || break
        sleep 0.05
    done
    if [[ -z $joined ]]; then
        echo "pipewire-session: wireplumber did not join (see $logs/wireplumber.log)" >&2
        pipewire_session_stop
        return 1
    fi
    return 0
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -u
    if (($# == 0)); then
        sed -n '2,/^$/s/^# \{0,1\}//p' "$0" >&2
        exit 64
    fi
    command_pid=""
    end_command() {
        [[ -n $command_pid ]] && kill "$command_pid" 2>/dev/null
        wait "$command_pid" 2>/dev/null
    }
    trap pipewire_session_stop EXIT
    trap 'end_command; exit 130' INT
    trap 'end_command; exit 143' TERM
    pipewire_session_start || exit $?
    # In the background so that a signal to this script is handled at once
    # (bash runs traps only between foreground commands); stdin stays the
    # command's.
    "$@" <&0 &
    command_pid=$!
    status=0
    wait "$command_pid" || status=$?
    command_pid=""
    exit "$status"
fi

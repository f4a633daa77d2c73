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

# shellcheck source=session-support.sh
source "$(dirname "${BASH_SOURCE[0]}")/session-support.sh"

pipewire_session_pids=()
pipewire_session_dir=""

pipewire_session_stop() {
    session_end_processes pipewire_session_pids
    if [[ -n $pipewire_session_dir && -d $pipewire_session_dir ]]; then
        rm -rf -- "$pipewire_session_dir"
    fi
    pipewire_session_dir=""
}

# Linking a consumer to a node by name is wireplumber's work: it has joined
# once it is connected as a client (without pw-cli, once it has run a second).
# 2 once it has ended.
pipewire_session_wireplumber_joined() {
    local pid=${pipewire_session_pids[2]}
    if command -v pw-cli >/dev/null; then
        pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"' && return 0
    elif kill -0 "$pid" 2>/dev/null; then
        sleep 1
        return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 2
    return 1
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
    if ! session_wait 100 test -s "$address_file"; then
        echo "pipewire-session: dbus-daemon did not start (see $logs/dbus.log)" >&2
        pipewire_session_stop
        return 1
    fi
    DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$address_file")
    export DBUS_SESSION_BUS_ADDRESS

    pipewire >"$logs/pipewire.log" 2>&1 &
    pipewire_session_pids+=("$!")
    if ! session_wait 100 test -S "$pipewire_session_dir/pipewire-0"; then
        echo "pipewire-session: pipewire did not start (see $logs/pipewire.log)" >&2
        pipewire_session_stop
        return 1
    fi

    wireplumber >"$logs/wireplumber.log" 2>&1 &
    pipewire_session_pids+=("$!")
    if ! session_wait 100 pipewire_session_wireplumber_joined; then
        echo "pipewire-session: wireplumber did not join (see $logs/wireplumber.log)" >&2
        pipewire_session_stop
        return 1
    fi
    return 0
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    session_main "$0" pipewire_session_start pipewire_session_stop "$@"
fi

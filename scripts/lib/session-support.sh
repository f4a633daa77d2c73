# shellcheck shell=bash
# What the private session scripts (pipewire-session.sh, portal-session.sh)
# share: waiting for a daemon to answer, ending the processes a session
# started, and running a command inside a session. Sourced, never run.

# session_wait TRIES COMMAND [ARG...]: runs the command every 50 ms until it
# succeeds (returns 0) or TRIES attempts failed (returns 1). A status of 2
# from the command ends the wait at once (the daemon it waits for has gone).
session_wait() {
    local tries=$1 _ status
    shift
    for _ in $(seq "$tries"); do
        status=0
        "$@" || status=$?
        ((status == 0)) && return 0
        ((status == 2)) && return 1
        sleep 0.05
    done
    return 1
}

# session_end_processes ARRAY: ends the processes whose ids the named array
# holds, the last started first, waits for each and empties the array.
session_end_processes() {
    local -n session_pids=$1
    local i
    for ((i = ${#session_pids[@]} - 1; i >= 0; i--)); do
        kill "${session_pids[i]}" 2>/dev/null || true
    done
    for ((i = ${#session_pids[@]} - 1; i >= 0; i--)); do
        wait "${session_pids[i]}" 2>/dev/null || true
    done
    session_pids=()
}

session_command_pid=""

session_end_command() {
    if [[ -n $session_command_pid ]]; then
        kill "$session_command_pid" 2>/dev/null
        wait "$session_command_pid" 2>/dev/null
    fi
}

# session_main SCRIPT START STOP [COMMAND [ARG...]]: what a session script
# does when it is run. Without a command it prints the script's opening
# comment and exits 64. Otherwise it starts the session (START's status
# other than 0 is the exit status), runs the command, ends the session
# (STOP) and exits with the command's status; SIGINT and SIGTERM end the
# command and the session at once (130, 143).
session_main() {
    local script=$1 start=$2 stop=$3
    shift 3
    set -u
    if (($# == 0)); then
        sed -n '2,/^$/s/^# \{0,1\}//p' "$script" >&2
        exit 64
    fi
    # shellcheck disable=SC2064 # STOP is named now, run at exit
    trap "$stop" EXIT
    trap 'session_end_command; exit 130' INT
    trap 'session_end_command; exit 143' TERM
    "$start" || exit $?
    # In the background so that a signal to this script is handled at once
    # (bash runs traps only between foreground commands); stdin stays the
    # command's.
    "$@" <&0 &
    session_command_pid=$!
    local status=0
    wait "$session_command_pid" || status=$?
    session_command_pid=""
    exit "$status"
}

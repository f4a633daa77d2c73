#!/usr/bin/env bash
# The Camera portal inside a running PipeWire session (see
# pipewire-session.sh): a private X display (Xvfb) for the GTK backend, the
# permission store with the camera already allowed, xdg-desktop-portal-gtk as
# the Access backend and xdg-desktop-portal itself. Browsers reach PipeWire
# cameras only through this portal. Nothing of the caller's desktop is
# touched: every piece talks to the session's own bus.
#
# Run a command with the portal; the portal ends with the command, whose exit
# status is returned:
#
#   scripts/lib/pipewire-session.sh scripts/lib/portal-session.sh COMMAND [ARG...]
#
# Or source it and manage it yourself, inside a PipeWire session:
#
#   source scripts/lib/portal-session.sh
#   portal_session_start          # exports DISPLAY and XDG_CURRENT_DESKTOP
#   ...
#   portal_session_stop           # ends every process it started
#
# portal_session_start returns 0 once the Camera portal answers on the bus;
# otherwise it prints why, cleans up and returns 1 (2 when a piece is not
# installed or no session bus is set). Logs go to $PORTAL_SESSION_LOG_DIR
# (default: $XDG_RUNTIME_DIR/portal).
#
# The camera permission is granted to programs outside a sandbox (the empty
# application id) in this session's permission store, which lives in a
# private $XDG_DATA_HOME: without it the portal waits for a dialog nobody
# answers.

# shellcheck source=session-support.sh
source "$(dirname "${BASH_SOURCE[0]}")/session-support.sh"

portal_session_pids=()

portal_session_stop() {
    session_end_processes portal_session_pids
}

# Whether the bus name has an owner (without starting it by activation).
portal_session_has_owner() {
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

# Waits up to 10 s for the command to succeed.
portal_session_wait() {
    session_wait 200 "$@"
}

portal_session_camera_answers() {
    gdbus call --session --dest org.freedesktop.portal.Desktop \
        --object-path /org/freedesktop/portal/desktop \
        --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.Camera version \
        >/dev/null 2>&1
}

portal_session_seed_permission() {
    gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore \
        --object-path /org/freedesktop/impl/portal/PermissionStore \
        --method org.freedesktop.impl.portal.PermissionStore.SetPermission \
        devices true camera "" "['yes']" >/dev/null 2>&1
}

portal_session_start() {
    local piece
    for piece in Xvfb gdbus /usr/libexec/xdg-permission-store /usr/libexec/xdg-desktop-portal \
        /usr/libexec/xdg-desktop-portal-gtk; do
        if ! command -v "$piece" >/dev/null; then
            echo "portal-session: $piece is not installed" >&2
            return 2
        fi
    done
    if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} || -z ${XDG_RUNTIME_DIR:-} ]]; then
        echo "portal-session: no session bus (run inside pipewire-session.sh)" >&2
        return 2
    fi
    local logs=${PORTAL_SESSION_LOG_DIR:-$XDG_RUNTIME_DIR/portal}
    mkdir -p "$logs"

    # The permission store's database, and anything else the portal keeps,
    # belongs to this session only.
    export XDG_DATA_HOME=$XDG_RUNTIME_DIR/portal-data
    mkdir -p "$XDG_DATA_HOME"

    local display_file=$logs/display
    rm -f "$display_file"
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >"$logs/xvfb.log" 2>&1 &
    portal_session_pids+=("$!")
    if ! portal_session_wait test -s "$display_file"; then
        echo "portal-session: Xvfb did not start (see $logs/xvfb.log)" >&2
        portal_session_stop
        return 1
    fi
    DISPLAY=:$(head -n1 "$display_file")
    export DISPLAY
    # xdg-desktop-portal 1.16 chooses its backends by the desktop's name.
    export XDG_CURRENT_DESKTOP=GNOME
    # Services the bus starts on demand see the same display and desktop.
    dbus-update-activation-environment DISPLAY XDG_CURRENT_DESKTOP XDG_DATA_HOME \
        >/dev/null 2>&1 || true

    /usr/libexec/xdg-permission-store --replace >"$logs/permission-store.log" 2>&1 &
    portal_session_pids+=("$!")
    if ! portal_session_wait portal_session_seed_permission; then
        echo "portal-session: the permission store did not take the camera permission" \
            "(see $logs/permission-store.log)" >&2
        portal_session_stop
        return 1
    fi

    /usr/libexec/xdg-desktop-portal-gtk --replace >"$logs/portal-gtk.log" 2>&1 &
    portal_session_pids+=("$!")
    if ! portal_session_wait portal_session_has_owner org.freedesktop.impl.portal.desktop.gtk; then
        echo "portal-session: xdg-desktop-portal-gtk did not start (see $logs/portal-gtk.log)" >&2
        portal_session_stop
        return 1
    fi

    /usr/libexec/xdg-desktop-portal --replace >"$logs/portal.log" 2>&1 &
    portal_session_pids+=("$!")
    if ! portal_session_wait portal_session_camera_answers; then
        echo "portal-session: xdg-desktop-portal has no Camera portal (see $logs/portal.log)" >&2
        portal_session_stop
        return 1
    fi
    return 0
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    session_main "$0" portal_session_start portal_session_stop "$@"
fi

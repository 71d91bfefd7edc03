# Sourced by the desktop smoke tests.
#
# smoke_begin NAME: a scratch folder ($work) and a desktop-free environment; `fail` shows
# $work/NAME.err, the program's errors; at exit the program ($app_pid) and Xvfb end and $work goes.
smoke_begin() {
    smoke_name=$1
    work=$(mktemp -d)
    xvfb_pid=""
    app_pid=""
    trap smoke_cleanup EXIT
    unset QV_UI QV_UI_JOURNAL QV_UI_ANSWERS DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY QT_QPA_PLATFORM
}
smoke_cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
fail() {
    echo "smoke: $*" >&2
    [ -f "$work/$smoke_name.err" ] && sed "s/^/$smoke_name: /" "$work/$smoke_name.err" >&2
    exit 1
}

# start_xvfb SCREEN (as "480x400x24") starts Xvfb on a display
# number the server picks itself, so that tests side by side never share one, exports DISPLAY and
# waits until the server answers. -noreset: a server that starts over when its last client leaves
# turns away a client that connects in that moment. It sets xvfb_pid.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp -noreset 3>"$work/xvfb.display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/xvfb.display" ] && break; sleep 0.1; done
    [ -s "$work/xvfb.display" ] || fail "Xvfb did not start"
    export DISPLAY=":$(head -n 1 "$work/xvfb.display")"
    for _ in $(seq 100); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
    xdotool getmouselocation >/dev/null 2>&1 || fail "Xvfb did not start"
}

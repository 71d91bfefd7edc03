# Sourced by the desktop smoke tests. start_xvfb SCREEN (as "480x400x24") starts Xvfb on a display
# number the server picks itself, so that tests side by side never share one, exports DISPLAY and
# waits until the server answers. -noreset: a server that starts over when its last client leaves
# turns away a client that connects in that moment. It sets xvfb_pid and needs $work (a scratch folder) and fail.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp -noreset 3>"$work/xvfb.display" >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$work/xvfb.display" ] && break; sleep 0.1; done
    [ -s "$work/xvfb.display" ] || fail "Xvfb did not start"
    export DISPLAY=":$(head -n 1 "$work/xvfb.display")"
    for _ in $(seq 100); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
    xdotool getmouselocation >/dev/null 2>&1 || fail "Xvfb did not start"
}

#!/usr/bin/env bash
# Guards host folders on an installed device (QV_DEVICE) in the background, or stops guarding
# them. "guard": each folder goes in as a storage card that stays until "unguard" (or qvcard
# eject), the guard's capacity is raised to fit the device's files, and the guard is (re)started
# in the background; its messages go to the device's suite.log. A running guard is stopped before
# cards come or go and started again after: its first pass records them silently, where a running
# one would report every file of a card as created or deleted. "stop" ends a running guard.
# Usage: scripts/guard-folders.sh BUILD_DIR guard|unguard FOLDER...
#        scripts/guard-folders.sh BUILD_DIR stop
# Exit: 0 done, 2 error (the guard did not start, or stopped at its capacity).
set -uo pipefail
build=$1
command=$2
shift 2
device=${QV_DEVICE:?}
log=$device/suite.log
qvcard="$build/bin/qvcard"
qvobj="$build/bin/qvobj"
host_install="$device/fs/Program Files/Quorvantis Mobile Antivirus"
started_event='@QVGuardStarted@'

guard_running() { "$qvobj" list | awk -F'\t' -v e="$started_event" '$1 == e { f = 1 } END { exit !f }'; }

stop_guard() {
    guard_running || return 0
    "$qvobj" set "$started_event" >/dev/null || return 1
    for _ in $(seq 100); do guard_running || return 0; sleep 0.1; done
    echo "$command: the running guard does not end" >&2
    return 1
}

# The absolute form of a folder exactly as given, in $abs: $(...) would drop a name's trailing
# line breaks. A folder that is gone keeps the form it was given in.
absolute() {
    if [ -d "$1" ]; then
        abs=$(cd -- "$1" && pwd -P && printf x) || return 1
        abs=${abs%$'\n'x}
    else
        abs=$(realpath -m -- "$1" && printf x) || return 1
        abs=${abs%$'\n'x}
    fi
}

# The card that shows host folder $1, in $card; false when none does.
card_of() {
    local name folder rest
    card=
    while IFS=$'\t' read -r name folder rest; do
        [ "$folder" = "$1" ] && { card=$name; return 0; }
    done < <("$qvcard" list)
    return 1
}

if [ "$command" = stop ]; then
    if guard_running; then
        stop_guard || exit 2
        echo "the guard has ended"
    else
        echo "the guard is not running"
    fi
    exit 0
fi

[ $# -gt 0 ] || { echo "$command: no folder given" >&2; exit 2; }
folders=()
for p in "$@"; do
    absolute "$p" || exit 2
    # The card list is a line of tab-separated fields per card.
    case $abs in
        *$'\n'* | *$'\t'*)
            printf '%s: a folder whose path holds a line break or tab cannot be a card: %q\n' \
                "$command" "$p" >&2
            exit 2
            ;;
    esac
    if [ "$command" = guard ] && ! [ -d "$abs" ]; then
        printf 'guard: no such folder: %q\n' "$p" >&2
        exit 2
    fi
    folders+=("$abs")
done

was_running=0
guard_running && was_running=1
stop_guard || exit 2

status=0
if [ "$command" = unguard ]; then
    for f in "${folders[@]}"; do
        if card_of "$f"; then
            "$qvcard" eject "$card" || status=2
            printf 'unguarded: %q (was \\%s)\n' "$f" "$card"
        else
            printf 'unguard: not guarded: %q\n' "$f" >&2
            status=2
        fi
    done
    [ $was_running = 1 ] || exit $status
fi

if [ "$command" = guard ]; then
    for f in "${folders[@]}"; do
        if card_of "$f"; then
            printf 'already guarded: %q as \\%s\n' "$f" "$card"
            continue
        fi
        # The handheld's numbering, skipping names other cards hold.
        name=$("$qvcard" insert --next "$f") || exit 2
        printf 'guarding: %q as \\%s\n' "$f" "$name"
    done
fi
fit=$("$qvcard" fit-guard) || exit 2
IFS=$'\t' read -r count capacity <<<"$fit"

# Started apart from this terminal, its messages appended to the device's log; what it writes
# from here on tells whether its first pass went through.
touch "$log"
offset=$(stat -c %s "$log")
setsid "$host_install/QVGuard.exe" </dev/null >>"$log" 2>&1 &
pid=$!
echo "the guard is reading $count files (capacity $capacity)..."
said() { tail -c +"$((offset + 1))" "$log" 2>/dev/null; }
# A child that ended stays a zombie until waited for; kill -0 would take it for running.
alive() {
    local state
    state=$(ps -o stat= -p "$pid" 2>/dev/null) && [[ $state != Z* ]]
}
while alive; do
    if said | grep -q '^QVGuard: watching '; then
        said | grep '^QVGuard: watching ' | head -n 1
        echo "its messages: $log${QV_UI_JOURNAL:+ and $QV_UI_JOURNAL}"
        echo "stop it: scripts/run.sh stop; stop guarding a folder: scripts/run.sh unguard FOLDER"
        exit $status
    fi
    sleep 0.2
done
# Ended during its first pass: what it said is the user's to read here too.
echo "the guard has stopped; it said:" >&2
said >&2
exit 2

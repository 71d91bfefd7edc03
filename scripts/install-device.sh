#!/usr/bin/env bash
# Installs the built suite onto a device (QV_DEVICE, else the default device): programs and
# libraries into the installation folder, the virus database, the script host, the working
# folders and the product's registry values with the guard's settings. Safe to run again: settings
# already on the device are kept.
# Usage: scripts/install-device.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
device=${QV_DEVICE:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvantis}
export QV_DEVICE=$device
install_dir='\Program Files\Quorvantis Mobile Antivirus'
host_install="$device/fs/Program Files/Quorvantis Mobile Antivirus"
mkdir -p "$host_install/_quarantine_" "$host_install/_updates_" "$host_install/_qvpics_" \
    "$device/fs/Windows" "$device/fs/Temp" "$device/fs/My Documents"

install -m 755 "$build/bin/QVFileScanner.exe" "$host_install/QVFileScanner.exe"
install -m 755 "$build/bin/QVGuard.exe" "$host_install/QVGuard.exe"
install -m 644 "$build/bin/QVVirusDB.dat" "$host_install/QVVirusDB.dat"
install -m 755 "$build/bin/pvbload" "$device/fs/Windows/pvbload.exe"
install -m 644 "$top/ui/QuorvantisMobile.vb" "$host_install/QuorvantisMobile.vb"
install -m 755 "$build/bin/iexplore" "$device/fs/Windows/iexplore.exe"
# Every automation library of the build (QVCommander, QVProcMgr, QVEnvMon, ...), registered where
# it lies.
for lib in "$build"/lib/QV*.so; do
    case "$(basename "$lib")" in QVAutoTest.so) continue ;; esac
    install -m 644 "$lib" "$host_install/$(basename "$lib")"
    "$build/bin/qvregsvr" "$host_install/$(basename "$lib")" >/dev/null
done

key='HKCU\Software\Quorvantis Corp.\Mobile Antivirus'
"$build/bin/qvreg" set "$key" InstallDir sz "$install_dir"
"$build/bin/qvreg" set "$key" Version sz "2.7"
# The guard needs all six of its settings. First values: it scans in the background, notifies
# and opens when it finds a virus; I/O bubbles and the I/O log are off (every change of a file
# would raise a bubble, and the log fills at 1000 records); no start-up shortcut is made here, so
# LoadAfterReset is off.
guard_key="$key\QVGuard"
for setting in ShowQVGuardWhenVirusFound=1 BackgroundScanning=1 NotifyWhenVirusDetected=1 \
    NotifyOnIOOperations=0 LoadAfterReset=0 LogIOOperations=0; do
    name=${setting%=*}
    "$build/bin/qvreg" get "$guard_key" "$name" >/dev/null 2>&1 ||
        "$build/bin/qvreg" set "$guard_key" "$name" dword "${setting#*=}"
done
echo "Installed the suite on device $device (installation folder $install_dir)"

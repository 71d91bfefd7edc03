#!/usr/bin/env bash
# Installs every Debian package the suite needs to build, test and run. Safe to run again.
# With package names as arguments, installs those instead (the benchmarks' baselines).
set -euo pipefail
packages=(
    cmake ninja-build g++ pkg-config ccache clang-format
    clang libclang-rt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libsqlite3-dev sqlite3
    liblua5.4-dev
    libcurl4-openssl-dev
    nlohmann-json3-dev
    libhyperscan-dev libxxhash-dev libarchive-dev libdeflate-dev
    qt6-base-dev
    libx11-dev xvfb xdotool dbus-daemon trayer dunst
    python3 python3-pil
    inotify-tools  # the guard benchmarks' baseline only
)
[ $# -eq 0 ] || packages=("$@")
# One look at dpkg's database for all of them: with nothing missing, that is all this costs.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
    awk '$NF == "installed" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
    [[ $'\n'$installed$'\n' == *$'\n'$p$'\n'* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo_cmd apt-get update
    $sudo_cmd apt-get install -y "${missing[@]}"
fi

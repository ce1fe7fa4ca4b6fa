#!/usr/bin/env bash
# Installs every Debian 12 package that Tessarune needs to build, test and run.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libasio-dev nlohmann-json3-dev uuid-dev
  qt6-base-dev libqt6test6 libqt6dbus6 libgl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  fitsverify python3 python3-astropy python3-numpy
  xvfb xauth x11-apps libx11-6 libxtst6 dbus-daemon fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

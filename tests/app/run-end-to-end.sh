#!/usr/bin/env bash
# Runs the end-to-end program on a private Xvfb server in a temporary data home.
#   run-end-to-end.sh <end_to_end_run> <screenshot.png>
# Exits 77 (skipped) only when Xvfb is missing; scripts/setup.sh installs it.
set -euo pipefail
program="$1"
screenshot="$2"

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is missing (scripts/setup.sh installs it): skipped"
  exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tessarune-e2e-XXXXXX")"
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number to fd 3 once it accepts clients.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -nolisten unix-abstract 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then cat "$work/xvfb.log"; echo "Xvfb did not start"; exit 1; fi
  sleep 0.1
done
if [ ! -s "$work/display" ]; then echo "Xvfb did not report a display"; exit 1; fi

mkdir -p "$work/data" "$work/config" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
# Nothing of the user's: a fresh data home, no desktop buses (no power inhibitor is taken).
env -u SESSION_MANAGER \
  DISPLAY=":$(head -n1 "$work/display")" \
  QT_QPA_PLATFORM=xcb \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
  XDG_RUNTIME_DIR="$work/runtime" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus" \
  QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1 \
  "$program" "$screenshot"

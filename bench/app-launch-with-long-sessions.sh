#!/usr/bin/env bash
# Starts the real application on a private Xvfb server over a storage folder of twenty long nights
# (made by bench_AppSessionListingBench, which keeps it in the temporary folder), and reports:
#   window_s  from the start of the process to its main window on the screen;
#   quit_s    from a quit request (SIGINT, as Ctrl+C or the Quit command is handled: on the main
#             thread's event loop) to the end of the process; a main thread busy with files
#             answers late. The request goes out `quit_at` seconds after the start, or as soon as
#             the window is there when `quit_at` is "window".
# Nothing of the storage folder changes: the launch's own session folder is removed afterwards,
# and a configuration that keeps 30 sessions stops the launch from deleting one of the twenty.
#   bench/app-launch-with-long-sessions.sh <tessarune binary> [storage folder] [quit_at]
set -euo pipefail
program="$1"
storage="${2:-${TMPDIR:-/tmp}/tessarune-long-nights}"
quit_at="${3:-window}"

[ -d "$storage/Sessions" ] || { echo "no storage folder at $storage (run bench_AppSessionListingBench first)"; exit 1; }
command -v Xvfb >/dev/null && command -v xwininfo >/dev/null || { echo "needs Xvfb and xwininfo"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tessarune-launch-XXXXXX")"
xvfb_pid=""
before="$(ls "$storage/Sessions")"
saved_config=""
[ -e "$storage/config.json" ] && saved_config="$(cat "$storage/config.json")"
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  for entry in $(ls "$storage/Sessions"); do
    grep -qxF "$entry" <<<"$before" || rm -rf "${storage:?}/Sessions/$entry"
  done
  if [ -n "$saved_config" ]; then printf '%s' "$saved_config" >"$storage/config.json"; else rm -f "$storage/config.json"; fi
  rm -rf "$work"
}
trap cleanup EXIT
printf '{"retainedSessions": 30}\n' >"$storage/config.json"

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -nolisten unix-abstract 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"
mkdir -p "$work/data" "$work/config" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
ln -s "$storage" "$work/data/Tessarune"

now() { date +%s.%N; }
start="$(now)"
env -u SESSION_MANAGER DISPLAY="$display" QT_QPA_PLATFORM=xcb \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
  XDG_RUNTIME_DIR="$work/runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus" QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1 \
  "$program" >"$work/app.log" 2>&1 &
app=$!

window=""
quit_sent=""
while kill -0 "$app" 2>/dev/null; do
  t="$(now)"
  if [ -z "$window" ] && DISPLAY="$display" xwininfo -root -tree 2>/dev/null | grep -q '"Tessarune"'; then
    window="$(echo "$t - $start" | bc)"
  fi
  if [ "$quit_at" = window ]; then due="$([ -n "$window" ] && echo 1 || echo 0)"; else due="$(echo "$t - $start >= $quit_at" | bc)"; fi
  if [ -z "$quit_sent" ] && [ "$due" = 1 ]; then
    kill -INT "$app"
    quit_sent="$t"
  fi
  if [ "$(echo "$t - $start > 180" | bc)" = 1 ]; then kill -KILL "$app"; echo "gave up after 180 s"; break; fi
  sleep 0.02
done
wait "$app" || true
end="$(now)"
echo "window_s=${window:-never} quit_s=$(echo "$end - ${quit_sent:-$end}" | bc)"

#!/usr/bin/env bash
# Runs a command inside a virtual X display and a private D-Bus session bus
# with a notification daemon, as the window, tray and notification tests need.
# The tests bring their own StatusNotifierWatcher where they need one.
set -euo pipefail

if [ -z "${ZD_IN_SESSION:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" \
    dbus-run-session -- env ZD_IN_SESSION=1 bash "$0" "$@"
fi

# No accessibility bus: nothing here reads it, and starting it slows every
# GTK process down.
export NO_AT_BRIDGE=1

dunst_pid=""
if command -v dunst >/dev/null; then
  dunst >/dev/null 2>&1 &
  dunst_pid=$!
  # The notification tests need the daemon on the bus before they start.
  for _ in $(seq 1 100); do
    if command -v dunstctl >/dev/null && dunstctl is-paused >/dev/null 2>&1; then
      break
    fi
    sleep 0.05
  done
fi
cleanup() { [ -n "$dunst_pid" ] && kill "$dunst_pid" 2>/dev/null || true; }
trap cleanup EXIT

"$@"

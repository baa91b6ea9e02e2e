#!/usr/bin/env bash
# Runs a command inside a virtual X display and a private D-Bus session bus
# with a notification daemon, as the window, tray and notification tests need.
set -euo pipefail

if [ -z "${ZD_IN_SESSION:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" \
    dbus-run-session -- env ZD_IN_SESSION=1 bash "$0" "$@"
fi

dunst_pid=""
if command -v dunst >/dev/null; then
  dunst >/dev/null 2>&1 &
  dunst_pid=$!
fi
cleanup() { [ -n "$dunst_pid" ] && kill "$dunst_pid" 2>/dev/null || true; }
trap cleanup EXIT

"$@"

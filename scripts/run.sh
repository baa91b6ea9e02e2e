#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Without a
# display it runs inside a virtual one (with its own session bus and
# notification daemon) and keeps a screenshot of it every few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${ZD_IN_SESSION:-}" ]; then
  bash scripts/deps.sh
  cmake --preset default
  cmake --build --preset default -j "$(nproc)"
fi

app="$PWD/build/default/shell/zentrel-desktop"
if [ ! -x "$app" ]; then
  echo "zentrel-desktop was not built." >&2
  exit 1
fi

if [ -z "${ZD_IN_SESSION:-}" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$app" "$@"
fi

if [ -z "${ZD_IN_SESSION:-}" ]; then
  shot="${ZD_SCREENSHOT:-$PWD/build/zentrel-desktop-screen.png}"
  echo "No display found: running Zentrel Desktop inside a virtual X display (Xvfb)."
  echo "A screenshot of it is refreshed every 5 seconds at: $shot"
  echo "Stop it with Ctrl+C; the backend is stopped with it."
  # The virtual session's daemons (X server, D-Bus, notification daemon,
  # accessibility bus) talk on their standard streams; they go to a file, and
  # only the program's own output reaches this terminal, through fds 3 and 4.
  daemons_log="$PWD/build/virtual-session.log"
  echo "The virtual session's own messages go to: $daemons_log"
  export ZD_SCREENSHOT="$shot"
  export ZD_RUN_PIDFILE
  ZD_RUN_PIDFILE=$(mktemp)
  # The session runs in its own process group, so that a Ctrl+C does not take
  # the X server away before the program has stopped the backend; this script
  # forwards it as a quit request instead.
  exec 3>&1 4>&2
  ZD_RUN_OWN_OUTPUT=1 setsid bash scripts/with-session.sh bash "$0" "$@" >"$daemons_log" 2>&1 &
  session=$!
  forward_quit() {
    inner=$(cat "$ZD_RUN_PIDFILE" 2>/dev/null || true)
    if [ -n "$inner" ]; then kill -TERM "$inner" 2>/dev/null || true; fi
  }
  trap forward_quit INT TERM
  status=0
  wait "$session" || status=$?
  while kill -0 "$session" 2>/dev/null; do
    wait "$session" || status=$?
  done
  rm -f "$ZD_RUN_PIDFILE"
  exit "$status"
fi

echo $$ > "$ZD_RUN_PIDFILE"

# Inside the virtual session: run the program, take screenshots, and turn
# Ctrl+C into the program's own quit so that the backend is stopped.
# Its own process group: a Ctrl+C reaches only this script, which quits it.
if [ -n "${ZD_RUN_OWN_OUTPUT:-}" ]; then
  setsid "$app" "$@" >&3 2>&4 3>&- 4>&- &
else
  setsid "$app" "$@" &
fi
app_pid=$!
(
  while kill -0 "$app_pid" 2>/dev/null; do
    sleep 5
    import -window root "$ZD_SCREENSHOT.tmp.png" 2>/dev/null && mv "$ZD_SCREENSHOT.tmp.png" "$ZD_SCREENSHOT"
  done
) &
shooter=$!
quit_app() {
  # The tray's Quit item runs the shutdown handshake that stops the backend.
  layout=$(gdbus call --session --dest "org.kde.StatusNotifierItem-$app_pid-1" --object-path /MenuBar \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 "[]" 2>/dev/null || true)
  id=$(printf '%s' "$layout" | grep -o "([0-9]*, {'label': <'Quit Zentrel'>" | grep -o '^([0-9]*' | tr -d '(')
  if [ -n "$id" ]; then
    gdbus call --session --dest "org.kde.StatusNotifierItem-$app_pid-1" --object-path /MenuBar \
      --method com.canonical.dbusmenu.Event -- "$id" clicked "<0>" 0 >/dev/null 2>&1 || true
  else
    kill -TERM "$app_pid" 2>/dev/null || true
  fi
}
trap quit_app INT TERM
status=0
wait "$app_pid" || status=$?
# A trap interrupts the first wait; wait again for the program to finish quitting.
if kill -0 "$app_pid" 2>/dev/null; then
  wait "$app_pid" || status=$?
fi
kill "$shooter" 2>/dev/null || true
exit "$status"

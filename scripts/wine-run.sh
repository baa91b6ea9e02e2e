#!/usr/bin/env bash
# Runs a Windows program of the build under Wine: the emulator of the windows
# preset. Usage: wine-run.sh <wineprefix> <program.exe> [arguments...]
#
# The prefix lives in the build folder and is created on first use. Wine's
# helper processes (wineserver, services.exe) outlive the program and would
# inherit its output pipe, so a caller reading that pipe (CTest) would wait
# for them; the program's output goes through files instead and is printed
# once the program has ended.
set -u
prefix=$1
shift

export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
loader=/usr/lib/wine/wine64

if [ ! -f "$prefix/.zd-ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.zd-ready" ]; then
      "$loader" wineboot -i >/dev/null 2>&1 </dev/null
      /usr/lib/wine/wineserver -w
      touch "$prefix/.zd-ready"
    fi
  ) 9>"$prefix.lock"
fi

out=$(mktemp)
err=$(mktemp)
"$loader" "$@" >"$out" 2>"$err" </dev/null
rc=$?
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit "$rc"

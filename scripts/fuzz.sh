#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while
# (seconds given as the first argument, 20 by default), all at once.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

shopt -s nullglob
targets=(build/fuzz/fuzz/*_fuzz)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets built"
  exit 0
fi

pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  "$t" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" "${seeds[@]}" \
    >"build/fuzz/$name.log" 2>&1 &
  pids+=("$!:$name")
done

failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz $name: ok ($(grep -c '' "build/fuzz/$name.log") log lines)"
  else
    echo "fuzz $name: FAILED"
    tail -40 "build/fuzz/$name.log"
    failed=1
  fi
done
exit $failed

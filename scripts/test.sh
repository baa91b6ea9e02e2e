#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test and check.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)

echo "== build (default preset)"
cmake --preset default -DZD_WERROR=ON
cmake --build --preset default -j "$jobs"

echo "== tests (default preset, under Xvfb with a private session bus)"
bash scripts/with-session.sh ctest --preset default -j "$jobs"

echo "== side-by-side benchmark, short form (figures only; --full for the long form)"
bash scripts/with-session.sh python3 bench/shell_bench.py build/default

echo "== tests (AddressSanitizer and UndefinedBehaviorSanitizer)"
cmake --preset asan -DZD_WERROR=ON
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs"

echo "== fuzz targets"
bash scripts/fuzz.sh 20

echo "== format and static checks"
bash scripts/lint.sh

echo "== Windows build (MinGW-w64) of base, core and the backend, tests under Wine"
bash scripts/deps-windows.sh
start=$SECONDS
cmake --preset windows -DZD_WERROR=ON
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
echo "windows step: $((SECONDS - start)) s"

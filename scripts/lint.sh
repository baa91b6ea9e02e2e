#!/usr/bin/env bash
# Checks that every C++ source follows .clang-format, that includes follow the
# layers' arrows (scripts/check_layers.py), and runs clang-tidy over
# every source of this platform (Windows-only files and their tests left out)
# with the default build's compile_commands.json.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}"
  echo "clang-format: ${#sources[@]} files follow .clang-format"
fi

python3 scripts/check_layers.py

db=build/default/compile_commands.json
if [ ! -f "$db" ]; then
  echo "clang-tidy: no $db; build the default preset first" >&2
  exit 1
fi
mapfile -t tidy < <(git ls-files 'base/*.cpp' 'core/*.cpp' 'backend/*.cpp' 'tools/*.cpp' \
  'framework/*.cpp' 'shell/*.cpp' ':!core/tests' ':!framework/tests' ':!shell/tests' \
  | grep -v -E '_windows(_test)?\.cpp$' || true)
if ((${#tidy[@]})); then
  # clang-tidy reads the tests without their precompiled headers, which are
  # GCC's (the sources include what they use), and without the warning flags
  # that only go with those headers.
  tidy_db=$(mktemp -d)
  trap 'rm -rf "$tidy_db"' EXIT
  python3 - "$db" "$tidy_db/compile_commands.json" <<'EOF'
import json
import re
import sys

entries = json.load(open(sys.argv[1]))
pch = re.compile(r" (-Winvalid-pch|-include \S*cmake_pch\.hxx"
                 r"|-Wno-array-bounds|-Wno-stringop-overflow|-Wno-stringop-overread)(?=\s|$)")
for entry in entries:
    entry["command"] = pch.sub("", entry["command"])
json.dump(entries, open(sys.argv[2], "w"))
EOF
  log=build/default/clang-tidy.log
  status=0
  printf '%s\n' "${tidy[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$tidy_db" --quiet \
    >"$log" 2>&1 || status=$?
  grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' \
    "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "clang-tidy: findings above" >&2
    exit 1
  fi
  echo "clang-tidy: ${#tidy[@]} files clean"
fi

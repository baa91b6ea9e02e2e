#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"

app=build/default/shell/zentrel-desktop
if [ ! -x "$app" ]; then
  echo "zentrel-desktop is not built yet: the application does not exist in this tree." >&2
  exit 1
fi
exec "$app" "$@"

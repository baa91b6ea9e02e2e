#!/usr/bin/env bash
# Prints the cost per URL of Url::parse and of Node's URL over the same corpus.
# Usage: bench/url_bench.sh [build dir]   (default: build/default)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/default}"
corpus="$root/base/tests/url_corpus.txt"
"$build/bench/url_bench" --benchmark_counters_tabular=true
if command -v node >/dev/null 2>&1; then
  node "$root/bench/url_bench_node.js" "$corpus"
else
  echo "node is not on PATH: no Node figure"
fi

#!/usr/bin/env bash
# Runs every benchmark program of a built bench tree, one after the other.
set -euo pipefail
build="${1:-build-bench}"
top="$(cd "$(dirname "$0")/.." && pwd)"
found=0
for b in $(find "$top/$build/bench" -maxdepth 2 -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort); do
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built"

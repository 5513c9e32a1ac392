#!/usr/bin/env bash
# The Windows capture benchmark under Wine on a 1920 x 1080 Xvfb, then the
# Linux build's own capture benchmark on the same machine for comparison.
#   bench/win/run.sh WINDOWS_BUILD [LINUX_BENCH_BUILD]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
WINE_SCREEN=1920x1080x24 bash "$here/../../tests/win/wine.sh" "$1/bench/win/capture_win_bench.exe"
if [ -n "${2:-}" ] && [ -x "$2/bench/capture/bench_capture" ]; then
  echo "== the Linux build, same machine"
  "$2/bench/capture/bench_capture" | grep -E "^==|grab|capture:"
fi

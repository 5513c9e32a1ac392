#!/usr/bin/env bash
# Runs every test of a built test tree: the unit and integration tests under
# CTest (X11 tests start their own Xvfb), then the browser tests.
set -euo pipefail
build="${1:-build-test}"
top="$(cd "$(dirname "$0")/.." && pwd)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export YARVO_BUILD="$top/$build"
ctest --test-dir "$top/$build" --output-on-failure -j "$(nproc)" --timeout 300
if [ -f "$top/tests/e2e/run.sh" ]; then
  bash "$top/tests/e2e/run.sh" "$top/$build"
fi

#!/usr/bin/env bash
# Runs every test of a built test tree: the unit and integration tests under
# CTest (X11 tests start their own Xvfb), then the browser tests. A failure
# in the first part does not stop the second: one red run shows everything,
# and the summary at the end says which part failed and how many tests did.
set -uo pipefail
build="${1:-build-test}"
top="$(cd "$(dirname "$0")/.." && pwd)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export YARVO_BUILD="$top/$build"
logs="$(mktemp -d "${TMPDIR:-/tmp}/yarvo-tests.XXXXXX")"
trap 'rm -rf "$logs"' EXIT
# The programs the tests start keep their single-instance socket and lock in
# the runtime folder; without a login session's own, /tmp/yarvo-UID would
# keep a pair for every data folder of every run.
export XDG_RUNTIME_DIR="$logs/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

pass=0
fail=0
skip=0
red=()
summary=()

# count LOG KIND: adds the counts a part printed to the totals, and puts
# them in $counts as text ("" when the part ended before printing any).
count() {
  local log=$1 kind=$2 p='' f='' s=''
  counts=''
  if [ "$kind" = ctest ]; then
    # "95% tests passed, 3 tests failed out of 60", and the disabled or skipped ones listed after it.
    local line
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
    if [ -n "$line" ]; then
      f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
      local all
      all=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
      s=$(grep -cE '\((Skipped|Disabled)\)$' "$log")
      p=$((all - f - s))
    elif grep -q '^No tests were found' "$log"; then
      p=0 f=0 s=0
    fi
  else
    # node --test ends with "# pass N", "# fail N", "# skipped N" (or "ℹ pass N").
    p=$(grep -aE '^(#|ℹ) pass [0-9]+$' "$log" | tail -1 | grep -oE '[0-9]+$')
    f=$(grep -aE '^(#|ℹ) fail [0-9]+$' "$log" | tail -1 | grep -oE '[0-9]+$')
    s=$(grep -aE '^(#|ℹ) skipped [0-9]+$' "$log" | tail -1 | grep -oE '[0-9]+$')
  fi
  [ -n "$p" ] || return 0
  pass=$((pass + p)); fail=$((fail + ${f:-0})); skip=$((skip + ${s:-0}))
  counts="$p passed, ${f:-0} failed, ${s:-0} skipped"
}

# part NAME KIND COMMAND...
part() {
  local name=$1 kind=$2 start=$SECONDS rc
  shift 2
  "$@" 2>&1 | tee "$logs/$kind.log"
  rc=${PIPESTATUS[0]}
  count "$logs/$kind.log" "$kind"
  [ -n "$counts" ] || counts="ended before its tests ran"
  if [ "$rc" -eq 0 ]; then
    summary+=("  $name: ok, $counts ($((SECONDS - start)) s)")
  else
    red+=("$name")
    summary+=("  $name: FAILED (exit $rc), $counts ($((SECONDS - start)) s)")
  fi
}

part CTest ctest ctest --test-dir "$top/$build" --output-on-failure -j "$(nproc)" --timeout 300
if [ -f "$top/tests/e2e/run.sh" ]; then
  part "browser tests" node bash "$top/tests/e2e/run.sh" "$top/$build"
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
if [ "${#red[@]}" -gt 0 ]; then
  echo "FAILED: $(printf '%s, ' "${red[@]}" | sed 's/, $//')"
  echo "$pass passed, $fail failed, $skip skipped"
  exit 1
fi
echo "$pass passed, $fail failed, $skip skipped"

#!/usr/bin/env bash
# Browser tests. Starts two instances of the program in the direct test
# mode, each with its own Xvfb display, home folder and free port, with a
# fake "chromium" on PATH that records the UI link the program opens; then
# runs the node tests, which drive Debian's chromium through playwright-core.
# Every process started here is ended on the way out, whatever happened.
#
#   tests/e2e/run.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build-test}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/yarvo-e2e.XXXXXX")"
mkdir -p "$here/out"
pids=()
tag=e2e
source "$here/../lib.sh"

cleanup() {
  status=$?
  endPids
  if [ "$status" -ne 0 ]; then
    for n in a b; do
      [ -f "$work/$n/data/yarvo.log" ] && cp "$work/$n/data/yarvo.log" "$here/out/$n-yarvo.log"
      [ -f "$work/$n.out" ] && cp "$work/$n.out" "$here/out/$n-stderr.log"
    done
    # The instances the tests start themselves (x-NAME-*).
    for d in "$work"/x-*; do
      [ -d "$d" ] || continue
      [ -f "$d/data/yarvo.log" ] && cp "$d/data/yarvo.log" "$here/out/$(basename "$d")-yarvo.log"
      [ -f "$d/out" ] && cp "$d/out" "$here/out/$(basename "$d")-stderr.log"
    done
    # What node said, for a run whose output went by unread.
    [ -f "$work/node.log" ] && cp "$work/node.log" "$here/out/node-tests.log"
    echo "e2e: failed; logs in $here/out" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for bin in "$build/yarvo" "$build/yarvo-oldpeer" "$build/tests/e2e/e2e_probe"; do
  [ -x "$bin" ] || { echo "e2e: $bin is missing; build the test tree first" >&2; exit 1; }
done
[ -d "$here/node_modules/playwright-core" ] || { echo "e2e: run scripts/setup.sh first (playwright-core)" >&2; exit 1; }

# The program's own browser launch lands here instead of opening a window.
fakeChromium "$work/bin"

# startYarvo NAME PORT
startYarvo() {
  local n=$1 port=$2 dpy
  dpy=":$(cat "$work/$n.display")"
  mkdir -p "$work/$n/home" "$work/$n/data" "$work/$n/config" "$work/$n/cache"
  env HOME="$work/$n/home" XDG_CONFIG_HOME="$work/$n/config" XDG_CACHE_HOME="$work/$n/cache" \
    XDG_DATA_HOME="$work/$n/home/.local/share" DISPLAY="$dpy" PATH="$work/bin:$PATH" \
    YARVO_E2E_RECORD="$work/$n.url" \
    "$build/yarvo" -direct "$port" -data "$work/$n/data" -browser >"$work/$n.out" 2>&1 &
  pids+=($!)
  waitFor "$work/$n.url" 20
}

startX a
startX b
portA=$(freePort)
portB=$(freePort)
startYarvo a "$portA"
startYarvo b "$portB"

# B shows known colours and records the keys it is sent.
DISPLAY=":$(cat "$work/b.display")" "$build/tests/e2e/e2e_probe" --keys "$work/b-keys.log" >"$work/probe.out" &
pids+=($!)
waitFor "$work/probe.out" 10

export E2E_A_URL="$(cat "$work/a.url")"
export E2E_B_URL="$(cat "$work/b.url")"
export E2E_A_ADDR="127.0.0.1:$portA"
export E2E_B_ADDR="127.0.0.1:$portB"
export E2E_A_DISPLAY=":$(cat "$work/a.display")"
export E2E_B_DISPLAY=":$(cat "$work/b.display")"
export E2E_B_HOME="$work/b/home"
export E2E_KEYS="$work/b-keys.log"
export E2E_PROBE="$build/tests/e2e/e2e_probe"
export E2E_YARVO="$build/yarvo"
export E2E_YARVO_OLDPEER="$build/yarvo-oldpeer"
export E2E_SERVER="$build/yarvo-server"
export E2E_WORK="$work"

cd "$here"
node --test ${E2E_FILES:-layout.test.mjs pages.test.mjs standin.test.mjs flow.test.mjs phone.test.mjs session.test.mjs liveness.test.mjs relay.test.mjs origin.test.mjs server.test.mjs} 2>&1 | tee "$work/node.log"
# A test that skips itself (a missing variable of this script, a missing
# tool) would pass unseen: in a whole run every one of them must have run.
if [ -z "${E2E_FILES:-}" ]; then
  skipped=$(grep -aE '^(#|ℹ) (skipped|todo) [0-9]+$' "$work/node.log" | awk '{ n += $3 } END { print n + 0 }')
  if [ "$skipped" -ne 0 ]; then
    echo "e2e: $skipped browser test(s) skipped or left to do in a whole run" >&2
    exit 1
  fi
fi

# The sanitizers report on the programs' standard error, which no test reads.
for f in "$work"/a.out "$work"/b.out "$work"/x-*/out; do
  [ -f "$f" ] || continue
  if grep -qE 'ERROR: AddressSanitizer|runtime error:' "$f"; then
    n=$(basename "$(dirname "$f")"); [ "$n" = "$(basename "$work")" ] && n=$(basename "$f" .out)
    cp "$f" "$here/out/$n-stderr.log"
    echo "e2e: instance $n reported a sanitizer error (out/$n-stderr.log)" >&2
    exit 1
  fi
done

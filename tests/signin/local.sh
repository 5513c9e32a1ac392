#!/usr/bin/env bash
# The sign-in with yarvo-server's own accounts end to end: the real server
# with no OpenID provider and one user added by "yarvo-server user add",
# the program signing in through Debian's chromium (driven by
# playwright-core), and gnome-keyring keeping the token's key, inside a
# private D-Bus session and home folder. Every process started here is
# ended on the way out, whatever happened.
#
#   tests/signin/local.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build-test}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
if [ -z "${YARVO_SIGNIN_KEYRING:-}" ]; then
  exec env YARVO_SIGNIN_KEYRING=1 "$top/tests/account/keyring.sh" "$0" "$build"
fi

for bin in "$build/yarvo" "$build/yarvo-server" "$build/tests/signin/signin_peek"; do
  [ -x "$bin" ] || { echo "signin-local: $bin is missing; build the test tree first" >&2; exit 1; }
done
[ -d "$top/tests/e2e/node_modules/playwright-core" ] || { echo "signin-local: run scripts/setup.sh first (playwright-core)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/yarvo-signin-local.XXXXXX")"
mkdir -p "$here/out"
pids=()
cleanup() {
  status=$?
  endPids
  if [ "$status" -ne 0 ]; then
    cp "$work"/*.out "$here/out/" 2>/dev/null || true
    [ -f "$work/pc-a/yarvo.log" ] && cp "$work/pc-a/yarvo.log" "$here/out/local-pc-a-yarvo.log"
    [ -f "$work/server/yarvo-server.log" ] && cp "$work/server/yarvo-server.log" "$here/out/local-yarvo-server.log"
    echo "signin-local: failed; logs in $here/out" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
tag=signin-local
source "$top/tests/lib.sh"
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(freePort)
mkdir -p "$work/server"
printf '%s\n' 'correct horse battery' |
  "$build/yarvo-server" user add Ann -password-stdin -data "$work/server" >"$work/useradd.out" 2>&1
# Every program here signs in from 127.0.0.1, more often than one address
# of the internet may.
"$build/yarvo-server" -listen "127.0.0.1:$port" -data "$work/server" -stun off -signin-finishes 1000 >"$work/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

# The program's browser calls land here: its UI link (app mode) and the
# sign-in's start URL (the user's browser) are recorded, not opened.
fakeChromium "$work/bin"
cat >"$work/bin/xdg-open" <<'SH'
#!/bin/sh
printf '%s\n' "$1" >>"$YARVO_SIGNIN_RECORD"
SH
chmod +x "$work/bin/chromium" "$work/bin/xdg-open"

export SIGNIN_WORK="$work" SIGNIN_YARVO="$build/yarvo" SIGNIN_SERVER_BIN="$build/yarvo-server"
export SIGNIN_PEEK="$build/tests/signin/signin_peek" SIGNIN_BOTH_PORT="$(freePort)" SIGNIN_OPEN_PORT="$(freePort)"
export SIGNIN_RELAY="ws://127.0.0.1:$port/r" SIGNIN_SERVER="http://127.0.0.1:$port"
export SIGNIN_SERVER_DATA="$work/server" SIGNIN_OUT="$here/out"
cd "$here"
node --test local.test.mjs
# Sign-up links and open sign-up, then the one-time codes, on the same server after the tests above.
node --test signup.test.mjs
node --test totp.test.mjs

if grep -qE 'ERROR: AddressSanitizer|runtime error:' "$work"/pc-*.out "$work"/server*.out 2>/dev/null; then
  cp "$work"/*.out "$here/out/"
  echo "signin-local: a sanitizer error was reported" >&2
  exit 1
fi

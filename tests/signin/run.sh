#!/usr/bin/env bash
# The sign-in end to end: a real OpenID provider (npm oidc-provider), the
# real yarvo-server in front of it, the program signing in through Debian's
# chromium (driven by playwright-core), and gnome-keyring keeping the
# token's key, all inside a private D-Bus session and home folder. Every
# process started here is ended on the way out, whatever happened.
#
#   tests/signin/run.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build-test}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
if [ -z "${YARVO_SIGNIN_KEYRING:-}" ]; then
  exec env YARVO_SIGNIN_KEYRING=1 "$top/tests/account/keyring.sh" "$0" "$build"
fi

for bin in "$build/yarvo" "$build/yarvo-server" "$build/tests/signin/signin_peek"; do
  [ -x "$bin" ] || { echo "signin: $bin is missing; build the test tree first" >&2; exit 1; }
done
[ -d "$top/tests/e2e/node_modules/playwright-core" ] || { echo "signin: run scripts/setup.sh first (playwright-core)" >&2; exit 1; }
[ -d "$top/tests/server/node_modules/oidc-provider" ] || { echo "signin: run scripts/setup.sh first (oidc-provider)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/yarvo-signin.XXXXXX")"
mkdir -p "$here/out"
pids=()
cleanup() {
  status=$?
  exec 7>&- 2>/dev/null || true
  endPids
  if [ "$status" -ne 0 ]; then
    cp "$work"/*.out "$work"/*.err "$here/out/" 2>/dev/null || true
    for d in "$work"/pc-* "$work"/pcs-*; do
      [ -f "$d/yarvo.log" ] && cp "$d/yarvo.log" "$here/out/$(basename "$d")-yarvo.log"
    done
    [ -f "$work/server/yarvo-server.log" ] && cp "$work/server/yarvo-server.log" "$here/out/"
    echo "signin: failed; logs in $here/out" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
tag=signin
source "$top/tests/lib.sh"
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(freePort)
secret="signin-$(node -e 'console.log(require("crypto").randomBytes(16).toString("hex"))')"

# The provider ends when its standard input closes: fd 7 holds it open.
mkfifo "$work/provider.in"
node "$top/tests/server/provider.mjs" "http://127.0.0.1:$port/r/acct/google/callback" "$secret" \
  <"$work/provider.in" >"$work/provider.out" 2>"$work/provider.err" &
pids+=($!)
exec 7>"$work/provider.in"
waitFor "$work/provider.out" 30
issuer="$(sed -n 's/^issuer //p' "$work/provider.out")"

mkdir -p "$work/server"
# Every program here signs in from 127.0.0.1, more often than one address
# of the internet may.
YARVO_OIDC_SECRET="$secret" "$build/yarvo-server" -listen "127.0.0.1:$port" -data "$work/server" \
  -oidc-issuer "$issuer" -oidc-client-id yarvo-server -signin-finishes 1000 >"$work/server.out" 2>&1 &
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

export SIGNIN_WORK="$work" SIGNIN_YARVO="$build/yarvo" SIGNIN_PEEK="$build/tests/signin/signin_peek"
export SIGNIN_RELAY="ws://127.0.0.1:$port/r" SIGNIN_SERVER="http://127.0.0.1:$port" SIGNIN_SECRET="$secret"
export SIGNIN_SERVER_DATA="$work/server" SIGNIN_OUT="$here/out"
cd "$here"
node --test ${SIGNIN_TESTS:-signin.test.mjs mypcs.test.mjs}

for f in "$work"/pc-*.out; do
  [ -f "$f" ] || continue
  if grep -qE 'ERROR: AddressSanitizer|runtime error:' "$f"; then
    cp "$f" "$here/out/"
    echo "signin: $(basename "$f") reported a sanitizer error" >&2
    exit 1
  fi
done

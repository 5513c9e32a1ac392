#!/usr/bin/env bash
# The overlay across a namespace lab (lab.sh): yarvo-server with its STUN
# port on the "internet", two homes behind NAT routers, a real OpenID
# provider for the two accounts' sign-ins, and one tsNet in each home
# (lab_node). Cases: both routers endpoint-independent (direct), the direct
# path cut mid-session (relay within 5 s, the stream goes on), one router
# randomising ports (relay), UDP blocked in one home (relay), the server
# restarted (both back Online by themselves). Then the whole program in
# both homes (product.sh). Needs root; says why and skips otherwise.
#
#   tests/lab/run.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build-test}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
tag=lab
source "$top/tests/lib.sh"
source "$here/lab.sh"

[ "$(id -u)" = 0 ] || skipOrFail "not root: network namespaces need it"
for t in ip nft node curl; do command -v "$t" >/dev/null || skipOrFail "$t is not installed (scripts/setup.sh installs it)"; done
for bin in "$build/yarvo-server" "$build/tests/lab/lab_node"; do
  [ -x "$bin" ] || { echo "lab: $bin is missing; build the test tree first" >&2; exit 1; }
done
[ -d "$top/tests/server/node_modules/oidc-provider" ] || { echo "lab: run scripts/setup.sh first (oidc-provider)" >&2; exit 1; }

lab="yl$$"
work="$(mktemp -d "${TMPDIR:-/tmp}/yarvo-lab.XXXXXX")"
mkdir -p "$here/out"
pids=()
cleanup() {
  status=$?
  exec 7>&- 2>/dev/null || true
  endPids
  labDown
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    find "$work" \( -name '*.log' -o -name '*.out' -o -name '*.err' \) -exec cp {} "$here/out/" \; 2>/dev/null || true
    echo "lab: failed; logs in $here/out" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "lab: FAIL: $*" >&2
  exit 1
}

labUp
server=10.200.0.1
public="http://$server:7480"
control="$public/r"
secret="lab-$(node -e 'console.log(require("crypto").randomBytes(16).toString("hex"))')"

# The provider listens on the internet's loopback and ends with fd 7.
mkfifo "$work/provider.in"
ip netns exec "$(labNS inet)" node "$top/tests/server/provider.mjs" "$public/r/acct/google/callback" "$secret" \
  <"$work/provider.in" >"$work/provider.out" 2>"$work/provider.err" &
pids+=($!)
exec 7>"$work/provider.in"
waitFor "$work/provider.out" 30
issuer="$(sed -n 's/^issuer //p' "$work/provider.out")"

serverPid=
startServer() {
  mkdir -p "$work/server"
  YARVO_OIDC_SECRET="$secret" ip netns exec "$(labNS inet)" "$build/yarvo-server" -listen "$server:7480" \
    -data "$work/server" -oidc-issuer "$issuer" -oidc-client-id yarvo-server >>"$work/server.out" 2>&1 &
  serverPid=$!
  pids+=($serverPid)
  for _ in $(seq 1 200); do
    inNS inet curl -s -o /dev/null "$public/r/acct/keys" && return 0
    sleep 0.05
  done
  fail "yarvo-server did not answer"
}
startServer

source "$here/signin.sh"

keyA=$(networkKey ann)
keyB=$(networkKey bob)
[ -n "$keyA" ] && [ -n "$keyB" ] || fail "no network keys"

# ---- one lab_node per home, talked to through a pipe each ----
declare -A fd
startNode() {  # NAME HOME ID KEY
  local n=$1
  mkdir -p "$work/$n"
  mkfifo "$work/$n.in"
  : >"$work/$n.out"
  ip netns exec "$(labNS "$2")" "$build/tests/lab/lab_node" -data "$work/$n" -id "$3" -control "$control" -key "$4" \
    <"$work/$n.in" >"$work/$n.out" 2>"$work/$n.err" &
  pids+=($!)
  exec {f}>"$work/$n.in"
  fd[$n]=$f
  waitFor "$work/$n.out" 20
  echo 1 >"$work/$n.seen"
}
stopNode() {
  eval "exec ${fd[$1]}>&-"
  sleep 0.2
  rm -rf "$work/$1" "$work/$1.in"
}
# Answers are counted in a file: ask runs in command substitutions.
ask() {  # NAME COMMAND: prints the answer line
  local n=$1 want
  want=$(($(cat "$work/$n.seen") + 1))
  echo "$2" >&"${fd[$n]}"
  for _ in $(seq 1 800); do
    if [ "$(wc -l <"$work/$n.out")" -ge "$want" ]; then
      echo "$want" >"$work/$n.seen"
      sed -n "${want}p" "$work/$n.out"
      return 0
    fi
    sleep 0.05
  done
  fail "$n did not answer \"$2\""
}
# waitAnswer NAME COMMAND ANSWER SECONDS
waitAnswer() {
  local end=$((SECONDS + $4)) got
  while [ $SECONDS -le $end ]; do
    got=$(ask "$1" "$2")
    [ "$got" = "$3" ] && return 0
    sleep 0.25
  done
  fail "$1: \"$2\" gave \"$got\", not \"$3\", within $4 s"
}

idA=100200300
idB=400500600

pair() {  # a new node in each home, both online, A's stream to B open
  startNode a ha "$idA" "$keyA"
  startNode b hb "$idB" "$keyB"
  waitAnswer a status "status 1 Online" 60
  waitAnswer b status "status 1 Online" 60
  local d
  d=$(ask a "dial $idB")
  [ "$d" = "dial ok" ] || fail "dial: $d"
}
unpair() {
  stopNode a
  stopNode b
}
echoOK() {  # the stream still carries its echo, and gained round trips
  local e1 e2
  e1=$(ask a echo)
  sleep 1
  e2=$(ask a echo)
  [ "$(echo "$e2" | cut -d' ' -f4-)" = "-" ] || fail "the stream failed: $e2"
  [ "$(echo "$e2" | cut -d' ' -f2)" -gt "$(echo "$e1" | cut -d' ' -f2)" ] || fail "no echo: $e1 / $e2"
  echo "$e2"
}

echo "lab: (a) both routers endpoint-independent: direct"
pair
waitAnswer a "path $idB" "path direct" 20
echoOK >/dev/null

echo "lab: (d) the direct path cut on router A mid-session: relay within 5 s, the stream goes on"
routerExtra a "ip daddr 10.200.0.3 meta l4proto udp drop"
routerExtra a "ip saddr 10.200.0.3 meta l4proto udp drop"
cut=$SECONDS
waitAnswer a "path $idB" "path relay" 5
relayAfter=$((SECONDS - cut))
sleep 2
e=$(echoOK)
gap=$(echo "$e" | cut -d' ' -f3)
# The path moves within 5 s; the stream itself waits on top of that for
# its retransmission timer, which a slow machine may stretch.
echo "lab: (d) relay after ${relayAfter} s at most; longest echo gap ${gap} ms"
[ "$gap" -le 15000 ] || fail "the stream stalled for $gap ms"
unpair
routerExtra a ""

echo "lab: A's name asked for by another account's node: refused, the reason in its status line"
startNode c hb "$idA" "$keyB"
end=$((SECONDS + 30))
while :; do
  st=$(ask c status)
  case "$st" in *"${idA:0:3} ${idA:3:3} ${idA:6:3}"*) break ;; esac
  [ "$st" != "status 1 Online" ] || fail "another account took A's name"
  [ $SECONDS -le $end ] || fail "no refusal naming A's ID: $st"
  sleep 0.25
done
echo "lab: refused: ${st#status 0 }"
stopNode c

echo "lab: (b) router B with masquerade random: relay, the stream works"
routerRules b random
pair
waitAnswer a "path $idB" "path relay" 20
sleep 5
[ "$(ask a "path $idB")" = "path relay" ] || fail "a direct path through a port-randomising NAT"
echoOK >/dev/null
unpair
routerRules b ""

echo "lab: (c) UDP blocked in home B: relay over the server connection"
routerExtra b "meta l4proto udp drop"
pair
waitAnswer a "path $idB" "path relay" 20
echoOK >/dev/null
routerExtra b ""

echo "lab: (e) yarvo-server restarted: both nodes back Online by themselves"
kill "$serverPid"
wait "$serverPid" 2>/dev/null || true
waitAnswer a status "status 0 Reconnecting..." 30
startServer
waitAnswer a status "status 1 Online" 60
waitAnswer b status "status 1 Online" 60
unpair

if [ -x "$build/yarvo" ] && [ -z "${LAB_NO_PRODUCT:-}" ]; then
  source "$here/product.sh"
fi
echo "lab: all cases passed"

# The whole program across the lab, sourced by run.sh while yarvo-server
# runs: one Yarvo in each home (each on an Xvfb display of its own), both
# signed in through the provider the way the user does it (the program's
# own sign-in, its start URL taken from the log, its callback reached from
# inside the home), then the browser session test of tests/e2e typed with
# B's ID in three groups: password, screen, pointer and keys, clipboard
# both ways, a file. Path comes from the real node: "direct" here.
echo "lab: the whole program in both homes"
for t in Xvfb xdotool xclip; do command -v "$t" >/dev/null || fail "$t is not installed (scripts/setup.sh installs it)"; done
[ -d "$top/tests/e2e/node_modules/playwright-core" ] || fail "run scripts/setup.sh first (playwright-core)"
[ -x "$build/tests/e2e/e2e_probe" ] || fail "$build/tests/e2e/e2e_probe is missing; build the test tree first"

fakeChromium "$work/bin"

declare -A uiURL uiOrigin uiTok
startYarvo() {  # NAME HOME
  local n=$1 d="$work/pc-$1"
  mkdir -p "$d/home" "$d/data" "$d/config" "$d/cache"
  ip netns exec "$(labNS "$2")" env HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_CACHE_HOME="$d/cache" \
    XDG_DATA_HOME="$d/home/.local/share" DISPLAY=":$(cat "$work/$n.display")" PATH="$work/bin:$PATH" \
    YARVO_E2E_RECORD="$d/url" YARVO_RELAY="ws://$server:7480/r" YARVO_SIGNIN_NOBROWSER=1 \
    "$build/yarvo" -data "$d/data" -browser >"$work/pc-$n.out" 2>&1 &
  pids+=($!)
  waitFor "$d/url" 20
  uiURL[$n]=$(cat "$d/url")
  uiOrigin[$n]=$(echo "${uiURL[$n]}" | sed -E 's@^(http://[^/]+)/.*@\1@')
  uiTok[$n]=${uiURL[$n]#*#}
}
api() {  # NAME HOME PATH [BODY]
  if [ $# -ge 4 ]; then
    inNS "$2" curl -s -H "X-Token: ${uiTok[$1]}" --data "$4" "${uiOrigin[$1]}$3"
  else
    inNS "$2" curl -s -H "X-Token: ${uiTok[$1]}" "${uiOrigin[$1]}$3"
  fi
}
stateOf() { api "$1" "$2" /api/state; }
field() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{let v=JSON.parse(s);for(const k of process.argv[1].split("."))v=v==null?undefined:v[k];process.stdout.write(v===undefined?"":String(v))})' "$1"; }
waitState() {  # NAME HOME FIELD VALUE SECONDS
  local end=$((SECONDS + $5)) got=
  while [ $SECONDS -le $end ]; do
    got=$(stateOf "$1" "$2" | field "$3")
    [ "$got" = "$4" ] && return 0
    sleep 0.25
  done
  fail "$1: $3 is \"$got\", not \"$4\", after $5 s"
}

signInProgram() {  # NAME HOME LOGIN
  local log="$work/pc-$1/data/yarvo.log" url cb
  api "$1" "$2" /api/signin '{}' >/dev/null
  for _ in $(seq 1 100); do
    url=$(sed -n 's/.*signin url //p' "$log" | tail -1)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || fail "$1: no start URL in its log"
  cb=$(oidcFlow "$3" "$url")
  inNS "$2" curl -s "$cb" | grep -q "You are signed in" || fail "$1: the callback did not sign in"
  waitState "$1" "$2" net Online 60
}

startX a
startX b
startYarvo a ha
startYarvo b hb
signInProgram a ha ann
signInProgram b hb bob
idB=$(stateOf b hb | field id)
grouped="${idB:0:3} ${idB:3:3} ${idB:6:3}"
echo "lab: both programs Online; B is $grouped"

# B shows known colours and records the keys it is sent.
DISPLAY=":$(cat "$work/b.display")" "$build/tests/e2e/e2e_probe" --keys "$work/b-keys.log" >"$work/probe.out" &
pids+=($!)
waitFor "$work/probe.out" 10

# The browser here reaches each program's UI through a forwarder.
for n in a b; do
  port=$(echo "${uiOrigin[$n]}" | sed 's/.*://')
  node "$here/fwd.mjs" "$(labNS h$n)" "$port" >"$work/fwd-$n.out" 2>&1 &
  pids+=($!)
  waitFor "$work/fwd-$n.out" 10
done

# Path during a session made through the API, the ID typed in groups, and
# as both pages show it.
pass=$(stateOf b hb | field pass)
api a ha /api/connect "{\"id\":\"$grouped\",\"pass\":\"$pass\"}" >/dev/null
waitState a ha view.id "$idB" 30
t0=$SECONDS
waitState a ha view.path direct 20
echo "lab: the viewer's path read \"direct\" after $((SECONDS - t0)) s"
waitState b hb host.path direct 20
node "$here/shot.mjs" "${uiURL[a]}" "${uiURL[b]}" direct "$here/out" || fail "the pages did not show the path"
api a ha /api/viewend '{}' >/dev/null
waitState b hb host "" 20

# A wrong password across the overlay names the node WireGuard proved it
# came from; the name in its hello is only what it says.
idA=$(stateOf a ha | field id)
nameA=$(stateOf a ha | field name)
api a ha /api/connect "{\"id\":\"$grouped\",\"pass\":\"not-$pass\"}" | grep -q "Wrong password." ||
  fail "a wrong password across the overlay was not refused as one"
waitState b hb guesses.from.0 "ID ${idA:0:3} ${idA:3:3} ${idA:6:3} (someone calling themselves \"$nameA\")" 10
echo "lab: B's warning names A's node"

# The session port is the overlay's alone: B's own network finds nothing on it.
if inNS rb curl -s --max-time 3 -o /dev/null "telnet://192.168.2.2:7400" </dev/null; then
  fail "port 7400 answers on B's LAN address"
fi

# The browser session test of tests/e2e, run against these two programs.
(
  cd "$top/tests/e2e"
  E2E_A_URL="${uiURL[a]}" E2E_B_URL="${uiURL[b]}" E2E_B_ADDR="$grouped" E2E_A_ADDR="" \
    E2E_A_DISPLAY=":$(cat "$work/a.display")" E2E_B_DISPLAY=":$(cat "$work/b.display")" \
    E2E_B_HOME="$work/pc-b/home" E2E_KEYS="$work/b-keys.log" E2E_PROBE="$build/tests/e2e/e2e_probe" \
    E2E_YARVO="$build/yarvo" E2E_WORK="$work" \
    node --test --test-name-pattern="connect with the password" flow.test.mjs
) || fail "the session across the lab"
for f in "$work"/pc-*.out; do
  if grep -qE 'ERROR: AddressSanitizer|runtime error:' "$f"; then fail "$(basename "$f") reported a sanitizer error"; fi
done
echo "lab: the whole program worked across the lab"

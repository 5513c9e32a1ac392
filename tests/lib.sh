# Shell helpers the test scripts source. Set $tag first: their messages
# start with it, so a failure names the script it came from.

# skipOrFail WHY: a missing test dependency skips the script (77, which
# CTest counts as skipped), but fails it on CI (CI=true), which installs them
# all: there a skip would only hide that the test never ran.
skipOrFail() {
  if [ "${CI:-}" = true ] || [ "${CI:-}" = 1 ]; then
    echo "$tag: CI has every test dependency, yet: $1" >&2
    exit 1
  fi
  echo "$tag: skipped: $1"
  exit 77
}

# A port the system calls free right now (node is here anyway for the tests).
freePort() {
  # Below the kernel's ephemeral range, so no outgoing connection takes it
  # before the program binds it (the same rule as freePort in e2e/lib.mjs).
  node -e '
    const net = require("net");
    const tryPort = (p) => { const s = net.createServer(); s.once("error", () => tryPort(p >= 31999 ? 20000 : p + 1));
                             s.listen(p, "127.0.0.1", () => { console.log(p); s.close(); }); };
    tryPort(20000 + Math.floor(Math.random() * 12000));'
}

# waitFor FILE SECONDS: until FILE has content.
waitFor() {
  for _ in $(seq 1 $(($2 * 20))); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "$tag: timed out waiting for $1" >&2
  return 1
}

# endPids: ends every process in $pids and waits for each, for the scripts'
# exit traps.
endPids() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

# startX NAME: a private display, its number in $work/NAME.display.
startX() {
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/$1.display" 2>"$work/$1.xvfb.log" &
  pids+=($!)
  waitFor "$work/$1.display" 10
}

# fakeChromium DIR: a "chromium" in DIR for PATH, so the program's own
# browser launch records its UI link in $YARVO_E2E_RECORD instead of
# opening a window.
fakeChromium() {
  mkdir -p "$1"
  cat >"$1/chromium" <<'SH'
#!/bin/sh
for a in "$@"; do
  case "$a" in --app=*) printf '%s\n' "${a#--app=}" >"$YARVO_E2E_RECORD" ;; esac
done
SH
  chmod +x "$1/chromium"
}

#!/usr/bin/env bash
# The whole session across platforms: yarvo.exe under Wine and the Linux
# program, each in the direct test mode on its own display, driven through
# their UI pages by cross.test.mjs (Debian's chromium via playwright-core).
# The Windows side shows win_probe (known colours, typed keys to a file);
# the Linux side shows e2e_probe. Everything started here is ended on the
# way out, the Wine prefix and both X servers included.
#
#   tests/win/cross.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail
win="$(cd "$1" && pwd)"
lin="$(cd "$2" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
e2e="$here/../e2e"
work="$(mktemp -d "${TMPDIR:-/tmp}/yarvo-cross.XXXXXX")"
mkdir -p "$e2e/out"
pids=()
tag=cross
source "$here/../lib.sh"
WINE_SH_LIB=1 source "$here/wine.sh"

cleanup() {
  status=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineDown
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    [ -f "$work/w.log" ] && cp "$work/w.log" "$e2e/out/cross-windows-yarvo.log"
    [ -f "$work/l/data/yarvo.log" ] && cp "$work/l/data/yarvo.log" "$e2e/out/cross-linux-yarvo.log"
    echo "cross: failed; logs in $e2e/out" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for f in "$win/yarvo.exe" "$win/tests/win/win_probe.exe" "$win/tests/win/winui_cmd.exe" "$lin/yarvo" \
  "$lin/tests/e2e/e2e_probe"; do
  [ -f "$f" ] || { echo "cross: $f is missing (make windows, then the test tree)" >&2; exit 1; }
done

# Windows: a prefix and X server of its own; the program's Edge fallback
# goes to the stand-in command interpreter, which records the UI link.
wineUp
wdisplay=$DISPLAY
wp() { winPath "$1"; }
export YARVO_TEST_CMDLOG="$(wp "$work/cmd.log")"
wine reg add 'HKCU\Environment' /v ComSpec /d "$(wp "$win/tests/win/winui_cmd.exe")" /f >/dev/null 2>&1
wineserver -w
wine "$win/tests/win/win_probe.exe" "$(wp "$work/w-keys.log")" "$(wp "$work/w-probe.ready")" >/dev/null 2>&1 &
pids+=($!)
waitFor "$work/w-probe.ready" 30
portW=$(freePort)
wine "$win/yarvo.exe" -direct "$portW" -data 'C:\yarvo-data' >"$work/w.out" 2>&1 &
pids+=($!)
waitFor "$work/cmd.log" 60
urlW="$(sed -n 's/.*--app=\(http[^ ]*\).*/\1/p' "$work/cmd.log" | tr -d '\r' | head -n1)"
[ -n "$urlW" ] || { echo "cross: no UI link in $(cat "$work/cmd.log")" >&2; exit 1; }

# Linux: as tests/e2e/run.sh starts its instances.
exec {xfd}>"$work/l.display"
Xvfb -displayfd "$xfd" -screen 0 1280x800x24 -nolisten tcp -noreset 2>"$work/l.xvfb.log" &
pids+=($!)
exec {xfd}>&-
waitFor "$work/l.display" 10
ldisplay=":$(cat "$work/l.display")"
mkdir -p "$work/bin" "$work/l/home" "$work/l/data" "$work/l/config"
cat >"$work/bin/chromium" <<'SH'
#!/bin/sh
for a in "$@"; do
  case "$a" in --app=*) printf '%s\n' "${a#--app=}" >"$YARVO_E2E_RECORD" ;; esac
done
SH
chmod +x "$work/bin/chromium"
portL=$(freePort)
env HOME="$work/l/home" XDG_CONFIG_HOME="$work/l/config" DISPLAY="$ldisplay" PATH="$work/bin:$PATH" \
  YARVO_E2E_RECORD="$work/l.url" "$lin/yarvo" -direct "$portL" -data "$work/l/data" -browser >"$work/l.out" 2>&1 &
pids+=($!)
waitFor "$work/l.url" 20
DISPLAY="$ldisplay" "$lin/tests/e2e/e2e_probe" --keys "$work/l-keys.log" >"$work/l-probe.out" &
pids+=($!)
waitFor "$work/l-probe.out" 10

export CROSS_W_URL="$urlW" CROSS_W_ADDR="127.0.0.1:$portW" CROSS_W_DISPLAY="$wdisplay" CROSS_W_KEYS="$work/w-keys.log"
export CROSS_W_DOWNLOADS="$WINEPREFIX/drive_c/users/$(id -un)/Downloads/Yarvo"
export CROSS_L_URL="$(cat "$work/l.url")" CROSS_L_ADDR="127.0.0.1:$portL" CROSS_L_DISPLAY="$ldisplay"
export CROSS_L_KEYS="$work/l-keys.log" CROSS_L_DOWNLOADS="$work/l/home/Downloads/Yarvo"
export NODE_PATH="$e2e/node_modules"
cd "$e2e"
rc=0
node --test "$here/cross.test.mjs" || rc=$?
cp "$WINEPREFIX/drive_c/yarvo-data/yarvo.log" "$work/w.log" 2>/dev/null || true
exit $rc

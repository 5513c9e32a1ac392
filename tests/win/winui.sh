#!/usr/bin/env bash
# The Windows window module under Wine: utf16Into, DPAPI, runWindow with
# no browser control (no loader DLL, a loader that fails), the instance
# names, the "Run" value (read back with `wine reg query`), the tray icon and
# its balloon (the shell's own answers), the Edge fallback through a stand-in
# command interpreter, the per-folder lock and its pipe; and, when yarvo.exe
# is there, the program itself: the Edge fallback without WebView2, a second
# start with the same folder that ends with 0 and writes nothing, another
# folder that runs. A fresh prefix and an Xvfb of our own each run.
#
#   winui.sh WINBUILD [OUTDIR]   WINBUILD holds yarvo.exe and tests/win/*.exe
set -u
tag=winui
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../lib.sh"
win="$(cd "${1:?usage: winui.sh WINBUILD [OUTDIR]}" && pwd)"
out="${2:-$here/../e2e/out}"
mkdir -p "$out"
for tool in wine Xvfb import; do
  command -v "$tool" >/dev/null || skipOrFail "$tool missing"
done
[ -f "$win/tests/win/winui_test.exe" ] || { echo "$tag: $win/tests/win/winui_test.exe missing"; exit 1; }

# The prefix and X server of the Windows tests' harness, ours for this run.
WINE_SH_LIB=1 source "$here/wine.sh"
set +e +o pipefail
trap wineDown EXIT
wineUp || exit 1
tmp="$WINE_WORK"

fails=0
fail() {
  echo "$tag: FAIL: $*"
  fails=$((fails + 1))
}
wpath() { winPath "$1"; }
t="$win/tests/win/winui_test.exe"
run() { timeout 60 wine "$t" "$@" 2>/dev/null | tr -d '\r'; }

# Cases that check themselves.
for c in utf16 dpapi names tray; do
  got="$(run "$c")"
  [ "$(tail -n1 <<<"$got")" = ok ] || fail "$c: $got"
done

# No browser control: without the loader DLL, and with one whose control
# never comes (copied beside the runner, where the window looks first).
[ "$(tail -n1 <<<"$(run window "$(wpath "$tmp/data-w1")")")" = ok ] || fail "window without WebView2Loader.dll"
mkdir -p "$tmp/wv2"
cp "$t" "$win/tests/win/wv2/WebView2Loader.dll" "$tmp/wv2/"
got="$(timeout 60 wine "$tmp/wv2/winui_test.exe" window "$(wpath "$tmp/data-w2")" 2>/dev/null | tr -d '\r')"
[ "$(tail -n1 <<<"$got")" = ok ] || fail "window with a loader that fails: $got"

# The Run value: written as the quoted path and -tray, matched ignoring
# letter case, refused with another path or without -tray, removed twice.
runKey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
regValue() { wine reg query "$runKey" /v Yarvo 2>/dev/null | tr -d '\r' | sed -n 's/^ *Yarvo *REG_SZ *//p'; }
setValue() { wine reg add "$runKey" /v Yarvo /t REG_SZ /d "$1" /f >/dev/null 2>&1; }
exe="$(wpath "$t")"
[ "$(run autostart on | head -n1)" = "autostart on" ] || fail "autostart on"
[ "$(regValue)" = "\"$exe\" -tray" ] || fail "Run value: '$(regValue)', want '\"$exe\" -tray'"
setValue "\"${exe^^}\" -tray"
[ "$(run autostart check | head -n1)" = "autostart on" ] || fail "a path in other letter case counts as on"
setValue "\"C:\\Program Files\\Other\\yarvo.exe\" -tray"
[ "$(run autostart check | head -n1)" = "autostart off" ] || fail "another path counts as off"
setValue "\"$exe\""
[ "$(run autostart check | head -n1)" = "autostart off" ] || fail "a value without -tray counts as off"
[ "$(run autostart off | tail -n1)" = ok ] || fail "autostart off"
[ -z "$(regValue)" ] || fail "Run value still there after off: $(regValue)"
[ "$(run autostart off | tail -n1)" = ok ] || fail "switching off a missing value succeeds"

# Edge through the command interpreter: the stand-in is the user's ComSpec
# (Wine sets it from the registry over the one in our environment).
cmdlog="$tmp/cmd.log"
export YARVO_TEST_CMDLOG="$(wpath "$cmdlog")"
wine reg add 'HKCU\Environment' /v ComSpec /d "$(wpath "$win/tests/win/winui_cmd.exe")" /f >/dev/null 2>&1
url='http://127.0.0.1:5/#0123456789abcdef0123456789abcdef'
run edge "$url" >/dev/null
waitFor "$cmdlog" 10
want="$(wpath "$win/tests/win/winui_cmd.exe") /c start msedge --app=$url"
[ "$(tr -d '\r' <"$cmdlog")" = "$want" ] || fail "cmd line: '$(cat "$cmdlog")', want '$want'"
[ "$(run edge 'http://127.0.0.1:5/#a&calc' | head -n1)" = "edge the address cannot be handed to cmd" ] ||
  fail "an address with & must not reach cmd"
sleep 0.5
[ "$(wc -l <"$cmdlog")" = 1 ] || fail "the refused address started cmd"
: >"$cmdlog"

# The lock and its pipe: a later start with the folder in other letter case
# asks the first to show its UI; another folder is a first start of its own.
stop="$tmp/stop"
raised="$tmp/raised"
timeout 120 wine "$t" instance 'C:\Yarvo Data\A' "$(wpath "$raised")" "$(wpath "$stop")" >"$tmp/first.out" 2>/dev/null &
first=$!
waitFor "$tmp/first.out" 20
[ "$(run instance 'c:\yarvo data\a\' x x)" = second ] || fail "same folder in other case: a second start"
[ "$(run instance 'C:\Yarvo Data\A' x x)" = second ] || fail "same folder: a second start"
timeout 60 wine "$t" instance 'C:\Yarvo Data\B' x "$(wpath "$stop")" >"$tmp/other.out" 2>/dev/null &
other=$!
waitFor "$tmp/other.out" 20
[ "$(tr -d '\r' <"$tmp/other.out")" = first ] || fail "another folder: '$(cat "$tmp/other.out")'"
[ "$(grep -c raised "$raised" 2>/dev/null)" = 2 ] || fail "the first start was asked twice: '$(cat "$raised" 2>/dev/null)'"
touch "$stop"
wait "$first" "$other"
# A first start without the pipe: the window found by its title is shown.
timeout 60 wine "$t" oldfirst 'C:\Yarvo Data\C' "$(wpath "$tmp/stop-c")" >"$tmp/old.out" 2>/dev/null &
old=$!
for _ in $(seq 1 200); do grep -qs first "$tmp/old.out" && break; sleep 0.1; done
[ "$(run instance 'C:\Yarvo Data\C' x x)" = second ] || fail "a first start without a pipe still owns the folder"
for _ in $(seq 1 100); do grep -qs -E "shown|hidden" "$tmp/old.out" && break; sleep 0.1; done
touch "$tmp/stop-c"
wait "$old"
grep -q shown "$tmp/old.out" || fail "the window found by its title was not shown: $(cat "$tmp/old.out")"

# The tray on screen with its balloon, for the eye: in a Wine desktop with
# a taskbar, where the notification area is drawn.
timeout 60 wine explorer /desktop=shell,1280x800 "$t" tray 5000 >"$tmp/tray.out" 2>/dev/null &
trayPid=$!
for _ in $(seq 1 150); do grep -qs holding "$tmp/tray.out" && break; sleep 0.1; done
sleep 2
import -window root "$out/winui-tray.png" 2>/dev/null || fail "screenshot of the tray"
wait "$trayPid"
[ "$(tail -n1 "$tmp/tray.out" | tr -d '\r')" = ok ] || fail "tray in a Wine desktop: $(cat "$tmp/tray.out")"

# The program itself, when it is built: without WebView2 the UI goes to
# Edge through cmd; a second start with the folder ends with 0, leaves the
# log alone and has the first open Edge again; another folder runs.
if [ -f "$win/yarvo.exe" ]; then
  y="$win/yarvo.exe"
  dataA="$tmp/data-a"
  dataB="$tmp/data-b"
  portA="$(freePort)"
  portB="$(freePort)"
  timeout 120 wine "$y" -direct "$portA" -data "$(wpath "$dataA")" >/dev/null 2>&1 &
  yA=$!
  waitFor "$cmdlog" 60
  line="$(head -n1 "$cmdlog" | tr -d '\r')"
  [[ "$line" =~ /c\ start\ msedge\ --app=http://127\.0\.0\.1:[0-9]+/#[0-9a-f]{32}$ ]] || fail "fallback cmd line: '$line'"
  grep -q "starting" "$dataA/yarvo.log" || fail "the first start's log"
  before="$(sha256sum "$dataA/yarvo.log")"
  timeout 60 wine "$y" -direct "$portB" -data "$(wpath "$dataA" | tr '[:lower:]' '[:upper:]')" >/dev/null 2>&1
  rc=$?
  [ "$rc" = 0 ] || fail "second start with the same folder ended with $rc"
  sleep 0.5
  [ "$(sha256sum "$dataA/yarvo.log")" = "$before" ] || fail "the second start wrote to the log"
  [ "$(wc -l <"$cmdlog")" = 2 ] || fail "the first start did not open Edge again: $(cat "$cmdlog")"
  import -window root "$out/winui-fallback.png" 2>/dev/null
  # With "keep running in the tray" set, the start writes the Run value
  # for the executable that runs now.
  mkdir -p "$dataB"
  echo '{"background": true}' >"$dataB/config.json"
  timeout 120 wine "$y" -direct "$portB" -data "$(wpath "$dataB")" >/dev/null 2>&1 &
  yB=$!
  waitFor "$dataB/yarvo.log" 60 || fail "another folder does not run"
  for _ in $(seq 1 100); do [ -n "$(regValue)" ] && break; sleep 0.2; done
  [ "$(regValue)" = "\"$(wpath "$y")\" -tray" ] || fail "the program's Run value: '$(regValue)'"
  kill "$yA" "$yB" 2>/dev/null
  wineserver -k >/dev/null 2>&1
  wait "$yA" "$yB" 2>/dev/null
else
  missing="$win/yarvo.exe not built, so the program's own cases did not run"
fi

if [ "$fails" -gt 0 ]; then
  echo "$tag: $fails failed"
  exit 1
fi
[ -z "${missing:-}" ] || skipOrFail "$missing"
echo "$tag: all passed"

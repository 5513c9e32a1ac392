#!/usr/bin/env bash
# yarvo-setup.exe under Wine: built from WINBUILD's yarvo.exe as make
# windows-setup builds it, installed silently (/S) for this user only, the
# files, the Start menu entry and the uninstall entry there, the program
# started from the entry, then a silent uninstall while it runs: Yarvo ended,
# its files, entries and "Start with Windows" value gone, the user's data
# kept; /REMOVEDATA takes the data too. A fresh prefix and X server.
#
#   setup.sh WINBUILD
set -u
tag=setup
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
source "$here/../lib.sh"
win="$(realpath -m "${1:?usage: setup.sh WINBUILD}")"
for tool in wine Xvfb makensis convert; do
  command -v "$tool" >/dev/null || skipOrFail "$tool missing"
done
for f in yarvo.exe tests/win/winui_cmd.exe; do
  [ -f "$win/$f" ] || { echo "$tag: $win/$f is missing (make windows builds it)"; exit 1; }
done
version="$(sed -nE 's/^project\(yarvo VERSION ([0-9.]+).*/\1/p' "$top/CMakeLists.txt")"

WINE_SH_LIB=1 source "$here/../win/wine.sh"
set +e +o pipefail
trap wineDown EXIT
wineUp || exit 1
tmp="$WINE_WORK"
fails=0
fail() {
  echo "$tag: FAIL: $*"
  fails=$((fails + 1))
}

bash "$top/scripts/windows-setup.sh" "$win" "$tmp/yarvo-setup.exe" >"$tmp/nsis.log" 2>&1 ||
  { echo "$tag: makensis: $(cat "$tmp/nsis.log")"; exit 1; }

user="$(ls "$WINEPREFIX/drive_c/users" | grep -vx Public | head -n1)"
users="$WINEPREFIX/drive_c/users/$user"
local="$users/AppData/Local/Programs/Yarvo"
localWin="C:\\users\\$user\\AppData\\Local\\Programs\\Yarvo"
entry="$users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Yarvo.lnk"
data="$users/AppData/Roaming/Yarvo"
uninstKey='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Yarvo'
runKey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
regGet() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -nE "s/^ *$2 +REG_[A-Z_]+ +//p"; }

install() {
  timeout 120 wine "$tmp/yarvo-setup.exe" /S >/dev/null 2>&1 || fail "the silent install ended with $?"
  cmp -s "$local/yarvo.exe" "$win/yarvo.exe" || fail "yarvo.exe is not in $local"
  [ -f "$local/uninstall.exe" ] || fail "no uninstall.exe"
  [ -f "$entry" ] || fail "no Start menu entry"
  [ "$(regGet "$uninstKey" DisplayVersion)" = "$version" ] || fail "uninstall entry: version '$(regGet "$uninstKey" DisplayVersion)'"
  [ "$(regGet "$uninstKey" QuietUninstallString)" = "\"$localWin\\uninstall.exe\" /S" ] ||
    fail "uninstall entry: '$(regGet "$uninstKey" QuietUninstallString)'"
}

# uninstall ARGS...: the uninstaller copies itself away and returns at once;
# its copy is done when every Wine process has ended, Yarvo included.
uninstall() {
  timeout 60 wine "$local/uninstall.exe" /S "$@" >/dev/null 2>&1
  timeout 60 wineserver -w || fail "Wine processes still run 60 s after the uninstall (Yarvo not ended?)"
  [ -e "$local" ] && fail "$local is still there: $(ls "$local")"
  [ -e "$entry" ] && fail "the Start menu entry is still there"
  [ -n "$(regGet "$uninstKey" DisplayName)" ] && fail "the uninstall entry is still there"
  [ -n "$(regGet "$runKey" Yarvo)" ] && fail "the Run value is still there: $(regGet "$runKey" Yarvo)"
}

install
# The program from its entry, with the command interpreter that records the
# Edge start of its UI (no WebView2 here): it runs from the installed files.
cmdlog="$tmp/cmd.log"
export YARVO_TEST_CMDLOG="$(winPath "$cmdlog")"
# Nowhere to sign in: the start must not reach the Internet.
export YARVO_RELAY=ws://127.0.0.1:9/r
wine reg add 'HKCU\Environment' /v ComSpec /d "$(winPath "$win/tests/win/winui_cmd.exe")" /f >/dev/null 2>&1
wine reg add "$runKey" /v Yarvo /t REG_SZ /d "\"$localWin\\yarvo.exe\" -tray" /f >/dev/null 2>&1
timeout 60 wine start /unix "$entry" >/dev/null 2>&1 || fail "wine start of the entry ended with $?"
waitFor "$cmdlog" 60 || fail "the program from the entry did not open its UI"
grep -q "Yarvo $version starting" "$data/yarvo.log" 2>/dev/null || fail "no start in $data/yarvo.log"
uninstall
[ -f "$data/yarvo.log" ] || fail "the uninstall took the user's data"

# Asked to, it takes the data too.
install
uninstall /REMOVEDATA
[ -e "$data" ] && fail "/REMOVEDATA left $data"

if [ "$fails" -gt 0 ]; then
  echo "$tag: $fails failed"
  exit 1
fi
echo "$tag: all passed"

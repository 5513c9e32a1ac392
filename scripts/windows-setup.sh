#!/usr/bin/env bash
# Builds yarvo-setup.exe with Debian's NSIS from a cross-built yarvo.exe.
#   windows-setup.sh WINBUILD [OUT]   (OUT defaults to WINBUILD/yarvo-setup.exe)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
win="$(realpath "${1:?usage: windows-setup.sh WINBUILD [OUT]}")"
out="$(realpath -m "${2:-$win/yarvo-setup.exe}")"
[ -f "$win/yarvo.exe" ] || { echo "windows-setup: $win/yarvo.exe is missing (make windows builds it)" >&2; exit 1; }
version="$(sed -nE 's/^project\(yarvo VERSION ([0-9.]+).*/\1/p' "$top/CMakeLists.txt")"
[ -n "$version" ] || { echo "windows-setup: no version in CMakeLists.txt" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
convert "$top/ui/logo_full.png" -background none -define icon:auto-resize=256,48,32,16 "$tmp/yarvo.ico"
# The picture beside the finish page: the mark on the home theme's gradient.
convert -size 164x314 gradient:'#20d8fc-#0b5cff' \( "$top/ui/logo_full.png" -resize 120x120 \) \
  -gravity north -geometry +0+48 -composite -alpha off BMP3:"$tmp/wizard.bmp"
makensis -V2 -NOCD -DVERSION="$version" -DEXE="$win/yarvo.exe" -DICON="$tmp/yarvo.ico" -DWIZARD="$tmp/wizard.bmp" \
  -DOUTFILE="$out" \
  "$top/packaging/win/yarvo.nsi"
echo "windows-setup: $out"

#!/usr/bin/env bash
# Runs one Windows program under Wine the way the tests need it: an X server
# of its own (Xvfb picks a free display), a fresh Wine prefix and home in a temporary
# folder, and everything ended and removed afterwards, also on failure.
# Usage: wine.sh PROGRAM.exe [ARGS...]; the program's status is ours.
# Sourced with WINE_SH_LIB=1, it only defines wineUp/wineDown for scripts
# that run more than one program in the same prefix.
set -euo pipefail

wineUp() {
  WINE_WORK="$(mktemp -d "${TMPDIR:-/tmp}/yarvo-wine.XXXXXX")"
  export WINEPREFIX="$WINE_WORK/prefix" WINEDEBUG="${WINEDEBUG:--all}" WINEARCH=win64
  # A home of its own too: the prefix links its Downloads, Documents and the
  # like to the folders of $HOME, which would put the programs' files in the
  # real ones.
  export HOME="$WINE_WORK/home" XDG_CONFIG_HOME="$WINE_WORK/home/.config" XDG_DATA_HOME="$WINE_WORK/home/.local/share" \
    XDG_CACHE_HOME="$WINE_WORK/home/.cache"
  mkdir -p "$HOME"
  # wineserver makes its socket folder (wine-XXXXXX) in TMPDIR and leaves it
  # behind when it is killed.
  export TMPDIR="$WINE_WORK/tmp"
  mkdir -p "$TMPDIR"
  # No prompts to fetch Mono or Gecko: nothing here needs them.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  exec {dfd}<> <(:)
  Xvfb -displayfd "$dfd" -screen 0 "${WINE_SCREEN:-1280x800x24}" -nolisten tcp -ac >"$WINE_WORK/xvfb.log" 2>&1 &
  WINE_XVFB=$!
  local n=""
  for _ in $(seq 100); do
    read -r -t 0.1 n <&"$dfd" || true
    [ -n "$n" ] && break
  done
  exec {dfd}<&-
  if [ -z "$n" ]; then
    echo "wine.sh: Xvfb did not start" >&2
    cat "$WINE_WORK/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$n"
  wine wineboot -i >"$WINE_WORK/wineboot.log" 2>&1
  wineserver -w
}

wineDown() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  if [ -n "${WINE_XVFB:-}" ]; then kill "$WINE_XVFB" 2>/dev/null || true; wait "$WINE_XVFB" 2>/dev/null || true; fi
  if [ -n "${WINE_WORK:-}" ]; then rm -rf "$WINE_WORK"; fi
}

# The Windows form of a Unix path: Wine maps / to drive Z:. Worked out here
# rather than by winepath, which starts a Wine process each time and, on a
# loaded machine, sometimes prints Wine's start-up error in place of a path.
winPath() {
  local p
  p="$(realpath -m "$1")"
  printf 'Z:%s\n' "${p//\//\\}"
}

if [ "${WINE_SH_LIB:-}" = 1 ]; then return 0; fi

prog="$1"
shift
if [ ! -f "$prog" ]; then
  echo "wine.sh: $prog is missing (make windows builds it)" >&2
  exit 1
fi
trap wineDown EXIT
wineUp
rc=0
wine "$prog" "$@" || rc=$?
exit $rc

#!/usr/bin/env bash
# The two Debian packages that make deb built: their contents (dpkg-deb -c),
# lintian without errors, the desktop entry and the AppStream file, then a
# real install with apt-get, systemd-analyze verify on the installed unit,
# both programs' -h from the installed files, where yarvo-server's log goes
# (the journal's stream or the data folder) and a purge that leaves nothing.
# As root only, and never over packages already installed on this machine.
#
#   deb.sh DEBDIR   (DEBDIR holds yarvo_VERSION_amd64.deb and yarvo-server_VERSION_amd64.deb)
set -u
tag=deb
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
source "$here/../lib.sh"
dir="$(realpath -m "${1:?usage: deb.sh DEBDIR}")"
[ "$(id -u)" -eq 0 ] || skipOrFail "not root: the packages cannot be installed"
for tool in dpkg-deb lintian apt-get systemd-analyze desktop-file-validate appstreamcli curl; do
  command -v "$tool" >/dev/null || skipOrFail "$tool missing"
done
version="$(sed -nE 's/^project\(yarvo VERSION ([0-9.]+).*/\1/p' "$top/CMakeLists.txt")"
app="$dir/yarvo_${version}_amd64.deb"
srv="$dir/yarvo-server_${version}_amd64.deb"
for f in "$app" "$srv"; do
  [ -f "$f" ] || { echo "$tag: $f is missing (make deb builds it)"; exit 1; }
done
for p in yarvo yarvo-server; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    skipOrFail "$p is installed on this machine already; the test would purge it"
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/yarvo-deb.XXXXXX")"
pids=()
installed=0
cleanup() {
  endPids
  if [ "$installed" = 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq yarvo yarvo-server >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fails=0
fail() {
  echo "$tag: FAIL: $*"
  fails=$((fails + 1))
}

# Contents: the programs, the desktop entry, the AppStream file and the
# icons at every size; the unit, the options file, the user and its folder.
dpkg-deb -c "$app" | awk '{print $6}' >"$work/app.list"
dpkg-deb -c "$srv" | awk '{print $6}' >"$work/srv.list"
want_app=(./usr/bin/yarvo ./usr/share/applications/net.yarvo.Yarvo.desktop
  ./usr/share/metainfo/net.yarvo.Yarvo.metainfo.xml ./usr/share/doc/yarvo/copyright ./usr/share/man/man1/yarvo.1.gz)
for s in 16 22 24 32 48 64 128 256; do want_app+=("./usr/share/icons/hicolor/${s}x${s}/apps/yarvo.png"); done
want_srv=(./usr/bin/yarvo-server ./lib/systemd/system/yarvo-server.service ./etc/default/yarvo-server
  ./usr/lib/sysusers.d/yarvo-server.conf ./usr/lib/tmpfiles.d/yarvo-server.conf ./usr/share/doc/yarvo-server/copyright
  ./usr/share/man/man1/yarvo-server.1.gz)
for f in "${want_app[@]}"; do grep -qxF "$f" "$work/app.list" || fail "yarvo lacks $f"; done
for f in "${want_srv[@]}"; do grep -qxF "$f" "$work/srv.list" || fail "yarvo-server lacks $f"; done
grep -q '/yarvo-server' "$work/app.list" && fail "the program's package carries the server"
mkdir -p "$work/x"
dpkg-deb -x "$app" "$work/x"
for s in 16 48 256; do
  got="$(identify -format '%wx%h' "$work/x/usr/share/icons/hicolor/${s}x${s}/apps/yarvo.png" 2>&1)"
  [ "$got" = "${s}x${s}" ] || fail "the ${s}px icon is $got"
done
desktop-file-validate "$work/x/usr/share/applications/net.yarvo.Yarvo.desktop" || fail "desktop entry"
appstreamcli validate --no-net "$work/x/usr/share/metainfo/net.yarvo.Yarvo.metainfo.xml" >"$work/as.log" 2>&1 ||
  fail "AppStream: $(cat "$work/as.log")"
# The libraries it links come from dpkg-shlibdeps, not from a list by hand.
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0 libturbojpeg0; do
  dpkg-deb -f "$app" Depends | grep -q "$lib" || fail "yarvo does not depend on $lib"
done
for lib in libsqlite3-0 libpq5 libssl3; do
  dpkg-deb -f "$srv" Depends | grep -q "$lib" || fail "yarvo-server does not depend on $lib"
done
dpkg-deb -f "$srv" Depends | grep -qE 'libgtk|libwebkit|libx11' && fail "yarvo-server depends on desktop libraries"

lintian --fail-on error --tag-display-limit 0 "$app" "$srv" >"$work/lintian.log" 2>&1 ||
  fail "lintian: $(grep -v 'root privileges' "$work/lintian.log")"

# A real install, as a user would (no recommended packages: nothing is fetched).
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$app" "$srv" >"$work/apt.log" 2>&1
rc=$?
installed=1
if [ "$rc" -ne 0 ]; then
  fail "apt-get install ended with $rc: $(tail -n 20 "$work/apt.log")"
  exit 1
fi
grep -qF 'yarvo-server user add NAME' "$work/apt.log" || fail "no hint on adding the first user after the install"
systemd-analyze verify --man=no /lib/systemd/system/yarvo-server.service >"$work/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$work/verify.log")"
getent passwd yarvo-server >/dev/null || fail "no user yarvo-server"
[ "$(stat -c '%U %a' /var/lib/yarvo-server 2>&1)" = "yarvo-server 700" ] ||
  fail "/var/lib/yarvo-server: $(stat -c '%U %a' /var/lib/yarvo-server 2>&1)"

for p in yarvo yarvo-server; do
  out="$(/usr/bin/$p -h 2>&1)"
  rc=$?
  [ "$rc" = 0 ] || fail "$p -h ended with $rc: $out"
  grep -q -- '-data' <<<"$out" || fail "$p -h does not list -data: $out"
done

# The server run as the unit runs it, its log first on the journal's
# stream: standard error, named by JOURNAL_STREAM, gets the lines and the
# data folder no log file. Without the variable, the data folder's log.
serve() {  # serve DATA ERRFILE [JOURNAL]: starts it; waits for its start line
  local data=$1 err=$2 journal=${3:-}
  : >"$err"
  local js=""
  [ -n "$journal" ] && js="$(stat -c '%d:%i' "$err")"
  (cd / && exec env ${js:+JOURNAL_STREAM=$js} setpriv --reuid yarvo-server --regid yarvo-server --clear-groups /usr/bin/yarvo-server \
    -data "$data" -listen 127.0.0.1:0 -stun off >/dev/null 2>>"$err") &
  pids+=($!)
  for _ in $(seq 1 200); do
    grep -qs "yarvo-server .* on " "$err" "$data/yarvo-server.log" && return 0
    sleep 0.05
  done
  return 1
}
install -d -o yarvo-server -m 700 "$work/data-j" "$work/data-f"
chmod 755 "$work"
if serve "$work/data-j" "$work/err-j" journal; then
  [ -e "$work/data-j/yarvo-server.log" ] && fail "with the journal's stream, a log file in the data folder too"
else
  fail "the server did not start on the journal's stream: $(cat "$work/err-j")"
fi
if serve "$work/data-f" "$work/err-f"; then
  grep -qs "yarvo-server .* on " "$work/data-f/yarvo-server.log" || fail "without the journal, no log in the data folder"
else
  fail "the server did not start with its own log: $(cat "$work/err-f")"
fi
endPids
pids=()

# Where systemd runs (a CI machine, not a container), the installed unit
# itself: running with its sandbox, answering, its log in the journal.
if [ -d /run/systemd/system ]; then
  for _ in $(seq 1 100); do systemctl is-active --quiet yarvo-server && break; sleep 0.1; done
  systemctl is-active --quiet yarvo-server || fail "the service is not running: $(systemctl status yarvo-server 2>&1 | tail -n 20)"
  for _ in $(seq 1 100); do curl -fsS http://127.0.0.1:7480/r/health >"$work/health" 2>/dev/null && break; sleep 0.1; done
  grep -q '"ok":true' "$work/health" || fail "the service does not answer /r/health"
  journalctl -u yarvo-server --no-pager 2>/dev/null | grep -q "yarvo-server .* on " || fail "the service's log is not in the journal"
  [ -e /var/lib/yarvo-server/yarvo-server.log ] && fail "the service wrote a log file beside the journal"
fi

DEBIAN_FRONTEND=noninteractive apt-get purge -y yarvo yarvo-server >"$work/purge.log" 2>&1 || fail "purge: $(tail "$work/purge.log")"
installed=0
for f in /usr/bin/yarvo /usr/bin/yarvo-server /etc/default/yarvo-server /lib/systemd/system/yarvo-server.service \
  /usr/share/applications/net.yarvo.Yarvo.desktop /var/lib/yarvo-server; do
  [ -e "$f" ] && fail "$f is still there after the purge"
done
for p in yarvo yarvo-server; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed && fail "$p is still installed"
done

if [ "$fails" -gt 0 ]; then
  echo "$tag: $fails failed"
  exit 1
fi
echo "$tag: all passed"

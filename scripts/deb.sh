#!/usr/bin/env bash
# Builds yarvo_VERSION_amd64.deb and yarvo-server_VERSION_amd64.deb into OUT
# with Debian's own tools (debian/rules, debhelper) from one optimised build
# in BUILD. VERSION is the project's version in CMakeLists.txt.
#   deb.sh [OUT [BUILD [JOBS]]]
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$top/build-deb}")"
build="$(realpath -m "${2:-$top/build-deb/obj}")"
jobs="${3:-$(nproc)}"
version="$(sed -nE 's/^project\(yarvo VERSION ([0-9.]+).*/\1/p' "$top/CMakeLists.txt")"
[ -n "$version" ] || { echo "deb: no version in CMakeLists.txt" >&2; exit 1; }

# What debian/control says the build needs, from Debian, when something is
# missing: a server's admin needs no more than that (make test's setup has it all).
cd "$top"
if ! command -v dpkg-checkbuilddeps >/dev/null || ! dpkg-checkbuilddeps 2>/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "deb: installing what debian/control needs to build"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get build-dep -y -qq --no-install-recommends ./
fi

# debhelper gives the build a HOME of its own: the caches of the tree
# (ccache, lwIP's source) are named here, from the real one.
if [ "$(id -u)" -eq 0 ]; then cache=/var/cache/yarvo; else cache="${XDG_CACHE_HOME:-$HOME/.cache}/yarvo"; fi
export YARVO_CACHE="${YARVO_CACHE:-$cache}"
bash "$top/src/overlay/stack/lwip_fetch.sh" >/dev/null

cd "$top"
# The changelog only carries the version and the build's date into the
# packages; it is made for each build and not kept in git.
cat >debian/changelog <<TEXT
yarvo ($version) unstable; urgency=medium

  * Version $version.

 -- Yarvo developers <packages@yarvo.net>  $(date -R)
TEXT
mkdir -p "$out"
rm -f "$out"/yarvo_*.deb "$out"/yarvo-server_*.deb
export YARVO_DEB_BUILD="$build" YARVO_DEB_OUT="$out"
export DEB_BUILD_OPTIONS="parallel=$jobs nocheck noautodbgsym"
# Each run goes through every step again (dh_clean forgets the steps done
# and the staged files); the build folder stays for the next run, which only
# compiles what changed. debian/rules clean would remove it.
dh_clean
debian/rules binary
echo "deb: $out/yarvo_${version}_amd64.deb $out/yarvo-server_${version}_amd64.deb"

#!/usr/bin/env bash
# Cross-builds the libraries the Windows program links statically and that
# Debian ships for Linux only: libjpeg-turbo, xxHash, OpenSSL, and zlib,
# libpng and qrcodegen for the phone links' QR codes, each from
# Debian's source package (apt checks it against the signed Sources index).
# Each result is cached outside the tree under its package version, so a CI
# machine builds a version once and every later build reuses it.
#
# Prints one line: the install prefixes, separated by ';', for CMake.
# Everything else goes to stderr, and only a little of it: each build's
# output goes to a log beside its cache folder, shown when the build fails.
# A library that is not Debian's current version of it, or lacks Debian's
# patches, is a warning, written to YARVO_CROSS_WARNINGS (a file) as well so
# a long run can repeat it at its end.
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then default_cache=/var/cache/yarvo; else default_cache="${XDG_CACHE_HOME:-$HOME/.cache}/yarvo"; fi
CACHE="${YARVO_CACHE:-$default_cache}"
HOST=x86_64-w64-mingw32
JOBS="${JOBS:-$(nproc)}"
[ "$JOBS" -gt 6 ] && JOBS=6
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

say() { echo "cross-libs: $*" >&2; }
WARNINGS="${YARVO_CROSS_WARNINGS:-}"
if [ -n "$WARNINGS" ]; then mkdir -p "$(dirname "$WARNINGS")" && : >"$WARNINGS"; fi
warn() {
  echo "cross-libs: WARNING: $*" >&2
  if [ -n "$WARNINGS" ]; then echo "cross-libs: WARNING: $*" >>"$WARNINGS"; fi
}

has_src() {
  grep -qsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
    grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}
if ! has_src; then
  # The overlay's fetch makes the deb-src entry from the machine's own sources.
  bash "$(dirname "$0")/../src/overlay/stack/lwip_fetch.sh" >&2 || true
  if ! has_src; then
    say "no deb-src entry; run scripts/setup.sh (it makes one from the configured sources)"
    exit 1
  fi
fi

# The versions of package $1 that apt knows, newest first. A mirror may list
# a version it no longer holds (a security update superseded there), so
# fetch tries them in turn.
srcVersions() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -urV
}

# Unpacks version $2 of package $1 into $3; fails when the mirror lacks it.
fetch() {
  local pkg=$1 ver=$2 work=$3
  mkdir -p "$work"
  if id _apt >/dev/null 2>&1; then chown _apt "$work" 2>/dev/null || true; fi
  if ! (cd "$work" && apt-get source -qq "$pkg=$ver" >&2); then
    # A mirror may hold the upstream tarball but not Debian's part; apt has
    # checked what it did fetch against the signed index, so the upstream
    # source alone is still the one Debian ships.
    local orig
    orig="$(find "$work" -maxdepth 1 -name "${pkg}_*.orig.tar.*" | head -n1)"
    [ -n "$orig" ] || return 1
    say "$pkg $ver: Debian's patches are missing on the mirror; building the upstream source"
    tar -xf "$orig" -C "$work"
    rm -f "$work"/*.tar.* "$work"/*.dsc
    # Kept with the build, so every later run that takes it says so too.
    touch "$work/.upstream-only"
  fi
  [ -n "$(find "$work" -mindepth 1 -maxdepth 1 -type d)" ]
}

build_xxhash() {  # $1 source tree, $2 prefix
  local src=$1 out=$2
  mkdir -p "$out/lib/pkgconfig" "$out/include"
  # With the x86 dispatcher, as Debian's own: XXH3 picks AVX2 or SSE2 at run time.
  $HOST-gcc-posix -O3 -c "$src/xxhash.c" -o "$src/xxhash.o"
  $HOST-gcc-posix -O3 -I"$src" -c "$src/xxh_x86dispatch.c" -o "$src/xxh_x86dispatch.o"
  $HOST-ar rcs "$out/lib/libxxhash.a" "$src/xxhash.o" "$src/xxh_x86dispatch.o"
  cp "$src/xxhash.h" "$src/xxh3.h" "$src/xxh_x86dispatch.h" "$out/include/"
  cat >"$out/lib/pkgconfig/libxxhash.pc" <<EOF
prefix=$out
Name: libxxhash
Description: xxHash (static, $HOST)
Version: $3
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lxxhash
EOF
}

build_libjpeg_turbo() {
  local src=$1 out=$2
  cmake -S "$src" -B "$src/build-w64" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_SYSTEM_PROCESSOR=AMD64 -DCMAKE_C_COMPILER=$HOST-gcc-posix -DCMAKE_RC_COMPILER=$HOST-windres \
    -DCMAKE_INSTALL_PREFIX="$out" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
    -DWITH_JAVA=OFF >&2
  cmake --build "$src/build-w64" -j "$JOBS" --target turbojpeg-static >&2
  mkdir -p "$out/lib/pkgconfig" "$out/include"
  cp "$src/build-w64/libturbojpeg.a" "$out/lib/"
  cp "$src/turbojpeg.h" "$out/include/"
  cat >"$out/lib/pkgconfig/libturbojpeg.pc" <<EOF
prefix=$out
Name: libturbojpeg
Description: TurboJPEG (static, $HOST)
Version: $3
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lturbojpeg
EOF
}

# A .pc file for a library built by hand: $1 prefix, $2 name, $3 version,
# $4 include folder under the prefix, $5 libraries.
writePc() {
  mkdir -p "$1/lib/pkgconfig"
  cat >"$1/lib/pkgconfig/$2.pc" <<EOF
prefix=$1
Name: $2
Description: $2 (static, $HOST)
Version: $3
Cflags: -I\${prefix}/$4
Libs: -L\${prefix}/lib $5
EOF
}

build_zlib() {
  local src=$1 out=$2
  # Debian's tarball has no win32 folder; the library is these sources.
  mkdir -p "$out/lib" "$out/include" "$src/w64"
  local objs=()
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate inftrees trees \
    uncompr zutil; do
    $HOST-gcc-posix -O2 -I"$src" -c "$src/$f.c" -o "$src/w64/$f.o"
    objs+=("$src/w64/$f.o")
  done
  $HOST-ar rcs "$out/lib/libz.a" "${objs[@]}"
  cp "$src/zlib.h" "$src/zconf.h" "$out/include/"
  writePc "$out" zlib "$3" include -lz
}

# libpng's own build wants zlib found its way; its sources need nothing but
# the prebuilt configuration header.
build_libpng1_6() {
  local src=$1 out=$2 zlib
  zlib="$ZLIB_PREFIX/"
  mkdir -p "$out/lib" "$out/include" "$src/w64"
  cp "$src/scripts/pnglibconf.h.prebuilt" "$src/pnglibconf.h"
  local objs=()
  for f in png pngerror pngget pngmem pngpread pngread pngrio pngrtran pngrutil pngset pngtrans pngwio pngwrite \
    pngwtran pngwutil; do
    $HOST-gcc-posix -O2 -DPNG_INTEL_SSE_OPT=0 -I"$src" -I"$zlib/include" -c "$src/$f.c" -o "$src/w64/$f.o"
    objs+=("$src/w64/$f.o")
  done
  $HOST-ar rcs "$out/lib/libpng.a" "${objs[@]}"
  cp "$src/png.h" "$src/pngconf.h" "$src/pnglibconf.h" "$out/include/"
  writePc "$out" libpng "$3" include "-lpng -L${zlib}lib -lz"
}

build_qr_code_generator() {
  local src=$1 out=$2
  mkdir -p "$out/lib" "$out/include/qrcodegen"
  $HOST-g++-posix -O2 -std=c++17 -c "$src/cpp/qrcodegen.cpp" -o "$src/qrcodegen.o"
  $HOST-ar rcs "$out/lib/libqrcodegencpp.a" "$src/qrcodegen.o"
  cp "$src/cpp/qrcodegen.hpp" "$out/include/qrcodegen/"
  writePc "$out" qrcodegencpp "$3" include/qrcodegen -lqrcodegencpp
}

build_openssl() {
  local src=$1 out=$2
  # Only the two libraries and their headers: OpenSSL 3.0 knows no no-apps or
  # no-docs, but build_libs and install_dev leave the programs and manuals out.
  (cd "$src" && ./Configure mingw64 --cross-compile-prefix=$HOST- --prefix="$out" --libdir=lib \
    no-shared no-tests no-module no-legacy >&2 &&
    make -j "$JOBS" build_libs >&2 && make install_dev >&2)
}

prefixes=()
for pkg in xxhash libjpeg-turbo openssl zlib libpng1.6 qr-code-generator; do
  dest="" destver=""
  versions="$(srcVersions "$pkg")"
  newest="${versions%%$'\n'*}"
  # Newest first, built when it is not cached yet; an older version only when
  # the mirror cannot give a newer one.
  for ver in $versions; do
    cand="$CACHE/win-$pkg-${ver//[:~]/_}"
    if [ -f "$cand/.done" ]; then dest=$cand destver=$ver; break; fi
    work="$(mktemp -d "${TMPDIR:-/tmp}/yarvo-src-$pkg.XXXXXX")"
    if ! fetch "$pkg" "$ver" "$work" 2>"$work.fetch.log"; then
      say "$pkg $ver could not be fetched; trying an older version"
      tail -n 5 "$work.fetch.log" >&2
      rm -rf "$work" "$work.fetch.log"
      continue
    fi
    grep '^cross-libs:' "$work.fetch.log" >&2 || true
    rm -f "$work.fetch.log"
    $SUDO mkdir -p "$CACHE"
    log="$cand.log"
    say "building $pkg $ver for $HOST into $cand (log: $log)"
    start=$(date +%s)
    tree="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)"
    tmp="$cand.tmp.$$"
    rm -rf "$tmp"
    fn="build_${pkg//[-.]/_}"
    # A subshell of its own so errexit still holds inside the build steps.
    set +e
    (set -e; "$fn" "$tree" "$tmp" "$ver") >"$log" 2>&1
    rc=$?
    set -e
    if [ $rc -ne 0 ]; then
      say "building $pkg $ver failed (exit $rc); the end of $log:"
      tail -n 40 "$log" >&2
      rm -rf "$work" "$tmp"
      exit 1
    fi
    if [ -f "$work/.upstream-only" ]; then touch "$tmp/.upstream-only"; fi
    rm -rf "$work"
    # The .pc files name the prefix relative to their own folder, so the
    # cache may move.
    sed -i "s|^prefix=.*|prefix=\${pcfiledir}/../..|" "$tmp"/lib/pkgconfig/*.pc
    rm -rf "$cand"
    mv "$tmp" "$cand"
    touch "$cand/.done"
    say "$pkg built in $(($(date +%s) - start)) s"
    dest=$cand destver=$ver
    break
  done
  if [ -z "$dest" ]; then
    say "no source package of $pkg could be fetched"
    exit 1
  fi
  if [ "$destver" != "$newest" ]; then
    warn "$pkg: built with $destver, older than Debian's current $newest (the mirror could not give it)"
  fi
  if [ -f "$dest/.upstream-only" ]; then
    warn "$pkg: $destver is the upstream source without Debian's patches (the mirror lacked them)"
  fi
  # libpng links the zlib chosen here.
  if [ "$pkg" = zlib ]; then ZLIB_PREFIX=$dest; fi
  prefixes+=("$dest")
done
(IFS=';'; echo "${prefixes[*]}")

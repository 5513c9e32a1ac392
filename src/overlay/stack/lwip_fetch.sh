#!/usr/bin/env bash
# Fetches and unpacks Debian's source package of lwIP into a cache folder
# outside the tree, for the overlay's userspace TCP/IP stack. We build lwIP
# ourselves with our own lwipopts.h, so Debian's liblwip binary (configured
# for another system) is never used, and lwIP's source never enters the tree.
#
# The deb-src entry is made from the machine's own configured sources, so the
# fetch goes to the same mirror the machine already trusts. apt checks the
# package's checksums against the signed Sources index and dpkg-source checks
# them again while unpacking. Safe to run again: nothing happens when the
# unpacked tree is already there.
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then default_cache=/var/cache/yarvo; else default_cache="${XDG_CACHE_HOME:-$HOME/.cache}/yarvo"; fi
CACHE="${YARVO_CACHE:-$default_cache}"
DEST="$CACHE/lwip"
if [ -f "$DEST/src/core/tcp.c" ]; then exit 0; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

SRCLIST=/etc/apt/sources.list.d/yarvo-deb-src.sources
has_src() {
  grep -qsE '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
    grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}
if ! has_src; then
  out="$(mktemp)"
  # deb822 files: copy every stanza of Types: deb with Types: deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() { if (isdeb && !off && body != "") printf "Types: deb-src\n%s\n", body; body = ""; isdeb = 0; off = 0 }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      /^Types:/ { if ($0 ~ /(^|[[:space:]])deb($|[[:space:]])/) isdeb = 1; next }
      /^Enabled:[[:space:]]*no/ { off = 1; next }
      { body = body $0 "\n" }
      END { flush() }' "$f" >>"$out"
  done
  # One-line files: "deb [opts] uri suite comps" becomes a deb-src stanza.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" {
      i = 2; opts = ""
      if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
      signed = ""
      if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
      comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
      printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n", $i, $(i + 1), comps
      if (signed != "") printf "Signed-By: %s\n", signed
      printf "\n"
    }' "$f" >>"$out"
  done
  if [ ! -s "$out" ]; then
    echo "lwip_fetch: no apt sources configured to make a deb-src entry from" >&2
    rm -f "$out"; exit 1
  fi
  $SUDO install -m 0644 "$out" "$SRCLIST"
  rm -f "$out"
  $SUDO apt-get update -qq
fi

$SUDO mkdir -p "$CACHE"
work="$($SUDO mktemp -d "$CACHE/lwip-fetch.XXXXXX")"
trap '$SUDO rm -rf "$work"' EXIT
# apt downloads as its own unprivileged user when it can write the folder.
if id _apt >/dev/null 2>&1; then $SUDO chown _apt "$work"; fi
(cd "$work" && $SUDO apt-get source -qq lwip)
tree="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -n1)"
if [ -z "$tree" ] || [ ! -f "$tree/src/core/tcp.c" ]; then
  echo "lwip_fetch: apt-get source lwip gave no usable tree" >&2
  exit 1
fi
$SUDO rm -rf "$DEST"
$SUDO mv "$tree" "$DEST"
echo "lwip_fetch: lwIP source in $DEST"

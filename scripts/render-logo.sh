#!/usr/bin/env bash
# Renders the product mark into the PNG sizes the pages use. The PNGs are
# committed, so the build never needs rsvg-convert; run this again only after
# changing the drawing below.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
out="$top/ui"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# A screen with a "Y" on the cyan-to-blue tile of the home theme.
cat >"$tmp/logo.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#20d8fc"/>
      <stop offset="1" stop-color="#0b5cff"/>
    </linearGradient>
    <linearGradient id="sheen" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#ffffff" stop-opacity="0.22"/>
      <stop offset="0.55" stop-color="#ffffff" stop-opacity="0"/>
    </linearGradient>
  </defs>
  <rect x="16" y="16" width="480" height="480" rx="112" fill="url(#bg)"/>
  <rect x="16" y="16" width="480" height="480" rx="112" fill="url(#sheen)"/>
  <g fill="none" stroke="#ffffff" stroke-linecap="round" stroke-linejoin="round">
    <rect x="104" y="124" width="304" height="206" rx="30" stroke-width="28"/>
    <path d="M256 330 V376 M188 390 H324" stroke-width="28"/>
    <path d="M200 178 L256 230 L312 178 M256 230 V282" stroke-width="34"/>
  </g>
</svg>
SVG

render() { rsvg-convert -w "$1" -h "$1" "$tmp/logo.svg" -o "$2"; }
render 96 "$out/logo.png"
render 360 "$out/logo_full.png"
render 192 "$out/icon-192.png"

# The "G" of the sign-in buttons: a plain vector of our own, kept as SVG.
cat >"$out/google.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="18" height="18" viewBox="0 0 48 48">
  <path fill="none" stroke="#4285F4" stroke-width="8" stroke-linecap="butt"
        d="M38.6 12.2 A18 18 0 1 0 42 26"/>
  <path fill="#4285F4" d="M24 21.5 H44 V29.5 H24 Z"/>
</svg>
SVG
echo "rendered logo.png, logo_full.png, icon-192.png and google.svg into $out"

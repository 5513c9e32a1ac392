#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev ccache lld
  libboost1.81-dev
  nlohmann-json3-dev
  libturbojpeg0-dev libjpeg-turbo-progs
  libxxhash-dev
  libssl-dev
  libfmt-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxfixes-dev libxdamage-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb x11-xserver-utils x11-utils x11-xkb-utils xdotool xclip
  chromium
  imagemagick
  librsvg2-bin
  libsqlite3-dev libpq-dev postgresql openssl libargon2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev dbus dbus-daemon
  libsecret-1-dev gnome-keyring
  wireguard-go wireguard-tools iproute2 python3-cryptography nftables curl
  mingw-w64 nasm wine wine64
  libqrcodegencpp-dev libpng-dev zbar-tools
  golang-go golang-github-hashicorp-yamux-dev
  debhelper lintian desktop-file-utils appstream nsis
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The overlay's TCP/IP stack: lwIP from Debian's source package, unpacked
# into a cache outside the tree (build-essential brings dpkg-source).
bash "$(dirname "$0")/../src/overlay/stack/lwip_fetch.sh"

# Node.js and npm come with the machine image (a newer build than Debian's);
# fall back to Debian's packages only where they are absent.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

# Browser tests drive Debian's chromium through playwright-core (never a downloaded browser).
top="$(cd "$(dirname "$0")/.." && pwd)"
# The server tests run the npm oidc-provider as a real OpenID issuer.
if [ -f "$top/tests/server/package.json" ] && [ ! -d "$top/tests/server/node_modules/oidc-provider" ]; then
  (cd "$top/tests/server" && npm ci --no-audit --no-fund --silent)
fi
if [ -f "$top/tests/e2e/package.json" ] && [ ! -d "$top/tests/e2e/node_modules/playwright-core" ]; then
  (cd "$top/tests/e2e" && npm install --no-audit --no-fund --silent)
fi

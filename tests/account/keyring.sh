#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is
# gnome-keyring, with a login keyring made (and unlocked) with a throwaway
# password in a home folder of its own, so the user's real keyring is never
# touched. Usage: keyring.sh COMMAND [ARGS...]
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/yarvo-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/share" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config"
dbus-run-session -- sh -c '
  printf "%s" "throwaway-$$" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring "$@"

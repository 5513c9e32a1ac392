#!/usr/bin/env bash
# Runs a test command with a folder of its own as TMPDIR and HOME, removed
# however the test ends: a sanitizer report or an abort ends a test process
# before its own clean-up runs, and its temporary folders would stay.
#
#   own-tmp.sh COMMAND [ARGS...]
set -u
work="$(mktemp -d "${TMPDIR:-/tmp}/yarvo-run.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/tmp" "$work/home"
TMPDIR="$work/tmp" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" "$@"

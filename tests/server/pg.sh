#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL server for the tests, from Debian's
# postgresql package, in a folder of its own:
#   pg.sh start DIR PORT   (prints nothing; the server listens on 127.0.0.1:PORT, user "yarvo", trust auth)
#   pg.sh stop DIR
# PostgreSQL refuses to run as root, and CI runs as root: then the server
# runs as "nobody", who owns DIR.
set -euo pipefail
cmd="$1"
dir="$2"
bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "pg.sh: no PostgreSQL server under /usr/lib/postgresql (install the postgresql package)" >&2
  exit 1
fi
as=()
if [ "$(id -u)" -eq 0 ]; then as=(runuser -u nobody --); fi

case "$cmd" in
  start)
    port="$3"
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; fi
    chmod 700 "$dir"
    if ! "${as[@]}" "$bin/initdb" -D "$dir/db" -A trust -U yarvo -E UTF8 --no-sync >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log" >&2
      exit 1
    fi
    if ! "${as[@]}" "$bin/pg_ctl" -D "$dir/db" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c full_page_writes=off" start >/dev/null; then
      cat "$dir/server.log" >&2 || true
      exit 1
    fi
    ;;
  stop)
    "${as[@]}" "$bin/pg_ctl" -D "$dir/db" -m immediate -w stop >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: pg.sh start DIR PORT | pg.sh stop DIR" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# Starts or stops a throw-away PostgreSQL server for the tests.
#   postgres.sh start STATEFILE   initdb in a fresh temporary directory, start on a
#                                 free loopback port, create database "tarvello",
#                                 write "url=postgres://..." and "dir=..." to STATEFILE
#   postgres.sh stop STATEFILE    stop that server and remove its directory
#   postgres.sh halt STATEFILE    stop that server at once, as if it went away (its data stays)
#   postgres.sh resume STATEFILE  start it again on its port
# initdb refuses to run as root, so as root the server runs as the "postgres" user.
set -euo pipefail
cmd=$1 statefile=$2
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -n "$bin" ] || { echo "postgres.sh: PostgreSQL is not installed (scripts/setup installs it)" >&2; exit 1; }
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
case $cmd in
start)
  dir=$(mktemp -d /tmp/tarvello-pg.XXXXXX)
  chmod 755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" start >/dev/null \
    || { cat "$dir/server.log" >&2; exit 1; }
  as_owner "$bin/createdb" -h 127.0.0.1 -p "$port" -U postgres tarvello
  printf 'url=postgres://postgres@127.0.0.1:%s/tarvello\ndir=%s\n' "$port" "$dir" >"$statefile"
  echo "postgres.sh: PostgreSQL on 127.0.0.1:$port ($dir)"
  ;;
halt)
  dir=$(sed -n 's/^dir=//p' "$statefile")
  as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
  ;;
resume)
  dir=$(sed -n 's/^dir=//p' "$statefile")
  port=$(sed -n 's/^url=.*:\([0-9]*\)\/.*/\1/p' "$statefile")
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" start >/dev/null \
    || { cat "$dir/server.log" >&2; exit 1; }
  ;;
stop)
  [ -f "$statefile" ] || exit 0
  dir=$(sed -n 's/^dir=//p' "$statefile")
  as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$dir" "$statefile"
  ;;
*) echo "usage: postgres.sh start|stop|halt|resume STATEFILE" >&2; exit 2 ;;
esac

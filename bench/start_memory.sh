#!/usr/bin/env bash
# Memory of ten http tunnels: one `tarvello start` holding all ten against
# ten `tarvello http` processes, once every tunnel is online and has carried
# a few requests. RSS counts each process's shared pages again; PSS shares
# them out, so its sum is what the processes take together.
#   bench/start_memory.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
bench=$build/bench/tarvello_bench
. "$root/bench/common.sh" start-memory
web=$(free_port); api=$(free_port); relay=$(free_port); http=$(free_port); tls=$(free_port); tcp=$(free_port)
n=10

"$bench" http-server "$web" & pids+=($!)
"$build/relay/tarvello-relay" --state-dir "$work/relay" --api-port "$api" --relay-port "$relay" --http-port "$http" \
  --tls-port "$tls" --tcp-port-min "$tcp" --tcp-port-max "$tcp" --max-tunnels-per-token 100 >"$work/relay.log" 2>&1 & pids+=($!)
wait_for_api "$api"
use_relay "$api"

kib() {  # pid field: the field of /proc/PID/smaps_rollup in KiB
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/smaps_rollup"
}
load() {  # out-file...: 50 requests through each tunnel named in the files
  for f in "$@"; do
    for name in $(grep -ao '[a-z0-9]*-[0-9a-f]\{4\}\.localhost' "$f" | sort -u); do
      for _ in $(seq 50); do curl -s -o /dev/null -H "Host: $name" "http://127.0.0.1:$http/"; done
    done
  done
}

# One process, ten tunnels.
{
  echo 'inspect = false'
  for i in $(seq $n); do printf '[tunnels.t%d]\nproto = "http"\nport = %d\nsubdomain = "one%d"\n' "$i" "$web" "$i"; done
} >"$work/tarvello.toml"
"$build/cmd/tarvello" start --all --config "$work/tarvello.toml" >"$work/start.out" 2>&1 & pids+=($!); startpid=$!
for _ in $(seq 200); do [ "$(grep -c '  online$' "$work/start.out" || true)" -ge $n ] && break; sleep 0.1; done
load "$work/start.out"
one_rss=$(kib "$startpid" Rss); one_pss=$(kib "$startpid" Pss)
kill -INT "$startpid"; wait "$startpid" 2>/dev/null || true

# Ten processes, one tunnel each (no inspector either).
many=()
for i in $(seq $n); do
  "$build/cmd/tarvello" http "$web" -d "many$i" --inspect=false >"$work/many$i.out" 2>&1 & pids+=($!); many+=($!)
done
for i in $(seq $n); do for _ in $(seq 200); do grep -q "Network ready\|URL is live" "$work/many$i.out" && break; sleep 0.1; done; done
load "$work"/many*.out
many_rss=0; many_pss=0
for pid in "${many[@]}"; do many_rss=$((many_rss + $(kib "$pid" Rss))); many_pss=$((many_pss + $(kib "$pid" Pss))); done

printf '%-34s %10s %10s\n' "$n http tunnels" "RSS KiB" "PSS KiB"
printf '%-34s %10s %10s\n' "one tarvello start" "$one_rss" "$one_pss"
printf '%-34s %10s %10s\n' "$n tarvello http processes (sum)" "$many_rss" "$many_pss"
awk -v a="$one_pss" -v b="$many_pss" 'BEGIN { printf "one process takes %.2f of the ten (PSS)\n", a / b }'

#!/usr/bin/env bash
# The operators' listener: requests per second through a tunnel at 64
# connections while /metrics is scraped every second, against no scraping,
# in the same run beside the direct path; then the scrape's size and time
# with 10,000 live tunnels.
#   bench/metrics.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
bench=$build/bench/tarvello_bench
. "$root/bench/common.sh" metrics
web=$(free_port); api=$(free_port); relay=$(free_port); http=$(free_port); tls=$(free_port); tcp=$(free_port); admin=$(free_port)
ulimit -n 65536 2>/dev/null || true

"$bench" http-server "$web" & pids+=($!)
"$build/relay/tarvello-relay" --state-dir "$work/relay" --api-port "$api" --relay-port "$relay" --http-port "$http" \
  --tls-port "$tls" --tcp-port-min "$tcp" --tcp-port-max "$tcp" --admin-port "$admin" --max-public-per-address 0 --max-tunnel-connections-per-address 0 \
  --max-tunnels-per-token 100000000 --max-pending-sessions 20000 --max-pending-sessions-per-address 20000 --max-pending-tunnels-per-address 0 \
  >"$work/relay.log" 2>&1 & pids+=($!)
wait_for_api "$api"
use_relay "$api"
"$build/cmd/tarvello" http "$web" -d web --inspect=false >"$work/web.out" 2>&1 & pids+=($!)
for _ in $(seq 100); do grep -q "Network ready\|URL is live" "$work/web.out" && break; sleep 0.1; done
name=$(grep -ao 'web-[a-z0-9]*\.localhost' "$work/web.out" | head -n 1)

threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))
row() {  # label url [host]; prints the row, sets RPS
  local out
  if [ -n "${3:-}" ]; then out=$(wrk -t "$threads" -c 64 -d 8s --latency -H "Host: $3" "$2" 2>&1); else out=$(wrk -t "$threads" -c 64 -d 8s --latency "$2" 2>&1); fi
  RPS=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  printf '%-30s %10s %10s %10s\n' "$1" "$RPS" "$(echo "$out" | awk '$1=="50%" {print $2}')" "$(echo "$out" | awk '$1=="99%" {print $2}')"
}
scrape() { curl -s -o /dev/null -w '%{size_download} %{time_total}\n' "http://127.0.0.1:$admin/metrics"; }

printf '%-30s %10s %10s %10s\n' "64 connections" "req/s" p50 p99
row direct "http://127.0.0.1:$web/"
row "tunnel, no scraping" "http://127.0.0.1:$http/" "$name"; quiet=$RPS
( while :; do scrape >/dev/null; sleep 1; done ) & pids+=($!); scraper=$!
row "tunnel, scraped every second" "http://127.0.0.1:$http/" "$name"; scraped=$RPS
kill "$scraper" 2>/dev/null || true
python3 -c "print(f'  scraped / not scraped: {$scraped/$quiet:.2f}')"

# 10,000 live tunnels held by real sessions.
token=$(curl -s -d fingerprint=$(printf 'b%.0s' $(seq 64)) "http://127.0.0.1:$api/auth/guest" | python3 -c 'import json,sys; print(json.load(sys.stdin)["api_token"])')
python3 - "$api" "$work/lines" "$token" <<'PY'
import json, sys, urllib.parse, urllib.request
api, out, token = sys.argv[1], sys.argv[2], sys.argv[3]
with open(out, "w") as f:
    for i in range(10000):
        body = urllib.parse.urlencode({"token": token, "type": "http", "name": f"m{i}"}).encode()
        a = json.load(urllib.request.urlopen(f"http://127.0.0.1:{api}/tunnels/assign", body))
        f.write(f"token={token} subdomain={a['subdomain']} type=http local_port=1 public_port=0\n")
PY
"$bench" hold-leases "$relay" "$work/lines" >"$work/hold.out" & pids+=($!)
for _ in $(seq 1800); do grep -q held "$work/hold.out" && break; sleep 0.1; done
sleep 1
live=$(curl -s "http://127.0.0.1:$admin/metrics" | awk '$1 == "tarvello_relay_sessions{state=\"live\"}" {print $2}')
for _ in 1 2 3 4 5; do scrape; done | sort -k2 -n | sed -n 3p | while read -r size seconds; do
  echo "  $(cat "$work/hold.out"), $live live sessions; /metrics with them: $size bytes, $(python3 -c "print(f'{$seconds*1000:.1f}')") ms (median of 5)"
done

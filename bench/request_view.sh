#!/usr/bin/env bash
# tarvello http with its request view on (the default) and off, in the
# same run: requests per second and latency at 64 connections through the
# relay, beside the direct path; then the client's resident memory once the
# request view's ring is full of requests with 100 KB bodies.
#   bench/request_view.sh BUILD_DIR
# A third tunnel with basic auth on says what checking every request costs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
bench=$build/bench/tarvello_bench
. "$root/bench/common.sh" request-view
web=$(free_port); api=$(free_port); relay=$(free_port); http=$(free_port); tls=$(free_port); tcp=$(free_port)
view=$(free_port)

"$bench" http-server "$web" & pids+=($!)
"$build/relay/tarvello-relay" --state-dir "$work/relay" --api-port "$api" --relay-port "$relay" --http-port "$http" \
  --tls-port "$tls" --tcp-port-min "$tcp" --tcp-port-max "$tcp" --max-public-per-address 0 --max-tunnel-connections-per-address 0 >"$work/relay.log" 2>&1 & pids+=($!)
wait_for_api "$api"
use_relay "$api"
"$build/cmd/tarvello" http "$web" -d on --inspect "127.0.0.1:$view" >"$work/on.out" 2>&1 & pids+=($!); onpid=$!
"$build/cmd/tarvello" http "$web" -d off --inspect=false >"$work/off.out" 2>&1 & pids+=($!); offpid=$!
# Basic auth on, without the request view (beside "off": the rules' own cost).
"$build/cmd/tarvello" http "$web" -d auth --inspect=false --basic-auth bench:secret >"$work/auth.out" 2>&1 & pids+=($!)
for _ in $(seq 100); do grep -q "Inspector:" "$work/on.out" && grep -q "Network ready\|URL is live" "$work/off.out" &&
  grep -q "Network ready\|URL is live" "$work/auth.out" && break; sleep 0.1; done
on=$(grep -ao 'on-[a-z0-9]*\.localhost' "$work/on.out" | head -n 1)
off=$(grep -ao 'off-[a-z0-9]*\.localhost' "$work/off.out" | head -n 1)
auth=$(grep -ao 'auth-[a-z0-9]*\.localhost' "$work/auth.out" | head -n 1)

threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))
row() {  # label url [host]; prints the row, sets RPS
  local out
  if [ -n "${3:-}" ]; then out=$(wrk -t "$threads" -c 64 -d 8s --latency -H "Host: $3" "$2" 2>&1); else out=$(wrk -t "$threads" -c 64 -d 8s --latency "$2" 2>&1); fi
  RPS=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  printf '%-22s %10s %10s %10s\n' "$1" "$RPS" "$(echo "$out" | awk '$1=="50%" {print $2}')" "$(echo "$out" | awk '$1=="99%" {print $2}')"
}
printf '%-22s %10s %10s %10s\n' "64 connections" "req/s" p50 p99
row direct "http://127.0.0.1:$web/"; direct=$RPS
row "request view off" "http://127.0.0.1:$http/" "$off"; offrps=$RPS
row "request view on" "http://127.0.0.1:$http/" "$on"; onrps=$RPS
python3 -c "print(f'request view on: {$onrps/$offrps:.2f} of off; off {$offrps/$direct:.2f} and on {$onrps/$direct:.2f} of direct')"
row_with() {  # label url host header: as row, with one more header
  local out
  out=$(wrk -t "$threads" -c 64 -d 8s --latency -H "Host: $3" -H "$4" "$2" 2>&1)
  RPS=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  printf '%-22s %10s %10s %10s\n' "$1" "$RPS" "$(echo "$out" | awk '$1=="50%" {print $2}')" "$(echo "$out" | awk '$1=="99%" {print $2}')"
}
row_with "basic auth on" "http://127.0.0.1:$http/" "$auth" "Authorization: Basic $(printf bench:secret | base64)"; authrps=$RPS
python3 -c "print(f'basic auth on: {$authrps/$offrps:.2f} of off (both without the request view)')"

# The ring full: 100 KB bodies, of which 64 KiB each are kept, until far more
# than the ring holds (500 requests, 32 MiB) went through.
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("x", 100000)
wrk.headers["Content-Type"] = "text/plain"
LUA
# The same posts through the client without the request view tell what the
# traffic itself leaves behind in the allocator.
rss() { awk '/VmRSS/ {print int($2 / 1024)}' "/proc/$1/status"; }
before=$(rss "$onpid"); offbefore=$(rss "$offpid")
wrk -t 2 -c 8 -d 5s -s "$work/post.lua" -H "Host: $on" "http://127.0.0.1:$http/" >"$work/post.out" 2>&1
wrk -t 2 -c 8 -d 5s -s "$work/post.lua" -H "Host: $off" "http://127.0.0.1:$http/" >"$work/post-off.out" 2>&1
sent=$(awk '/requests in/ {print $1}' "$work/post.out")
full=$(rss "$onpid")
kept=$(curl -s "http://127.0.0.1:$view/api/requests" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
echo "ring full: $sent requests of 100 KB posted, $kept kept; client RSS $before -> $full MiB, $(rss "$onpid") MiB after listing them all" \
  "(without the request view, the same posts: $offbefore -> $(rss "$offpid") MiB)"

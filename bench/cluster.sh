#!/usr/bin/env bash
# Three tarvello-relay nodes over one PostgreSQL behind HAProxy, on loopback
# (127.0.0.11-13):
#   - assignments per second through the balancer (three nodes) beside one
#     node's API, same run
#   - requests through the node that holds the tunnel and through another
#     node (carried over the link), beside the direct path: req/s, p50, p99
#   - the time from kill -9 of the holding node to the tunnel serving again
#     through the balancer, with the client left running
#   bench/cluster.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
. "$root/bench/common.sh" cluster
start_postgres

ca=(-x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2)
openssl req "${ca[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=bench cluster" 2>/dev/null
api=$(free_port); relay=$(free_port); http=$(free_port); tls=$(free_port); link=$(free_port)
lbapi=$(free_port); lbhttp=$(free_port); web=$(free_port); tcpbase=$(free_port)
declare -A nodepid
for i in 1 2 3; do
  openssl req "${ca[@]}" -keyout "$work/node$i.key" -out "$work/node$i.pem" -subj "/CN=node$i" \
    -addext "subjectAltName=DNS:node$i" -CA "$work/ca.pem" -CAkey "$work/ca.key" 2>/dev/null
  "$build/relay/tarvello-relay" --listen "127.0.0.1$i" --state-dir "$work/node$i" --database "$pgurl" --node "node$i" \
    --api-port "$api" --relay-port "$relay" --http-port "$http" --tls-port "$tls" --link-port "$link" \
    --tcp-port-min "$tcpbase" --tcp-port-max "$tcpbase" --tcp-host "127.0.0.1$i" --public-http-port "$lbhttp" \
    --link-cert "$work/node$i.pem" --link-key "$work/node$i.key" --link-ca "$work/ca.pem" \
    --max-tunnels-per-token 100000000 --max-pending-tunnels-per-address 0 --max-api-per-address 0 --rate-limit 0 \
    --max-public-per-address 0 --max-tunnel-connections-per-address 0 \
    --max-streams-per-session 20000 >"$work/node$i.log" 2>&1 & pids+=($!); nodepid[$i]=$!
done
{
  printf 'global\n  maxconn 4096\ndefaults\n  mode tcp\n  timeout connect 2s\n  timeout client 60s\n  timeout server 60s\n'
  printf '  retries 3\n  option redispatch\n'
  printf 'frontend api\n  bind 127.0.0.1:%s\n  default_backend api\nfrontend http\n  bind 127.0.0.1:%s\n  default_backend http\n' "$lbapi" "$lbhttp"
  for b in api http; do
    port=$api; [ $b = http ] && port=$http
    printf 'backend %s\n  balance roundrobin\n' $b
    for i in 1 2 3; do printf '  server node%s 127.0.0.1%s:%s check inter 300ms fall 1 rise 2\n' $i $i "$port"; done
  done
} >"$work/haproxy.cfg"
haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 & pids+=($!)
for i in 1 2 3; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1$i:$api/dashboard" && break; sleep 0.1; done
done
wait_for_api "$lbapi" || { cat "$work/haproxy.log" "$work"/node?.log; exit 1; }
"$build/bench/tarvello_bench" http-server "$web" & pids+=($!)

# ---- assignments ------------------------------------------------------------
write_assign_lua "$work/assign.lua"
row() { wrk_row "$1" "$2" 44; }
# Tokens of 64 guests, each request one of them; every row starts from a
# table without leases, so that no row pays for the leases of the one before.
guest() { curl -s -d fingerprint=$(printf '%064x' "$1") "http://127.0.0.1:$lbapi/auth/guest" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["api_token"])'; }
tokens=()
for i in $(seq 64); do tokens+=("$(guest "$i")"); done
export TOKEN="${tokens[*]}"
no_leases() { psql -q "$pgurl" -c "DELETE FROM leases" >/dev/null; }
printf '%-44s %10s %10s %10s\n' "assignments (new lease, c=64, 8 s)" req/s p50 p99
no_leases
row "one node's API" "$(wrk -t 2 -c 64 -d 8s --latency -s "$work/assign.lua" "http://127.0.0.11:$api" 2>&1)"; one=$RPS
no_leases
row "three nodes through the balancer" "$(wrk -t 2 -c 64 -d 8s --latency -s "$work/assign.lua" "http://127.0.0.1:$lbapi" 2>&1)"
no_leases
python3 -c "print(f'  three nodes / one node: {$RPS/$one:.2f}')"

# ---- requests through the holding node and through another -------------------
use_relay "$lbapi"
mkdir -p "$HOME/.tarvello"
printf '{"token": "%s", "email": ""}' "${tokens[0]}" >"$HOME/.tarvello/config.json"
chmod 600 "$HOME/.tarvello/config.json"
"$build/cmd/tarvello" http "$web" -d web >"$work/client.out" 2>&1 & pids+=($!)
for _ in $(seq 150); do grep -q "Network ready\|URL is live" "$work/client.out" && break; sleep 0.1; done
host=$(grep -ao 'web-[a-z0-9]*\.localhost' "$work/client.out" | head -n 1)
holder=$(grep -l "tunnel ${host%.localhost} up" "$work"/node?.log | head -n 1 | sed 's/.*node\([0-9]\)\.log/\1/')
other=$(( holder % 3 + 1 ))
echo "tunnel $host on node$holder; node$other carries its requests over the link"
for c in 1 64; do
  printf '%-44s %10s %10s %10s\n' "GET /small (c=$c, 8 s)" req/s p50 p99
  row "direct" "$(wrk -t 1 -c $c -d 8s --latency "http://127.0.0.1:$web/small" 2>&1)"; d=$RPS
  row "through node$holder (holds the tunnel)" "$(wrk -t 1 -c $c -d 8s --latency -H "Host: $host" "http://127.0.0.1$holder:$http/small" 2>&1)"; h=$RPS
  row "through node$other (carried to node$holder)" "$(wrk -t 1 -c $c -d 8s --latency -H "Host: $host" "http://127.0.0.1$other:$http/small" 2>&1)"
  python3 -c "print(f'  req/s: holding node {$h/$d:.2f} of direct, other node {$RPS/$d:.2f} of direct, {$RPS/$h:.2f} of the holding node')"
done

# ---- losing the holding node ---------------------------------------------------
# Reaped where it is killed, with the shell's report of the kill silenced:
# it would otherwise come at the next command, among the figures.
{
  kill -9 "${nodepid[$holder]}"
  start=$(date +%s.%N)
  wait "${nodepid[$holder]}"
} 2>/dev/null || true
back=""
for _ in $(seq 1200); do
  if curl -s --max-time 1 -H "Host: $host" "http://127.0.0.1:$lbhttp/small" | grep -qx "Hello, world!"; then back=$(date +%s.%N); break; fi
  sleep 0.1
done
if [ -n "$back" ]; then
  python3 -c "print(f'kill -9 node$holder: the tunnel serves again through the balancer after {$back-$start:.1f} s (client not restarted)')"
else
  echo "kill -9 node$holder: the tunnel did not serve again within 120 s"
fi

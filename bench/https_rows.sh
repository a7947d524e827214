#!/usr/bin/env bash
# An http tunnel over HTTPS (decrypted at the relay's public TLS port) beside
# the same tunnel over plain HTTP and the direct path, in the same run:
# requests/s and latency at 1 and 64 connections, then TLS handshakes per
# second at the edge. HTTP and HTTPS take turns, BENCH_ROUNDS times each
# (default 3): the machine's speed drifts, and a pair measured back to back
# sees the same drift; the ratio printed is the median of the rounds' own.
#   bench/https_rows.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
bench=$build/bench/tarvello_bench
. "$root/bench/common.sh" https
web=$(free_port); api=$(free_port); relay=$(free_port); http=$(free_port); tls=$(free_port); tcp=$(free_port)

# A wildcard from an authority made for this run.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 1 \
  -subj /CN=bench >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/wild.key" -out "$work/wild.csr" -subj /CN=wild \
  >/dev/null 2>&1
printf 'subjectAltName=DNS:*.tun.localhost\n' >"$work/ext"
openssl x509 -req -in "$work/wild.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 1 -out "$work/wild.pem" \
  -extfile "$work/ext" >/dev/null 2>&1

"$bench" http-server "$web" & pids+=($!)
# On every address: wrk dials the first address a .localhost name has (::1).
"$build/relay/tarvello-relay" --listen :: --relay-host 127.0.0.1 --domain tun.localhost --state-dir "$work/relay" \
  --api-port "$api" --relay-port "$relay" --http-port "$http" --tls-port "$tls" --tcp-port-min "$tcp" --tcp-port-max "$tcp" \
  --public-cert "$work/wild.pem" --public-key "$work/wild.key" --max-public-per-address 0 --max-tunnel-connections-per-address 0 \
  >"$work/relay.log" 2>&1 & pids+=($!)
wait_for_api "$api"
use_relay "$api"
export TARVELLO_DOMAIN=tun.localhost SSL_CERT_FILE="$work/ca.pem"
"$build/cmd/tarvello" http "$web" -d bench --inspect=false >"$work/http.out" 2>&1 & pids+=($!)
for _ in $(seq 100); do grep -q "Network ready\|URL is live" "$work/http.out" && break; sleep 0.1; done
host=$(grep -ao 'bench-[a-z0-9]*\.tun\.localhost' "$work/http.out" | head -n 1)

printf "%-28s %10s %10s %10s\n" "" "req/s" "p50" "p99"
for c in 1 64; do
  threads=2
  [ "$c" -ge 2 ] || threads=1
  wrk_row "direct c=$c" "$(wrk -t $threads -c $c -d 8s --latency "http://127.0.0.1:$web/" 2>&1)"
  direct=$RPS
  plain=() secure=()
  for _ in $(seq "${BENCH_ROUNDS:-3}"); do
    wrk_row "tunnel http c=$c" "$(wrk -t $threads -c $c -d 8s --latency -H "Host: $host" "http://127.0.0.1:$http/" 2>&1)"
    plain+=("$RPS")
    wrk_row "tunnel https c=$c" "$(wrk -t $threads -c $c -d 8s --latency "https://$host:$tls/" 2>&1)"
    secure+=("$RPS")
  done
  python3 - "$direct" "${plain[*]}" "${secure[*]}" <<'PY'
import statistics, sys
direct = float(sys.argv[1])
plain, secure = ([float(v) for v in arg.split()] for arg in sys.argv[2:4])
rounds = [s / p for s, p in zip(secure, plain)]
print(f"  https/http {statistics.median(rounds):.2f} (each round {' '.join(f'{r:.2f}' for r in rounds)}), "
      f"https/direct {statistics.median(secure) / direct:.2f}")
PY
done
# New connections with full handshakes (ECDHE P-256 + ECDSA, no resumption).
"$bench" handshakes "$tls" "$host" 5 $(( $(nproc) > 8 ? 8 : $(nproc) )) | sed 's/^/handshakes at the edge: /'

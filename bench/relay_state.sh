#!/usr/bin/env bash
# The relay's state on each database backend: assignment requests per second
# and latency at 64 concurrent connections (beside the relay's own dashboard
# page, which touches no database, in the same run), and the relay's resident
# memory with 1,000 live leases and with 1,000 more beside them.
#   bench/relay_state.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
. "$root/bench/common.sh" state
start_postgres
write_assign_lua "$work/assign.lua"
row() { wrk_row "$@"; }
holders=()

# The relay's resident memory before and with one live session for each of
# the handshake lines in LINES (1,000), the sessions kept until the relay goes.
# Each reading waits past the time in which the relay's allocator gives back
# what is no longer used (3 s), so that neither counts what the last step
# made and freed.
hold_row() {  # LINES LABEL
  local before after out=$1.out
  sleep 4
  before=$(awk '/VmRSS/ {print $2}' /proc/$relaypid/status)
  ulimit -n 65536 2>/dev/null || true
  "$build/bench/tarvello_bench" hold-leases "$relay" "$1" >"$out" & pids+=($!); holders+=($!)
  for _ in $(seq 300); do grep -q held "$out" && break; sleep 0.1; done
  sleep 4
  after=$(awk '/VmRSS/ {print $2}' /proc/$relaypid/status)
  echo "  $2, $(cat "$out"): relay RSS $((before / 1024)) MiB before, $((after / 1024)) MiB with them ($(( (after - before) / 1000 )) KiB per live lease)"
}

# Handshake lines for 1,000 new leases of $TOKEN, named PREFIX0 ... PREFIX999.
write_lines() {  # PREFIX FILE
  python3 - "$api" "$1" "$2" <<'PY'
import json, os, sys, urllib.parse, urllib.request
api, prefix, out = sys.argv[1], sys.argv[2], sys.argv[3]
token = os.environ["TOKEN"]
with open(out, "w") as f:
    for i in range(1000):
        body = urllib.parse.urlencode({"token": token, "type": "http", "name": f"{prefix}{i}"}).encode()
        a = json.load(urllib.request.urlopen(f"http://127.0.0.1:{api}/tunnels/assign", body))
        f.write(f"token={token} subdomain={a['subdomain']} type=http local_port=1 public_port=0\n")
PY
}

# A relay on the backend's state, its API at $api and sessions at $relay
# (both picked here); its pid in $relaypid.
start_relay() {  # BACKEND LOG
  local db=()
  [ "$1" = postgres ] && db=(--database "$pgurl")
  api=$(free_port); relay=$(free_port)
  "$build/relay/tarvello-relay" --state-dir "$work/$1" --api-port "$api" --relay-port "$relay" \
    --http-port "$(free_port)" --tls-port "$(free_port)" --max-tunnels-per-token 100000000 --max-pending-sessions 4000 --max-pending-sessions-per-address 4000 \
    --max-pending-tunnels-per-address 0 --max-api-per-address 0 --rate-limit 0 "${db[@]}" \
    >"$2" 2>&1 & pids+=($!); relaypid=$!
  wait_for_api "$api"
}

printf '%-28s %10s %10s %10s\n' "backend / request (c=64)" req/s p50 p99
for backend in sqlite postgres; do
  start_relay "$backend" "$work/$backend.log"
  export TOKEN=$(curl -s -d fingerprint=$(printf 'a%.0s' $(seq 64)) "http://127.0.0.1:$api/auth/guest" | python3 -c 'import json,sys; print(json.load(sys.stdin)["api_token"])')
  row "$backend dashboard (no db)" "$(wrk -t 2 -c 64 -d 8s --latency "http://127.0.0.1:$api/dashboard" 2>&1)"
  base=$RPS
  row "$backend assign (new lease)" "$(wrk -t 2 -c 64 -d 8s --latency -s "$work/assign.lua" "http://127.0.0.1:$api" 2>&1)"
  python3 -c "print(f'  assignment / dashboard: {$RPS/$base:.2f}')"

  # 1,000 live leases held by real sessions.
  write_lines held "$work/lines"
  hold_row "$work/lines" "first 1,000"
  # The first thousand also pays for what each of the relay's threads sets
  # up once (its allocator's first pages of each size); a thousand more
  # beside them is what a tunnel costs the relay from there on.
  write_lines again "$work/lines-again"
  hold_row "$work/lines-again" "1,000 more"
  # The key exchange (and with it what the relay keeps of it per session)
  # is the one the client lists first, from its machine's OpenSSL settings.
  # Where this machine's settings put another first: 1,000 more, beside
  # them, from a client with OpenSSL's own defaults (X25519), as most
  # clients' machines have.
  if [ "$backend" = sqlite ] && ! grep -qi "key exchange x25519" "$work/lines.out"; then
    write_lines more "$work/lines2"
    printf 'openssl_conf = defaults\n[defaults]\n' >"$work/openssl-defaults.cnf"
    OPENSSL_CONF="$work/openssl-defaults.cnf" hold_row "$work/lines2" "1,000 more, OpenSSL's defaults"
  fi
  kill "$relaypid" "${holders[@]}" 2>/dev/null || true
  holders=()
done

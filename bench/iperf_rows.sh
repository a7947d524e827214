#!/usr/bin/env bash
# Bulk TCP through a tcp tunnel and through OpenSSH remote forwarding, with
# iperf3 (10 s each way, one stream), beside iperf3 direct in the same run;
# and the CPU seconds per GB moved, summed over the two processes that carry
# the bytes (tarvello-relay + tarvello, sshd + ssh).
#   bench/iperf_rows.sh BUILD_DIR [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
seconds=${2:-10}
. "$root/bench/common.sh" iperf
iperf=$(free_port); api=$(free_port); relay=$(free_port); http=$(free_port); tls=$(free_port)
tcpport=$(free_port); sshpub=$(free_port)

iperf3 -s -p "$iperf" >/dev/null 2>&1 & pids+=($!)
"$build/relay/tarvello-relay" --state-dir "$work/relay" --api-port "$api" --relay-port "$relay" \
  --http-port "$http" --tls-port "$tls" --tcp-port-min "$tcpport" --tcp-port-max "$tcpport" >"$work/relay.log" 2>&1 &
relaypid=$!; pids+=($relaypid)
wait_for_api "$api"
use_relay "$api"
"$build/cmd/tarvello" tcp "$iperf" -d perf >"$work/tcp.out" 2>&1 & clientpid=$!; pids+=($clientpid)
for _ in $(seq 100); do grep -q "Network ready\|URL is live" "$work/tcp.out" && break; sleep 0.1; done

# OpenSSH remote forwarding on loopback (AES-128-GCM, as fast as OpenSSH goes
# on a machine with AES instructions).
start_sshd
sshdpid=${pids[-1]}
ssh -N -q -c aes128-gcm@openssh.com -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  -o ExitOnForwardFailure=yes -i "$work/userkey" -p "$sshport" -R "$sshpub:127.0.0.1:$iperf" root@127.0.0.1 &
sshpid=$!; pids+=($sshpid)
for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $sshpub), 1)" 2>/dev/null && break; sleep 0.1; done

# CPU seconds (user + system) of the given processes and all their descendants.
cpu() {
  python3 - "$@" <<'PY'
import os, sys
tick = os.sysconf("SC_CLK_TCK")
stats = {}
for pid in os.listdir("/proc"):
    if not pid.isdigit():
        continue
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    stats[int(pid)] = (int(fields[1]), int(fields[11]) + int(fields[12]))  # ppid, utime + stime
roots = {int(p) for p in sys.argv[1:]}
total, changed = 0, True
family = set(roots)
while changed:
    changed = False
    for pid, (ppid, _) in stats.items():
        if ppid in family and pid not in family:
            family.add(pid)
            changed = True
print(sum(stats[p][1] for p in family if p in stats) / tick)
PY
}

# bytes/s received and bytes moved, from iperf3's JSON
run_iperf() {  # port [-R]
  iperf3 -c 127.0.0.1 -p "$1" -t "$seconds" -J ${2:-} >"$work/iperf.json" 2>/dev/null || { echo "0 0"; return; }
  python3 -c "import json; e=json.load(open('$work/iperf.json'))['end']['sum_received']; print(e['bits_per_second']/8, e['bytes'])"
}

tunnelport=$(grep -ao 'tcp://[^ ]*:[0-9]*' "$work/tcp.out" | head -n 1 | sed 's/.*://')
# The tunnel and ssh -R take turns, BENCH_ROUNDS times each (default 3); each
# row shows the medians and every round's ratio (bench/rounds.py).
rounds=${BENCH_ROUNDS:-3}
per_gb() { python3 -c "print(f'{($2 - $1) / max($3, 1) * 1e9:.2f}')"; }  # cpu-before cpu-after bytes
python3 "$root/bench/rounds.py" header bulk
for dir in up down; do
  flag=""; [ "$dir" = down ] && flag="-R"
  read -r d _ < <(run_iperf "$iperf" $flag)
  runs=("direct $dir $d -")
  for _ in $(seq "$rounds"); do
    before=$(cpu "$relaypid" "$clientpid"); read -r t tb < <(run_iperf "$tunnelport" $flag); after=$(cpu "$relaypid" "$clientpid")
    runs+=("tarvello $dir $t $(per_gb "$before" "$after" "$tb")")
    before=$(cpu "$sshdpid" "$sshpid"); read -r s sb < <(run_iperf "$sshpub" $flag); after=$(cpu "$sshdpid" "$sshpid")
    runs+=("ssh $dir $s $(per_gb "$before" "$after" "$sb")")
  done
  python3 "$root/bench/rounds.py" bulk "${runs[@]}"
done

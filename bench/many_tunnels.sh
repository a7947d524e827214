#!/usr/bin/env bash
# Rows the one-tunnel rows do not show, each through tarvello-relay + tarvello
# and through OpenSSH remote forwarding (ssh -R) in the same run:
#   1. 16 and 64 http tunnels driven at once, 256 connections in all spread
#      evenly (one tarvello and one ssh -R per tunnel, one wrk per tunnel):
#      requests/s in all, and the p99 of the median and of the worst tunnel
#   2. nginx (one worker) as the local service, at 64 and 512 connections,
#      beside nginx direct
#   3. the relay on 1, 2, 4 and 8 cores (--threads to match, as many as the
#      machine leaves room for) with 16 tunnels of the bench's own server,
#      clients, services and load on the other cores: requests/s, its
#      ratio to 1 core, and how many cores' worth of CPU the relay used (a
#      relay short of its cores is not what bounds the row)
#   4. one tunnel at 64 connections with the relay on 1 and 4 cores: whether
#      more cores give one tunnel more requests/s, and how busy the relay's
#      busiest thread was (a tunnel and its public connections share a loop)
# wrk's p99 counts a slow request as the requests it held up (its
# coordinated-omission correction), so a slow start weighs in it.
#   bench/many_tunnels.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
. "$root/bench/common.sh" many
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# The cores this run may use (a run pinned to some of a machine's cores
# keeps to them).
mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
cores=${#cpus[@]}
cpulist() { local IFS=,; echo "$*"; }  # cores...: "a,b,c"

start_relay() {  # name [options...]: sets api and http
  local name=$1; shift
  api=$(free_port); http=$(free_port)
  "$@" "$build/relay/tarvello-relay" --state-dir "$work/$name" --api-port "$api" --relay-port "$(free_port)" \
    --http-port "$http" --tls-port "$(free_port)" --max-tunnels-per-token 1000 --max-pending-sessions-per-address 256 \
    --max-pending-tunnels-per-address 1000 --max-streams-per-session 20000 --max-public-per-address 0 \
    --max-tunnel-connections-per-address 0 --max-api-per-address 256 ${RELAY_THREADS:+--threads "$RELAY_THREADS"} >"$work/$name.log" 2>&1 & pids+=($!); relaypid=$!
  wait_for_api "$api"
  use_relay "$api"
  # Each relay has its own accounts: its clients sign in afresh.
  export HOME="$work/home-$name"
  mkdir -p "$HOME"
}
start_servers() {  # count [prefix...]: the bench's own server, one per tunnel; sets ports
  local count=$1; shift
  ports=()
  for i in $(seq 1 "$count"); do
    ports+=("$(free_port)")
    "$@" "$build/bench/tarvello_bench" http-server "${ports[-1]}" & pids+=($!)
  done
}
start_tunnels() {  # [prefix...]: one tarvello per port of `ports`; sets hosts
  local count=${#ports[@]}
  hosts=(); clients=()
  for i in $(seq 0 $((count - 1))); do
    "$@" "$build/cmd/tarvello" http "${ports[$i]}" -d "t$i" --inspect=false >"$work/t$i.out" 2>&1 & pids+=($!); clients+=($!)
  done
  for i in $(seq 0 $((count - 1))); do
    for _ in $(seq 200); do grep -q "Network ready\|URL is live" "$work/t$i.out" && break; sleep 0.1; done
    hosts+=("$(grep -ao "t$i-[a-z0-9]*\.localhost" "$work/t$i.out" | head -n 1)")
  done
}
# wrk against each target at once ("PORT" or "PORT HOST"), CONNS each; prints
# "req/s p99-median p99-worst slowest fastest" over the targets (the last two:
# req/s of the slowest and the fastest target), and any errors on stderr.
drive() {  # conns targets... (prefix in $LOAD)
  local conns=$1; shift
  local i=0 outs=()
  for target in "$@"; do
    set -- $target
    local out="$work/wrk$i.out"
    if [ $# -eq 2 ]; then ${LOAD:-} wrk -t 1 -c "$conns" -d 8s --latency -H "Host: $2" "http://127.0.0.1:$1/" >"$out" 2>&1 &
    else ${LOAD:-} wrk -t 1 -c "$conns" -d 8s --latency "http://127.0.0.1:$1/" >"$out" 2>&1 &
    fi
    outs+=("$out"); i=$((i + 1))
  done
  wait  # (a subshell of its caller: only these wrk)
  grep -h -E "Non-2xx|Socket errors" "${outs[@]}" | sort | uniq -c | sed 's/^/  (/; s/$/)/' >&2 || true
  python3 - "${outs[@]}" <<'PY'
import re, statistics, sys
def ms(v):
    n, unit = re.match(r"([\d.]+)(us|ms|s)", v).groups()
    return float(n) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
rps, p99 = [], []
for path in sys.argv[1:]:
    text = open(path).read()
    rps.append(float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)))
    p99.append(ms(re.search(r"\s99%\s+(\S+)", text).group(1)))
print(f"{sum(rps):.0f} {statistics.median(p99):.2f} {max(p99):.2f} {min(rps):.0f} {max(rps):.0f}")
PY
}
# The relay on the first K of this run's cores, COUNT of the bench's servers
# and their tunnels on the rest.
start_pinned() {  # k count name: sets mine and rest (the cores, as lists)
  mine=$(cpulist "${cpus[@]:0:$1}")
  rest=$(cpulist "${cpus[@]:$1}")
  start_servers "$2" taskset -c "$rest"
  RELAY_THREADS=$1 start_relay "$3" taskset -c "$mine"
  start_tunnels taskset -c "$rest"
}
stop_all() {  # ends what the last rows started (the run's own cleanup ends the rest)
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
row() { printf '%-34s %10s %12s %12s %12s %12s\n' "$@"; }
cpu_seconds() {  # pid: user and system time so far
  python3 -c "import os,sys; f=open(f'/proc/{sys.argv[1]}/stat').read().rsplit(')',1)[1].split(); print((int(f[11])+int(f[12]))/os.sysconf('SC_CLK_TCK'))" "$1"
}
thread_seconds() {  # pid: "TID SECONDS" per thread, user and system time so far
  python3 - "$1" <<'PY'
import os, sys
pid = sys.argv[1]
for tid in os.listdir(f"/proc/{pid}/task"):
    try:
        f = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    print(tid, (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK"))
PY
}
cores_busy() {  # cores (a,b,c): "busy total" jiffies of those cores so far, whatever ran on them
  python3 - "$1" <<'PY'
import sys
cores = {f"cpu{c}" for c in sys.argv[1].split(",")}
busy = total = 0
for line in open("/proc/stat"):
    f = line.split()
    if f[0] in cores:
        t = [int(x) for x in f[1:]]
        total += sum(t[:8])
        busy += sum(t[:8]) - t[3] - t[4]  # all but idle and iowait
print(busy, total)
PY
}
share_of() {  # cores before after: how many of those cores' worth was busy in between
  python3 -c "import sys; b0,t0,b1,t1=map(int,sys.argv[2:]); n=len(sys.argv[1].split(',')); print(f'{n*(b1-b0)/max(t1-t0,1):.1f} of {n}')" "$1" $2 $3
}
busiest_share() {  # before after seconds: the busiest thread's CPU over `seconds` of wall time
  python3 - "$1" "$2" "$3" <<'PY'
import sys
def load(text):
    return {line.split()[0]: float(line.split()[1]) for line in text.splitlines() if line.strip()}
before, after = load(sys.argv[1]), load(sys.argv[2])
print(f"{max(after[t] - before.get(t, 0.0) for t in after) / float(sys.argv[3]):.2f}")
PY
}

echo "-- many tunnels at once (256 connections in all)"
row "path / tunnels" "req/s" "p99 median" "p99 worst"
start_sshd
for n in 16 64; do
  start_servers "$n"
  start_relay "relay$n"
  start_tunnels
  targets=(); for h in "${hosts[@]}"; do targets+=("$http $h"); done
  read -r rps med worst slow fast <<<"$(drive $((256 / n)) "${targets[@]}")"
  row "tarvello, $n tunnels" "$rps" "${med}ms" "${worst}ms"
  targets=()
  for port in "${ports[@]}"; do pub=$(free_port); ssh_forward "$pub" "$port"; targets+=("$pub"); done
  read -r srps smed sworst sslow sfast <<<"$(drive $((256 / n)) "${targets[@]}")"
  row "ssh -R, $n tunnels" "$srps" "${smed}ms" "${sworst}ms"
  python3 -c "print(f'  tarvello / ssh -R: {$rps/$srps:.2f} req/s; p99 median {$med:.2f} vs {$smed:.2f} ms, worst {$worst:.2f} vs {$sworst:.2f} ms')"
  echo "  one tunnel's req/s, slowest and fastest: tarvello $slow and $fast, ssh -R $sslow and $sfast"
done
stop_all

echo "-- nginx (one worker) as the local service"
if command -v nginx >/dev/null; then
  web=$(free_port)
  mkdir -p "$work/nginx"
  chmod o+x "$work"  # nginx's worker runs as another user
  head -c 612 /dev/zero | tr '\0' 'x' >"$work/nginx/index.html"
  cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$web; root $work/nginx; }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work/nginx" & pids+=($!)
  start_relay nginx-relay
  ports=("$web")
  start_tunnels
  start_sshd
  sshpub=$(free_port); ssh_forward "$sshpub" "$web"
  row "path / connections" "req/s" "p99" ""
  for c in 64 512; do
    read -r drps dp99 _ <<<"$(drive "$c" "$web")"
    read -r rps p99 _ <<<"$(drive "$c" "$http ${hosts[0]}")"
    read -r srps sp99 _ <<<"$(drive "$c" "$sshpub")"
    row "nginx direct, $c" "$drps" "${dp99}ms" ""
    row "tarvello, $c" "$rps" "${p99}ms" ""
    row "ssh -R, $c" "$srps" "${sp99}ms" ""
    python3 -c "print(f'  tarvello / ssh -R at {$c}: {$rps/$srps:.2f} req/s, p99 {$p99:.2f} vs {$sp99:.2f} ms; tarvello / direct {$rps/$drps:.2f}')"
  done
  stop_all
else
  echo "  (no nginx here: apt-get install nginx-light)"
fi

echo "-- the relay on more cores (16 tunnels, 256 connections in all)"
# The relay takes the first K cores; everything else shares the rest. K stops
# where fewer than half the cores would be left for the clients, services
# and load, which then bound the row rather than the relay. How busy the
# rest's cores were tells which side bounds a row.
row "relay cores" "req/s" "p99 median" "× 1 core" "relay busy" "rest busy"
one=""
for k in 1 2 4 8; do
  [ $((cores - k)) -ge $((cores / 2)) ] || break
  start_pinned "$k" 16 "scale$k"
  targets=(); for h in "${hosts[@]}"; do targets+=("$http $h"); done
  cpu0=$(cpu_seconds "$relaypid"); t0=$(date +%s.%N); r0=$(cores_busy "$rest")
  read -r rps med _ <<<"$(LOAD="taskset -c $rest" drive 16 "${targets[@]}")"
  cpu1=$(cpu_seconds "$relaypid"); t1=$(date +%s.%N); r1=$(cores_busy "$rest")
  [ -n "$one" ] || one=$rps
  row "$k ($mine; the rest on $((cores - k)))" "$rps" "${med}ms" "$(python3 -c "print(f'{$rps/$one:.2f}')")" \
    "$(python3 -c "print(f'{($cpu1-$cpu0)/($t1-$t0):.1f} of $k')")" "$(share_of "$rest" "$r0" "$r1")"
  stop_all
done
echo "  ($cores cores for this run: $(cpulist "${cpus[@]}"))"

echo "-- one busy tunnel on the relay's cores (64 connections)"
# A tunnel and all its public connections are served by one of the relay's
# loops: more cores give it more requests/s only if its work spreads, which
# the busiest thread's share (1.00: a whole core) tells. The tunnel's client
# serves it on one loop too: its busiest thread's share tells how far the
# row could grow before the client bounds it.
row "relay cores" "req/s" "p99" "× 1 core" "busiest thread" "client's"
one=""
for k in 1 4; do
  [ $((cores - k)) -ge $((cores / 2)) ] || break
  start_pinned "$k" 1 "busy$k"
  s0=$(thread_seconds "$relaypid"); c0=$(thread_seconds "${clients[0]}"); t0=$(date +%s.%N)
  out=$(taskset -c "$rest" wrk -t 2 -c 64 -d 8s --latency -H "Host: ${hosts[0]}" "http://127.0.0.1:$http/" 2>&1)
  s1=$(thread_seconds "$relaypid"); c1=$(thread_seconds "${clients[0]}"); t1=$(date +%s.%N)
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  [ -n "$one" ] || one=$rps
  row "$k ($mine)" "$rps" "$p99" "$(python3 -c "print(f'{$rps/$one:.2f}')")" "$(busiest_share "$s0" "$s1" "$(python3 -c "print($t1-$t0)")")" \
    "$(busiest_share "$c0" "$c1" "$(python3 -c "print($t1-$t0)")")"
  echo "$out" | grep -E "Non-2xx|Socket errors" | sed 's/^ */  (/; s/$/)/' || true
  stop_all
done

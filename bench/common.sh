# Sourced by the benchmark scripts: a work directory and the processes
# started into `pids`, both gone at exit (with any command added to
# `at_exit`), a free loopback port, the wait for a relay's API, the
# environment that points tarvello at that relay, a throw-away PostgreSQL,
# the wrk script that asks for new assignments, and a row of wrk figures.
# A failing step is named on stderr before the script ends.
#   . bench/common.sh NAME    (NAME names the work directory)
work=$(mktemp -d "/tmp/tarvello-$1-bench-XXXXXX")
pids=()
at_exit=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for command in "${at_exit[@]}"; do eval "$command" >/dev/null 2>&1 || true; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
# A step that fails ends the run (set -e); this says which one.
trap 'status=$?; echo "$(basename "$0"): stopped at line $LINENO: \"$BASH_COMMAND\" failed with exit status $status" >&2' ERR
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for_api() {  # port
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/dashboard" && return 0; sleep 0.1; done
  return 1
}
use_relay() {  # api port: tarvello started from here on talks to that relay
  export HOME="$work/home" TARVELLO_API_URL="http://127.0.0.1:$1" TARVELLO_DOMAIN=localhost TARVELLO_TLS_INSECURE=1
  mkdir -p "$HOME"
}
start_postgres() {  # sets pgurl; the server goes at exit
  at_exit+=("\"$root/tests/support/postgres.sh\" stop \"$work/pg.state\"")
  "$root/tests/support/postgres.sh" start "$work/pg.state" >/dev/null
  pgurl=$(sed -n 's/^url=//p' "$work/pg.state")
}
write_assign_lua() {  # file: POST /tunnels/assign with a new name each time, a token of $TOKEN (blank-separated) each time
  cat >"$1" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("id", threads)
end
local tokens = {}
for t in string.gmatch(os.getenv("TOKEN"), "%S+") do tokens[#tokens + 1] = t end
local n = 0
function init(args)
  math.randomseed(os.time() * 100 + id)
end
request = function()
  n = n + 1
  local name = string.format("b%d-%d-%d", math.random(1, 1000000000), id, n)
  return wrk.format(nil, "/tunnels/assign", nil, "token=" .. tokens[math.random(#tokens)] .. "&type=http&name=" .. name)
end
LUA
}
wrk_row() {  # label wrk-output [width]: prints req/s, p50, p99 and sets RPS P50 P99
  RPS=$(echo "$2" | awk '/Requests\/sec/ {print $2}')
  P50=$(echo "$2" | awk '$1=="50%" {print $2}')
  P99=$(echo "$2" | awk '$1=="99%" {print $2}')
  printf "%-${3:-28}s %10s %10s %10s\n" "$1" "$RPS" "$P50" "$P99"
  # A fast row of refusals is no figure: say so beside it.
  echo "$2" | grep -E "Non-2xx|Socket errors" | sed 's/^ */    (/; s/$/)/' || true
}
start_sshd() {  # sets sshport: an OpenSSH server on loopback with keys made for this run
  sshport=$(free_port)
  mkdir -p /run/sshd
  rm -f "$work/hostkey" "$work/hostkey.pub" "$work/userkey" "$work/userkey.pub"
  ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey"
  ssh-keygen -q -t ed25519 -N '' -f "$work/userkey"
  cp "$work/userkey.pub" "$work/authorized_keys"
  cat >"$work/sshd_config" <<CONF
Port $sshport
ListenAddress 127.0.0.1
HostKey $work/hostkey
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin yes
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding yes
MaxStartups 200
PidFile $work/sshd.pid
CONF
  /usr/sbin/sshd -f "$work/sshd_config" -D -e 2>"$work/sshd.log" & pids+=($!)
  sleep 0.5
}
ssh_forward() {  # public-port local-port: remote forwarding through that server, once it answers
  ssh -N -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes -i "$work/userkey" \
    -p "$sshport" -R "$1:127.0.0.1:$2" root@127.0.0.1 & pids+=($!)
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.1; done
  return 1
}

# Sourced by the benchmark scripts: a work directory and the processes
# started into `pids`, both gone at exit (with any command added to
# `at_exit`), a free loopback port, the wait for a relay's API, and the
# environment that points tarvello at that relay.
#   . bench/common.sh NAME    (NAME names the work directory)
work=$(mktemp -d "/tmp/tarvello-$1-bench-XXXXXX")
pids=()
at_exit=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for command in "${at_exit[@]}"; do eval "$command" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for_api() {  # port
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$1/dashboard" && return 0; sleep 0.1; done
  return 1
}
use_relay() {  # api port: tarvello started from here on talks to that relay
  export HOME="$work/home" TARVELLO_API_URL="http://127.0.0.1:$1" TARVELLO_DOMAIN=localhost TARVELLO_TLS_INSECURE=1
  mkdir -p "$HOME"
}

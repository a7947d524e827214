#!/usr/bin/env python3
"""Opens N idle TCP connections to HOST:PORT, reports the resident memory that
each process PID gained while they are open (PID:NAME names it; "tarvello"
when no name is given), then closes them.
  idle_connections.py HOST PORT N PID[:NAME] ..."""
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    processes = []
    for arg in sys.argv[4:]:
        pid, _, name = arg.partition(":")
        processes.append((int(pid), name or "tarvello"))
    time.sleep(0.5)
    before = [rss_kib(pid) for pid, _ in processes]
    conns = []
    for _ in range(count):
        s = socket.create_connection((host, port))
        conns.append(s)
    time.sleep(3)  # every stream accepted and forwarded by now
    for (pid, name), was in zip(processes, before):
        grew = rss_kib(pid) - was
        print(f"{count} idle forwarded connections: {name} grew by {grew / 1024:.1f} MiB, "
              f"{grew / count:.2f} KiB per connection")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()

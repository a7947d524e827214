#!/usr/bin/env python3
"""Opens N idle TCP connections to HOST:PORT, reports the resident memory that
process PID gained while they are open, then closes them."""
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
    host, port, count, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    time.sleep(0.5)
    before = rss_kib(pid)
    conns = []
    for _ in range(count):
        s = socket.create_connection((host, port))
        conns.append(s)
    time.sleep(3)  # every stream accepted and forwarded by now
    after = rss_kib(pid)
    print(f"{count} idle forwarded connections: tarvello grew by {(after - before) / 1024:.1f} MiB, "
          f"{(after - before) / count:.2f} KiB per connection")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()

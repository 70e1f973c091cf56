#!/usr/bin/env python3
"""Opens COUNT connections to the server and keeps each one alive by sending
one more header line every 2 seconds, never finishing the request, for
SECONDS seconds; as one host starving the server of workers would. With
SOURCE (a loopback address such as 127.0.0.2) the connections come from
there, as from a host of their own.

usage: slow_headers.py PORT COUNT SECONDS [SOURCE]"""
import socket
import sys
import time

port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
source = (sys.argv[4], 0) if len(sys.argv) > 4 else None
conns = []
for _ in range(count):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=source)
        s.sendall(b"POST /msg HTTP/1.1\r\nHost: localhost\r\n")
        conns.append(s)
    except OSError:
        pass
print(len(conns), flush=True)
end = time.time() + seconds
n = 0
while time.time() < end:
    time.sleep(2)
    n += 1
    for s in conns:
        try:
            s.sendall(b"X-Slow-%d: 1\r\n" % n)
        except OSError:
            pass

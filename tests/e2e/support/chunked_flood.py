#!/usr/bin/env python3
"""Posts an endless chunked body to /msg, 1 MiB a chunk, up to LIMIT_MIB, as a
host trying to exhaust the server's memory would. Prints the MiB it got to
send and the status line it was answered with ("none" when cut off).

usage: chunked_flood.py PORT LIMIT_MIB"""
import socket
import sys

port, limit = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(10)
s.sendall(b"POST /msg HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
          b"Transfer-Encoding: chunked\r\n\r\n")
chunk = b"%x\r\n" % (1 << 20) + b"x" * (1 << 20) + b"\r\n"
sent = 0
try:
    while sent < limit:
        s.sendall(chunk)
        sent += 1
except OSError:
    pass
status = "none"
try:
    data = s.recv(4096)
    if data:
        status = data.split(b"\r\n")[0].decode()
except OSError:
    pass
print(sent, status)

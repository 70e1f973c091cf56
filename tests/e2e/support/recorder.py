#!/usr/bin/env python3
"""A recording proxy, as an eavesdropper on the path to a server would run:
forwards GET /id and POST /msg to the server and keeps a copy of every
request body posted to /msg as DIR/NNNN.req (in order). While the file
DIR/drop exists, it forwards each POST but drops the connection instead of
passing the answer back (an answer lost on the way). It keeps each answer
to a POST as DIR/NNNN.ans beside its request; while the file DIR/replay
names one of them, it forwards nothing and answers every POST with that old
answer (an answer played back).

usage: recorder.py UPSTREAM_URL DIR   (prints its port on the first line)"""
import http.server
import os
import sys
import threading
import urllib.error
import urllib.request

upstream, folder = sys.argv[1], sys.argv[2]
lock = threading.Lock()
count = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def forward(self, body, number=None):
        req = urllib.request.Request(upstream + self.path, data=body, method=self.command)
        if body is not None:
            req.add_header("Content-Type", "application/octet-stream")
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                status, data = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, data = e.code, e.read()
        if number is not None:
            with open(os.path.join(folder, "%04d.ans" % number), "wb") as f:
                f.write(data)
        self.reply(status, data)

    def reply(self, status, data):
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.forward(None)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            count[0] += 1
            number = count[0]
            with open(os.path.join(folder, "%04d.req" % number), "wb") as f:
                f.write(body)
        replay = os.path.join(folder, "replay")
        if os.path.exists(replay):
            with open(replay) as f:
                name = f.read().strip()
            with open(os.path.join(folder, name), "rb") as f:
                return self.reply(200, f.read())
        if os.path.exists(os.path.join(folder, "drop")):
            req = urllib.request.Request(upstream + self.path, data=body, method="POST")
            req.add_header("Content-Type", "application/octet-stream")
            try:
                urllib.request.urlopen(req, timeout=120).read()
            except urllib.error.HTTPError:
                pass
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.forward(body, number)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

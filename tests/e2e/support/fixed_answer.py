#!/usr/bin/env python3
"""A server that answers every POST /msg with one fixed status and body, as a
message server with a full disk (500), without a free long-poll slot (503),
or whose answers no longer open (200 with a body that is no sealed answer)
would. GET /id is not served (404).

usage: fixed_answer.py PORT STATUS BODY   (PORT 0 picks one; prints the port)"""
import http.server
import sys

port, status, body = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, data):
        self.send_response(code)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.reply(status, body)

    def do_GET(self):
        self.reply(404, b"not found\n")


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

#!/usr/bin/python3
"""A message server written from the wire description alone: gpg for the
OpenPGP layer, protoc-generated classes for the schema, nothing of our own
code. It serves what the protocol promises and no more: GET /id with the
identity document, POST /msg opening a sealed request, filing the messages
it carries under their destination, handing them to a poll for that
destination (once), and the server-mediated invitation steps 1 to 4. It
knows no refusal or Date header, no lookup signatures, no receipts and no
file chunks, and answers a post with an empty id or one of its own.

usage: plainserver.py --home DIR --ack empty|own|echo|hostile [--signed-ago S]
(prints its port, then serves; one line "stored N" on standard error per
posted message). With --signed-ago, its key and answers are dated S seconds
before its start, as by a clock that far behind (or answers that old)."""
import argparse
import gzip
import http.server
import json
import random
import string
import sys
import threading
import time
import uuid as uuidlib

from pgpwire import Failure, Gpg, load_schema

KEEP_SECONDS = 86400


class Store:
    """What the server keeps, in memory: messages per destination, and the
    invitations by short code with the answer posted to each."""

    def __init__(self):
        self.messages = {}     # destination -> [encoded PackedUserMessage]
        self.invitations = {}  # short code -> {"payload", "uuid", "key", "expiry"}
        self.answers = {}      # invitation uuid -> posted step-3 Invitation (encoded)
        self.stored = 0


class MessageServer:
    def __init__(self, home, ack, signed_ago):
        self.gpg = Gpg(home, int(time.time()) - signed_ago if signed_ago else None)
        try:
            self.gpg.fpr
        except Failure:
            self.gpg.keygen("plain message server")
        self.key_text = self.gpg.key_text()
        self.pb = load_schema()
        self.ack = ack
        self.store = Store()
        # gpg's folder and the store are shared by every request: one at a time.
        self.lock = threading.Lock()

    def identity(self):
        return json.dumps({"publicKey": self.key_text, "name": "plain message server"}).encode()

    def exchange(self, body):
        """The sealed answer to a sealed request."""
        env = self.pb.PackedServerMessage()
        env.ParseFromString(body)
        sender = env.__getattribute__("from")
        if not sender or not env.payload or not env.signature:
            raise Failure("not a sealed request")
        sender_fpr = self.gpg.import_key(sender)
        request = self.pb.ToServerMessage()
        request.ParseFromString(self.gpg.open(env.payload, env.signature, sender_fpr))
        answer = self.pb.FromServerMessage()
        self.file_messages(request, answer)
        self.collect(request, answer)
        if request.HasField("invitation"):
            self.invitation_step(request.invitation, answer)
        payload, sig = self.gpg.seal(answer.SerializeToString(), sender_fpr)
        out = self.pb.PackedServerMessage(payload=payload, signature=sig)
        out.__setattr__("from", self.key_text)
        return out.SerializeToString()

    def file_messages(self, request, answer):
        if not request.messages:
            return
        for m in request.messages:
            if not m.destination:
                raise Failure("a message without destination")
        for m in request.messages:
            self.store.messages.setdefault(m.destination, []).append(m.SerializeToString())
            self.store.stored += 1
            print("stored %d" % self.store.stored, file=sys.stderr, flush=True)
        answer.uuid_ack = {"empty": "", "echo": request.uuid,
                           "hostile": "plain-\x1b[31mred\nsecond line"}.get(self.ack, "plain-" + str(uuidlib.uuid4()))

    def collect(self, request, answer):
        now = int(time.time())
        for pr in request.pull_request:
            for encoded in self.store.messages.pop(pr.lookup_key, []):
                answer.chat.add().ParseFromString(encoded)
            # The initiator polls its invitation key: the answer posted to
            # its invitation comes with the poll.
            for inv in self.store.invitations.values():
                if inv["key"] == pr.lookup_key and inv["expiry"] > now and inv["uuid"] in self.store.answers:
                    answer.invitation.ParseFromString(self.store.answers[inv["uuid"]])

    def invitation_step(self, inv, answer):
        now = int(time.time())
        if inv.step == 1:
            init = self.pb.InvitationInitPayload()
            init.ParseFromString(gzip.decompress(inv.payload))
            length = max(4, min(inv.shortcode_len, 32))
            code = "".join(random.choice(string.ascii_letters + string.digits) for _ in range(length))
            keep = inv.timeout if 0 < inv.timeout <= KEEP_SECONDS else KEEP_SECONDS
            self.store.invitations[code] = {"payload": inv.payload, "uuid": init.uuid, "key": init.public_key,
                                            "expiry": now + keep}
            answer.invitation.step = 1
            answer.invitation.shortcode = code
            answer.invitation.uuid = init.uuid
        elif inv.step == 2:
            found = self.store.invitations.get(inv.shortcode)
            if found and found["expiry"] > now:
                answer.invitation.step = 2
                answer.invitation.payload = found["payload"]
        elif inv.step == 3:
            posted = self.pb.Invitation(step=3, uuid=inv.uuid, payload=inv.payload)
            posted.__setattr__("from", inv.__getattribute__("from"))
            self.store.answers[inv.uuid] = posted.SerializeToString()
            answer.invitation.step = 3
            answer.invitation.uuid = inv.uuid
            answer.invitation.expiry = now + KEEP_SECONDS
        elif inv.step == 4:
            if inv.uuid in self.store.answers:
                answer.invitation.ParseFromString(self.store.answers[inv.uuid])


def handler_for(server):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, code, content_type, data):
            self.send_response_only(code)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path != "/id":
                return self.reply(404, "text/plain", b"not found\n")
            self.reply(200, "application/json", server.identity())

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path != "/msg":
                return self.reply(404, "text/plain", b"not found\n")
            try:
                with server.lock:
                    sealed = server.exchange(body)
            except Exception as e:  # anything that does not open or parse is the client's fault
                return self.reply(400, "text/plain", ("bad request: %s\n" % e).encode())
            self.reply(200, "application/octet-stream", sealed)

    return Handler


def main():
    ap = argparse.ArgumentParser(description="a message server made from the wire description alone")
    ap.add_argument("--home", required=True, help="the server's folder (its gpg home and key)")
    ap.add_argument("--ack", required=True, choices=("empty", "own", "echo", "hostile"),
                    help="what a post's answer carries as uuid_ack: nothing, an id of the server's own, "
                         "the request's uuid, or an id with terminal controls")
    ap.add_argument("--signed-ago", type=int, default=0, help="date keys and answers this many seconds back")
    args = ap.parse_args()
    server = MessageServer(args.home, args.ack, args.signed_ago)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(server))
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

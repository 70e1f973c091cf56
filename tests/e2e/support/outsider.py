#!/usr/bin/python3
"""A message-server client written from the wire description alone: gpg for
the OpenPGP layer, protoc-generated classes for the schema, nothing of our
own code. It shows whether vesk-server serves a client that is not vesk.

usage: outsider.py --home DIR [--faked-time T] [--source ADDR] COMMAND ...
  keygen                         a fresh key pair in DIR (Ed25519 + Curve25519)
  key                            the client's public key text
  id URL                         GET /id
  post URL [--to KEY] [--text T] seal and post one message (KEY: a lookup key
                                 text; default the client's own key)
  poll URL [--to KEY] [--sign]   collect what waits for KEY (--to again: one
                                 poll naming each); --sign proves each with the
                                 client's key (docs/lookup-proof.md); --hold S
                                 asks the server to hold it S seconds;
                                 --keys-file F names the keys of F, one a line
  card FILE                      the fields of an exchange file's contact card
  invite URL [--shortcode-len N] [--timeout S] [--password P]   step 1
  fetch URL CODE [--password P]  step 2
  answer URL UUID --text T       step 3
  answer-card URL UUID KEY FILE  step 3 as a client answers: the contact card
                                 of exchange file FILE in a step-2 message
                                 sealed to KEY (the invitation's temporary key)
  ask URL UUID                   step 4
  raw-repeat URL FILE            post FILE (a body saved with --save) again
  raw URL [--body-size N]        post N bytes that are no sealed request
Sealing commands take --save FILE (keep the sealed body for raw-repeat).
T for --faked-time: +SECONDS or -SECONDS from now, or gpg's own form
("20261216T013000!", "1797384600!"); keys and signatures made under it carry
that date, and a poll's send_timestamp is that time. --source: the local
address to connect from (127.0.0.2 and so on: another client address).

Output: one "name=value" line per fact (status, refusal, date, retry-after,
body for a refusal; the opened answer's fields for a 200). Exit 0 when the
server answered (whatever the status), 1 when a 200 answer does not open or
gpg fails, 2 on a transport error, 64 on bad usage."""
import argparse
import base64
import calendar
import email.utils
import gzip
import hashlib
import http.client
import json
import re
import sys
import time
import urllib.parse
import uuid as uuidlib

from pgpwire import Failure, Gpg, load_schema, write_file

IMF_FIXDATE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
    r"\d{2}:\d{2}:\d{2} GMT$")


def faked_epoch(text):
    """Seconds since the epoch that --faked-time names (None: the real clock)."""
    if text is None:
        return None
    if re.fullmatch(r"[+-]\d+", text):
        return int(time.time()) + int(text)
    bare = text.rstrip("!")
    if re.fullmatch(r"\d+", bare):
        return int(bare)
    if re.fullmatch(r"\d{8}T\d{6}", bare):
        return calendar.timegm(time.strptime(bare, "%Y%m%dT%H%M%S"))
    raise Failure("--faked-time: +N, -N, EPOCH! or YYYYMMDDTHHMMSS! expected", 64)


def split_url(url):
    u = urllib.parse.urlsplit(url)
    if u.scheme != "http" or not u.hostname:
        raise Failure("URL must be http://host:port", 64)
    return u.hostname, u.port or 80, u.path.rstrip("/")


SOURCE = None  # the local address connections come from (None: any)


def http_call(url, method, path, body=None):
    """(status, headers, body). A connection that fails is a transport error."""
    host, port, prefix = split_url(url)
    conn = http.client.HTTPConnection(host, port, timeout=30, source_address=(SOURCE, 0) if SOURCE else None)
    try:
        conn.putrequest(method, prefix + path)
        if body is not None:
            conn.putheader("Content-Type", "application/octet-stream")
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        if body is not None:
            try:
                conn.send(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # a server may refuse before reading it all; its answer may be waiting
        r = conn.getresponse()
        return r.status, r.headers, r.read()
    except (OSError, http.client.HTTPException) as e:
        raise Failure("transport error: %s" % e, 2)
    finally:
        conn.close()


def show(name, value):
    text = value if isinstance(value, str) else str(value)
    print("%s=%s" % (name, text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")))


def show_bytes(name, data):
    try:
        text = data.decode("utf-8")
        if not text.isprintable():
            raise ValueError
        show(name, text)
    except ValueError:
        show(name, "b64:" + base64.b64encode(data).decode())
    show(name + ".sha256", hashlib.sha256(data).hexdigest())


def show_head(status, headers, body):
    show("status", status)
    for h in ("Vesk-Refusal", "Retry-After", "Content-Type", "Date"):
        show(h.lower(), headers.get(h, ""))
    date = headers.get("Date", "")
    show("date.imf", "yes" if IMF_FIXDATE.match(date) else "no")
    when = email.utils.parsedate_tz(date) if date else None
    # The server's clock against ours: what a client would correct by.
    show("date.offset", email.utils.mktime_tz(when) - int(time.time()) if when else "")
    if status != 200:
        show("body", body.decode("utf-8", "backslashreplace").rstrip("\n"))


class Client:
    def __init__(self, args):
        self.args = args
        self.url = getattr(args, "url", None)
        self.when = faked_epoch(args.faked_time)
        self.gpg = Gpg(args.home, self.when)
        self.pb = load_schema()

    def now(self):
        return self.when if self.when is not None else int(time.time())

    def server_key(self):
        status, headers, body = http_call(self.url, "GET", "/id")
        if status != 200:
            raise Failure("GET /id answered %d" % status)
        key_text = json.loads(body)["publicKey"]
        return key_text, self.gpg.import_key(key_text)

    def request(self):
        r = self.pb.ToServerMessage()
        r.type = "1"
        r.uuid = str(uuidlib.uuid4())
        r.__setattr__("from", self.gpg.key_text())
        return r

    def exchange(self, request):
        """Seals request, posts it, prints and opens the answer."""
        _, server_fpr = self.server_key()
        plain = request.SerializeToString()
        payload, sig = self.gpg.seal(plain, server_fpr)
        env = self.pb.PackedServerMessage(payload=payload, signature=sig)
        env.__setattr__("from", request.__getattribute__("from"))
        body = env.SerializeToString()
        if self.args.save:
            write_file(self.args.save, body)
        show("request.uuid", request.uuid)
        show("request.sha256", hashlib.sha256(body).hexdigest())
        return self.send(body, server_fpr)

    def send(self, body, server_fpr=None):
        status, headers, answer = http_call(self.url, "POST", "/msg", body)
        show_head(status, headers, answer)
        if status != 200:
            return
        if server_fpr is None:
            _, server_fpr = self.server_key()
        env = self.pb.PackedServerMessage()
        try:
            env.ParseFromString(answer)
        except Exception:
            raise Failure("the answer is no sealed message")
        plain = self.gpg.open(env.payload, env.signature, server_fpr)
        msg = self.pb.FromServerMessage()
        msg.ParseFromString(plain)
        show("opened", "yes")
        self.show_answer(msg)

    def show_answer(self, m):
        for f in ("type", "uuid_ack", "server_uuid", "receipt_token"):
            show(f, getattr(m, f))
        show("chat.count", len(m.chat))
        for i, c in enumerate(m.chat):
            show("chat.%d.destination.sha256" % i, hashlib.sha256(c.destination.encode()).hexdigest())
            show_bytes("chat.%d.payload" % i, c.payload)
        show("invitation", "yes" if m.HasField("invitation") else "no")
        if not m.HasField("invitation"):
            return
        inv = m.invitation
        for f in ("step", "shortcode", "uuid", "expiry"):
            show("invitation." + f, getattr(inv, f))
        show("invitation.from.sha256", hashlib.sha256(inv.__getattribute__("from").encode()).hexdigest())
        show_bytes("invitation.payload", inv.payload)
        if inv.step == 2:
            init = self.pb.InvitationInitPayload()
            try:
                init.ParseFromString(gzip.decompress(inv.payload))
            except Exception:
                raise Failure("the fetched invitation is no gzipped InvitationInitPayload")
            for f in ("uuid", "name", "invitation_message", "public_key"):
                show("init." + f, getattr(init, f))

    def lookup(self):
        return self.args.to if self.args.to else self.gpg.key_text()

    def lookups(self):
        keys = list(self.args.to or [])
        if self.args.keys_file:
            with open(self.args.keys_file) as f:
                keys += [line.strip() for line in f if line.strip()]
        return keys if keys else [self.gpg.key_text()]

    # Commands.
    def keygen(self):
        show("fingerprint", self.gpg.keygen())

    def key(self):
        show("key", self.gpg.key_text())

    def id(self):
        status, headers, body = http_call(self.url, "GET", "/id")
        show_head(status, headers, body)
        if status == 200:
            show("server.fingerprint", self.gpg.import_key(json.loads(body)["publicKey"]))

    def post(self):
        r = self.request()
        # The server files what it is given: the user layer's sealing is no concern of it.
        r.messages.append(self.pb.PackedUserMessage(destination=self.lookup(), payload=self.args.text.encode(),
                                                    signature=b"unchecked by the server"))
        self.exchange(r)

    def poll(self):
        r = self.request()
        server_key = self.server_key()[0] if self.args.sign else None
        for key in self.lookups():
            pr = self.pb.ConversationRequest(lookup_key=key, send_timestamp=self.now())
            if self.args.sign:
                # The statement, as docs/lookup-proof.md writes it down.
                statement = b"vesk lookup proof 1\n%s\n%d\n%s\n" % (pr.lookup_key.encode(), pr.send_timestamp,
                                                                       server_key.encode())
                pr.lookup_signature = base64.b64encode(self.gpg.sign(statement)).decode()
            r.pull_request.append(pr)
        r.timeout = self.args.hold
        self.exchange(r)

    def card(self):
        with open(self.args.file, "rb") as f:
            c = self.pb.ContactCard()
            c.ParseFromString(gzip.decompress(f.read()))
        for f in ("name", "lookup_public_key", "contact_public_key", "invitation_id"):
            show("card." + f, getattr(c, f))

    def invite(self):
        init = self.pb.InvitationInitPayload(uuid=str(uuidlib.uuid4()), name="outsider",
                                             public_key=self.gpg.key_text(), invitation_message="hello from outside")
        show("init.uuid", init.uuid)
        r = self.request()
        r.invitation.step = 1
        r.invitation.payload = gzip.compress(init.SerializeToString())
        r.invitation.timeout = self.args.timeout
        r.invitation.shortcode_len = self.args.shortcode_len
        r.invitation.password = self.args.password
        self.exchange(r)

    def fetch(self):
        r = self.request()
        r.invitation.step = 2
        r.invitation.shortcode = self.args.code
        r.invitation.password = self.args.password
        self.exchange(r)

    def answer(self):
        r = self.request()
        r.invitation.step = 3
        r.invitation.uuid = self.args.uuid
        r.invitation.__setattr__("from", self.gpg.key_text())
        r.invitation.payload = self.args.text.encode()
        self.exchange(r)

    def answer_card(self):
        with open(self.args.file, "rb") as f:
            card = gzip.decompress(f.read())
        m = self.pb.UserMessage(destination=self.args.key, type="1")
        m.__setattr__("from", self.gpg.key_text())
        m.invitation.step = 2
        m.invitation.uuid = self.args.uuid
        m.invitation.payload = card
        payload, sig = self.gpg.seal(m.SerializeToString(), self.gpg.import_key(self.args.key))
        packed = self.pb.PackedUserMessage(destination=self.args.key, payload=payload, signature=sig)
        r = self.request()
        r.invitation.step = 3
        r.invitation.uuid = self.args.uuid
        r.invitation.__setattr__("from", self.gpg.key_text())
        r.invitation.payload = packed.SerializeToString()
        self.exchange(r)

    def ask(self):
        r = self.request()
        r.invitation.step = 4
        r.invitation.uuid = self.args.uuid
        self.exchange(r)

    def raw_repeat(self):
        with open(self.args.file, "rb") as f:
            body = f.read()
        show("request.sha256", hashlib.sha256(body).hexdigest())
        self.send(body)

    def raw(self):
        # 0xff opens no protobuf field: this is no envelope at any length.
        status, headers, body = http_call(self.url, "POST", "/msg", b"\xff" * self.args.body_size)
        show_head(status, headers, body)


def main():
    ap = argparse.ArgumentParser(description="a message-server client made from the wire description alone")
    ap.add_argument("--home", required=True, help="the client's folder (its gpg home and key)")
    ap.add_argument("--faked-time", help="date keys, signatures and time stamps: +N, -N seconds, or EPOCH!")
    ap.add_argument("--source", help="the local address to connect from")
    sub = ap.add_subparsers(dest="command", required=True)

    def cmd(name, url=True, save=True):
        p = sub.add_parser(name)
        if url:
            p.add_argument("url")
        p.set_defaults(save=None)
        if save:
            p.add_argument("--save", help="keep the sealed request body in this file")
        return p

    cmd("keygen", url=False, save=False)
    cmd("key", url=False, save=False)
    cmd("id", save=False)
    for name in ("post", "poll"):
        p = cmd(name)
        if name == "post":
            p.add_argument("--to", help="lookup key text (default: the client's own key text)")
            p.add_argument("--text", default="hello from outside")
        else:
            p.add_argument("--to", action="append", help="lookup key text, once per key named (default: the "
                           "client's own key text)")
            p.add_argument("--sign", action="store_true", help="prove the poll with the client's own key")
            p.add_argument("--keys-file", help="lookup key texts to name, one a line")
            p.add_argument("--hold", type=int, default=0, help="seconds the server may hold the poll")
    p = cmd("invite")
    p.add_argument("--shortcode-len", type=int, default=8)
    p.add_argument("--timeout", type=int, default=600)
    p.add_argument("--password", default="")
    p = cmd("fetch")
    p.add_argument("code")
    p.add_argument("--password", default="")
    p = cmd("answer")
    p.add_argument("uuid")
    p.add_argument("--text", default="an answer from outside")
    p = cmd("answer-card")
    for a in ("uuid", "key", "file"):
        p.add_argument(a)
    cmd("ask").add_argument("uuid")
    cmd("raw-repeat", save=False).add_argument("file")
    cmd("card", url=False, save=False).add_argument("file")
    cmd("raw", save=False).add_argument("--body-size", type=int, default=64)
    try:
        args = ap.parse_args()
    except SystemExit as e:
        return 64 if e.code else 0
    global SOURCE
    SOURCE = args.source
    try:
        client = Client(args)
        getattr(client, args.command.replace("-", "_"))()
        sys.stdout.flush()
        return 0
    except Failure as e:
        sys.stdout.flush()
        print("outsider: %s" % e, file=sys.stderr)
        return e.code


if __name__ == "__main__":
    sys.exit(main())

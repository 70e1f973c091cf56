#!/usr/bin/python3
"""Reads and rewrites the contact card of an exchange file (.vkiv) as a carrier
could, with a protobuf reader of its own (no generated code, nothing of
vesk), and computes what docs/card-signature.md says a card's statements are.

usage: card.py COMMAND ...
  servers IN OUT URL...   OUT: IN with its pull servers replaced by URL...
  drop IN OUT FIELD       OUT: IN without field number FIELD
  set IN OUT FIELD TEXT   OUT: IN with text field FIELD set to TEXT
  field IN FIELD          the value of FIELD, hex
  reply-digest IN         hex SHA-256 of the reply-digest statement of the
                          reply IN (the invitee's step-2 card)
  statement IN OUT        OUT: the octets the card's signature covers
  signature IN OUT        OUT: the card's signature (binary)
  key IN OUT              OUT: the card's identity key (binary, for gpg)
Exit 0 on success, 1 on a malformed card, 64 on bad usage."""
import base64
import gzip
import hashlib
import struct
import sys

SIGNATURE = 1001
REPLY_DIGEST = 1000
PULL_SERVERS = 6
# Field numbers of the card's text and octet fields, in statement order;
# the server cards' own fields are 1 to 7.
CARD_FIELDS = [1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 1000]
SERVER_FIELDS = [1, 2, 3, 4, 5, 6, 7]


def varint(data, at):
    shift = value = 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def put_varint(value):
    out = bytearray()
    while True:
        b = value & 0x7F
        value >>= 7
        out.append(b | (0x80 if value else 0))
        if not value:
            return bytes(out)


def parse(data):
    """[(field, wire type, value)] in the order they come; value is an int
    (varint) or bytes (length-delimited)."""
    out, at = [], 0
    while at < len(data):
        key, at = varint(data, at)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(data, at)
        elif wire == 2:
            n, at = varint(data, at)
            value, at = data[at:at + n], at + n
        else:
            sys.exit("card.py: wire type %d not expected in a card" % wire)
        out.append((field, wire, value))
    return out


def encode(fields):
    out = bytearray()
    for field, wire, value in fields:
        out += put_varint(field << 3 | wire)
        if wire == 0:
            out += put_varint(value)
        else:
            out += put_varint(len(value)) + value
    return bytes(out)


def read(path):
    return parse(gzip.decompress(open(path, "rb").read()))


def write(path, fields):
    open(path, "wb").write(gzip.compress(encode(fields), 9, mtime=0))


def first(fields, number, default=b""):
    return next((v for f, _, v in fields if f == number), default)


def chunk(octets):
    return struct.pack(">I", len(octets)) + octets


def statement(fields):
    """The documented statement: a title line, then each card field as a
    4-octet big-endian length and its octets (version in decimal), then the
    count of pull servers and each server's seven fields the same way."""
    out = bytearray(b"vesk card signature 1\n")
    for number in CARD_FIELDS:
        value = first(fields, number, 0 if number == 7 else b"")
        out += chunk(str(value).encode() if number == 7 else value)
    servers = [parse(v) for f, _, v in fields if f == PULL_SERVERS]
    out += struct.pack(">I", len(servers))
    for server in servers:
        for number in SERVER_FIELDS:
            out += chunk(first(server, number))
    return bytes(out)


def main(argv):
    if len(argv) < 2:
        sys.exit(64)
    cmd, args = argv[1], argv[2:]
    if cmd == "servers" and len(args) >= 3:
        fields = [x for x in read(args[0]) if x[0] != PULL_SERVERS]
        fields += [(PULL_SERVERS, 2, encode([(4, 2, url.encode())])) for url in args[2:]]
        write(args[1], fields)
    elif cmd == "drop" and len(args) == 3:
        write(args[1], [x for x in read(args[0]) if x[0] != int(args[2])])
    elif cmd == "set" and len(args) == 4:
        number = int(args[2])
        write(args[1], [x for x in read(args[0]) if x[0] != number] + [(number, 2, args[3].encode())])
    elif cmd == "field" and len(args) == 2:
        print(first(read(args[0]), int(args[1])).hex())
    elif cmd == "reply-digest" and len(args) == 1:
        fields = read(args[0])
        text = b"vesk reply digest 1\n" + b"".join(first(fields, n) + b"\n" for n in (8, 2, 3, 4))
        print(hashlib.sha256(text).hexdigest())
    elif cmd == "statement" and len(args) == 2:
        open(args[1], "wb").write(statement(read(args[0])))
    elif cmd == "signature" and len(args) == 2:
        open(args[1], "wb").write(first(read(args[0]), SIGNATURE))
    elif cmd == "key" and len(args) == 2:
        open(args[1], "wb").write(base64.b64decode(first(read(args[0]), 2)))
    else:
        sys.exit(64)


if __name__ == "__main__":
    main(sys.argv)

#!/usr/bin/python3
"""Re-encodes the OpenPGP packet headers of what a client sent, keeping every
packet's tag and body: what anyone on the path can do to a request without
any key. The result means the same to an OpenPGP reader, octet for octet of
each packet body.

usage: reframe.py envelope STYLE IN OUT   the payload and signature of the
                                          sealed request in file IN, to OUT
       reframe.py sender STYLE IN OUT     the sender's key text (`from`) of
                                          the sealed request in file IN
       reframe.py keys N KEYTEXT          N distinct framings of a key text,
                                          one per line
STYLE: new     every header in the new format, five-octet lengths
       old     old-format headers with four-octet lengths where the tag
               allows (below 16), the others new format with two octets
       marker  a marker packet in front, the rest as it was

Exit 0 on success, 1 when the input does not read as OpenPGP packets or the
style leaves it as it was, 64 on bad usage."""
import base64
import sys

MARKER = 10


class Bad(Exception):
    pass


def packets(data):
    """[(tag, body)]: partial and indeterminate lengths read whole."""
    out, pos = [], 0
    while pos < len(data):
        h = data[pos]
        if not h & 0x80:
            raise Bad("no packet header at %d" % pos)
        pos += 1
        if h & 0x40:
            tag, body = h & 0x3F, b""
            while True:
                if pos >= len(data):
                    raise Bad("cut short")
                l0 = data[pos]
                if l0 < 192:
                    n, pos, last = l0, pos + 1, True
                elif l0 < 224:
                    n, pos, last = ((l0 - 192) << 8) + data[pos + 1] + 192, pos + 2, True
                elif l0 == 255:
                    n, pos, last = int.from_bytes(data[pos + 1:pos + 5], "big"), pos + 5, True
                else:
                    n, pos, last = 1 << (l0 & 0x1F), pos + 1, False
                body += data[pos:pos + n]
                pos += n
                if last:
                    break
        else:
            tag, kind = (h >> 2) & 0x0F, h & 3
            if kind == 3:
                n, size = len(data) - pos, 0
            else:
                size = 1 << kind
                n = int.from_bytes(data[pos:pos + size], "big")
            pos += size
            body = data[pos:pos + n]
            pos += n
        if pos > len(data):
            raise Bad("cut short")
        out.append((tag, body))
    if not out:
        raise Bad("no packets")
    return out


def new_header(tag, n, width):
    if width == 1 and n < 192:
        return bytes([0xC0 | tag, n])
    if width == 2 and 192 <= n < 8384:
        n -= 192
        return bytes([0xC0 | tag, 192 + (n >> 8), n & 0xFF])
    return bytes([0xC0 | tag, 255]) + n.to_bytes(4, "big")


def old_header(tag, n, width):
    kind = {1: 0, 2: 1, 4: 2}[width]
    if n >= 1 << (8 * width):
        kind, width = 2, 4
    return bytes([0x80 | (tag << 2) | kind]) + n.to_bytes(width, "big")


# Header forms a packet can take: (format, length octets).
FORMS = [("old", 1), ("old", 2), ("old", 4), ("new", 1), ("new", 2), ("new", 5)]


def header(tag, n, form):
    fmt, width = form
    if fmt == "old" and tag < 16:
        return old_header(tag, n, width)
    return new_header(tag, n, 5 if fmt == "old" else width)


def write(pkts, forms):
    return b"".join(header(t, len(b), f) + b for (t, b), f in zip(pkts, forms))


def restyle(data, style):
    pkts = packets(data)
    if style == "new":
        out = write(pkts, [("new", 5)] * len(pkts))
    elif style == "old":
        out = write(pkts, [("old", 4) if t < 16 else ("new", 2) for t, _ in pkts])
    elif style == "marker":
        out = header(MARKER, 3, ("new", 1)) + b"PGP" + data
    else:
        raise Bad("unknown style " + style)
    if out == data:
        raise Bad("style %s leaves the packets as they were" % style)
    return out


def framings(key, count):
    """count distinct framings of key's packets, each packet taking one of FORMS."""
    pkts = packets(key)
    seen, out, i = {key}, [], 0
    while len(out) < count:
        if i >= len(FORMS) ** len(pkts):
            raise Bad("only %d framings differ" % len(out))
        forms, rest = [], i
        for _ in pkts:
            forms.append(FORMS[rest % len(FORMS)])
            rest //= len(FORMS)
        i += 1
        framed = write(pkts, forms)
        if framed not in seen:
            seen.add(framed)
            out.append(framed)
    return out


def envelope_fields(body):
    """The three length-delimited fields of a PackedServerMessage, by number."""
    fields, pos = {}, 0
    while pos < len(body):
        key, pos = varint(body, pos)
        if key & 7 != 2:
            raise Bad("unexpected wire type in the envelope")
        n, pos = varint(body, pos)
        fields[key >> 3] = body[pos:pos + n]
        pos += n
    return fields


def varint(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7


def put_varint(n):
    out = b""
    while True:
        b, n = n & 0x7F, n >> 7
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def main(argv):
    try:
        if len(argv) == 5 and argv[1] in ("envelope", "sender"):
            with open(argv[3], "rb") as f:
                fields = envelope_fields(f.read())
            if argv[1] == "sender":
                fields[1] = base64.b64encode(restyle(base64.b64decode(fields[1]), argv[2]))
            else:
                for number in (2, 3):  # payload, signature
                    fields[number] = restyle(fields[number], argv[2])
            out = b"".join(put_varint(n << 3 | 2) + put_varint(len(v)) + v for n, v in sorted(fields.items()))
            with open(argv[4], "wb") as f:
                f.write(out)
            return 0
        if len(argv) == 4 and argv[1] == "keys":
            for k in framings(base64.b64decode(argv[3]), int(argv[2])):
                print(base64.b64encode(k).decode())
            return 0
    except (Bad, IndexError, OSError, ValueError) as e:
        print("reframe: %s" % e, file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))

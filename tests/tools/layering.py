#!/usr/bin/env python3
"""Holds the sources to their layers, reading them only (no build needed).

Fails when a file includes a header of a layer it does not use (most often a
higher one), when folders include each other, or when a file under src/lib
belongs to no layer.  Usage: layering.py [SRC_DIR]  (default: this tree's src)
"""
import os
import re
import sys

# Lowest first: (layer, members, layers it uses). A layer may include its own
# headers and those of the layers it uses, directly or through them. A member
# ending in "/" is a folder and takes the files directly in it; any other
# member is a file stem taking its .h and .cpp. The CMake targets of the same
# names link the same layers (CMakeLists.txt): change both together.
LAYERS = [
    ("vesk_util", ["lib/util/", "lib/error", "lib/log"], []),
    ("vesk_pgp", ["lib/pgp/"], ["vesk_util"]),
    ("vesk_crypto", ["lib/keypair", "lib/asymcrypt", "lib/symcrypt", "lib/lookupproof"], ["vesk_pgp"]),
    ("vesk_net", ["lib/curlapi", "lib/http", "lib/prefetch"], ["vesk_pgp"]),
    ("vesk_db", ["lib/sqlitedb"], ["vesk_util"]),
    ("vesk_media", ["lib/png", "lib/qr"], ["vesk_util"]),
    ("vesk_wire", ["lib/schema", "lib/buffersplit", "lib/gzip", "lib/compact", "lib/servercard",
                   "lib/contactcard", "lib/invitationinitpayload", "lib/exchangefile", "lib/message"],
     ["vesk_media"]),
    ("vesk_ratchet", ["lib/client/ratchet/"], ["vesk_util"]),
    ("vesk_client", ["lib/client/"], ["vesk_crypto", "vesk_net", "vesk_db", "vesk_wire", "vesk_ratchet"]),
    ("vesk_invitation", ["lib/client/invitation/"], ["vesk_client"]),
    ("vesk_helpers", ["lib/client/helpers/"], ["vesk_invitation"]),
    ("vesk_send", ["lib/client/send/"], ["vesk_helpers"]),
    ("vesk_server_lib", ["server/"], ["vesk_crypto", "vesk_db", "vesk_wire"]),
    ("vesk_cmd", ["cmd/"], ["vesk_send"]),
    ("vesk-gendocs", ["docs/"], ["vesk_cmd", "vesk_server_lib"]),
]

SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def table():
    """Member -> layer index, and each layer's allowed layers (transitive)."""
    index = {name: i for i, (name, _, _) in enumerate(LAYERS)}
    member_of = {}
    allowed = []
    for i, (name, members, uses) in enumerate(LAYERS):
        for m in members:
            member_of[m] = i
        reach = {i}
        for u in uses:
            if index.get(u, len(LAYERS)) >= i:
                sys.exit(f"layering: table: {name} uses {u}, which is not a layer listed before it")
            reach |= allowed[index[u]]
        allowed.append(reach)
    return member_of, allowed


def layer_of(rel, member_of):
    stem = os.path.splitext(rel)[0]
    if stem in member_of:
        return member_of[stem]
    return member_of.get(os.path.dirname(rel) + "/")


def folder_node(rel, layer, split):
    # src/lib holds files of several layers (error.h is used from below), so
    # each layer's share of such a folder counts as a folder of its own.
    folder = os.path.dirname(rel)
    return f"src/{folder} [{LAYERS[layer][0]}]" if folder in split else f"src/{folder}"


def cycles(edges):
    """The shortest cycle in each group of folders that reach each other."""
    def shortest_back(n, within):
        parent, todo = {n: None}, [n]
        while todo:
            a = todo.pop(0)
            if a != n and n in edges[a]:
                chain = []
                while a is not None:
                    chain.append(a)
                    a = parent[a]
                return chain[::-1] + [n]
            for b in sorted(edges.get(a, {})):
                if b in within and b not in parent:
                    parent[b] = a
                    todo.append(b)
        return None

    def reach(start):
        seen, todo = {start}, [start]
        while todo:
            for b in edges.get(todo.pop(), {}):
                if b not in seen:
                    seen.add(b)
                    todo.append(b)
        return seen

    reachable = {n: reach(n) for n in edges}
    done, found = set(), []
    for n in sorted(edges):
        group = {m for m in reachable[n] if m in reachable and n in reachable[m]}
        if n in done or len(group) < 2:
            continue
        done |= group
        found.append(min((shortest_back(m, group) for m in sorted(group)), key=len))
    return found


def main():
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), "..", "..", "src"))
    member_of, allowed = table()
    split = {os.path.dirname(m) for m in member_of if not m.endswith("/")}
    problems = []
    folder_edges = {}

    files = []
    for dirpath, _, names in os.walk(src):
        for name in names:
            if name.endswith(SOURCE_EXT):
                files.append(os.path.relpath(os.path.join(dirpath, name), src))
    for rel in sorted(files):
        mine = layer_of(rel, member_of)
        if mine is None:
            if rel.startswith("lib/"):
                problems.append(f"src/{rel} belongs to no layer: add it to the table in tests/tools/layering.py "
                                "and to a layer target in CMakeLists.txt")
            continue
        with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for inc in INCLUDE.findall(text):
            target = os.path.normpath(inc) if os.path.isfile(os.path.join(src, inc)) else \
                os.path.normpath(os.path.join(os.path.dirname(rel), inc))
            if not os.path.isfile(os.path.join(src, target)):
                continue  # generated (messages.pb.h) or outside src
            theirs = layer_of(target, member_of)
            if theirs is None:
                continue
            a, b = folder_node(rel, mine, split), folder_node(target, theirs, split)
            if a != b:
                folder_edges.setdefault(a, {}).setdefault(b, f"src/{rel} includes \"{inc}\"")
            if theirs in allowed[mine]:
                continue
            me, them = LAYERS[mine][0], LAYERS[theirs][0]
            why = "a higher layer" if theirs > mine else "a layer it does not use"
            problems.append(f"src/{rel} includes \"{inc}\": layer {me} may not include {them}, {why}")

    for path in cycles(folder_edges):
        steps = "; ".join(folder_edges[a][b] for a, b in zip(path, path[1:]))
        problems.append(f"folders include each other: {' -> '.join(path)} ({steps})")

    if problems:
        for p in problems:
            print(f"layering: {p}", file=sys.stderr)
        return 1
    print(f"layering: {len(files)} files in {len(LAYERS)} layers, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())

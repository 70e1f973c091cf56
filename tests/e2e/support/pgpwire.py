"""What the python speakers of the wire protocol share, written from its
description alone: the schema compiled by protoc into a temporary folder,
and gpg for the OpenPGP layer (a folder of its own per party)."""
import base64
import hashlib
import importlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO = os.environ.get("VESK_PROTO", os.path.join(HERE, "..", "..", "..", "proto", "messages.proto"))


class Failure(Exception):
    def __init__(self, text, code=1):
        super().__init__(text)
        self.code = code


def load_schema():
    """messages_pb2 generated into a temporary folder from the .proto."""
    proto = os.path.abspath(PROTO)
    if not os.path.isfile(proto):
        raise Failure("no schema at " + proto)
    out = tempfile.mkdtemp(prefix="wire-pb.")
    try:
        subprocess.run(["protoc", "-I", os.path.dirname(proto), "--python_out", out, proto], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        sys.path.insert(0, out)
        return importlib.import_module(os.path.splitext(os.path.basename(proto))[0] + "_pb2")
    except subprocess.CalledProcessError as e:
        raise Failure("protoc failed: " + e.stderr.decode(errors="replace"))
    finally:
        if out in sys.path:
            sys.path.remove(out)
        shutil.rmtree(out, ignore_errors=True)


class Gpg:
    """gpg in the client's own folder; the key's fingerprint is in DIR/fpr."""

    def __init__(self, home, when):
        self.home = os.path.abspath(home)
        self.gnupg = os.path.join(self.home, "gnupg")
        self.when = when  # epoch for keys and signatures, or None

    def run(self, args, data=None, dated=False):
        cmd = ["gpg", "--homedir", self.gnupg, "--batch", "--quiet", "--no-tty", "--yes",
               "--pinentry-mode", "loopback", "--passphrase", "", "--trust-model", "always",
               "--no-auto-check-trustdb", "--ignore-time-conflict", "--ignore-valid-from"]
        if dated and self.when is not None:
            cmd += ["--faked-system-time", "%d!" % self.when]
        p = subprocess.run(cmd + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise Failure("gpg %s failed: %s" % (" ".join(args[:2]), p.stderr.decode(errors="replace").strip()))
        return p.stdout

    def keygen(self, name="outsider"):
        if os.path.exists(os.path.join(self.home, "fpr")):
            raise Failure("%s already holds a key" % self.home, 64)
        os.makedirs(self.gnupg, mode=0o700, exist_ok=True)
        params = ("Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: sign\n"
                  "Subkey-Type: ecdh\nSubkey-Curve: cv25519\nSubkey-Usage: encrypt\n"
                  "Name-Real: %s\nExpire-Date: 0\n%%no-protection\n%%commit\n" % name)
        self.run(["--gen-key"], params.encode(), dated=True)
        fpr = self.fingerprints(self.run(["--with-colons", "--list-secret-keys"]))[0]
        write_file(os.path.join(self.home, "fpr"), fpr.encode())
        return fpr

    @staticmethod
    def fingerprints(colons):
        """Primary key fingerprints of a --with-colons listing."""
        out, primary = [], False
        for line in colons.decode().splitlines():
            f = line.split(":")
            if f[0] in ("pub", "sec"):
                primary = True
            elif f[0] in ("sub", "ssb"):
                primary = False
            elif f[0] == "fpr" and primary:
                out.append(f[9])
                primary = False
        return out

    @property
    def fpr(self):
        try:
            with open(os.path.join(self.home, "fpr")) as f:
                return f.read().strip()
        except OSError:
            raise Failure("no key in %s: run keygen first" % self.home, 64)

    def key_text(self):
        path = os.path.join(self.home, "key_text")
        if not os.path.exists(path):
            write_file(path, base64.b64encode(self.run(["--export", self.fpr])))
        with open(path) as f:
            return f.read()

    def import_key(self, key_text):
        """Imports a key text; returns its primary fingerprint."""
        # Known keys are remembered by digest: every gpg run counts.
        known = os.path.join(self.home, "known-" + hashlib.sha256(key_text.encode()).hexdigest())
        if os.path.exists(known):
            with open(known) as f:
                return f.read()
        raw = base64.b64decode(key_text, validate=True)
        fprs = self.fingerprints(self.run(["--with-colons", "--import-options", "show-only", "--import"], raw))
        if len(fprs) != 1:
            raise Failure("a key text holds %d keys" % len(fprs))
        self.run(["--import"], raw)
        write_file(known, fprs[0].encode())
        return fprs[0]

    def seal(self, plain, to_fpr):
        """(payload, signature): plain encrypted to to_fpr, and signed detached."""
        with tempfile.TemporaryDirectory(dir=self.home) as tmp:
            src = os.path.join(tmp, "plain")
            write_file(src, plain)
            payload = self.run(["--compress-algo", "none", "--recipient", to_fpr, "--output", "-",
                                "--encrypt", src], dated=True)
            sig = self.run(["--digest-algo", "SHA512", "--local-user", self.fpr + "!", "--output", "-",
                            "--detach-sign", src], dated=True)
        return payload, sig

    def sign(self, data):
        """A binary detached signature over data by the client's primary key."""
        with tempfile.TemporaryDirectory(dir=self.home) as tmp:
            src = os.path.join(tmp, "statement")
            write_file(src, data)
            return self.run(["--digest-algo", "SHA512", "--local-user", self.fpr + "!", "--output", "-",
                             "--detach-sign", src], dated=True)

    def open(self, payload, sig, signer_fpr):
        """The plain text of a sealed answer, if it is signed by signer_fpr."""
        with tempfile.TemporaryDirectory(dir=self.home) as tmp:
            plain = self.run(["--output", "-", "--decrypt"], payload)
            src, sigf = os.path.join(tmp, "plain"), os.path.join(tmp, "sig")
            write_file(src, plain)
            write_file(sigf, sig)
            status = self.run(["--status-fd", "1", "--verify", sigf, src]).decode()
        valid = [l.split()[2] for l in status.splitlines() if l.startswith("[GNUPG:] VALIDSIG ")]
        # VALIDSIG's last field names the primary key of the signing (sub)key.
        primaries = [l.split()[-1] for l in status.splitlines() if l.startswith("[GNUPG:] VALIDSIG ")]
        if signer_fpr not in valid + primaries:
            raise Failure("the answer is not signed by the server's key")
        return plain


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)

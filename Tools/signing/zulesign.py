#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Signs UEFI images for Secure Boot with sbsigntool (`make sign`).

  zulesign.py [--key KEY] [--cert CERT] --out-dir DIR IMAGE...

Each IMAGE is signed with KEY and CERT (PEM) into DIR under its own name,
then checked: `sbverify --cert CERT` must accept it, and every section must
hold the bytes it held before (signing only fills in the checksum and appends
the certificate table). An output is written under a temporary name and
renamed only once it passed, so DIR never holds a half-made image.

The default key is Debian's test key of the ovmf package, which the
snakeoil variables file enrolls. That key is encrypted, and sbsign would
prompt for its pass phrase; so the key is decrypted first, into a private
folder beside DIR that is removed afterwards, with the pass phrase taken
from the environment variable SIGN_KEY_PASS (default: the test key's
published pass phrase, "snakeoil"). A key without a pass phrase passes
through the same step unchanged.

Exit status: 0 all images signed and checked; 2 a bad command line, a
missing tool, or a key, certificate or image that cannot be read; 1 a
signature that did not verify or an image whose sections changed.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

DEFAULT_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
DEFAULT_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
DEFAULT_PASS = "snakeoil"
DIR_SECURITY = 4


class Refused(Exception):
    """Bad input: exit status 2."""


class Failed(Exception):
    """A signature or check that failed: exit status 1."""


def sections(data, what):
    """(name, raw offset, raw size) of each section, and the security directory (offset, size)."""
    try:
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        count, = struct.unpack_from("<H", data, pe + 6)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            raise ValueError("not PE32+")
        directories = optional + 112
        security = struct.unpack_from("<II", data, directories + 8 * DIR_SECURITY)
        out = []
        for i in range(count):
            at = optional + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            size, offset = struct.unpack_from("<II", data, at + 16)
            if offset + size > len(data):
                raise ValueError("section %s runs past the end of the file" % name)
            out.append((name, offset, size))
        return out, security
    except (struct.error, ValueError) as e:
        raise Refused("%s: not a PE32+ image (%s)" % (what, e))


def same_sections(before, after, what):
    """Raises Failed unless every section of `after` holds the bytes it held in `before`."""
    old, _ = sections(before, what)
    new, security = sections(after, what + " (signed)")
    if [s[0] for s in old] != [s[0] for s in new]:
        raise Failed("%s: signing changed the section table" % what)
    for (name, offset, size), (_, new_offset, new_size) in zip(old, new):
        if before[offset:offset + size] != after[new_offset:new_offset + new_size]:
            raise Failed("%s: signing changed the bytes of section %s" % (what, name))
    if security[1] == 0:
        raise Failed("%s: the signed image has no certificate table" % what)
    end = max(offset + size for _, offset, size in new)
    if security[0] < end:
        raise Failed("%s: the certificate table overlaps the sections" % what)
    return security


def run(command, what):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        lines = result.stdout.decode(errors="replace").strip().splitlines()
        raise Failed("%s: %s" % (what, lines[-1] if lines else "exit status %d" % result.returncode))
    return result.stdout.decode(errors="replace")


def decrypt_key(key, folder):
    """The key without its pass phrase, as a file only this user can read."""
    plain = os.path.join(folder, "signing.key")
    env = dict(os.environ)
    env.setdefault("SIGN_KEY_PASS", DEFAULT_PASS)
    fd = os.open(plain, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.close(fd)
    result = subprocess.run(["openssl", "pkey", "-in", key, "-passin", "env:SIGN_KEY_PASS", "-out", plain],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    if result.returncode != 0:
        lines = result.stdout.decode(errors="replace").strip().splitlines()
        raise Refused("cannot read the signing key %s (wrong SIGN_KEY_PASS?): %s" % (key, lines[0] if lines else ""))
    return plain


def sign_one(image, out_dir, key, cert):
    name = os.path.basename(image)
    try:
        with open(image, "rb") as f:
            before = f.read()
    except OSError as e:
        raise Refused("%s: %s" % (image, e.strerror))
    sections(before, name)
    final = os.path.join(out_dir, name)
    partial = os.path.join(out_dir, "." + name + ".partial")
    try:
        run(["sbsign", "--key", key, "--cert", cert, "--output", partial, image], "sbsign " + name)
        run(["sbverify", "--cert", cert, partial], "sbverify " + name)
        with open(partial, "rb") as f:
            after = f.read()
        security = same_sections(before, after, name)
        os.replace(partial, final)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    print("signed %s: %d -> %d bytes, certificate table at 0x%X (%d bytes), verified" %
          (name, len(before), len(after), security[0], security[1]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--key", default=DEFAULT_KEY, help="private key, PEM (default: %(default)s)")
    parser.add_argument("--cert", default=DEFAULT_CERT, help="certificate, PEM (default: %(default)s)")
    parser.add_argument("--out-dir", required=True)
    parser.add_argument("images", nargs="+")
    args = parser.parse_args(argv)
    try:
        for tool in ("sbsign", "sbverify", "openssl"):
            if shutil.which(tool) is None:
                raise Refused("%s not found (install sbsigntool and openssl)" % tool)
        for path, what in ((args.key, "signing key"), (args.cert, "certificate")):
            if not os.path.isfile(path):
                raise Refused("the %s %s does not exist" % (what, path))
        os.makedirs(args.out_dir, exist_ok=True)
        # The decrypted key lives beside the outputs, in the build tree, for
        # this run only.
        folder = tempfile.mkdtemp(prefix=".signing-", dir=os.path.dirname(os.path.abspath(args.out_dir)))
        try:
            key = decrypt_key(args.key, folder)
            for image in args.images:
                sign_one(image, args.out_dir, key, args.cert)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    except Refused as e:
        print("zulesign: %s" % e, file=sys.stderr)
        return 2
    except Failed as e:
        print("zulesign: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks the signing tool (Tools/signing/zulesign.py) on the shipped images.

- With the default key: exit 0, and every output verifies with sbverify
  against the test certificate. Judged here independently of the tool's own
  checks: the signed file is the original byte for byte except the header's
  checksum and certificate-table entry, with the certificate table appended.
- A signed copy with one byte changed fails verification.
- A platform's own key (made here, without a pass phrase) signs too, and the
  output then verifies against its certificate, not against the test one.
- Refusals, each with exit status 2, one line on standard error and no
  output left behind: a missing key, a wrong pass phrase, a file that is no
  PE image. No decrypted key remains anywhere in the work folder.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys

TEST_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"


def verifies(path, cert):
    return subprocess.run(["sbverify", "--cert", cert, path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def header_fields(data):
    """Offsets of the checksum and of the certificate-table directory entry."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    return range(optional + 64, optional + 68), range(optional + 112 + 8 * 4, optional + 112 + 8 * 5)


def only_header_and_appendix_changed(original, signed):
    checksum, directory = header_fields(original)
    allowed = set(checksum) | set(directory)
    if len(signed) <= len(original):
        return "the signed file is not longer than the original"
    changed = [i for i in range(len(original)) if original[i] != signed[i] and i not in allowed]
    if changed:
        return "bytes changed outside the header fields, first at 0x%X" % changed[0]
    table, size = struct.unpack_from("<II", signed, directory.start)
    if table < len(original) - 8 or table + size != len(signed):
        return "the certificate table (0x%X, %d bytes) is not appended at the end" % (table, size)
    return None


def run(signer, out_dir, images, env=None, key=None, cert=None):
    command = [sys.executable, signer, "--out-dir", out_dir]
    command += ["--key", key] if key else []
    command += ["--cert", cert] if cert else []
    return subprocess.run(command + images, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=dict(os.environ, **(env or {})))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--signer", required=True)
    parser.add_argument("--image", action="append", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    problems = []

    out = os.path.join(args.work_dir, "signed")
    result = run(args.signer, out, args.image)
    print(result.stdout.decode().strip())
    if result.returncode != 0:
        problems.append("signing with the default key: exit %d: %s" % (result.returncode, result.stderr.decode()))
    for image in args.image:
        signed = os.path.join(out, os.path.basename(image))
        if not os.path.exists(signed):
            problems.append("%s was not written" % signed)
            continue
        if not verifies(signed, TEST_CERT):
            problems.append("%s does not verify against the test certificate" % signed)
        with open(image, "rb") as f:
            original = f.read()
        with open(signed, "rb") as f:
            data = bytearray(f.read())
        fault = only_header_and_appendix_changed(original, data)
        if fault:
            problems.append("%s: %s" % (signed, fault))
        data[len(original) // 2] ^= 0x01
        tampered = signed + ".tampered"
        with open(tampered, "wb") as f:
            f.write(data)
        if verifies(tampered, TEST_CERT):
            problems.append("%s verifies with one byte changed" % tampered)

    # A platform's own key and certificate.
    key = os.path.join(args.work_dir, "own.key")
    cert = os.path.join(args.work_dir, "own.pem")
    subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=ZuleDXE check key/", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    own = os.path.join(args.work_dir, "own-signed")
    result = run(args.signer, own, args.image[:1], key=key, cert=cert)
    signed = os.path.join(own, os.path.basename(args.image[0]))
    if result.returncode != 0 or not verifies(signed, cert) or verifies(signed, TEST_CERT):
        problems.append("signing with a key of one's own: exit %d, verifies with it: %s, with the test one: %s" %
                        (result.returncode, os.path.exists(signed) and verifies(signed, cert),
                         os.path.exists(signed) and verifies(signed, TEST_CERT)))

    not_pe = os.path.join(args.work_dir, "notes.efi")
    with open(not_pe, "w") as f:
        f.write("not an image\n")
    refusals = [
        ("a missing key", dict(key=os.path.join(args.work_dir, "absent.key")), args.image[:1]),
        ("a wrong pass phrase", dict(env={"SIGN_KEY_PASS": "wrong"}), args.image[:1]),
        ("a file that is no image", {}, [not_pe]),
    ]
    for what, options, images in refusals:
        folder = os.path.join(args.work_dir, "refused")
        shutil.rmtree(folder, ignore_errors=True)
        result = run(args.signer, folder, images, **options)
        lines = result.stderr.decode().strip().splitlines()
        left = os.listdir(folder) if os.path.isdir(folder) else []
        print("%s: exit %d: %s" % (what, result.returncode, lines[0] if lines else ""))
        if result.returncode != 2 or len(lines) != 1 or left:
            problems.append("%s: exit %d, %d lines on stderr, left behind %r" % (what, result.returncode,
                                                                                len(lines), left))

    keys = [os.path.join(d, f) for d, _, files in os.walk(args.work_dir) for f in files if f == "signing.key"]
    if keys:
        problems.append("decrypted keys left behind: %r" % keys)
    for p in problems:
        print("problem: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

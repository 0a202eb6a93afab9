#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""zulesim --image on altered copies of the shipped image.

Usage: image-checks.py ZULESIM IMAGE WORK_DIR

- files that are no loadable driver image: exit 2, one line on standard
  error that names the file and the reason, nothing on standard output;
- a copy with one trace text changed prints the changed text (the image's
  own bytes run, not the host build);
- a copy with int3 at its entry point ends the boot with a violation that
  names the exception and the offset of the instruction in the image.
"""
import json
import os
import struct
import sys

from cli_checks import check, failures
import cli_checks


def zulesim(args):
    return cli_checks.run(ZULESIM, args)


def pe_offsets(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return pe, pe + 24  # PE signature, optional header


def write(name, data):
    path = os.path.join(WORK, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def refused(path, reason_words):
    done = zulesim(["--image", path, "--quiet"])
    lines = done.stderr.strip().split("\n")
    check(done.returncode == 2, f"{path}: exit {done.returncode}, want 2")
    check(done.stdout == "", f"{path}: wrote to standard output: {done.stdout[:80]!r}")
    check(len(lines) == 1 and path in lines[0], f"{path}: want one line naming the file, got {done.stderr!r}")
    check(reason_words.lower() in done.stderr.lower(), f"{path}: reason {reason_words!r} not in {done.stderr!r}")


def main():
    image = open(IMAGE, "rb").read()
    pe, opt = pe_offsets(image)

    refused(write("text.efi", b"this is not an image\n"), "no MZ header")
    refused(write("empty.efi", b""), "empty")
    refused(write("truncated.efi", image[: len(image) // 2]), "truncated")
    wrong_machine = bytearray(image)
    struct.pack_into("<H", wrong_machine, pe + 4, 0x014C)
    refused(write("i386.efi", bytes(wrong_machine)), "not x86-64")
    application = bytearray(image)
    struct.pack_into("<H", application, opt + 68, 10)
    refused(write("application.efi", bytes(application)), "application")
    refused(WORK, "directory")
    refused("/dev/null", "not a regular file")
    refused(os.path.join(WORK, "missing.efi"), "No such file")

    # One trace text, changed in place to one of the same length.
    original = b"ORVO Status is Normal"
    check(image.count(original) == 1, "the trace text to patch is not in the image once")
    patched = write("patched.efi", image.replace(original, b"ORVO Status is Zormal"))
    done = zulesim(["--image", patched])
    check(done.returncode == 0, f"patched image: exit {done.returncode}: {done.stderr}")
    check("MORIX: ORVO Status is Zormal" in done.stdout, "the patched trace text is not in the report")
    check("MORIX: ORVO Status is Normal" not in done.stdout, "the original trace text is still in the report")

    # int3 at the entry point: a violation, and the run goes on to the next boot.
    entry = struct.unpack_from("<I", image, opt + 16)[0]
    file_offset = None
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    table = opt + struct.unpack_from("<H", image, pe + 20)[0]
    for s in range(sections):
        vsize, rva, raw, offset = struct.unpack_from("<IIII", image, table + 40 * s + 8)
        if rva <= entry < rva + raw:
            file_offset = offset + entry - rva
    check(file_offset is not None, "entry point not in a section")
    broken = bytearray(image)
    broken[file_offset] = 0xCC
    path = write("int3.efi", bytes(broken))
    done = zulesim(["--image", path, "--json", "--set", "boots=2"])
    check(done.returncode == 0, f"int3 image: exit {done.returncode}: {done.stderr}")
    report = json.loads(done.stdout)
    boots = report["boots"]
    check(len(boots) == 2, "the run did not go on after the fault")
    want = f"guest fault: breakpoint (int3) at RVA {entry:#X} of int3.efi".replace("0X", "0x")
    for boot in boots:
        check(boot.get("violation", "").startswith(want), f"violation {boot.get('violation')!r}, want {want!r}...")

    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("image refusals, patched trace text and int3 at the entry behave")


if __name__ == "__main__":
    ZULESIM, IMAGE, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(WORK, exist_ok=True)
    main()

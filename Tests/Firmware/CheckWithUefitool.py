#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks the shipped firmware image with the Debian uefitool-cli parser,
which shares no code with our tool.

The parser must place ZuleDxe's file inside the DXE volume of the
decompressed payload and report it as a DXE driver with valid header and
data checksums, the valid-file state, the variable-services depex, and a
PE32 section that is the whole x86-64 boot-service driver image.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import uuid

FILE_GUID = "87922E26-00D3-47B3-8781-BF922CA3461D"
DXE_VOLUME = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1"
DEPEX = ["PUSH 1E5668E2-8481-11D4-BCF1-0080C73C8881", "PUSH 6441F818-6362-4E44-B570-7DBA31DD2453", "AND", "END"]


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.returncode, result.stdout.decode(errors="replace")


def info_fields(text):
    return {m.group(1): m.group(2).strip() for m in re.finditer(r"^([^:\n]+): (.*)$", text, re.M)}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", required=True)
    parser.add_argument("--ffs", required=True, help="ZuleDxe.ffs, the file the image should hold")
    parser.add_argument("--efi", required=True, help="ZuleDxe.efi, the PE32 section's expected content")
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()
    for tool in ("UEFIExtract", "UEFIFind"):
        if shutil.which(tool) is None:
            sys.exit("%s not found (install uefitool-cli)" % tool)
    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    image = os.path.join(args.work_dir, "OVMF_CODE.fd")
    shutil.copyfile(args.image, image)
    problems = []

    # Where the file sits: the report lists the tree, one line per node,
    # with its depth in dashes.
    status, output = run(["UEFIExtract", image, "report"])
    report = open(image + ".report.txt", errors="replace").read().splitlines() if status == 0 else []
    volume = next((i for i, l in enumerate(report) if "- " + DXE_VOLUME in l), None)
    ours = [i for i, l in enumerate(report) if FILE_GUID in l]
    if status != 0 or volume is None:
        problems.append("the report does not list the DXE volume (exit %d): %s" % (status, output[-500:]))
    elif len(ours) != 1 or ours[0] < volume or "DXE driver" not in report[ours[0]] or \
            not report[ours[0]].rstrip().endswith("| ZuleDxe"):
        problems.append("the report does not list one ZuleDxe DXE driver inside the DXE volume: %r" %
                        [report[i] for i in ours])
    else:
        depth = lambda line: len(re.search(r"\| (-+) ", line).group(1))
        inner = [l for l in report[volume + 1:ours[0]] if depth(l) <= depth(report[volume])]
        if inner:
            problems.append("the file is listed after the DXE volume has ended: %r" % inner[0])

    guid_bytes = uuid.UUID(FILE_GUID).bytes_le.hex().upper()
    status, output = run(["UEFIFind", image, "header", "list", guid_bytes])
    if status != 0 or output.split() != [FILE_GUID]:
        problems.append("UEFIFind does not find exactly one file by the GUID's bytes: %r" % output)

    out = os.path.join(args.work_dir, "info")
    status, output = run(["UEFIExtract", image, FILE_GUID, "-m", "info", "-o", out])
    infos = []
    if status != 0:
        problems.append("UEFIExtract does not find the file (exit %d): %s" % (status, output[-500:]))
    else:
        for name in sorted(os.listdir(out)):
            with open(os.path.join(out, name), errors="replace") as f:
                infos.append(f.read())
    by_subtype = {info_fields(t).get("Subtype"): t for t in infos}
    f = info_fields(by_subtype.get("DXE driver", ""))
    want = {"File GUID": FILE_GUID, "Type": "07h", "Text": "ZuleDxe", "State": "F8h"}
    for key, value in want.items():
        if f.get(key) != value:
            problems.append("file %s: %r, want %r" % (key, f.get(key), value))
    for key in ("Header checksum", "Data checksum"):
        if not f.get(key, "").endswith(", valid"):
            problems.append("file %s: %r, want a valid one" % (key, f.get(key)))
    depex = by_subtype.get("DXE dependency", "")
    parsed = depex.split("Parsed expression:\n", 1)[-1].split("\n") if "Parsed expression:" in depex else []
    if [l.strip() for l in parsed if l.strip()] != DEPEX:
        problems.append("depex parsed as %r, want %r" % (parsed, DEPEX))
    pe = info_fields(by_subtype.get("PE32 image", ""))
    with open(args.ffs, "rb") as ffs_file:
        ffs = ffs_file.read()
    for key, value in {"Machine type": "x86-64", "Optional header signature": "020Bh", "Subsystem": "000Bh"}.items():
        if pe.get(key) != value:
            problems.append("PE32 section %s: %r, want %r" % (key, pe.get(key), value))
    body = re.match(r"([0-9A-F]+)h", pe.get("Body size", ""))
    if body is None or int(body.group(1), 16) != os.path.getsize(args.efi):
        problems.append("PE32 section body is %r, want the whole ZuleDxe.efi" % pe.get("Body size"))
    if len(ffs) != int(re.match(r"([0-9A-F]+)h", f.get("Full size", "0h")).group(1), 16):
        problems.append("file size %r differs from ZuleDxe.ffs (%d bytes)" % (f.get("Full size"), len(ffs)))

    for p in problems:
        print("problem: " + p)
    if not problems:
        print("uefitool-cli reads ZuleDxe (%d bytes) as a valid DXE driver in the DXE volume" % len(ffs))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

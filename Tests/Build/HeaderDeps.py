#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks that the UEFI build tracks header dependencies.

Configures the UEFI build of a scratch copy of the driver's sources, builds
ZuleDxe.efi, then edits one header at a time: the next build must recompile
and relink the image, and the build after that must find nothing to do. A
copy, because the edits must not touch the real tree and its build outputs.
"""
import argparse
import os
import shutil
import subprocess
import sys

# What the UEFI configure step reads, relative to the source root.
SOURCES = ["CMakeLists.txt", "CMakePresets.json", "cmake", "ZuleDxe", "Silicon", "Diagnostics",
           "Kit", "Include", "Tests/Uefi", "Tests/Firmware", "Tests/SecureBoot", "Tools/firmware", "Tools/ZuleTool"]

# One header from each kind of include path: a published header, a kit base
# header found through -I, and a driver header included by relative path.
HEADERS = [
    "Include/Protocol/ZuleProtocol.h",
    "Kit/Include/KitTypes.h",
    "ZuleDxe/Transport/ZuleRegs.h",
]

LINK_LINE = "Linking ZuleDxe.efi"


def build(tree):
    result = subprocess.run(["cmake", "--build", tree, "-j", "2", "--target", "ZuleDxe"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = result.stdout.decode(errors="replace")
    if result.returncode != 0:
        sys.exit("build failed:\n" + output[-3000:])
    return output


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work_dir, ignore_errors=True)
    for item in SOURCES:
        src, dst = os.path.join(args.source, item), os.path.join(args.work_dir, item)
        if os.path.isdir(src):
            shutil.copytree(src, dst)
        else:
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(src, dst)
    configure = subprocess.run(["cmake", "--preset", "uefi"], cwd=args.work_dir,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if configure.returncode != 0:
        sys.exit("configure failed:\n" + configure.stdout.decode(errors="replace")[-3000:])
    tree = os.path.join(args.work_dir, "build", "uefi")
    build(tree)

    problems = []
    for header in HEADERS:
        with open(os.path.join(args.work_dir, header), "a") as f:
            f.write("\n// edited\n")
        if LINK_LINE not in build(tree):
            problems.append("editing %s did not relink ZuleDxe.efi" % header)
        again = build(tree)
        if "no work to do" not in again:
            problems.append("after editing %s a second build still had work:\n%s" % (header, again))
    for p in problems:
        print("problem: " + p)
    if not problems:
        print("every header edit rebuilt ZuleDxe.efi")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

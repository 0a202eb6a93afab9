#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots Debian's Secure Boot OVMF (its test key enrolled) once and judges
what the firmware let run.

  disk             the stock Secure Boot firmware; the disk holds the driver
                   and the tool unsigned, signed, and signed with one byte
                   changed afterwards; the boot application loads each by its
                   file's device path and starts what the firmware accepts.
  volume-unsigned  a Secure Boot firmware image with the unsigned driver in
                   its DXE volume, which the firmware trusts as it is.
  volume-signed    the same with the signed driver.

The images are signed here, into the work folder, with the signing tool and
its default key, the one the firmware's variables file enrolls. The boot
application is signed too: with Secure Boot on, the firmware starts nothing
unsigned from the disk, its own shell included. Each run gets a fresh copy of
the variables file and its own time limit, because a firmware with nothing it
may boot waits for a key for ever.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "Uefi"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Tools", "firmware"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Tools", "signing"))
import RunQemu  # noqa: E402
import zulefw  # noqa: E402
import zulesign  # noqa: E402

SECURE_CODE = "/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd"
SECURE_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
ZULE_DXE_FILE = "87922E26-00D3-47B3-8781-BF922CA3461D"
MARK = "ZULE-SB "
CASES = ["driver-unsigned", "driver-tampered", "tool-unsigned", "tool-tampered", "driver-signed", "tool-signed"]


def tamper(signed, out):
    """A copy of a signed image with one byte of its first section changed."""
    with open(signed, "rb") as f:
        data = bytearray(f.read())
    found, _ = zulesign.sections(bytes(data), signed)
    name, offset, size = found[0]
    data[offset + size // 2] ^= 0x01
    with open(out, "wb") as f:
        f.write(data)


def expected(scenario):
    """The marked lines the run must show, in order."""
    lines = ["secure-boot=1 setup-mode=0",
             "protocol from the firmware volume: %s" % ("no" if scenario == "disk" else "yes")]
    for case in CASES:
        if scenario != "disk":
            lines += ["load %s: EFI_NOT_FOUND" % case, "protocol after %s: yes" % case]
        elif case.endswith("-signed"):
            # The stand-in device answers no message, so the tool's status
            # ends with the operating-mode query failing.
            result = "EFI_SUCCESS" if case.startswith("driver") else "EFI_DEVICE_ERROR"
            lines += ["load %s: EFI_SUCCESS" % case, "start %s" % case, "started %s: %s" % (case, result),
                      "protocol after %s: yes" % case]
        else:
            lines += ["load %s: EFI_ACCESS_DENIED" % case, "protocol after %s: no" % case]
    return lines + ["end"]


def judge(scenario, text):
    lines = [RunQemu.ANSI.sub("", l).replace("\r", "") for l in text.splitlines()]
    marked = [l[l.find(MARK) + len(MARK):].rstrip() for l in lines if MARK in l]
    marked = [l for l in marked if l not in ("begin",) and not l.startswith("seeded ")]
    problems = []
    want = expected(scenario)
    if marked != want:
        problems.append("the app reported %r, want %r" % (marked, want))
    # Only the signed tool may have run: its lines appear once on the disk, never otherwise.
    runs = sum(1 for l in lines if l.strip() == "hfsts1: 0x00000205")
    if runs != (1 if scenario == "disk" else 0):
        problems.append("the tool's status appeared %d times" % runs)
    return problems


def firmware(scenario, args, signed_dir):
    """The code image and a fresh variables copy for this run."""
    variables = os.path.join(args.work_dir, "vars.fd")
    if scenario == "disk":
        shutil.copyfile(SECURE_VARS, variables)
        return SECURE_CODE, variables
    pe = os.path.join(signed_dir if scenario == "volume-signed" else args.uefi_dir, "ZuleDxe.efi")
    ffs = os.path.join(args.work_dir, "ZuleDxe.ffs")
    code = os.path.join(args.work_dir, "code.fd")
    tool = os.path.join(HERE, "..", "..", "Tools", "firmware", "zulefw.py")
    for command in (["ffs", "--pe", pe, "--depex", os.path.join(args.uefi_dir, "ZuleDxe.depex"),
                     "--guid", ZULE_DXE_FILE, "--name", "ZuleDxe", "--out", ffs],
                    ["image", "--code", SECURE_CODE, "--vars", SECURE_VARS, "--ffs", ffs,
                     "--out-code", code, "--out-vars", variables]):
        subprocess.run([sys.executable, tool] + command, check=True)
    return code, variables


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scenario", choices=["disk", "volume-unsigned", "volume-signed"], required=True)
    parser.add_argument("--signer", required=True, help="Tools/signing/zulesign.py")
    parser.add_argument("--uefi-dir", required=True, help="the UEFI build: the images, the app, ZuleDxe.depex")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--time-limit", type=float, default=120.0)
    args = parser.parse_args()

    images = {name: os.path.join(args.uefi_dir, name + ".efi") for name in ("ZuleDxe", "ZuleTool", "ZuleSecureBootCheck")}
    RunQemu.require(list(images.values()) + [SECURE_CODE, SECURE_VARS],
                    " (build with `make firmware`; the firmware comes with the ovmf package)")
    qemu = RunQemu.find_qemu(args.qemu)

    esp = RunQemu.prepare_esp(args.work_dir, os.path.join(args.uefi_dir, "ZuleSecureBootCheck.efi"))
    signed_dir = os.path.join(args.work_dir, "signed")
    sign = subprocess.run([sys.executable, args.signer, "--out-dir", signed_dir] + list(images.values()),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    print(sign.stdout.decode(errors="replace").strip())
    if sign.returncode != 0:
        return 1
    shutil.copyfile(os.path.join(signed_dir, "ZuleSecureBootCheck.efi"), os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
    if args.scenario == "disk":
        for name in ("ZuleDxe", "ZuleTool"):
            shutil.copyfile(images[name], os.path.join(esp, name + ".efi"))
            shutil.copyfile(os.path.join(signed_dir, name + ".efi"), os.path.join(esp, name + ".signed.efi"))
            tamper(os.path.join(signed_dir, name + ".efi"), os.path.join(esp, name + ".tampered.efi"))

    code, variables = firmware(args.scenario, args, signed_dir)
    serial = os.path.join(args.work_dir, "serial.log")
    extra = RunQemu.MACHINE_ARGS["device22"] + [
        "-global", "driver=cfi.pflash01,property=secure,value=on", "-serial", "file:" + serial]
    output, timed_out, elapsed = RunQemu.run_bounded(
        RunQemu.qemu_command(qemu, code, variables, esp, extra, reboot=True, machine="q35,smm=on"), args.time_limit)
    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    print("QEMU run (%s): %.1f s%s" % (args.scenario, elapsed, ", time limit hit" if timed_out else ""))
    if RunQemu.report(judge(args.scenario, text), timed_out, args.time_limit, output):
        print("--- end of serial log ---\n" + RunQemu.ANSI.sub("", text)[-4000:])
        return 1
    for line in text.splitlines():
        line = RunQemu.ANSI.sub("", line).replace("\r", "").rstrip()
        if MARK in line or re.match(r"^(hfsts1|result|GetOrvoMode)", line):
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())

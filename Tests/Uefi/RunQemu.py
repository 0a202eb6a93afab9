#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots OVMF under QEMU with the UEFI test application and judges its verdict.

The app is the removable-media boot file (EFI/BOOT/BOOTX64.EFI) of a vvfat
drive; the firmware mirrors its console to the serial port, which goes to a
file. The run passes only when the app's closing line shows no failure and
every case expected for this machine shape reported a PASS.

Each run gets a fresh copy of the variable store, so no variable leaks in from
an earlier run. The whole run is bounded by a time limit: a CPU exception in
the guest makes the firmware spin forever.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

# Cases the app must report for each machine shape, in the app's order.
EXPECTED = {
    "q35": [
        "setup-absent",
        "setup-option-not-1",
        "setup-option-1-zule1-absent",
        "short-setup-in-fresh-copy",
        "debug-output-unrecognised-series",
        "debug-output-window-at-driver-base",
        "debug-output-found-by-each-copy",
    ],
    "device22": [
        "startup-wait-expires-on-hpet",
        "stopped-firmware",
        "accepted-states-query-and-install",
        "end-of-post-reset",
    ],
}

# Extra QEMU arguments per machine shape.
MACHINE_ARGS = {
    "q35": [],
    # pci-testdev's configuration space past the header is plain read/write
    # storage, so the app can put a firmware status there (offsets 0x40, 0x48).
    "device22": ["-device", "pci-testdev,addr=16.0"],
}

OVMF_PAIRS = [
    ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
    ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"),
]

MARK = "ZULE-UEFI-TEST "
ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def find_qemu(name):
    """The QEMU program, or an exit that names the package to install."""
    qemu = shutil.which(name)
    if qemu is None:
        sys.exit("%s not found (install qemu-system-x86)" % name)
    return qemu


def require(paths, how):
    """Exits naming the first of `paths` that is missing; `how` says how to get it."""
    for path in paths:
        if not os.path.exists(path):
            sys.exit("%s is missing%s" % (path, how))


def find_ovmf(code, variables):
    if code and variables:
        return code, variables
    for pair in OVMF_PAIRS:
        if all(os.path.exists(p) for p in pair):
            return pair
    sys.exit("OVMF not found (install the ovmf package, or pass --ovmf-code and --ovmf-vars)")


def app_lines(serial_text):
    """The app's marked lines, with terminal escapes and carriage returns gone."""
    lines = []
    for raw in serial_text.splitlines():
        line = ANSI.sub("", raw).replace("\r", "")
        at = line.find(MARK)
        if at >= 0:
            lines.append(line[at + len(MARK):].rstrip())
    return lines


def judge(lines, machine):
    """Returns a list of problems; empty when the run passed."""
    problems = []
    expected = EXPECTED[machine]
    begin = [l for l in lines if l.startswith("begin:")]
    if not begin:
        return ["the app never started (no begin line)"]
    if not begin[0].startswith("begin: %s," % machine):
        problems.append("the app chose another case set: %r" % begin[0])
    passed = [l.split(" ", 1)[1] for l in lines if l.startswith("PASS ")]
    failed = [l[5:] for l in lines if l.startswith("FAIL ")]
    problems += ["FAIL " + f for f in failed]
    for name in expected:
        if name not in passed and not any(f.startswith(name + ":") for f in failed):
            problems.append("case did not run: " + name)
    end = [l for l in lines if l.startswith("end:")]
    if not end:
        problems.append("no closing line (the run hung or crashed)")
    else:
        m = re.match(r"end: (\d+) passed, (\d+) failed$", end[-1])
        if not m:
            problems.append("unreadable closing line: %r" % end[-1])
        elif int(m.group(2)) != 0 or int(m.group(1)) != len(expected):
            problems.append("closing line %r, want %d passed, 0 failed" % (end[-1], len(expected)))
    return problems


def prepare_esp(work_dir, app):
    """A fresh work directory whose esp/ holds `app` as the removable-media boot file."""
    shutil.rmtree(work_dir, ignore_errors=True)
    boot = os.path.join(work_dir, "esp", "EFI", "BOOT")
    os.makedirs(boot)
    shutil.copyfile(app, os.path.join(boot, "BOOTX64.EFI"))
    return os.path.join(work_dir, "esp")


def qemu_command(qemu, code, variables, esp, extra, reboot=False, machine="q35"):
    """q35 with the two flash images and the boot drive. Without `reboot` a
    reset ends QEMU; with it the guest restarts on the same variables file."""
    return [
        qemu, "-machine", machine, "-m", "256", "-nographic",
        "-drive", "if=pflash,format=raw,readonly=on,file=" + code,
        "-drive", "if=pflash,format=raw,file=" + variables,
        "-drive", "format=raw,file=fat:rw:" + esp,
        "-net", "none", "-monitor", "none",
    ] + ([] if reboot else ["-no-reboot"]) + extra


def run_bounded(command, time_limit):
    """Runs QEMU; returns its output, whether the limit ended it, and the seconds taken."""
    started = time.monotonic()
    timed_out = False
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=time_limit)
        output = result.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        timed_out = True
        output = (e.stdout or b"").decode(errors="replace")
    return output, timed_out, time.monotonic() - started


def report(problems, timed_out, time_limit, qemu_output):
    """Prints a run's problems, a time limit hit first, with the end of QEMU's
    own output; returns whether there were any."""
    if timed_out:
        problems.insert(0, "the guest did not shut down within %.0f s" % time_limit)
    if problems:
        print("\n".join("problem: " + p for p in problems))
        if qemu_output.strip():
            print("--- qemu ---\n" + qemu_output.strip()[-2000:])
    return bool(problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--app", required=True, help="the UEFI test application")
    parser.add_argument("--machine", choices=sorted(EXPECTED), default="q35")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--ovmf-code")
    parser.add_argument("--ovmf-vars")
    parser.add_argument("--time-limit", type=float, default=120.0,
                        help="seconds before the guest counts as hung")
    args = parser.parse_args()

    require([args.app], ": build it with `make efi`")
    qemu = find_qemu(args.qemu)
    code, variables = find_ovmf(args.ovmf_code, args.ovmf_vars)

    esp = prepare_esp(args.work_dir, args.app)
    vars_copy = os.path.join(args.work_dir, "vars.fd")
    shutil.copyfile(variables, vars_copy)
    serial = os.path.join(args.work_dir, "serial.log")
    command = qemu_command(qemu, code, vars_copy, esp, MACHINE_ARGS[args.machine] + ["-serial", "file:" + serial])
    qemu_output, timed_out, elapsed = run_bounded(command, args.time_limit)

    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    lines = app_lines(text)
    for line in lines:
        print(line)
    print("QEMU run (%s): %.1f s%s" % (args.machine, elapsed, ", time limit hit" if timed_out else ""))

    problems = judge(lines, args.machine)
    if report(problems, timed_out, args.time_limit, qemu_output):
        print("--- end of serial log ---\n" + ANSI.sub("", text)[-3000:])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Runs ZuleTool.efi from the UEFI shell of the test firmware image, with the
driver dispatched from the firmware volume, and judges its console output and
the shell's %lasterror% after each command.

The disk holds the tool and a startup.nsh, which the shell runs after its
5-second countdown. The stand-in device at 0:22.0 has a zero configuration
space at power-on, so the script's first pass writes the firmware status
into it with the shell's `mm` and resets warm; the second pass (a marker file
on the disk tells them apart) finds the driver started on that status and
runs the commands. Every message the tool sends goes unanswered there: the
stand-in has no message interface behind its configuration space.
"""
import argparse
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "Uefi"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Tools", "firmware"))
import RunQemu  # noqa: E402
import zulefw  # noqa: E402

SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
SETUP_SIZE = 3458
MARK = "ZULE-SHELL "

# Each command: the lines its output must hold, in order, and %lasterror%
# (the status without its error bit).
STATUS_LINES = ["hfsts1: 0x00000205", "hfsts1_state: normal (5)", "hfsts1_ready: yes", "hfsts1_error_code: 0",
                "hfsts1_host_init_refused: no", "hfsts1_operating_mode: 0"]
COMMANDS = [
    ("status", STATUS_LINES + ["GetOrvoMode: EFI_DEVICE_ERROR", "result: EFI_DEVICE_ERROR"], "0x7"),
    # The queries fail as the driver's own did at start-up, which recorded
    # the fallback interface version 1.2 and no firmware version. The primary
    # transport finds ZULE-1's window all ones, a buffer with no room.
    ("versions", ["interface_query: EFI_OUT_OF_RESOURCES", "firmware_query: EFI_OUT_OF_RESOURCES",
                  "setup_interface_version: 1.2", "setup_interface_info: 0x0000", "setup_firmware_version: 0.0.0.0",
                  "result: EFI_OUT_OF_RESOURCES"], "0x9"),
    ("setup", ["setup_size: 3458", "orvo_enable: 1", "eop_condition_after_reset: 0", "interface_version: 1.2",
               "interface_info: 0x0000", "firmware_version: 0.0.0.0", "orvo_status: 0x00000205",
               "orvo_status_state: normal (5)", "zule2_status: 0xFFFFFFFF (not read)", "eop_status: absent",
               "result: EFI_SUCCESS"], "0x0"),
    ("send 0 0 0x20 01", ["SendwAck: EFI_DEVICE_ERROR", "result: EFI_DEVICE_ERROR"], "0x7"),
    ("send 9 0 0x20 01", ["usage: ZuleTool send FUNCTION HOST ORVO HEX... (FUNCTION is 0, 1 or 4: '9')"], "0x2"),
]

# pci-testdev's configuration space through the shell's `mm`: segment, bus,
# device, function, register.
HFSTS1_ADDRESS = "0x0000160040"


def startup_script():
    lines = ["@echo -off", "fs0:", "if exist seeded then", "  goto run", "endif",
             "echo seeded > seeded",
             "mm %s 0x205 -pci -w 4 -n" % HFSTS1_ADDRESS,
             "reset -w", ":run"]
    for number, (command, _, _) in enumerate(COMMANDS):
        lines.append("echo %sbegin %d" % (MARK, number))
        lines.append("ZuleTool.efi " + command)
        lines.append("echo %send %d %%lasterror%%" % (MARK, number))
    lines.append("reset -s")
    return "\r\n".join(lines) + "\r\n"


def outputs(text):
    """Each command's output lines and %lasterror%, by its number."""
    found = {}
    current = None
    for raw in text.splitlines():
        line = RunQemu.ANSI.sub("", raw).replace("\r", "").strip()
        m = re.match(re.escape(MARK) + r"(begin|end) (\d+)(?: (\S+))?$", line)
        if m and m.group(1) == "begin":
            current = int(m.group(2))
            found[current] = ([], None)
        elif m and current == int(m.group(2)):
            found[current] = (found[current][0], m.group(3))
            current = None
        elif current is not None and line:
            found[current][0].append(line)
    return found


def judge(text):
    problems = []
    found = outputs(text)
    for number, (command, want, lasterror) in enumerate(COMMANDS):
        if number not in found:
            problems.append("`%s` did not run" % command)
            continue
        lines, got = found[number]
        at = 0
        for line in lines:
            if at < len(want) and line == want[at]:
                at += 1
        if at < len(want):
            problems.append("`%s` printed %r, missing %r" % (command, lines, want[at]))
        if got != lasterror:
            problems.append("`%s` left %%lasterror%% %s, want %s" % (command, got, lasterror))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--firmware-dir", required=True, help="the test image's OVMF_CODE.fd and OVMF_VARS.fd")
    parser.add_argument("--tool", required=True, help="ZuleTool.efi")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--time-limit", type=float, default=150.0)
    args = parser.parse_args()

    code = os.path.join(args.firmware_dir, "OVMF_CODE.fd")
    RunQemu.require((code, os.path.join(args.firmware_dir, "OVMF_VARS.fd"), args.tool), ": build it with `make firmware`")
    qemu = RunQemu.find_qemu(args.qemu)

    shutil.rmtree(args.work_dir, ignore_errors=True)
    esp = os.path.join(args.work_dir, "esp")
    os.makedirs(esp)
    shutil.copyfile(args.tool, os.path.join(esp, "ZuleTool.efi"))
    with open(os.path.join(esp, "startup.nsh"), "w", newline="") as f:
        f.write(startup_script())
    with open(os.path.join(args.firmware_dir, "OVMF_VARS.fd"), "rb") as f:
        store = zulefw.VariableStore(f.read(), "OVMF_VARS.fd")
    setup = bytearray(SETUP_SIZE)
    setup[64] = 1
    store.add("Setup", SETUP_GUID, 7, bytes(setup))
    variables = os.path.join(args.work_dir, "vars.fd")
    with open(variables, "wb") as f:
        f.write(store.data)

    serial = os.path.join(args.work_dir, "serial.log")
    extra = RunQemu.MACHINE_ARGS["device22"] + ["-serial", "file:" + serial]
    output, timed_out, elapsed = RunQemu.run_bounded(
        RunQemu.qemu_command(qemu, code, variables, esp, extra, reboot=True), args.time_limit)
    text = open(serial, errors="replace").read() if os.path.exists(serial) else ""
    print("QEMU run (shell): %.1f s%s" % (elapsed, ", time limit hit" if timed_out else ""))
    if RunQemu.report(judge(text), timed_out, args.time_limit, output):
        print("--- end of serial log ---\n" + RunQemu.ANSI.sub("", text)[-4000:])
        return 1
    for number, (lines, lasterror) in sorted(outputs(text).items()):
        print("Shell> ZuleTool %s" % COMMANDS[number][0])
        print("\n".join(lines))
        print("(%%lasterror%% %s)" % lasterror)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""zulesim --image with --app: ZuleTool.efi run after the driver's boot in
the same emulated machine.

Usage: app-checks.py ZULESIM IMAGE TOOL WORK_DIR

- every command of the tool against healthy firmware, against firmware
  faults (no answer, the ready bit dropping after the request or in the
  middle of a reply, the firmware asking for a reset, replies longer than
  their client's answer, firmware that never comes up) and with bad
  arguments: its status in the JSON and the lines it printed;
- several applications in one boot: in order, each with its own arguments,
  their lines in the last boot's log (channel console) between the start
  and the result of each, app_status the last one's;
- no protocol (Setup keeps the driver off), and a last boot that ended in a
  reset, where nothing runs;
- the command line's refusals: exit 2, one line naming the problem, nothing
  on standard output.
"""
import json
import os
import sys

from cli_checks import check, failures
import cli_checks


def zulesim(args):
    return cli_checks.run(ZULESIM, args)


def run_apps(apps, sets=()):
    """The JSON report of one run with `apps`, a list of argument strings."""
    args = ["--image", IMAGE, "--json"]
    for s in sets:
        args += ["--set", s]
    for a in apps:
        args += ["--app", TOOL] + (["--app-args", a] if a is not None else [])
    done = zulesim(args)
    if done.returncode != 0:
        failures.append(f"{apps} {sets}: exit {done.returncode}: {done.stderr.strip()[:200]}")
        return None
    return json.loads(done.stdout)


# (faults, arguments, status, lines the output must hold, in order)
STATUS_LINES = ["hfsts1: 0x00000205", "hfsts1_state: normal (5)", "hfsts1_ready: yes", "hfsts1_error_code: 0",
                "hfsts1_host_init_refused: no", "hfsts1_operating_mode: 0", "orvo_mode: 0"]
CASES = [
    ([], "status", "EFI_SUCCESS", STATUS_LINES + ["result: EFI_SUCCESS"]),
    ([], "versions", "EFI_SUCCESS",
     ["interface_version: 1.2", "interface_info: 0x0000", "firmware_version: 1.12.3.40",
      "setup_interface_version: 1.2", "setup_firmware_version: 1.12.3.40", "result: EFI_SUCCESS"]),
    ([], "setup", "EFI_SUCCESS",
     ["setup_size: 3458", "orvo_enable: 1", "interface_version: 1.2", "firmware_version: 1.12.3.40",
      "orvo_status: 0x00000205", "zule2_status: 0x00000205", "eop_status: absent", "result: EFI_SUCCESS"]),
    # The interface-version client answers the same question on any function.
    ([], "send 0 0 0x20 01", "EFI_SUCCESS", ["reply_length: 7", "reply: 01 01 02 00 00 00 00"]),
    ([], "send 1 0 0x20 01", "EFI_SUCCESS", ["reply_length: 7", "reply: 01 01 02 00 00 00 00"]),
    ([], "primary 0x80010020 01", "EFI_SUCCESS",
     ["reply_header: 0x80070020", "reply_length: 7", "reply: 01 01 02 00 00 00 00"]),
    # ZULE-2's host side is not up until a send brings it up.
    ([], "read 1 --no-wait", "EFI_DEVICE_ERROR", ["ReadMsg: EFI_DEVICE_ERROR", "result: EFI_DEVICE_ERROR"]),
    # Nothing waits in ZULE-1's firmware buffer after the boot.
    ([], "read 0 --no-wait", "EFI_NO_RESPONSE", ["ReadMsg: EFI_NO_RESPONSE"]),
    ([], "read 0", "EFI_TIMEOUT", ["ReadMsg: EFI_TIMEOUT"]),
    # The driver hid ZULE-3 at start-up.
    ([], "send 4 0 0x20 01", "EFI_DEVICE_ERROR", ["SendwAck: EFI_DEVICE_ERROR"]),
    ([], "reset", "EFI_SUCCESS", ["result: EFI_SUCCESS"]),
    ([], "wait", "EFI_SUCCESS", ["result: EFI_SUCCESS"]),
    ([], "help", "EFI_SUCCESS", ["ZuleTool status: HfSts1 of ZULE-1, decoded, and the operating mode"]),
    (["no_reply"], "versions", "EFI_NO_RESPONSE",
     ["interface_query: EFI_NO_RESPONSE", "firmware_query: EFI_NO_RESPONSE", "setup_interface_version: 1.2",
      "result: EFI_NO_RESPONSE"]),
    (["no_reply"], "send 0 0 0x20 01", "EFI_TIMEOUT", ["SendwAck: EFI_TIMEOUT", "result: EFI_TIMEOUT"]),
    (["no_reply"], "status", "EFI_SUCCESS", STATUS_LINES),
    # The primary transport resets the interface and asks again.
    (["drop_ready_mid_packet"], "versions", "EFI_SUCCESS",
     ["interface_version: 1.2", "firmware_version: 1.12.3.40", "result: EFI_SUCCESS"]),
    (["no_reply"], "primary 0x80010020 01", "EFI_NO_RESPONSE", ["PrimarySendwAck: EFI_NO_RESPONSE"]),
    # The firmware drops its ready bit once the request is in: the primary
    # transport runs the reset handshake and asks again.
    (["drop_ready_after_request"], "primary 0x80010020 01", "EFI_SUCCESS",
     ["reply_header: 0x80070020", "reply: 01 01 02 00 00 00 00"]),
    (["reset_raised"], "versions", "EFI_SUCCESS", ["interface_version: 1.2", "firmware_version: 1.12.3.40"]),
    # A reply longer than its client's answer but within the room is shown as it came.
    (["oversized_reply"], "primary 0x80010020 01", "EFI_SUCCESS", ["reply_header: 0x80270020", "reply_length: 39"]),
    (["oversized_reply"], "versions", "EFI_BUFFER_TOO_SMALL",
     ["interface_query: EFI_BUFFER_TOO_SMALL", "firmware_query: EFI_BUFFER_TOO_SMALL",
      "result: EFI_BUFFER_TOO_SMALL"]),
    (["oversized_reply"], "send 0 0 0x20 01", "EFI_DEVICE_ERROR", ["SendwAck: EFI_DEVICE_ERROR"]),
    (["never_ready"], "wait", "EFI_TIMEOUT", ["PrimaryWaitOrvoReady: EFI_TIMEOUT", "result: EFI_TIMEOUT"]),
    (["never_ready"], "reset", "EFI_TIMEOUT", ["PrimaryInitialize: EFI_TIMEOUT"]),
    ([], "send 9 0 0x20 01", "EFI_INVALID_PARAMETER",
     ["usage: ZuleTool send FUNCTION HOST ORVO HEX... (FUNCTION is 0, 1 or 4: '9')"]),
    ([], "send 0 0 0x20 0g", "EFI_INVALID_PARAMETER",
     ["usage: ZuleTool send FUNCTION HOST ORVO HEX... (HEX is pairs of hex digits: '0g')"]),
    ([], "frob", "EFI_INVALID_PARAMETER",
     ["usage: ZuleTool status|versions|setup|send|primary|read|reset|wait|help (unknown command: 'frob')"]),
    ([], None, "EFI_INVALID_PARAMETER",
     ["usage: ZuleTool status|versions|setup|send|primary|read|reset|wait|help (no command)"]),
]


def holds(lines, want):
    at = 0
    for line in lines:
        if at < len(want) and line == want[at]:
            at += 1
    return at == len(want)


def commands():
    for faults, args, status, want in CASES:
        sets = ["firmware.faults=" + json.dumps(faults)] if faults else []
        report = run_apps([args], sets)
        if report is None:
            continue
        app = report["apps"][0]
        what = f"{faults} {args!r}"
        check(app["status"] == status and report["app_status"] == status,
              f"{what}: status {app['status']} (app_status {report['app_status']}), want {status}")
        check(holds(app["console"].splitlines(), want), f"{what}: printed {app['console']!r}, want {want}")
        check(app["args"] == (args or "") and app["path"] == TOOL, f"{what}: path/args {app['path']!r} {app['args']!r}")


def several_in_one_boot():
    report = run_apps(["status", "send 0 0 0x20 01", "frob"])
    if report is None:
        return
    check([a["status"] for a in report["apps"]] == ["EFI_SUCCESS", "EFI_SUCCESS", "EFI_INVALID_PARAMETER"],
          f"several: statuses {[a['status'] for a in report['apps']]}")
    check(report["app_status"] == "EFI_INVALID_PARAMETER", f"several: app_status {report['app_status']}")
    log = report["boots"][-1]["log"]
    shown = [(l["channel"], l["text"]) for l in log if l["channel"] == "console" or l["text"].startswith("StartImage")]
    want = [("call", "StartImage(ZuleTool.efi status)")]
    want += [("console", l) for l in report["apps"][0]["console"].splitlines()]
    want += [("call", "StartImage(ZuleTool.efi status) = EFI_SUCCESS"),
             ("call", "StartImage(ZuleTool.efi send 0 0 0x20 01)")]
    want += [("console", l) for l in report["apps"][1]["console"].splitlines()]
    want += [("call", "StartImage(ZuleTool.efi send 0 0 0x20 01) = EFI_SUCCESS"), ("call", "StartImage(ZuleTool.efi frob)")]
    want += [("console", l) for l in report["apps"][2]["console"].splitlines()]
    want += [("call", "StartImage(ZuleTool.efi frob) = EFI_INVALID_PARAMETER")]
    check(shown == want, f"several: the log shows {shown}, want {want}")
    times = [l["t_ns"] for l in log if "t_ns" in l]
    check(times == sorted(times), "several: the log is not in time order")
    check(report["boots"][-1]["violations"] == [], f"several: violations {report['boots'][-1]['violations']}")


def without_the_protocol_or_a_boot():
    report = run_apps(["status", "setup"], ["setup.present=false"])
    if report is not None:
        check([a["status"] for a in report["apps"]] == ["EFI_NOT_FOUND", "EFI_NOT_FOUND"],
              f"no protocol: statuses {[a['status'] for a in report['apps']]}")
        check("protocol: ZULE_PROTOCOL not found" in report["apps"][0]["console"], "no protocol: not said so")
        check("setup: EFI_NOT_FOUND" in report["apps"][1]["console"], "no Setup: not said so")
    # The end-of-post condition makes the boot reset cold: nothing runs after it.
    report = run_apps(["status"], ["firmware.hfsts2=0x800"])
    if report is not None:
        check(report["boots"][-1]["reset"] is not None, "end-of-post: the boot did not reset")
        check(report["apps"] == [{"path": TOOL, "args": "status", "status": None, "console": ""}] and
              report["app_status"] is None, f"end-of-post: apps {report['apps']}, app_status {report['app_status']}")


def refused(args, words):
    done = zulesim(args)
    lines = done.stderr.strip().split("\n")
    check(done.returncode == 2, f"{args}: exit {done.returncode}, want 2")
    check(done.stdout == "", f"{args}: wrote to standard output: {done.stdout[:80]!r}")
    check(words.lower() in lines[0].lower(), f"{args}: {words!r} not in {done.stderr!r}")


def refusals():
    text = os.path.join(WORK, "notes.efi")
    with open(text, "w") as f:
        f.write("not an image\n")
    refused(["--app", TOOL], "--app needs --image")
    refused(["--image", IMAGE, "--app-args", "status", "--app", TOOL], "no --app before it")
    refused(["--image", IMAGE, "--app", TOOL, "--app-args", "status", "--app-args", "setup"], "a second one")
    refused(["--image", IMAGE, "--app", IMAGE], "not a UEFI application")
    refused(["--image", IMAGE, "--app", text], text)
    refused(["--image", IMAGE, "--app", os.path.join(WORK, "absent.efi")], "absent.efi")
    refused(["--image", IMAGE, "--app", TOOL, "--sweep", "firmware.state=4,5"], "--sweep")


def main():
    global ZULESIM, IMAGE, TOOL, WORK
    ZULESIM, IMAGE, TOOL, WORK = sys.argv[1:5]
    os.makedirs(WORK, exist_ok=True)
    commands()
    several_in_one_boot()
    without_the_protocol_or_a_boot()
    refusals()
    for f in failures:
        print("FAIL " + f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

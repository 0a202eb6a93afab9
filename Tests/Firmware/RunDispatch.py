#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots the test firmware image once for one scenario and judges what the
DXE core did with ZuleDxe.

The test image is the shipped one plus a status-code probe driver. The
evidence comes from three places: QEMU's debug console, where the probe
writes one line per DXE pass and the text of every status code (the driver's
trace lines), followed by the boot application's report of ZuleDxe's loaded
image; and the variables file, read after QEMU has exited. The variables a
scenario needs are written into the file before the boot, which saves one.
Resets stay inside the QEMU process, on the same variables file, and the
application's shutdown ends it.
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "Uefi"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Tools", "firmware"))
import RunQemu  # noqa: E402
import setupfields  # noqa: E402
import zulefw  # noqa: E402

ZULE_DXE_FILE = "87922E26-00D3-47B3-8781-BF922CA3461D"
DXE_VOLUME = zulefw.guid_text(zulefw.DXE_VOLUME)
SETUP_GUID = setupfields.VENDOR_GUID
ZULE_GUID = "237B7CD6-B690-4046-8014-E9E581219313"  # ZULE_PROTOCOL, and the vendor of EOPStatus
TEST_VENDOR = "7B79434F-505D-4E51-B930-D3F91C5A5C5F"
ATTRIBUTES = 7  # non-volatile, boot-service and runtime access
SETUP_SIZE = setupfields.MAX_SIZE
HFSTS2_EOP_CONDITION = 1 << 11

NORMAL_TRACES = [
    "MORIX: OrvoStatus = 205",
    "MORIX: ORVO Status is Normal",
    # Nothing answers behind ZULE-1's registers, so both queries fail.
    "Get ORVO-BIOS Interface version request status = EFI_DEVICE_ERROR",
    "MORIX: Major Ver = 1; Minor Ver = 2 in ORVO firmware",
    "MORIX: Major Ver = 1; Minor Ver = 2 in QUARNE",
    "MORIX: Error! The reported version of MORIX FW is wrong.(0.0.0.0)",
]


def seeded_setup():
    """A Setup record with the option on and none of the driver's start values in its fields."""
    data = bytearray((0xA0 + i) & 0xFF for i in range(SETUP_SIZE))
    data[setupfields.ORVO_ENABLE] = 1
    return data


def put32(setup, offset, value):
    setup[offset:offset + 4] = value.to_bytes(4, "little")


def start_values(setup, orvo_status):
    """The driver's fields as it sets them before the firmware steps: versions zero, statuses not read."""
    setup[setupfields.INTERFACE_MAJOR:setupfields.ORVO_STATUS] = bytes(setupfields.ORVO_STATUS -
                                                                         setupfields.INTERFACE_MAJOR)
    put32(setup, setupfields.ORVO_STATUS, orvo_status)
    put32(setup, setupfields.ZULE2_STATUS, setupfields.STATUS_NOT_READ)
    setup[setupfields.INTERFACE_INFO:setupfields.DRIVER_FIELDS_END] = bytes(2)
    return setup


def queried(setup, eop_after_reset):
    """After the queries found nothing: interface version 1.2 by default; ZULE-2 absent."""
    start_values(setup, 0x205)
    setup[setupfields.EOP_CONDITION] = eop_after_reset
    setup[setupfields.INTERFACE_MAJOR], setup[setupfields.INTERFACE_MINOR] = 1, 2
    return setup


# Each scenario: whether the stand-in device is at 0:22.0, the status words
# the app brings in before the pass that counts, the DXE passes one run makes,
# the trace lines of the last pass (and of the one before, when it matters),
# whether the protocol is on the driver's image handle, and the variables
# expected afterwards (None: absent).
SCENARIOS = {
    "setup-absent": dict(
        device=False, setup=None, status=None, passes=1,
        traces=["ORVO is disabled in setup or setup is not valid E"], protocol="no",
        want_setup=None, want_eop=None),
    "device-disabled": dict(
        device=False, setup=seeded_setup(), status=None, passes=1,
        traces=["Zule device is disabled"], protocol="no",
        want_setup=start_values(seeded_setup(), 0xFFFFFFFF), want_eop=None),
    # The app writes HfSts1 = 0x205 and resets warm: two passes.
    "normal": dict(
        device=True, setup=seeded_setup(), status=(0x205, 0), passes=2,
        traces=NORMAL_TRACES, protocol="yes",
        want_setup=queried(seeded_setup(), 0xE1), want_eop=None),
    # The condition appears on the second pass, which resets cold; the third
    # records it and does not reset again.
    "end-of-post": dict(
        device=True, setup=seeded_setup(), status=(0x205, HFSTS2_EOP_CONDITION), passes=3,
        before=NORMAL_TRACES[:2], traces=NORMAL_TRACES, protocol="yes",
        want_setup=queried(seeded_setup(), 1), want_eop=b"\x01"),
}


def passes(debug_text):
    """The lines of each DXE pass, split at the probe's pass line."""
    out = []
    for line in debug_text.splitlines():
        if line.startswith("probe: DXE pass"):
            out.append([])
        elif out:
            out[-1].append(line)
    return out


def traces(lines):
    return [l[len("probe: text "):] for l in lines if l.startswith("probe: text ")]


def differences(got, want, what):
    if got == want:
        return []
    at = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
    return ["%s differ from offset %d on: got %s, want %s" % (what, at, bytes(got[at:at + 8]).hex(),
                                                             bytes(want[at:at + 8]).hex())]


def judge(scenario, debug_text, found, store):
    s = SCENARIOS[scenario]
    problems = []
    if len(found) != s["passes"]:
        problems.append("%d DXE passes, want %d" % (len(found), s["passes"]))
    if not found:
        return problems + ["the probe never ran: no DXE pass line"]
    last = found[-1]
    first = debug_text.splitlines()[0]
    if first != "probe: DXE pass, handler EFI_SUCCESS":
        problems.append("the probe did not register its handler first: %r" % first)
    if traces(last) != s["traces"]:
        problems.append("trace lines of the last pass: %r, want %r" % (traces(last)[:12], s["traces"]))
    if "before" in s and len(found) >= 2 and traces(found[-2]) != s["before"]:
        problems.append("trace lines of the pass before: %r, want %r" % (traces(found[-2])[:12], s["before"]))
    want_image = "app: driver file=%s volume=%s parent=dxe-core protocol=%s" % (ZULE_DXE_FILE, DXE_VOLUME,
                                                                               s["protocol"])
    if want_image not in last or "app: 1 loaded images from ZuleDxe's file" not in last:
        problems.append("the app's report of the last pass: %r, want %r" %
                        ([l for l in last if l.startswith("app:")], want_image))
    if "app: end" not in last:
        problems.append("the app did not finish the last pass")

    setup = store.get("Setup", SETUP_GUID)
    if s["want_setup"] is None:
        if setup is not None:
            problems.append("Setup exists after the run (%d bytes)" % len(setup[1]))
    elif setup is None:
        problems.append("Setup is missing after the run")
    else:
        if setup[0] != ATTRIBUTES:
            problems.append("Setup has attributes %d, want %d" % (setup[0], ATTRIBUTES))
        problems += differences(setup[1], s["want_setup"], "Setup bytes")
    eop = store.get("EOPStatus", ZULE_GUID)
    if s["want_eop"] is None:
        if eop is not None:
            problems.append("EOPStatus exists after the run: %r" % (eop,))
    elif eop != (ATTRIBUTES, s["want_eop"]):
        problems.append("EOPStatus is %r, want %r" % (eop, (ATTRIBUTES, s["want_eop"])))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--scenario", choices=sorted(SCENARIOS), required=True)
    parser.add_argument("--firmware-dir", required=True, help="the test image's OVMF_CODE.fd and OVMF_VARS.fd")
    parser.add_argument("--app", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--time-limit", type=float, default=120.0)
    args = parser.parse_args()
    s = SCENARIOS[args.scenario]

    code = os.path.join(args.firmware_dir, "OVMF_CODE.fd")
    RunQemu.require((code, os.path.join(args.firmware_dir, "OVMF_VARS.fd"), args.app), ": build it with `make firmware`")
    qemu = RunQemu.find_qemu(args.qemu)

    esp = RunQemu.prepare_esp(args.work_dir, args.app)
    variables = os.path.join(args.work_dir, "vars.fd")
    with open(os.path.join(args.firmware_dir, "OVMF_VARS.fd"), "rb") as f:
        store = zulefw.VariableStore(f.read(), variables)
    if s["setup"] is not None:
        store.add("Setup", SETUP_GUID, ATTRIBUTES, bytes(s["setup"]))
    if s["status"] is not None:
        store.add("ZuleDispatchStatus", TEST_VENDOR, ATTRIBUTES,
                  s["status"][0].to_bytes(4, "little") + s["status"][1].to_bytes(4, "little"))
    with open(variables, "wb") as f:
        f.write(store.data)

    debug = os.path.join(args.work_dir, "debug.log")
    extra = ["-debugcon", "file:" + debug, "-global", "isa-debugcon.iobase=0x402",
             "-serial", "file:" + os.path.join(args.work_dir, "serial.log")]
    if s["device"]:
        extra += RunQemu.MACHINE_ARGS["device22"]
    output, timed_out, elapsed = RunQemu.run_bounded(RunQemu.qemu_command(qemu, code, variables, esp, extra,
                                                                          reboot=True), args.time_limit)
    text = open(debug, errors="replace").read() if os.path.exists(debug) else ""
    with open(variables, "rb") as f:
        after = zulefw.VariableStore(f.read(), variables)
    found = passes(text)
    print("QEMU run (%s): %.1f s, %d DXE passes%s" % (args.scenario, elapsed, len(found),
                                                     ", time limit hit" if timed_out else ""))
    if RunQemu.report(judge(args.scenario, text, found, after), timed_out, args.time_limit, output):
        tail = [l for l in text.splitlines() if not re.match(r"probe: text MORIX: OrvoStatus = 0$", l)]
        print("--- debug console (without the start-up wait's polls) ---\n" + "\n".join(tail[-60:]))
        return 1
    for line in found[-1]:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())

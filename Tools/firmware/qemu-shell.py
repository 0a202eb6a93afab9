#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots a firmware image under QEMU on the terminal, to OVMF's shell.

The machine is q35 with the stand-in device (pci-testdev) at 0:22.0, and a
fresh copy of the variables file in which Setup has the ORVO option on, so
the driver takes its start-up path past the gate. The serial console, the QEMU
monitor and the debug console (the probe driver's trace lines) share the
terminal: Ctrl-A C switches between console and monitor, Ctrl-A X quits.
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import setupfields  # noqa: E402
import zulefw  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--firmware-dir", required=True, help="holds OVMF_CODE.fd and OVMF_VARS.fd")
    parser.add_argument("--work-dir", required=True, help="where the variables copy goes")
    parser.add_argument("--no-setup", action="store_true", help="boot without a Setup variable")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    args = parser.parse_args()
    code = os.path.join(args.firmware_dir, "OVMF_CODE.fd")
    try:
        with open(os.path.join(args.firmware_dir, "OVMF_VARS.fd"), "rb") as f:
            store = zulefw.VariableStore(f.read(), "OVMF_VARS.fd")
        if not args.no_setup:
            setup = bytearray(setupfields.MAX_SIZE)
            setup[setupfields.ORVO_ENABLE] = 1
            store.add("Setup", setupfields.VENDOR_GUID, 7, bytes(setup))
    except (OSError, zulefw.Refused) as e:
        sys.exit("qemu-shell: %s (build the image with `make firmware`)" % e)
    os.makedirs(args.work_dir, exist_ok=True)
    variables = os.path.join(args.work_dir, "OVMF_VARS.fd")
    with open(variables, "wb") as f:
        f.write(store.data)
    qemu = shutil.which(args.qemu)
    if qemu is None:
        sys.exit("qemu-shell: %s not found (install qemu-system-x86)" % args.qemu)
    command = [qemu, "-machine", "q35", "-m", "256", "-display", "none", "-net", "none",
               "-drive", "if=pflash,format=raw,readonly=on,file=" + code,
               "-drive", "if=pflash,format=raw,file=" + variables,
               "-device", "pci-testdev,addr=16.0",
               # The debug console writes to the terminal beside the mux, not
               # through it: a frontend added to the mux takes its input focus.
               "-chardev", "stdio,id=term,mux=on,signal=off",
               "-mon", "chardev=term", "-serial", "chardev:term",
               "-chardev", "file,id=debug,path=/dev/stdout,append=on",
               "-device", "isa-debugcon,iobase=0x402,chardev=debug"]
    print("Ctrl-A X quits QEMU, Ctrl-A C switches to its monitor and back.", flush=True)
    os.execv(qemu, command)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The firmware tool's refusals: broken inputs made from the real ones.

Every case must end with exit status 2, one line on stderr that names the
fault, nothing on stdout, and the outputs as they were: each output path
holds a marker beforehand that must survive, and no temporary file may be
left beside it.
"""
import argparse
import os
import shutil
import stat
import struct
import subprocess
import sys

CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
CODE_2M = "/usr/share/OVMF/OVMF_CODE.fd"
VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
DEPEX_GUIDS = ["1E5668E2-8481-11D4-BCF1-0080C73C8881", "6441F818-6362-4E44-B570-7DBA31DD2453"]
MARKER = b"left as it was\n"


class Inputs:
    """Broken inputs, written on first use into the work directory."""

    def __init__(self, args):
        self.args = args
        self.dir = args.work_dir

    def path(self, name, data):
        p = os.path.join(self.dir, "in", name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def pe_with(self, name, machine=None, subsystem=None, size=None, random_body=False):
        """ZuleDxe.efi with its machine or subsystem changed, or padded to `size`."""
        image = bytearray(self.read(self.args.efi))
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        if machine is not None:
            struct.pack_into("<H", image, pe + 4, machine)
        if subsystem is not None:
            struct.pack_into("<H", image, pe + 24 + 68, subsystem)
        if size is not None:
            image += os.urandom(size - len(image)) if random_body else bytes(size - len(image))
        return self.path(name, image)

    def ffs_of(self, name, pe, guid="87922E26-00D3-47B3-8781-BF922CA3461D"):
        """A firmware file built by the tool itself (which must accept these inputs)."""
        depex = os.path.join(self.dir, "in", "ok.depex")
        out = os.path.join(self.dir, "in", name)
        for command in (["depex", "--out", depex] + DEPEX_GUIDS,
                        ["ffs", "--pe", pe, "--depex", depex, "--guid", guid, "--name", "ZuleDxe", "--out", out]):
            result = subprocess.run([sys.executable, self.args.tool] + command, stderr=subprocess.PIPE)
            if result.returncode != 0:
                sys.exit("could not build a test input: %s" % result.stderr.decode())
        return out

    def code_with(self, name, offset, data, source=CODE):
        image = bytearray(self.read(source))
        image[offset:offset + len(data)] = data
        return self.path(name, image)

    def stock_dxe_guid(self):
        result = subprocess.run([sys.executable, self.args.tool, "list", "--code", CODE], stdout=subprocess.PIPE)
        return next(l.split()[0] for l in result.stdout.decode().splitlines() if " type 0x07 " in l)


def image_args(code=CODE, variables=VARS, ffs=()):
    args = ["image", "--code", code, "--vars", variables, "--preset", "0"]
    for f in ffs:
        args += ["--ffs", f]
    return args


def cases(i, a):
    """(name, arguments, a phrase the message must contain)."""
    ffs = a.ffs
    return [
        # The DXE volume.
        ("same file twice", image_args(ffs=[ffs, ffs]), "already in the DXE volume"),
        ("a file GUID the volume already has",
         image_args(ffs=[i.ffs_of("stock-guid.ffs", a.efi, guid=i.stock_dxe_guid())]), "already in the DXE volume"),
        ("a driver larger than the DXE volume's free space",
         image_args(ffs=[i.ffs_of("big.ffs", i.pe_with("big.efi", size=7 << 20 | 512 << 10))]),
         "do not fit in the DXE volume"),
        ("a driver that fits the DXE volume but not the compressed volume",
         image_args(ffs=[i.ffs_of("noise.ffs", i.pe_with("noise.efi", size=3 << 20, random_body=True))]),
         "more than the compressed volume has room for"),
        # The layout of the code image.
        ("the 2 MB code image", image_args(code=CODE_2M, ffs=[ffs]), "unexpected layout"),
        ("no volume signature", image_args(code=i.code_with("no-signature.fd", 40, b"_FVX"), ffs=[ffs]),
         "no volume signature"),
        ("a bad volume header checksum", image_args(code=i.code_with("checksum.fd", 50, b"\x00\x00"), ffs=[ffs]),
         "bad volume header checksum"),
        ("another name for the first volume",
         image_args(code=i.code_with("renamed.fd", 0x60, b"\x00" * 16), ffs=[ffs]), "is named"),
        ("a corrupted LZMA stream", image_args(code=i.code_with("stream.fd", 0x20000, b"\x55" * 64), ffs=[ffs]),
         "LZMA"),
        ("a variables file that is no variable store", image_args(variables=CODE, ffs=[ffs]),
         "not a variable store"),
        ("a missing code image", image_args(code=os.path.join(a.work_dir, "absent.fd"), ffs=[ffs]),
         "No such file"),
        ("a firmware file with a bad header checksum",
         image_args(ffs=[i.path("bad-checksum.ffs", bytes([i.read(ffs)[0] ^ 1]) + i.read(ffs)[1:])]),
         "bad header checksum"),
        # The driver image.
        ("an application, not a driver",
         ["ffs", "--pe", a.app, "--depex", VARS, "--guid", DEPEX_GUIDS[0], "--name", "x"], "subsystem 10"),
        ("a 32-bit image", ["ffs", "--pe", i.pe_with("ia32.efi", machine=0x14C), "--depex", VARS,
                            "--guid", DEPEX_GUIDS[0], "--name", "x"], "x86-64"),
        ("a runtime driver", ["ffs", "--pe", i.pe_with("runtime.efi", subsystem=12), "--depex", VARS,
                              "--guid", DEPEX_GUIDS[0], "--name", "x"], "subsystem 12"),
        ("no PE image at all", ["ffs", "--pe", i.path("text.efi", b"not an image\n"), "--depex", VARS,
                                "--guid", DEPEX_GUIDS[0], "--name", "x"], "not a PE image"),
        ("an image too large to read", ["ffs", "--pe", i.pe_with("huge.efi", size=9 << 20), "--depex", VARS,
                                        "--guid", DEPEX_GUIDS[0], "--name", "x"], "more than a driver image"),
        ("a dependency expression without END",
         ["ffs", "--pe", a.efi, "--depex", i.path("open.depex", bytes([2]) + bytes(16)), "--guid", DEPEX_GUIDS[0],
          "--name", "x"], "no END"),
        ("a GUID that is none", ["depex", "1E5668E2-8481"], "not a GUID"),
    ]


def outputs_for(arguments, work_dir, case):
    """Adds output options whose paths hold the marker; returns the full arguments and the paths."""
    out = os.path.join(work_dir, "out-%d" % case)
    os.makedirs(out, exist_ok=True)
    command = arguments[0]
    names = {"image": ["--out-code", "--out-vars"], "ffs": ["--out"], "depex": ["--out"]}[command]
    paths = []
    for option in names:
        p = os.path.join(out, option.strip("-"))
        with open(p, "wb") as f:
            f.write(MARKER)
        paths.append(p)
        arguments = arguments[:1] + [option, p] + arguments[1:]
    return arguments, paths, out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for option in ("--tool", "--ffs", "--efi", "--app", "--work-dir"):
        parser.add_argument(option, required=True)
    a = parser.parse_args()
    shutil.rmtree(a.work_dir, ignore_errors=True)
    os.makedirs(a.work_dir)
    i = Inputs(a)
    problems = []
    for case, (name, arguments, phrase) in enumerate(cases(i, a)):
        full, paths, out = outputs_for(arguments, a.work_dir, case)
        result = subprocess.run([sys.executable, a.tool] + full, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        stderr = result.stderr.decode(errors="replace")
        lines = stderr.splitlines()
        if result.returncode != 2 or len(lines) != 1 or phrase not in lines[0] or result.stdout:
            problems.append("%s: exit %d, stderr %r, stdout %r; want exit 2 and one line with %r" %
                            (name, result.returncode, stderr[-300:], result.stdout[-100:], phrase))
        changed = [p for p in paths if open(p, "rb").read() != MARKER]
        left = sorted(set(os.listdir(out)) - {os.path.basename(p) for p in paths})
        if changed or left:
            problems.append("%s: outputs touched %r, files left %r" % (name, changed, left))
        print("%-62s %s" % (name, lines[0] if lines else "(no message)"))
    problems += output_into_a_pipe(a)
    for p in problems:
        print("problem: " + p)
    return 1 if problems else 0


def output_into_a_pipe(a):
    """An output that is not a regular file (a pipe here, /dev/null for a user)
    is written in place: renaming a temporary file over it would replace the
    node itself, which as root breaks /dev/null for the whole machine."""
    fifo = os.path.join(a.work_dir, "pipe")
    os.mkfifo(fifo)
    # Both ends open before the tool starts, so neither side waits for a
    # partner: the tool's open succeeds at once, and the end of the pipe is
    # seen once the tool and this writer have closed it, whatever the tool did.
    # A depex is far smaller than a pipe's buffer, so nobody needs to drain it
    # while the tool runs.
    source = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    keep = os.open(fifo, os.O_WRONLY)
    os.set_blocking(source, True)
    result = subprocess.run([sys.executable, a.tool, "depex", "--out", fifo] + DEPEX_GUIDS, stderr=subprocess.PIPE)
    os.close(keep)
    received = b""
    while True:
        chunk = os.read(source, 65536)
        if not chunk:
            break
        received += chunk
    os.close(source)
    print("%-62s exit %d, %d bytes through the pipe" % ("depex into a pipe", result.returncode, len(received)))
    if result.returncode != 0 or len(received) != 36 or not stat.S_ISFIFO(os.lstat(fifo).st_mode):
        return ["depex into a pipe: exit %d, %d bytes, pipe %s" %
                (result.returncode, len(received), "kept" if stat.S_ISFIFO(os.lstat(fifo).st_mode) else "replaced")]
    return []


if __name__ == "__main__":
    sys.exit(main())

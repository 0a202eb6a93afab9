#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Compiles ZuleConsumer.c against the published headers as a platform would.

The include path is the stand-in for the platform's Uefi.h, then the
package's Include/ and EdkII/Include/; the flags are strict C11. Every
header under Include/ must also compile alone, first in its translation
unit, as C11 and (with --cxx) as C++17, so a new published header is held
to the same terms. With
--breaches, a scratch copy of the headers gets one planted change at a time
that a consumer built against the old header would get wrong (a calling
convention, a parameter's type, the order of parameters or slots), and every
one must fail to compile, on the consumer's line that names the slot; the
unchanged copy must compile first.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CONSUMER = os.path.join(HERE, "ZuleConsumer.c")
STAND_IN = os.path.join(HERE, "MdePkgStandIn")
FLAGS = ["-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic"]
CXX_FLAGS = ["-x", "c++", "-std=c++17", "-Wall", "-Wextra", "-Werror", "-pedantic"]
HEADER = os.path.join("Include", "Protocol", "ZuleProtocol.h")

# (what is planted, pattern in ZuleProtocol.h, replacement, the slot the consumer must fail on)
BREACHES = [
    ("slot 10 loses EFIAPI", r"\(EFIAPI \*ZULE_GET_ORVO_MODE\)", "(*ZULE_GET_ORVO_MODE)", "GetOrvoMode"),
    ("slot 9's Length becomes UINTN", r"(\*ZULE_SEND_MSG\)[^;]*?)IN UINT32 Length", r"\1IN UINTN Length", "SendMsg"),
    ("slot 4's HostAddress becomes UINT32", r"(\*ZULE_SEND_W_ACK\)[^;]*?)IN UINT8 HostAddress",
     r"\1IN UINT32 HostAddress", "SendwAck"),
    ("slot 8's Blocking and Message change places", r"IN UINT32 Blocking,(\s*)OUT UINT32 \*Message",
     r"OUT UINT32 *Message,\1IN UINT32 Blocking", "ReadMsg"),
    ("slot 2 gains a parameter", r"(\*ZULE_PRIMARY_WAIT_ORVO_READY\) )\(VOID\)", r"\1(IN UINT32 ZuleFunction)",
     "PrimaryWaitOrvoReady"),
    ("slots 8 and 9 change places", r"(ZULE_READ_MSG +ReadMsg;)(\s*)(ZULE_SEND_MSG +SendMsg;)", r"\3\2\1",
     "ReadMsg"),
    # Slots of one type: only the offsets tell them apart.
    ("slots 0 and 2 change places",
     r"(ZULE_PRIMARY_INITIALIZE +PrimaryInitialize;)(\s*ZULE_GET_ORVO_STATUS +GetOrvoStatus;\s*)"
     r"(ZULE_PRIMARY_WAIT_ORVO_READY +PrimaryWaitOrvoReady;)", r"\3\2\1", "PrimaryInitialize"),
    ("FlowControlAddress becomes UINT32", r"UINT8 FlowControlAddress;", "UINT32 FlowControlAddress;",
     "FlowControlAddress"),
]


def compile_c(cc, root, source, out_dir, flags=FLAGS):
    """(exit status, diagnostics) of compiling source against the headers under root."""
    name = os.path.splitext(os.path.basename(source))[0]
    command = [cc] + flags + ["-I" + STAND_IN, "-I" + os.path.join(root, "Include"),
                              "-I" + os.path.join(root, "EdkII", "Include"),
                              "-c", source, "-o", os.path.join(out_dir, name + ".o")]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return run.returncode, run.stdout


def compile_consumer(cc, root, out_dir):
    return compile_c(cc, root, CONSUMER, out_dir)


def compile_each_header(compilers, root, out_dir):
    """[(header, language, diagnostics)] of the published headers that do not compile on their own."""
    include = os.path.join(root, "Include")
    failed = []
    for folder, _, files in sorted(os.walk(include)):
        for header in sorted(f for f in files if f.endswith(".h")):
            relative = os.path.relpath(os.path.join(folder, header), include).replace(os.sep, "/")
            unit = os.path.join(out_dir, "alone-" + relative.replace("/", "-")[:-2] + ".c")
            with open(unit, "w") as f:
                f.write("#include <%s>\n" % relative)
            for language, compiler, flags in compilers:
                status, diagnostics = compile_c(compiler, root, unit, out_dir, flags)
                if status != 0:
                    failed.append((relative, language, diagnostics))
    return failed


def failing_lines(diagnostics):
    """The consumer's source lines the compiler reported errors on."""
    source = open(CONSUMER).read().splitlines()
    lines = set()
    for m in re.finditer(r"ZuleConsumer\.c:(\d+):(?:\d+:)? error", diagnostics):
        number = int(m.group(1))
        if 0 < number <= len(source):
            lines.add(source[number - 1])
    return lines


def breaches(cc, source, work):
    probe = os.path.join(work, "probe")
    problems = []
    for what, pattern, replacement, slot in [("nothing", None, None, None)] + BREACHES:
        shutil.rmtree(probe, ignore_errors=True)
        for folder in ("Include", "EdkII"):
            shutil.copytree(os.path.join(source, folder), os.path.join(probe, folder))
        if pattern is not None:
            path = os.path.join(probe, HEADER)
            text = open(path).read()
            planted, count = re.subn(pattern, replacement, text)
            if count != 1:
                problems.append("%s: the pattern matches %d times in %s, not once" % (what, count, HEADER))
                continue
            with open(path, "w") as f:
                f.write(planted)
        status, diagnostics = compile_consumer(cc, probe, work)
        if pattern is None:
            if status != 0:
                # Without a clean baseline every failure below would prove nothing.
                print(diagnostics, end="")
                return ["the unchanged copy of the headers does not compile"]
            print("unchanged: compiles")
            continue
        if status == 0:
            problems.append("%s: the consumer still compiles" % what)
        elif not any(re.search(r"\b%s\b" % slot, line) for line in failing_lines(diagnostics)):
            problems.append("%s: the compile failed, but on no line naming %s:\n%s" % (what, slot, diagnostics))
        else:
            print("%s: fails on %s, as it must" % (what, slot))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cc", required=True, help="the C compiler")
    parser.add_argument("--cxx", help="a C++ compiler, to compile each header alone as C++ too")
    parser.add_argument("--source", required=True, help="the checkout")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--breaches", action="store_true", help="plant each breach in a scratch copy")
    args = parser.parse_args()
    os.makedirs(args.work_dir, exist_ok=True)
    if args.breaches:
        problems = breaches(args.cc, args.source, args.work_dir)
        for p in problems:
            print("problem: " + p)
        return 1 if problems else 0
    status, diagnostics = compile_consumer(args.cc, args.source, args.work_dir)
    print(diagnostics, end="")
    print("the consumer compiles against the published headers" if status == 0 else "the consumer does not compile")
    compilers = [("C11", args.cc, FLAGS)] + ([("C++17", args.cxx, CXX_FLAGS)] if args.cxx else [])
    failed = compile_each_header(compilers, args.source, args.work_dir)
    for header, language, diagnostics in failed:
        print(diagnostics, end="")
        print("problem: Include/%s does not compile on its own as %s" % (header, language))
    if not failed:
        print("every published header compiles on its own as %s" % " and ".join(c[0] for c in compilers))
    return 0 if status == 0 and not failed else 1


if __name__ == "__main__":
    sys.exit(main())

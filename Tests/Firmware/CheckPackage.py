#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The EDK II integration package agrees with the code and the built file.

Every GUID the package declares must be the value the published headers or
the driver's sources use; the binary INF's FILE_GUID must be the name of the
built ZuleDxe.ffs, the GUID the build gives it and the one the integration
guide states; its dependency names must be the GUIDs the file's dependency
expression pushes; and every name the INF uses from this package must be
declared by it. That the INF's binaries make the file is CheckFdfRule.py's
to show, from the build tree it is given.
"""
import argparse
import os
import re
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Tools", "firmware"))
sys.path.insert(0, HERE)
import zulefw  # noqa: E402
from EdkFiles import defines as inf_defines, sections  # noqa: E402

C_GUID = re.compile(r"\{\s*0x([0-9A-Fa-f]+)\s*,\s*0x([0-9A-Fa-f]+)\s*,\s*0x([0-9A-Fa-f]+)\s*,\s*\{([^}]*)\}\s*\}")
TEXT_GUID = r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}"

# Where each declared GUID is used in the code: a file and text just before the value.
SOURCES = {
    "gZuleProtocolGuid": ("Include/Protocol/ZuleProtocol.h", "#define ZULE_PROTOCOL_GUID"),
    "gZuleSetupVariableGuid": ("Include/Guid/ZuleSetupFields.h", "#define ZULE_SETUP_VENDOR_GUID"),
    # EOPStatus is kept under the protocol's GUID.
    "gZuleEopStatusVariableGuid": ("Include/Protocol/ZuleProtocol.h", "#define ZULE_PROTOCOL_GUID"),
    "gZuleStartupEventGroupGuid": ("ZuleDxe/ZuleDxe.cpp", "mZuleEventGroupGuid ="),
    "gZuleDebugOutputProtocolGuid": ("Diagnostics/DebugLib.cpp", "gDebugOutputProtocolGuid ="),
}
# The EDK II names of the dependency the INF states, by value.
PLATFORM_GUIDS = {
    "gEfiVariableArchProtocolGuid": "1E5668E2-8481-11D4-BCF1-0080C73C8881",
    "gEfiVariableWriteArchProtocolGuid": "6441F818-6362-4E44-B570-7DBA31DD2453",
}


def c_guid(text):
    m = C_GUID.match(text.strip())
    if not m:
        return None
    tail = [int(b, 16) for b in re.findall(r"0x([0-9A-Fa-f]+)", m.group(4))]
    return uuid.UUID(fields=(int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), tail[0], tail[1],
                             int.from_bytes(bytes(tail[2:]), "big")))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True)
    parser.add_argument("--ffs", required=True)
    args = parser.parse_args()
    src = lambda p: os.path.join(args.source, p)
    problems = []

    dec = sections(src("ZuleDxePkg.dec"))
    declared = {}
    for line in dec.get("Guids", []) + dec.get("Protocols", []):
        name, value = (s.strip() for s in line.split("=", 1))
        declared[name] = c_guid(value)
    for name, (path, anchor) in SOURCES.items():
        text = open(src(path)).read()
        at = text.find(anchor)
        want = c_guid(re.sub(r"\\\n", " ", text[at + len(anchor):])) if at >= 0 else None
        if want is None:
            problems.append("%s: no GUID after %r" % (path, anchor))
        elif declared.get(name) != want:
            problems.append("%s is %s in the package, %s in %s" % (name, declared.get(name), want, path))
    for include in dec.get("Includes", []):
        if not os.path.isdir(src(include)):
            problems.append("the package exports %s, which does not exist" % include)

    inf = sections(src("ZuleDxe.inf"))
    defines = inf_defines(inf)
    file_guid = uuid.UUID(defines.get("FILE_GUID", "0" * 32))
    with open(args.ffs, "rb") as f:
        ffs = zulefw.parse_ffs(f.read(), args.ffs)
    if uuid.UUID(bytes_le=ffs.name) != file_guid:
        problems.append("FILE_GUID %s, but ZuleDxe.ffs is named %s" % (file_guid, uuid.UUID(bytes_le=ffs.name)))
    if defines.get("MODULE_TYPE") != "DXE_DRIVER" or defines.get("BASE_NAME") != ffs.ui_name:
        problems.append("module type %r and name %r, want DXE_DRIVER and %r" %
                        (defines.get("MODULE_TYPE"), defines.get("BASE_NAME"), ffs.ui_name))
    build = open(src("cmake/Uefi.cmake")).read()
    m = re.search(r"set\(ZULE_DXE_FILE_GUID (%s)\)" % TEXT_GUID, build)
    if not m or uuid.UUID(m.group(1)) != file_guid:
        problems.append("the build names the file %s, the INF %s" % (m and m.group(1), file_guid))
    guide = open(src("docs/edk2-integration.md")).read()
    if str(file_guid).upper() not in guide:
        problems.append("docs/edk2-integration.md does not state the file GUID %s" % str(file_guid).upper())

    depex = " ".join(inf.get("Depex", [])).split()
    names = [w for w in depex if w not in ("AND",)]
    if depex != " AND ".join(names).split() or \
            [PLATFORM_GUIDS.get(n) for n in names] != [str(uuid.UUID(bytes_le=g)).upper() for g in ffs.depex_guids]:
        problems.append("the INF's [Depex] %r does not state the file's dependency %r" %
                        (depex, [str(uuid.UUID(bytes_le=g)).upper() for g in ffs.depex_guids]))

    for section in ("Protocols", "Guids"):
        for line in inf.get(section, []):
            name = line.split()[0]
            if name.startswith("gZule") and name not in declared:
                problems.append("the INF uses %s, which the package does not declare" % name)

    for p in problems:
        print("problem: " + p)
    if not problems:
        print("package, INF, headers and ZuleDxe.ffs agree (file %s)" % str(file_guid).upper())
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

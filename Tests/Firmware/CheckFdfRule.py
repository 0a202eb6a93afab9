#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The FDF rule a platform pastes gives exactly the firmware file we ship.

Reads the lines a platform pastes from docs/edk2-integration.md (its `dsc`
and `fdf` blocks), checks that they are only the module line, the INF line
with its RuleOverride and the rule, then builds the firmware file the way
the rule describes: its file type, named by the INF's FILE_GUID, with its
sections in its order, leaf sections from the INF's binaries of that type
and extension, the UI string with the INF's BASE_NAME. The builder here is
written from the firmware-file layout alone and shares no code with the
image tool, so a fault in one is not mirrored in the other. The result must
equal the build's ZuleDxe.ffs byte for byte.

The INF's binaries lie in the checkout's build/uefi for a platform; the test
reads them from the UEFI build tree it is given instead.
"""
import argparse
import os
import re
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import EdkFiles  # noqa: E402

GUIDE = os.path.join("docs", "edk2-integration.md")
PACKAGE = "ZuleDxePkg"
BUILD_PREFIX = "build/uefi/"

# Firmware-file layout: a 24-byte header {Name GUID, HeaderChecksum, FileChecksum,
# Type, Attributes, Size[3], State}, then sections at 4-byte offsets, each a
# 4-byte header {Size[3], Type} and its body.
FILE_TYPES = {"DRIVER": 0x07}
LEAF_SECTION_TYPES = {"DXE_DEPEX": 0x13, "PE32": 0x10}
SECTION_USER_INTERFACE = 0x15
FILE_HEADER_SIZE = 24
FILE_CHECKSUM_NONE = 0xAA  # the checksum attribute is clear
FILE_STATE = 0x07 ^ 0xFF  # header construction, header valid, data valid; erase polarity 1
MAX_SIZE = 1 << 24


class Refused(Exception):
    pass


def paste_blocks(path):
    """[(info, [line, ...])] of the fenced blocks tagged dsc or fdf."""
    blocks, current = [], None
    for line in open(path).read().splitlines():
        fence = re.match(r"\s*```(\w*)\s*$", line)
        if fence and current is None:
            current = (fence.group(1), [])
        elif fence:
            if current[0] in ("dsc", "fdf"):
                blocks.append(current)
            current = None
        elif current is not None:
            current[1].append(line)
    return blocks


def code(lines):
    """The lines that are not blank and not comments, stripped."""
    return [l.strip() for l in lines if l.strip() and not l.strip().startswith("#")]


def expand(text, macros):
    def one(m):
        if m.group(1) not in macros:
            raise Refused("the rule uses $(%s), which this builder does not know" % m.group(1))
        return macros[m.group(1)]
    return re.sub(r"\$\((\w+)\)", one, text)


def read_pastes(path):
    """(INF path, rule override, rule lines) from the guide, which must hold nothing else to paste."""
    blocks = paste_blocks(path)
    dsc = [code(lines) for info, lines in blocks if info == "dsc"]
    fdf = [code(lines) for info, lines in blocks if info == "fdf"]
    if len(dsc) != 1 or len(dsc[0]) != 1:
        raise Refused("%s: want one dsc block of one line, found %r" % (GUIDE, dsc))
    rule_blocks = [b for b in fdf if b and b[0].startswith("[Rule.")]
    inf_lines = [b for b in fdf if b not in rule_blocks]
    if len(fdf) != 2 or len(inf_lines) != 1 or len(rule_blocks) != 1:
        raise Refused("%s: want two fdf blocks, the INF line and the rule, found %r" % (GUIDE, fdf))
    if len(inf_lines[0]) != 1:
        # A section line pasted with it would open a second section of the volume's name.
        raise Refused("%s: the FDF's INF block must be the one line that goes into the volume's section, not %r"
                      % (GUIDE, inf_lines[0]))
    m = re.match(r"INF\s+RuleOverride\s*=\s*(\w+)\s+(\S+)$", inf_lines[0][0])
    if not m:
        raise Refused("%s: the FDF's INF line %r names no RuleOverride" % (GUIDE, inf_lines[0][0]))
    override, inf = m.group(1), m.group(2)
    if dsc[0][0] != inf:
        raise Refused("%s: the DSC names %s, the FDF %s" % (GUIDE, dsc[0][0], inf))
    rule = rule_blocks[0]
    if any(l.startswith("[") for l in rule[1:]):
        raise Refused("%s: the rule's block holds more than one section: %r" % (GUIDE, rule))
    return inf, override, rule


def module_file(source, inf):
    """The checkout's file for a path the platform writes relative to PACKAGES_PATH."""
    head, _, rest = inf.partition("/")
    if head != PACKAGE or not rest:
        raise Refused("%s names %s, which is not in the package directory %s" % (GUIDE, inf, PACKAGE))
    return os.path.join(source, rest)


def binaries(inf):
    """[(file type, path)] of the INF's binaries for X64 or every architecture."""
    out = []
    for name in ("Binaries", "Binaries.common", "Binaries.X64"):
        for line in inf.get(name, []):
            parts = [p.strip() for p in line.split("|")]
            out.append((parts[0], parts[1]))
    return out


def leaf_binary(inf_binaries, file_type, extension, uefi_dir):
    found = [p for t, p in inf_binaries if t == file_type and p.endswith("." + extension)]
    if len(found) != 1:
        raise Refused("the INF has %d %s binaries ending in .%s, want 1" % (len(found), file_type, extension))
    path = found[0]
    if not path.startswith(BUILD_PREFIX):
        raise Refused("the INF's binary %s is not in %s, the UEFI build tree" % (path, BUILD_PREFIX))
    with open(os.path.join(uefi_dir, path[len(BUILD_PREFIX):]), "rb") as f:
        return f.read()


def section(type_, body):
    size = 4 + len(body)
    if size >= MAX_SIZE:
        raise Refused("a section of %d bytes needs the large-section form, which this builder does not write" % size)
    return size.to_bytes(3, "little") + bytes([type_]) + body


def build(rule, override, defines, inf_binaries, uefi_dir):
    """The firmware file the rule gives for the module, and the names of its sections."""
    m = re.match(r"\[Rule\.(\w+)\.(\w+)\.(\w+)\]$", rule[0])
    if not m:
        raise Refused("%r is not a rule's section line" % rule[0])
    arch, module_type, name = m.groups()
    if arch != "Common" or module_type != defines.get("MODULE_TYPE") or name != override:
        raise Refused("the rule %s does not apply to a %s module with RuleOverride = %s"
                      % (rule[0], defines.get("MODULE_TYPE"), override))
    macros = {"NAMED_GUID": defines["FILE_GUID"], "MODULE_NAME": defines["BASE_NAME"]}
    m = re.match(r"FILE\s+(\w+)\s*=\s*(\S+)\s*\{$", rule[1]) if len(rule) > 2 else None
    if not m or m.group(1) not in FILE_TYPES or rule[-1] != "}":
        raise Refused("the rule's FILE statement %r is not one this builder knows" % rule[1:2])
    file_type = FILE_TYPES[m.group(1)]
    file_name = uuid.UUID(expand(m.group(2), macros)).bytes_le

    sections, names = [], []
    for line in rule[2:-1]:
        leaf = re.match(r"(\w+)\s+(\w+)\s*\|\s*\.(\w+)$", line)
        ui = re.match(r'UI\s+STRING\s*=\s*"([^"]*)"$', line)
        if leaf and leaf.group(1) in LEAF_SECTION_TYPES:
            body = leaf_binary(inf_binaries, leaf.group(2), leaf.group(3), uefi_dir)
            sections.append(section(LEAF_SECTION_TYPES[leaf.group(1)], body))
            names.append("%s %d" % (leaf.group(1), len(body)))
        elif ui:
            sections.append(section(SECTION_USER_INTERFACE, (expand(ui.group(1), macros) + "\0").encode("utf-16-le")))
            names.append("UI %r" % expand(ui.group(1), macros))
        else:
            raise Refused("the rule's line %r is not one this builder knows" % line)

    body = b""
    for s in sections:
        body += b"\0" * (-len(body) % 4) + s
    size = FILE_HEADER_SIZE + len(body)
    if size >= MAX_SIZE:
        raise Refused("a file of %d bytes needs the large-file form, which this builder does not write" % size)
    # The header checksum makes the header's bytes sum to 0, counting FileChecksum and State as 0.
    header = bytearray(file_name + bytes([0, 0, file_type, 0]) + size.to_bytes(3, "little") + bytes([0]))
    header[16] = -sum(header) & 0xFF
    header[17] = FILE_CHECKSUM_NONE
    header[23] = FILE_STATE
    return bytes(header) + body, names


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, help="the checkout")
    parser.add_argument("--uefi-dir", required=True, help="the UEFI build tree whose binaries the INF names")
    parser.add_argument("--ffs", required=True, help="the firmware file the build made")
    args = parser.parse_args()
    try:
        inf_path, override, rule = read_pastes(os.path.join(args.source, GUIDE))
        inf = EdkFiles.sections(module_file(args.source, inf_path))
        made, names = build(rule, override, EdkFiles.defines(inf), binaries(inf), args.uefi_dir)
    except (Refused, OSError, KeyError, ValueError) as e:
        print("problem: %s" % e)
        return 1
    with open(args.ffs, "rb") as f:
        shipped = f.read()
    if made != shipped:
        at = next((i for i, (a, b) in enumerate(zip(made, shipped)) if a != b), min(len(made), len(shipped)))
        print("problem: the rule gives %d bytes (%s), %s has %d; first difference at offset 0x%X"
              % (len(made), ", ".join(names), args.ffs, len(shipped), at))
        return 1
    print("the rule in %s gives %s byte for byte: %d bytes, %s"
          % (GUIDE, os.path.basename(args.ffs), len(made), ", ".join(names)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks on the real driver image, build/uefi/ZuleDxe.efi.

  format  PE32+ for x86-64, subsystem EFI boot-service driver, entry point
          ZuleImageEntryPoint, only the expected sections, base relocations
          that cover the protocol table, no import table, no TLS and no
          dynamic initialisers (no .CRT$XC* contribution, no initialiser symbol).
  size    the file size and SizeOfImage, by section and by source file.
  stack   the deepest stack of the linked code: frames read from its
          disassembly, the call graph from its direct calls and tail jumps,
          and for indirect calls the function types of the optimised IR.

The UEFI build leaves beside the image its linker map (ZuleDxe.map) and the
list of the driver's sources compiled to optimised LLVM IR without link-time
optimisation (ZuleDxe.ir). The image is built with link-time optimisation, so
functions inline across files: only the linked code shows the frames that run.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
from collections import defaultdict
import os
import re
import struct
import sys
from collections import defaultdict

SIZE_AIM = 16 * 1024
SIZE_LIMIT = 32 * 1024          # twice the aim: only a gross regression fails
STACK_LIMIT = 8 * 1024          # the trace block (2 KiB) plus small frames

IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
SCN_CNT_CODE = 0x00000020
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_READ = 0x40000000
SCN_MEM_WRITE = 0x80000000
DIR_IMPORT, DIR_EXCEPTION, DIR_BASERELOC, DIR_TLS, DIR_IAT, DIR_DELAY_IMPORT = 1, 3, 5, 9, 12, 13
REL_ABSOLUTE, REL_DIR64 = 0, 10


class Report:
    """Collects check results; any failure makes the run fail."""

    def __init__(self):
        self.failures = 0

    def check(self, ok, what, detail=""):
        print("%s %s%s" % ("ok  " if ok else "FAIL", what, (": " + detail) if detail else ""))
        if not ok:
            self.failures += 1
        return ok

    def info(self, text):
        print("     " + text)


# --- PE image ----------------------------------------------------------------------

class Section:
    def __init__(self, name, vsize, rva, raw_size, raw_ptr, flags):
        self.name, self.vsize, self.rva = name, vsize, rva
        self.raw_size, self.raw_ptr, self.flags = raw_size, raw_ptr, flags


class PeImage:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, nsections, _, _, _, opt_size, self.characteristics) = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        opt = pe + 24
        (self.magic,) = struct.unpack_from("<H", data, opt)
        if self.magic != PE32_PLUS:
            self.subsystem = None
            self.sections = []
            return
        self.entry_rva, = struct.unpack_from("<I", data, opt + 16)
        self.image_base, self.section_alignment, self.file_alignment = struct.unpack_from("<QII", data, opt + 24)
        self.size_of_image, self.size_of_headers = struct.unpack_from("<II", data, opt + 56)
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, opt + 68)
        (ndirs,) = struct.unpack_from("<I", data, opt + 108)
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        at = opt + opt_size
        for i in range(nsections):
            name, vsize, rva, raw_size, raw_ptr = struct.unpack_from("<8sIIII", data, at + 40 * i)
            (flags,) = struct.unpack_from("<I", data, at + 40 * i + 36)
            self.sections.append(Section(name.rstrip(b"\0").decode(), vsize, rva, raw_size, raw_ptr, flags))

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def read(self, rva, size):
        """Bytes at an RVA as the loader lays them out (zeros past the raw data)."""
        for s in self.sections:
            if s.rva <= rva < s.rva + max(s.vsize, s.raw_size):
                offset = rva - s.rva
                raw = self.data[s.raw_ptr + offset:s.raw_ptr + min(s.raw_size, offset + size)]
                return raw + b"\0" * (size - len(raw))
        if rva + size <= self.size_of_headers:
            return self.data[rva:rva + size]
        return None

    def base_relocations(self):
        """(rva, type) of every entry; raises on a malformed table."""
        rva, size = self.directory(DIR_BASERELOC)
        table = self.read(rva, size) if size else b""
        if table is None:
            raise ValueError("relocation directory outside the image")
        entries, at = [], 0
        while at < len(table):
            page, block = struct.unpack_from("<II", table, at)
            if block < 8 or at + block > len(table):
                raise ValueError("bad relocation block at +%#x" % at)
            for i in range((block - 8) // 2):
                (entry,) = struct.unpack_from("<H", table, at + 8 + 2 * i)
                entries.append((page + (entry & 0xFFF), entry >> 12))
            at += block
        return entries


# --- Linker map ----------------------------------------------------------------------

class LinkerMap:
    """Symbols and section contributions of an lld-link /map file, by RVA."""

    SYMBOL = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\s+\S+")
    CONTRIBUTION = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+([0-9a-fA-F]{8})H\s+(\S+)")

    def __init__(self, path, image):
        self.symbols = {}           # name -> rva, public and static symbols
        self.contributions = []     # (section name in the objects, rva, length)
        base = None
        for line in open(path, errors="replace"):
            m = re.search(r"Preferred load address is ([0-9a-fA-F]+)", line)
            if m:
                base = int(m.group(1), 16)
            m = self.SYMBOL.match(line)
            if m and base is not None:
                self.symbols.setdefault(m.group(1), int(m.group(2), 16) - base)
                continue
            m = self.CONTRIBUTION.match(line)
            if m and 0 < int(m.group(1), 16) <= len(image.sections):
                section = image.sections[int(m.group(1), 16) - 1]
                self.contributions.append((m.group(4), section.rva + int(m.group(2), 16), int(m.group(3), 16)))

    def code_ranges(self):
        return [(rva, rva + length) for name, rva, length in self.contributions if name == ".text" and length]

    def functions(self):
        """{start: (names, end)} for every address in .text that carries a symbol.

        Identical functions folded by the linker share one address and keep
        all their names."""
        result = {}
        for low, high in self.code_ranges():
            starts = defaultdict(list)
            for name, rva in self.symbols.items():
                if low <= rva < high:
                    starts[rva].append(name)
            ordered = sorted(starts)
            for i, start in enumerate(ordered):
                end = ordered[i + 1] if i + 1 < len(ordered) else high
                result[start] = (sorted(starts[start]), end)
        return result


def read_list(path):
    return [l.strip() for l in open(path) if l.strip()]


# --- format ----------------------------------------------------------------------------

ALLOWED_SECTIONS = {".text", ".rdata", ".data", ".reloc"}


def check_format(report, image, linker_map):
    symbols = linker_map.symbols
    report.check(image.machine == IMAGE_FILE_MACHINE_AMD64, "machine x86-64 (0x8664)", "%#x" % image.machine)
    if not report.check(image.magic == PE32_PLUS, "PE32+ optional header (0x20b)", "%#x" % image.magic):
        return
    report.check(image.subsystem == SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER, "subsystem EFI boot-service driver (11)",
                 str(image.subsystem))
    report.check(image.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE != 0, "marked executable")
    report.check(image.characteristics & IMAGE_FILE_RELOCS_STRIPPED == 0, "relocations not stripped")

    entry = symbols.get("ZuleImageEntryPoint")
    report.check(entry is not None and image.entry_rva == entry, "entry point is ZuleImageEntryPoint",
                 "entry %#x, symbol %s" % (image.entry_rva, "%#x" % entry if entry is not None else "missing"))

    names = [s.name for s in image.sections]
    report.check(set(names) <= ALLOWED_SECTIONS and ".text" in names and ".reloc" in names,
                 "sections", " ".join(names))
    for s in image.sections:
        writable, executable = s.flags & SCN_MEM_WRITE != 0, s.flags & SCN_MEM_EXECUTE != 0
        if s.name == ".text":
            report.check(executable and not writable, ".text executable, not writable", "%#010x" % s.flags)
        elif s.name in (".data", ".rdata", ".reloc"):
            report.check(not executable and writable == (s.name == ".data"),
                         "%s %s, not executable" % (s.name, "writable" if s.name == ".data" else "read-only"),
                         "%#010x" % s.flags)

    for index, what in ((DIR_IMPORT, "import table"), (DIR_IAT, "import address table"),
                        (DIR_DELAY_IMPORT, "delay-load imports"), (DIR_TLS, "TLS directory")):
        report.check(image.directory(index)[1] == 0, "no " + what, "size %d" % image.directory(index)[1])

    try:
        relocations = image.base_relocations()
    except ValueError as e:
        report.check(False, "base relocations parse", str(e))
        return
    kinds = {t for _, t in relocations}
    dir64 = {rva for rva, t in relocations if t == REL_DIR64}
    report.check(len(dir64) > 0 and kinds <= {REL_ABSOLUTE, REL_DIR64}, "base relocations present (DIR64 only)",
                 "%d DIR64 entries, kinds %s" % (len(dir64), sorted(kinds)))
    outside = []
    for rva in sorted(dir64):
        raw = image.read(rva, 8)
        value = struct.unpack("<Q", raw)[0] if raw else None
        if value is None or not image.image_base <= value < image.image_base + image.size_of_image:
            outside.append(rva)
    report.check(not outside, "every relocated pointer points into the image",
                 ", ".join("%#x" % r for r in outside[:8]))

    # The protocol table is plain data: its eleven slots must be relocated,
    # each to a function of the image.
    table = [rva for name, rva in symbols.items() if re.match(r"^\?ZuleProtocol@@3", name) or name == "ZuleProtocol"]
    if report.check(len(table) == 1, "ZULE_PROTOCOL instance found in the map"):
        slots = [table[0] + 8 * i for i in range(11)]
        code = set(linker_map.functions())
        bad = []
        for slot in slots:
            value = struct.unpack("<Q", image.read(slot, 8))[0] - image.image_base
            if slot not in dir64 or value not in code:
                bad.append(slot)
        report.check(not bad, "all 11 protocol slots relocated to functions", ", ".join("%#x" % b for b in bad))

    initialisers = ["%s (%d bytes)" % (name, length) for name, _, length in linker_map.contributions
                    if name.startswith(".CRT$XC") and length > 0]
    initialisers += [n for n in symbols if n.startswith("??__E") or n.startswith("_GLOBAL__sub_I")]
    report.check(not initialisers, "no dynamic initialisers (no .CRT$XC* in the map, no initialiser symbol)",
                 ", ".join(initialisers[:6]))


# --- size ------------------------------------------------------------------------------

def check_size(report, image, image_path, linker_map, program):
    size = os.path.getsize(image_path)
    for s in image.sections:
        report.info("%-7s %6d bytes in the file, %6d in memory" % (s.name, s.raw_size, s.vsize))
    # Code inlined across files counts for the file of the function it landed in.
    by_source = defaultdict(int)
    for start, (names, end) in linker_map.functions().items():
        by_source[program.source_of(names) or "(no source)"] += end - start
    largest = sorted(by_source.items(), key=lambda kv: -kv[1])[:6]
    report.info("largest code by source: " + ", ".join("%s %d" % (os.path.splitext(s)[0], n) for s, n in largest))
    constants = sum(length for name, _, length in linker_map.contributions if name == ".rdata")
    report.info("constants (.rdata, merged into .text): %d bytes" % constants)
    verdict = "within the aim" if size <= SIZE_AIM else "ABOVE the aim of %d bytes" % SIZE_AIM
    report.check(size <= SIZE_LIMIT, "image size %d bytes (%.1f KiB), SizeOfImage %#x, %s"
                 % (size, size / 1024.0, image.size_of_image, verdict), "limit %d" % SIZE_LIMIT)


# --- Optimised IR: function types and direct calls per source ------------------------

# Words that may stand before a type in a define or a call, or after the type
# of a parameter: linkage, visibility, calling conventions, call markers,
# fast-math flags and parameter attributes.
SKIPPED_WORDS = {
    "private", "internal", "available_externally", "linkonce", "weak", "common", "appending", "extern_weak",
    "linkonce_odr", "weak_odr", "external", "dso_local", "dso_preemptable", "default", "hidden", "protected",
    "dllimport", "dllexport", "ccc", "fastcc", "coldcc", "win64cc", "x86_64_sysvcc", "preserve_mostcc",
    "tail", "musttail", "notail", "fast", "nnan", "ninf", "nsz", "arcp", "contract", "afn", "reassoc",
    "noundef", "zeroext", "signext", "inreg", "noalias", "nonnull", "nocapture", "readonly", "writeonly",
    "readnone", "returned", "immarg", "nofree", "nest", "noinline", "noreturn", "nounwind",
}
SKIPPED_GROUPS = re.compile(r"(align \d+|cc \d+|(dereferenceable|dereferenceable_or_null|byval|sret|inalloca|"
                            r"preallocated|elementtype|align)\()")


def skip_space(s, i):
    while i < len(s) and s[i] == " ":
        i += 1
    return i


def balanced(s, i):
    """Index past the bracket group that starts at s[i]."""
    pairs = {"(": ")", "[": "]", "{": "}", "<": ">"}
    stack, quoted = [], False
    while i < len(s):
        c = s[i]
        if quoted:
            quoted = c != '"'
        elif c == '"':
            quoted = True
        elif c in pairs:
            stack.append(pairs[c])
        elif stack and c == stack[-1]:
            stack.pop()
            if not stack:
                return i + 1
        i += 1
    raise ValueError("unbalanced: " + s)


def split_top(s):
    parts, depth, start, quoted = [], 0, 0, False
    for i, c in enumerate(s):
        if quoted:
            quoted = c != '"'
        elif c == '"':
            quoted = True
        elif c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(s[start:i])
            start = i + 1
    if s[start:].strip():
        parts.append(s[start:])
    return parts


def skip_attributes(s, i):
    """Skips the words and attribute groups of SKIPPED_WORDS and SKIPPED_GROUPS."""
    while True:
        i = skip_space(s, i)
        m = SKIPPED_GROUPS.match(s, i)
        if m:
            i = balanced(s, m.end() - 1) if m.group(0).endswith("(") else m.end()
            continue
        m = re.match(r"[a-z_]+", s[i:])
        if m and m.group(0) in SKIPPED_WORDS and (i + m.end() == len(s) or s[i + m.end()] in " ,)"):
            i += m.end()
            continue
        return i


def parse_type(s, i):
    """One LLVM type at s[i]: (canonical text, index past it)."""
    i = skip_space(s, i)
    m = re.match(r'(i\d+|void|ptr|half|float|double|x86_fp80|fp128|%"[^"]*"|%[-\w.$]+)', s[i:])
    if m:
        base, i = m.group(0), i + m.end()
        base = re.sub(r"^(%struct\.[\w$]+?)\.\d+$", r"\1", base)  # per-module renames
    elif i < len(s) and s[i] in "{[<":
        end = balanced(s, i)
        base, i = re.sub(r"\s+", " ", s[i:end]), end
    else:
        raise ValueError("no type at: " + s[i:i + 40])
    while True:
        j = skip_space(s, i)
        if j < len(s) and s[j] == "*":
            base, i = base + "*", j + 1
        elif j < len(s) and s[j] == "(" and re.match(r"\((\s*\)|.*\)\s*\*)", s[j:]) and _looks_like_fn_type(s, j):
            end = balanced(s, j)
            base, i = base + " " + canonical_params(s[j + 1:end - 1]), end
        else:
            return base, i


def _looks_like_fn_type(s, j):
    end = balanced(s, j)
    return re.match(r"\s*\*", s[end:]) is not None


def canonical_params(text):
    types = []
    for part in split_top(text):
        part = part.strip()
        if part == "...":
            types.append("...")
            continue
        t, _ = parse_type(part, skip_attributes(part, 0))
        types.append(t)
    return "(" + ", ".join(types) + ")"


class Function:
    def __init__(self, module, name, linkage_local, signature):
        self.module, self.name, self.local, self.signature = module, name, linkage_local, signature
        self.direct = []        # callee names
        self.indirect = []      # call signatures


NAME = r'@("(?:[^"\\]|\\.)*"|[-\w.$]+)'


def unquote(name):
    return name[1:-1] if name.startswith('"') else name


def read_ir(paths):
    functions = {}          # key (module or None, name) -> Function
    mentions = defaultdict(int)
    callee_uses = defaultdict(int)
    sources = {}
    for path in paths:
        current = None
        module = path
        for line in open(path, errors="replace"):
            line = line.rstrip("\n")
            m = re.match(r'source_filename = "(.*)"', line)
            if m:
                sources[path] = m.group(1)
            if line.startswith("declare "):
                continue
            for name in re.findall(NAME, line):
                mentions[unquote(name)] += 1
            if line.startswith("define "):
                m = re.search(NAME + r"\(", line)
                name = unquote(m.group(1))
                head = line[len("define "):m.start()]
                local = re.search(r"\b(internal|private)\b", head) is not None
                j = skip_attributes(head, 0)
                ret, _ = parse_type(head, j)
                params_end = balanced(line, m.end() - 1)
                signature = ret + " " + canonical_params(line[m.end():params_end - 1])
                current = Function(module, name, local, signature)
                functions[(module if local else None, name)] = current
                mentions[name] -= 1
                continue
            if line.startswith("}"):
                current = None
                continue
            if current is None:
                continue
            m = re.search(r"\bcall\b", line)
            if not m or line.lstrip().startswith(";"):
                continue
            body = line[m.end():]
            i = skip_attributes(body, 0)
            ret, i = parse_type(body, i)
            i = skip_space(body, i)
            if body[i:i + 1] == "(":                        # explicit function type (varargs)
                params_end = balanced(body, i)
                signature = ret + " " + canonical_params(body[i + 1:params_end - 1])
                i = skip_space(body, params_end)
                explicit = True
            else:
                explicit = False
            rest = body[i:]
            if rest.startswith("asm "):
                continue
            direct = re.match(NAME + r"\(", rest)
            if not direct:
                direct = re.match(r"bitcast \([^@]*" + NAME, rest)
            if direct:
                name = unquote(direct.group(1))
                callee_uses[name] += 1
                if name.startswith("llvm."):
                    for intrinsic, target in (("llvm.memset", "memset"), ("llvm.memcpy", "memcpy"),
                                              ("llvm.memmove", "memmove")):
                        if name.startswith(intrinsic):
                            current.direct.append(target)
                    continue
                current.direct.append(name)
                continue
            m = re.match(r"%[-\w.$\"]+\(", rest)
            if not m:
                raise ValueError("unreadable call in %s: %s" % (path, line.strip()))
            if not explicit:
                args_end = balanced(rest, m.end() - 1)
                signature = ret + " " + canonical_params(rest[m.end():args_end - 1])
            current.indirect.append(signature)
    address_taken = {name for name, count in mentions.items() if count - callee_uses.get(name, 0) > 0}
    return functions, address_taken, sources



class IrProgram:
    """The driver's functions as the IR describes them, looked up by the names the linker kept."""

    def __init__(self, paths):
        self.functions, self.address_taken, self.sources = read_ir(paths)
        self.by_name = defaultdict(list)
        for f in self.functions.values():
            self.by_name[f.name].append(f)
        self._signatures = {}

    def lookup(self, names):
        """IR functions behind linked names; link-time renames of local symbols add a suffix."""
        found = []
        for name in names:
            found += self.by_name.get(name) or self.by_name.get(re.sub(r"\.(llvm\.)?\d+$", "", name), [])
        return found

    def source_of(self, names):
        found = self.lookup(names)
        return os.path.basename(self.sources.get(found[0].module, "")) if found else None

    def resolve(self, module, name):
        return self.functions.get((module, name)) or self.functions.get((None, name))

    def reachable_signatures(self, function):
        """Types of the indirect calls of a function and of everything it calls directly.

        Linked code may hold the inlined body of any of those callees, so any
        of their indirect calls may sit in it."""
        key = id(function)
        if key not in self._signatures:
            seen, pending, signatures = set(), [function], set()
            while pending:
                f = pending.pop()
                if id(f) in seen:
                    continue
                seen.add(id(f))
                signatures.update(f.indirect)
                pending += [g for g in (self.resolve(f.module, n) for n in f.direct) if g is not None]
            self._signatures[key] = signatures
        return self._signatures[key]


# --- stack -----------------------------------------------------------------------------

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)[ \t]*([^#]*?)\s*(?:#\s*0x([0-9a-f]+).*)?$")
DIRECT_TARGET = re.compile(r"^0x([0-9a-f]+)\b")
STACK_POINTER = re.compile(r"^(rsp|esp|sp|spl)$")
# The trace formatter formats a GUID or a status name through itself, with a
# format that holds neither, so it enters itself at most once more.
REENTRANT = {"TraceVSPrint", "TraceSPrint"}


def disassemble(image_path, image_base, start, end):
    """[(rva, mnemonic, operands, rip-relative target or None)] of the code start..end."""
    objdump = shutil.which("llvm-objdump") or shutil.which("llvm-objdump-14")
    if objdump is None:
        raise ValueError("llvm-objdump not found")
    text = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-M", "intel",
                           "--start-address=%#x" % (image_base + start), "--stop-address=%#x" % (image_base + end),
                           image_path], capture_output=True, text=True, check=True).stdout
    result = []
    for line in text.splitlines():
        m = INSTRUCTION.match(line)
        if m:
            target = int(m.group(4), 16) - image_base if m.group(4) else None
            result.append((int(m.group(1), 16) - image_base, m.group(2), m.group(3).strip(), target))
    return result


class LinkedFunction:
    def __init__(self, names, start, end):
        self.names, self.start, self.end = names, start, end
        self.label = "/".join(sorted({demangle(n) for n in names}))
        self.frame = 0                  # pushes and stack allocations, without the return address
        self.calls, self.tails = [], []  # direct targets (RVAs) of calls and of jumps out of the function
        self.indirect_calls = self.indirect_tails = 0
        self.problems = []

    def read(self, instructions, image_base):
        # Switch tables sit after the code of their function; the code ends
        # where the first one starts.
        tables = {rva: t for rva, m, _, t in instructions if m == "lea" and t is not None and self.start < t < self.end}
        code_end = min(list(tables.values()) + [self.end])
        table_bases, previous = set(), ("", "")
        for rva, mnemonic, operands, _ in instructions:
            if rva >= code_end:
                break
            destination = operands.split(",")[0].strip()
            if rva in tables:
                table_bases.add(destination)
            # A switch dispatch adds the table base to the entry it read from
            # the table and jumps there.
            added = previous[1].split(", ") if previous[0] == "add" else ["", ""]
            dispatch = mnemonic == "jmp" and added[0] == operands and added[-1] in table_bases
            previous = (mnemonic, operands)
            direct = DIRECT_TARGET.match(operands)
            target = int(direct.group(1), 16) - image_base if direct else None
            if mnemonic == "<unknown>":
                self.problems.append("undecodable code in %s at %#x" % (self.label, rva))
            elif mnemonic in ("push", "pushfq"):
                self.frame += 8
            elif mnemonic == "sub" and destination == "rsp":
                try:
                    self.frame += int(operands.split(",")[1], 0)
                except ValueError:
                    self.problems.append("%s has a dynamic frame: sub %s" % (self.label, operands))
            elif mnemonic == "call":
                if target is not None:
                    self.calls.append(target)
                else:
                    self.indirect_calls += 1
            elif mnemonic.startswith("j"):
                if target is not None:
                    if not self.start <= target < self.end:
                        self.tails.append(target)
                elif not dispatch:
                    self.indirect_tails += 1
            elif mnemonic == "enter" or STACK_POINTER.match(destination) and not (
                    mnemonic == "add" or (mnemonic in ("mov", "lea") and "rbp" in operands)):
                self.problems.append("%s moves the stack pointer by an unknown amount: %s %s"
                                     % (self.label, mnemonic, operands))


def read_linked_code(image_path, image, linker_map):
    """{start: LinkedFunction} for all code in .text, as the map splits it."""
    layout = linker_map.functions()
    instructions = []
    for low, high in linker_map.code_ranges():
        instructions += disassemble(image_path, image.image_base, low, high)
    starts = {rva for rva, _, _, _ in instructions}
    functions = {}
    for start, (names, end) in layout.items():
        f = LinkedFunction(names, start, end)
        own = [i for i in instructions if start <= i[0] < end]
        if start not in starts:
            # A sweep that ran through a switch table may have lost step.
            own = disassemble(image_path, image.image_base, start, end)
        f.read(own, image.image_base)
        functions[start] = f
    return functions


def check_stack(report, image_path, image, linker_map, program):
    functions = read_linked_code(image_path, image, linker_map)
    if not report.check(functions and program.functions, "linked code and IR read",
                        "%d linked functions, %d in the IR" % (len(functions), len(program.functions))):
        return
    problems, recursion = [], set()
    for f in functions.values():
        problems += f.problems

    def at(rva, caller):
        g = functions.get(rva)
        if g is None:
            problems.append("%s branches to %#x, which starts no function" % (caller.label, rva))
        return g

    # An indirect call may reach every address-taken driver function of a
    # type that an indirect call of the linked function or of its inlined
    # callees has. Functions inlined everywhere no longer exist and drop out;
    # calls that reach none of the driver's functions go into the firmware.
    by_signature = defaultdict(list)
    address_taken = [f for f in functions.values() if any(n in program.address_taken for n in f.names)]
    for f in address_taken:
        for g in program.lookup(f.names):
            by_signature[g.signature].append(f)

    def indirect_targets(f):
        ir = program.lookup(f.names)
        if not ir:
            return address_taken        # no type known: anything the driver hands out
        signatures = set().union(*(program.reachable_signatures(g) for g in ir))
        return sorted({id(g): g for s in signatures for g in by_signature.get(s, [])}.values(),
                      key=lambda g: g.start)

    edges = {}
    for f in functions.values():
        targets = indirect_targets(f) if f.indirect_calls or f.indirect_tails else []
        edges[f.start] = ([("call", g) for g in (at(t, f) for t in f.calls) if g] +
                          [("tail", g) for g in (at(t, f) for t in f.tails) if g] +
                          [("call", g) for g in targets if f.indirect_calls] +
                          [("tail", g) for g in targets if f.indirect_tails])

    def reentrant(f):
        return {demangle(n) for n in f.names} <= REENTRANT

    memo = {}

    def deepest(f, path):
        """(bytes, steps) of the deepest stack from entering f, the return address included.

        A tail jump leaves f's frame behind: the function jumped to runs on
        f's return address."""
        key = (f.start, tuple(sorted((g.start, path.count(g)) for g in set(path) if reentrant(g))))
        if key in memo:
            return memo[key]
        path.append(f)
        best = {"call": (0, []), "tail": (0, [])}
        for how, g in edges[f.start]:
            if g in path:
                cycle = path[path.index(g):]
                if not all(reentrant(h) for h in cycle):
                    recursion.add(" -> ".join(h.label for h in cycle + [g]))
                    continue
                if path.count(g) >= 2:
                    continue
            d, steps = deepest(g, path)
            if d > best[how][0]:
                best[how] = (d, [(how, g)] + steps[1:])
        path.pop()
        own = 8 + f.frame + best["call"][0]
        if best["tail"][0] > own:
            memo[key] = (best["tail"][0], [("entry", f)] + best["tail"][1])
        else:
            memo[key] = (own, [("entry", f)] + best["call"][1])
        return memo[key]

    entry = functions.get(linker_map.symbols.get("ZuleImageEntryPoint"))
    if not report.check(entry is not None, "entry ZuleImageEntryPoint in the linked code"):
        return
    roots = [("start-up (ZuleImageEntryPoint)", entry)]
    roots += [("called through its address: " + f.label, f) for f in address_taken if f is not entry]
    results = sorted(((deepest(root, []),) + (label,) for label, root in roots), key=lambda r: -r[0][0])
    for (d, _), label in results[:4]:
        report.info("%5d bytes  %s" % (d, label))
    (deepest_bytes, steps), label = results[0]
    report.info("deepest path (frame bytes; 8 more per call for the return address; a function left by a tail jump")
    report.info("keeps no frame):")
    for how, f in steps:
        report.info("  %5d  %s%s" % (f.frame, "tail jump to " if how == "tail" else "", f.label))
    indirect = sum(f.indirect_calls + f.indirect_tails for f in functions.values())
    report.info("%d indirect calls: those that reach no driver function of a matching type go into firmware"
                % indirect)
    report.info("services and protocols, whose own stack use is not counted")
    report.check(not problems, "every frame fixed, every call and jump resolved", "; ".join(sorted(set(problems))[:5]))
    report.check(not recursion, "no recursion but the trace formatter's one re-entry", "; ".join(sorted(recursion)))
    report.check(deepest_bytes <= STACK_LIMIT, "deepest stack %d bytes (%s)" % (deepest_bytes, label),
                 "limit %d" % STACK_LIMIT)


def demangle(name):
    m = re.match(r"^\?([A-Za-z_]\w*)@@", name)
    return m.group(1) if m else name


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["format", "size", "stack", "all"])
    parser.add_argument("--image", required=True)
    args = parser.parse_args()

    base = os.path.splitext(args.image)[0]
    needed = [args.image, base + ".map", base + ".ir"]
    missing = [p for p in needed if not os.path.exists(p)]
    if missing:
        print("missing %s: build the image with `make efi`" % ", ".join(missing))
        return 1
    report = Report()
    try:
        image = PeImage(open(args.image, "rb").read())
        linker_map = LinkerMap(base + ".map", image)
        program = IrProgram(read_list(base + ".ir")) if args.check != "format" else None
        if args.check in ("format", "all"):
            check_format(report, image, linker_map)
        if args.check in ("size", "all"):
            check_size(report, image, args.image, linker_map, program)
        if args.check in ("stack", "all"):
            check_stack(report, args.image, image, linker_map, program)
    except (ValueError, struct.error, OSError, subprocess.CalledProcessError) as e:
        report.check(False, "image files readable", str(e))
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())

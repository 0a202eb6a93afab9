#!/usr/bin/env python3
"""Checks on the real driver image, build/uefi/ZuleDxe.efi.

  format  PE32+ for x86-64, subsystem EFI boot-service driver, entry point
          ZuleImageEntryPoint, only the expected sections, base relocations
          that cover the protocol table, no import table, no TLS and no
          dynamic initialisers (.CRT$XC* in no object, no initialiser symbol).
  size    the file size and SizeOfImage, by section and by object.
  stack   the deepest stack of the driver's own code, from the compiler's
          -fstack-usage frames along the call graph of the optimised IR.

The UEFI build leaves beside the image its linker map (ZuleDxe.map), the list
of its objects (ZuleDxe.objects, each with its .su file beside it) and the
list of the same sources compiled to optimised LLVM IR (ZuleDxe.ir).
"""
import argparse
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

def read_map(path):
    """{symbol: rva} for every public and static symbol the linker placed."""
    symbols = {}
    pattern = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{16})\s+(\S+)")
    base = None
    for line in open(path, errors="replace"):
        m = re.search(r"Preferred load address is ([0-9a-fA-F]+)", line)
        if m:
            base = int(m.group(1), 16)
        m = pattern.match(line)
        if m and base is not None:
            symbols.setdefault(m.group(3), int(m.group(4), 16) - base)
    return symbols


def read_list(path):
    return [l.strip() for l in open(path) if l.strip()]


def coff_sections(path):
    """Section names and raw sizes of a COFF object."""
    data = open(path, "rb").read()
    machine, nsections, _, symtab, nsymbols, opt_size, _ = struct.unpack_from("<HHIIIHH", data, 0)
    strings_at = symtab + 18 * nsymbols
    result = []
    for i in range(nsections):
        at = 20 + opt_size + 40 * i
        raw_name, = struct.unpack_from("<8s", data, at)
        (raw_size,) = struct.unpack_from("<I", data, at + 16)
        name = raw_name.rstrip(b"\0").decode(errors="replace")
        if name.startswith("/"):
            offset = int(name[1:])
            end = data.index(b"\0", strings_at + offset)
            name = data[strings_at + offset:end].decode(errors="replace")
        result.append((name, raw_size))
    return result


# --- format ----------------------------------------------------------------------------

ALLOWED_SECTIONS = {".text", ".rdata", ".data", ".reloc"}


def check_format(report, image, symbols, objects):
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
        code = {rva for rva in symbols.values()}
        bad = []
        for slot in slots:
            value = struct.unpack("<Q", image.read(slot, 8))[0] - image.image_base
            if slot not in dir64 or value not in code:
                bad.append(slot)
        report.check(not bad, "all 11 protocol slots relocated to functions", ", ".join("%#x" % b for b in bad))

    initialisers = []
    for path in objects:
        for name, raw_size in coff_sections(path):
            if name.startswith(".CRT$XC") and raw_size > 0:
                initialisers.append("%s in %s" % (name, os.path.basename(path)))
    initialisers += [n for n in symbols if n.startswith("??__E") or n.startswith("_GLOBAL__sub_I")]
    report.check(not initialisers, "no dynamic initialisers (.CRT$XC* empty in %d objects)" % len(objects),
                 ", ".join(initialisers[:6]))


# --- size ------------------------------------------------------------------------------

def check_size(report, image, image_path, map_path):
    size = os.path.getsize(image_path)
    for s in image.sections:
        report.info("%-7s %6d bytes in the file, %6d in memory" % (s.name, s.raw_size, s.vsize))
    by_object = defaultdict(int)
    rows = []
    pattern = re.compile(r"^\s*0001:([0-9a-fA-F]{8})\s+\S+\s+[0-9a-fA-F]{16}\s+(\S+)")
    for line in open(map_path, errors="replace"):
        m = pattern.match(line)
        if m:
            rows.append((int(m.group(1), 16), m.group(2)))
    rows.sort()
    text = next((s for s in image.sections if s.name == ".text"), None)
    for i, (offset, obj) in enumerate(rows):
        end = rows[i + 1][0] if i + 1 < len(rows) else (text.vsize if text else offset)
        by_object[obj] += end - offset
    largest = sorted(by_object.items(), key=lambda kv: -kv[1])[:6]
    report.info("largest in .text: " + ", ".join("%s %d" % (o.replace(".cpp.obj", ""), n) for o, n in largest))
    verdict = "within the aim" if size <= SIZE_AIM else "ABOVE the aim of %d bytes" % SIZE_AIM
    report.check(size <= SIZE_LIMIT, "image size %d bytes (%.1f KiB), SizeOfImage %#x, %s"
                 % (size, size / 1024.0, image.size_of_image, verdict), "limit %d" % SIZE_LIMIT)


# --- stack -----------------------------------------------------------------------------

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
        self.firmware_calls = 0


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


def read_frames(objects):
    """{(source, name): (bytes, qualifier)} from the .su file beside each object."""
    frames = {}
    for obj in objects:
        su = os.path.splitext(obj)[0] + ".su"
        if not os.path.exists(su):
            raise ValueError("missing %s (is -fstack-usage set?)" % su)
        for line in open(su, errors="replace"):
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3:
                continue
            location, size, qualifier = parts
            source, _, rest = location.partition(":")
            name = rest.split(":", 1)[1] if ":" in rest else rest
            frames[(source, name)] = (int(size), qualifier)
    return frames


def check_stack(report, objects, ir_paths, symbols):
    functions, address_taken, sources = read_ir(ir_paths)
    frames = read_frames(objects)
    if not report.check(functions and frames, "call graph and frames read",
                        "%d functions, %d frames" % (len(functions), len(frames))):
        return

    def resolve(module, name):
        return functions.get((module, name)) or functions.get((None, name))

    def frame(f):
        value = frames.get((sources.get(f.module, ""), f.name))
        return value if value is not None else (None, "missing")

    targets_by_signature = defaultdict(list)
    for f in functions.values():
        if f.name in address_taken:
            targets_by_signature[f.signature].append(f)

    problems = []

    def callees(f):
        out = []
        for name in f.direct:
            g = resolve(f.module, name)
            if g is not None:
                out.append(g)
            else:
                problems.append("%s calls %s, which no source defines" % (demangle(f.name), name))
        for signature in f.indirect:
            out.extend(targets_by_signature.get(signature, []))
        return out

    firmware = defaultdict(int)
    for f in functions.values():
        for signature in f.indirect:
            if signature not in targets_by_signature:
                firmware[f.name] += 1
        size, qualifier = frame(f)
        if qualifier not in ("static", "missing"):
            problems.append("%s has a %s frame" % (f.name, qualifier))

    # Longest path; a function may appear at most twice on a path, since the
    # trace formatter formats a GUID or a status name through itself once.
    def depth(f, on_path):
        size, qualifier = frame(f)
        if size is None:
            problems.append("no frame for %s" % f.name)
            size = 0
        best, best_path = 0, []
        on_path[id(f)] = on_path.get(id(f), 0) + 1
        for g in callees(f):
            if on_path.get(id(g), 0) >= 2:
                continue
            d, p = depth(g, on_path)
            if d > best:
                best, best_path = d, p
        on_path[id(f)] -= 1
        return size + 8 + best, [(f.name, size)] + best_path

    entry = resolve(None, "ZuleImageEntryPoint")
    if not report.check(entry is not None, "entry ZuleImageEntryPoint in the call graph"):
        return
    roots = [("start-up (ZuleImageEntryPoint)", entry)]
    for f in functions.values():
        if f.name in address_taken and f is not entry and f.name in symbols:
            roots.append(("called by other drivers: " + demangle(f.name), f))
    results = []
    for label, root in roots:
        d, path = depth(root, {})
        results.append((d, label, path))
    results.sort(key=lambda r: -r[0])
    for d, label, path in results[:4]:
        report.info("%5d bytes  %s" % (d, label))
    deepest, label, path = results[0]
    report.info("deepest path (frame bytes, +8 per call for the return address):")
    for name, size in path:
        report.info("  %5d  %s" % (size, demangle(name)))
    calls = sum(firmware.values())
    report.info("%d calls into firmware services and protocols are counted without the firmware's own use" % calls)
    report.check(not problems, "every frame static and known, every callee defined", "; ".join(sorted(set(problems))[:5]))
    report.check(deepest <= STACK_LIMIT, "deepest stack %d bytes (%s)" % (deepest, label), "limit %d" % STACK_LIMIT)


def demangle(name):
    m = re.match(r"^\?([A-Za-z_]\w*)@@", name)
    return m.group(1) if m else name


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["format", "size", "stack", "all"])
    parser.add_argument("--image", required=True)
    args = parser.parse_args()

    base = os.path.splitext(args.image)[0]
    needed = [args.image, base + ".map", base + ".objects", base + ".ir"]
    missing = [p for p in needed if not os.path.exists(p)]
    if missing:
        print("missing %s: build the image with `make efi`" % ", ".join(missing))
        return 1
    image = PeImage(open(args.image, "rb").read())
    symbols = read_map(base + ".map")
    objects = read_list(base + ".objects")
    report = Report()
    try:
        if args.check in ("format", "all"):
            check_format(report, image, symbols, objects)
        if args.check in ("size", "all"):
            check_size(report, image, args.image, base + ".map")
        if args.check in ("stack", "all"):
            check_stack(report, objects, read_list(base + ".ir"), symbols)
    except (ValueError, struct.error, OSError) as e:
        report.check(False, "image files readable", str(e))
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())

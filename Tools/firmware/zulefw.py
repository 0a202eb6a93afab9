#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""ZuleDxe in a firmware volume: the dependency expression, the firmware file,
and Debian's 4 MB OVMF image with the file added to its DXE volume.

  zulefw.py depex --out FILE GUID...
      a dependency expression that holds once every GUID is installed
  zulefw.py ffs --pe IMAGE --depex FILE --guid GUID --name NAME --out FILE
      a DRIVER file with DXE_DEPEX, PE32 and USER_INTERFACE sections
  zulefw.py image --code CODE --vars VARS --ffs FILE... --out-code OUT --out-vars OUT
      CODE with each FILE appended to its DXE volume, and a copy of VARS
  zulefw.py list --code CODE
      the files of CODE's DXE volume

Exit status 0 when done, 2 when refused: a missing or malformed input, an
image that is not an x86-64 boot-service driver, a layout other than the one
expected, a duplicate file name or no room. A refusal is one line on stderr
and leaves every output as it was: outputs are written to a temporary file
beside them and renamed into place.

The layout is that of Debian's ovmf package (2022.11): the code image's
first volume holds one file, an LZMA-compressed section that expands to the
PEI and DXE volumes. SEC copies those two volumes with lengths fixed at build
time, so their lengths never change here: a new file goes into the DXE
volume's free space, and the recompressed section must still fit in the
first volume.
"""
import argparse
import lzma
import os
import struct
import sys
import tempfile
import uuid

EXIT_REFUSED = 2


class Refused(Exception):
    """An input the tool will not work with; the message is the one line printed."""


def guid_bytes(text):
    try:
        return uuid.UUID(text).bytes_le
    except ValueError:
        raise Refused("not a GUID: %r" % text) from None


def guid_text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


# --- Values of the formats --------------------------------------------------------
FFS2_FILE_SYSTEM = guid_bytes("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
VARIABLE_FILE_SYSTEM = guid_bytes("FFF12B8D-7696-4C8B-A985-2747075B4F50")
AUTH_VARIABLE_STORE = guid_bytes("AAF32C78-947B-439A-A180-2E144EC37792")
LZMA_SECTION = guid_bytes("EE4E5898-3914-4259-9D6E-DC7BD79403CF")

FVB_ERASE_POLARITY = 0x800
FILE_HEADER_SIZE = 24
FILE_ATTRIBUTE_CHECKSUM = 0x40
FILE_CHECKSUM_NONE = 0xAA
FILE_STATE_VALID = 0x07  # header under construction, header valid, data valid
FILE_TYPE_FV_IMAGE = 0x0B
FILE_TYPE_DRIVER = 0x07
FILE_TYPE_PAD = 0xF0

SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_DXE_DEPEX = 0x13
SECTION_USER_INTERFACE = 0x15
SECTION_FV_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_MAX_SIZE = 0xFFFFFF  # larger sizes need the extended header, which nothing here uses

DEPEX_PUSH, DEPEX_AND, DEPEX_OR, DEPEX_NOT, DEPEX_TRUE, DEPEX_FALSE, DEPEX_END = 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08

PE_MACHINE_X64 = 0x8664
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_BOOT_SERVICE_DRIVER = 11

# --- Debian's OVMF_CODE_4M.fd ----------------------------------------------------
CODE_IMAGE_SIZE = 3653632
OUTER_VOLUME = guid_bytes("48DB5E17-707C-472D-91CD-1613E7EF51B0")
OUTER_LENGTH = 0x348000
OUTER_FILE = guid_bytes("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792")
OUTER_FILE_OFFSET = 0x78
SEC_VOLUME_LENGTH = 0x34000
LZMA_PROPERTIES = 0x5D  # lc 3, lp 0, pb 2
LZMA_DICTIONARY = 0x1000000
# Expected sections of the decompressed payload: type and offset of the header.
PEI_VOLUME_LENGTH = 0xE0000
DXE_VOLUME = guid_bytes("7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1")
DXE_VOLUME_LENGTH = 0xC00000
PAYLOAD_SECTIONS = [(SECTION_RAW, 0x0), (SECTION_FV_IMAGE, 0x7C), (SECTION_RAW, 0xE0080),
                    (SECTION_FV_IMAGE, 0xE008C)]
PAYLOAD_SIZE = 0xE0090 + DXE_VOLUME_LENGTH

# Inputs are read whole; these bound what the tool ever holds in memory.
MAX_PE_SIZE = 8 << 20
MAX_DEPEX_SIZE = 4096
MAX_FFS_SIZE = 12 << 20
MAX_VARS_SIZE = 4 << 20


def align(value, to):
    return (value + to - 1) & ~(to - 1)


def u8(b, o):
    return b[o]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u24(b, o):
    return b[o] | b[o + 1] << 8 | b[o + 2] << 16


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def read_input(path, limit, what):
    try:
        size = os.stat(path).st_size
        if size > limit:
            raise Refused("%s: %d bytes, more than a %s can be (%d)" % (path, size, what, limit))
        with open(path, "rb") as f:
            return f.read(limit + 1)
    except OSError as e:
        raise Refused("%s: %s" % (path, e.strerror)) from None


def write_output(path, data):
    """Writes beside the target and renames, so the target is never half-written.

    A target that exists and is not a regular file (/dev/null, a pipe) is
    written in place: renaming over it would replace the device node itself.
    """
    path = os.path.realpath(path)
    if os.path.exists(path) and not os.path.isfile(path):
        try:
            with open(path, "wb") as f:
                f.write(data)
        except OSError as e:
            raise Refused("%s: %s" % (path, e.strerror)) from None
        return
    directory = os.path.dirname(path)
    try:
        os.makedirs(directory, exist_ok=True)
        fd, temporary = tempfile.mkstemp(dir=directory, prefix=".%s." % os.path.basename(path))
    except OSError as e:
        raise Refused("%s: %s" % (path, e.strerror)) from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except OSError as e:
        os.unlink(temporary)
        raise Refused("%s: %s" % (path, e.strerror)) from None


# --- Firmware volumes ----------------------------------------------------------------
class Volume:
    def __init__(self, data, offset, what):
        """Parses the volume header at `offset` of `data`; `what` names it in messages."""
        self.what = what
        self.offset = offset
        if offset + 0x48 > len(data):
            raise Refused("unexpected layout: %s is cut short" % what)
        if data[offset + 40:offset + 44] != b"_FVH":
            raise Refused("unexpected layout: no volume signature at the start of %s" % what)
        self.file_system = bytes(data[offset + 16:offset + 32])
        self.length = u64(data, offset + 32)
        self.attributes = u32(data, offset + 44)
        self.header_length = u16(data, offset + 48)
        self.ext_header_offset = u16(data, offset + 52)
        if data[offset + 55] != 2:
            raise Refused("unexpected layout: %s has header revision %d, want 2" % (what, data[offset + 55]))
        if self.header_length < 0x48 or offset + self.length > len(data) or self.length < self.header_length:
            raise Refused("unexpected layout: %s has a header or length that does not fit" % what)
        header = bytes(data[offset:offset + self.header_length])
        if sum(struct.unpack("<%dH" % (len(header) // 2), header)) & 0xFFFF:
            raise Refused("%s: bad volume header checksum" % what)
        self.name = None
        if self.ext_header_offset:
            at = offset + self.ext_header_offset
            if self.ext_header_offset + 20 > self.length:
                raise Refused("unexpected layout: %s has an extension header past its end" % what)
            self.name = bytes(data[at:at + 16])
        self.erased = 0xFF if self.attributes & FVB_ERASE_POLARITY else 0x00

    def expect(self, name, length, file_system=FFS2_FILE_SYSTEM):
        if self.file_system != file_system:
            raise Refused("unexpected layout: %s has file system %s" % (self.what, guid_text(self.file_system)))
        if name is not None and self.name != name:
            raise Refused("unexpected layout: %s is named %s, want %s" %
                          (self.what, guid_text(self.name) if self.name else "nothing", guid_text(name)))
        if self.length != length:
            raise Refused("unexpected layout: %s is 0x%X bytes long, want 0x%X" % (self.what, self.length, length))
        if self.erased != 0xFF:
            raise Refused("unexpected layout: %s does not have erase polarity 1" % self.what)


class File:
    def __init__(self, offset, name, type_, attributes, size):
        self.offset, self.name, self.type, self.attributes, self.size = offset, name, type_, attributes, size


def file_header_checksum(header):
    """The HeaderChecksum that makes the header sum to 0 with State and FileChecksum taken as 0."""
    total = sum(header[:16]) + header[18] + header[19] + header[20] + header[21] + header[22]
    return (-total) & 0xFF


def check_file_header(data, at, limit, erased, what):
    """Checks the file header at `at` and returns the File; `limit` is where its volume ends."""
    name = bytes(data[at:at + 16])
    type_, attributes, size, state = data[at + 18], data[at + 19], u24(data, at + 20), data[at + 23]
    label = "%s file %s" % (what, guid_text(name))
    if attributes != 0:
        raise Refused("unexpected layout: %s has attributes 0x%02X, want 0" % (label, attributes))
    if size < FILE_HEADER_SIZE or at + size > limit:
        raise Refused("unexpected layout: %s has size 0x%X, past the end of the volume" % (label, size))
    if file_header_checksum(data[at:at + FILE_HEADER_SIZE]) != data[at + 16]:
        raise Refused("%s: bad header checksum" % label)
    if data[at + 17] != FILE_CHECKSUM_NONE:
        raise Refused("%s: file checksum 0x%02X, want 0x%02X" % (label, data[at + 17], FILE_CHECKSUM_NONE))
    if state != FILE_STATE_VALID ^ erased:
        raise Refused("%s: state 0x%02X, want 0x%02X" % (label, state, FILE_STATE_VALID ^ erased))
    return File(at, name, type_, attributes, size)


def volume_files(data, volume):
    """The files of `volume` and the offset where its free space starts, which must be erased to the end."""
    end = volume.offset + volume.length
    at = volume.offset + align(volume.header_length, 8)
    files = []
    while at + FILE_HEADER_SIZE <= end:
        if all(b == volume.erased for b in data[at:at + FILE_HEADER_SIZE]):
            break
        f = check_file_header(data, at, end, volume.erased, volume.what)
        files.append(f)
        at = align(at + f.size, 8)
    free = min(at, end)
    if data[free:end].count(volume.erased) != end - free:
        raise Refused("unexpected layout: %s has data in its free space" % volume.what)
    return files, free


def sections(data, start, end, what):
    """(type, offset, size) of each section between start and end, which must be exactly filled."""
    found = []
    at = start
    while at < end:
        if at + 4 > end:
            raise Refused("unexpected layout: %s ends inside a section header" % what)
        size, type_ = u24(data, at), data[at + 3]
        if size == SECTION_MAX_SIZE or size < 4 or at + size > end:
            raise Refused("unexpected layout: %s has a section of size 0x%X at 0x%X" % (what, size, at))
        found.append((type_, at, size))
        at += size
        if at < end:
            at = align(at - start, 4) + start
    return found


# --- The decompressed payload ----------------------------------------------------------
class CodeImage:
    """Debian's 4 MB OVMF code image, checked and taken apart as far as needed."""

    def __init__(self, data, path):
        self.data = bytes(data)
        if len(self.data) != CODE_IMAGE_SIZE:
            raise Refused("unexpected layout: %s is %d bytes, want %d (the ovmf package's OVMF_CODE_4M.fd)" %
                          (path, len(self.data), CODE_IMAGE_SIZE))
        outer = Volume(self.data, 0, "the compressed volume")
        outer.expect(OUTER_VOLUME, OUTER_LENGTH)
        Volume(self.data, OUTER_LENGTH, "the SEC volume").expect(None, SEC_VOLUME_LENGTH)
        files, _ = volume_files(self.data, outer)
        if [(f.type, f.offset) for f in files] != [(FILE_TYPE_PAD, 0x48), (FILE_TYPE_FV_IMAGE, OUTER_FILE_OFFSET)] \
                or files[1].name != OUTER_FILE:
            raise Refused("unexpected layout: the compressed volume does not hold one pad file and the "
                          "volume-image file %s" % guid_text(OUTER_FILE))
        outer_file = files[1]
        found = sections(self.data, outer_file.offset + FILE_HEADER_SIZE, outer_file.offset + outer_file.size,
                         "the volume-image file")
        if len(found) != 1 or found[0][0] != SECTION_GUID_DEFINED:
            raise Refused("unexpected layout: the volume-image file does not hold one GUIDed section")
        at = found[0][1]
        if self.data[at + 4:at + 20] != LZMA_SECTION or u16(self.data, at + 20) != 0x18 \
                or u16(self.data, at + 22) != 1:
            raise Refused("unexpected layout: the volume-image section is not LZMA-compressed as expected")
        stream = self.data[at + 0x18:at + found[0][2]]
        self.payload = bytearray(decompress(stream))
        self.room = OUTER_LENGTH - OUTER_FILE_OFFSET  # bytes the volume-image file may take

        found = sections(self.payload, 0, len(self.payload), "the decompressed payload")
        if [(t, o) for t, o, _ in found] != PAYLOAD_SECTIONS:
            raise Refused("unexpected layout: the decompressed payload does not hold the expected four sections")
        Volume(self.payload, found[1][1] + 4, "the PEI volume").expect(None, PEI_VOLUME_LENGTH)
        self.dxe = Volume(self.payload, found[3][1] + 4, "the DXE volume")
        self.dxe.expect(DXE_VOLUME, DXE_VOLUME_LENGTH)
        self.dxe_files, self.dxe_free = volume_files(self.payload, self.dxe)

    def add(self, ffs, label):
        """Appends a checked firmware file to the DXE volume's free space."""
        names = {f.name for f in self.dxe_files if f.type != FILE_TYPE_PAD}
        new = parse_ffs(ffs, label)
        if new.name in names:
            raise Refused("%s: file GUID %s is already in the DXE volume" % (label, guid_text(new.name)))
        at = align(self.dxe_free, 8)
        end = self.dxe.offset + self.dxe.length
        if at + len(ffs) > end:
            raise Refused("%s: %d bytes do not fit in the DXE volume (%d free)" % (label, len(ffs), max(end - at, 0)))
        self.payload[at:at + len(ffs)] = ffs
        self.dxe_files.append(File(at, new.name, new.type, new.attributes, len(ffs)))
        self.dxe_free = at + len(ffs)

    def build(self, preset):
        """The code image with the payload recompressed into the first volume."""
        stream = compress(bytes(self.payload), preset)
        section_size = 0x18 + len(stream)
        file_size = FILE_HEADER_SIZE + section_size
        if file_size > self.room or section_size >= SECTION_MAX_SIZE:
            raise Refused("the recompressed volumes take %d bytes, %d more than the compressed volume has room for" %
                          (file_size, file_size - self.room))
        body = section(SECTION_GUID_DEFINED, LZMA_SECTION + struct.pack("<HH", 0x18, 1) + stream)
        header = bytearray(OUTER_FILE + bytes([0, FILE_CHECKSUM_NONE, FILE_TYPE_FV_IMAGE, 0]) +
                           struct.pack("<I", file_size)[:3] + bytes([FILE_STATE_VALID ^ 0xFF]))
        header[16] = file_header_checksum(header)
        body = bytes(header) + body
        out = bytearray(self.data)
        out[OUTER_FILE_OFFSET:OUTER_LENGTH] = body + b"\xFF" * (self.room - len(body))
        return bytes(out), len(body)


def decompress(stream):
    if len(stream) < 13 or stream[0] != LZMA_PROPERTIES or u32(stream, 1) != LZMA_DICTIONARY:
        raise Refused("unexpected layout: the LZMA stream's properties are not the expected ones")
    size = u64(stream, 5)
    if size != PAYLOAD_SIZE:
        raise Refused("unexpected layout: the LZMA stream expands to %d bytes, want %d" % (size, PAYLOAD_SIZE))
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    try:
        out = decoder.decompress(stream, max_length=size + 1)
    except lzma.LZMAError as e:
        raise Refused("the LZMA stream does not decompress: %s" % e) from None
    if len(out) != size:
        raise Refused("the LZMA stream expands to %d bytes, its header says %d" % (len(out), size))
    return out


def compress(payload, preset):
    lzma1 = {"id": lzma.FILTER_LZMA1, "preset": preset, "dict_size": LZMA_DICTIONARY, "lc": 3, "lp": 0, "pb": 2}
    stream = bytearray(lzma.compress(payload, format=lzma.FORMAT_ALONE, filters=[lzma1]))
    # The "alone" format leaves the size unknown (all ones); the firmware's
    # decoder needs the real size and hangs without it.
    stream[5:13] = struct.pack("<Q", len(payload))
    return bytes(stream)


# --- The driver's file -------------------------------------------------------------------
def check_pe(image, label):
    """Refuses anything but a PE32+ x86-64 boot-service driver."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise Refused("%s: not a PE image (no MZ header)" % label)
    pe = u32(image, 0x3C)
    if pe + 24 + 70 > len(image) or image[pe:pe + 4] != b"PE\0\0":
        raise Refused("%s: not a PE image (no PE header)" % label)
    machine = u16(image, pe + 4)
    optional = pe + 24
    magic, subsystem = u16(image, optional), u16(image, optional + 68)
    if machine != PE_MACHINE_X64 or magic != PE32_PLUS_MAGIC:
        raise Refused("%s: machine 0x%04X, optional header 0x%03X; want a PE32+ x86-64 image (0x8664, 0x20B)" %
                      (label, machine, magic))
    if subsystem != SUBSYSTEM_BOOT_SERVICE_DRIVER:
        raise Refused("%s: subsystem %d, want %d (boot-service driver)" % (label, subsystem,
                                                                         SUBSYSTEM_BOOT_SERVICE_DRIVER))


def depex_guids(depex, label):
    """The GUIDs a dependency expression pushes; refuses one that is not well formed."""
    guids, at, depth = [], 0, 0
    while at < len(depex):
        op = depex[at]
        if op == DEPEX_PUSH:
            if at + 17 > len(depex):
                raise Refused("%s: dependency expression ends inside a GUID" % label)
            guids.append(bytes(depex[at + 1:at + 17]))
            at, depth = at + 17, depth + 1
            continue
        if op in (DEPEX_TRUE, DEPEX_FALSE):
            depth += 1
        elif op in (DEPEX_AND, DEPEX_OR):
            if depth < 2:
                raise Refused("%s: dependency expression combines fewer than two operands" % label)
            depth -= 1
        elif op == DEPEX_NOT:
            if depth < 1:
                raise Refused("%s: dependency expression negates nothing" % label)
        elif op == DEPEX_END:
            if at + 1 != len(depex) or depth != 1:
                raise Refused("%s: dependency expression does not end with one result" % label)
            return guids
        else:
            raise Refused("%s: dependency expression opcode 0x%02X is not supported here" % (label, op))
        at += 1
    raise Refused("%s: dependency expression has no END" % label)


def make_depex(guids):
    out = b"".join(bytes([DEPEX_PUSH]) + guid_bytes(g) for g in guids)
    return out + bytes([DEPEX_AND]) * (len(guids) - 1) + bytes([DEPEX_END])


def section(type_, body):
    size = 4 + len(body)
    if size >= SECTION_MAX_SIZE:
        raise Refused("a section of %d bytes is too large for a firmware file" % size)
    return struct.pack("<I", size)[:3] + bytes([type_]) + body


def make_ffs(name, pe, depex, ui_name):
    parts = [section(SECTION_DXE_DEPEX, depex), section(SECTION_PE32, pe),
             section(SECTION_USER_INTERFACE, (ui_name + "\0").encode("utf-16-le"))]
    body = b""
    for p in parts:
        body += b"\0" * (align(len(body), 4) - len(body)) + p
    size = FILE_HEADER_SIZE + len(body)
    if size > MAX_FFS_SIZE:
        raise Refused("the firmware file would be %d bytes, more than %d" % (size, MAX_FFS_SIZE))
    header = bytearray(name + bytes([0, FILE_CHECKSUM_NONE, FILE_TYPE_DRIVER, 0]) + struct.pack("<I", size)[:3] +
                       bytes([FILE_STATE_VALID ^ 0xFF]))
    header[16] = file_header_checksum(header)
    return bytes(header) + body


class Ffs:
    pass


def parse_ffs(ffs, label):
    """Checks a DRIVER file as this tool writes it and returns its parts."""
    if len(ffs) < FILE_HEADER_SIZE:
        raise Refused("%s: too short for a firmware file" % label)
    f = check_file_header(ffs, 0, len(ffs), 0xFF, label)
    if f.size != len(ffs):
        raise Refused("%s: header says %d bytes, the file has %d" % (label, f.size, len(ffs)))
    if f.type != FILE_TYPE_DRIVER:
        raise Refused("%s: file type 0x%02X, want 0x%02X (DRIVER)" % (label, f.type, FILE_TYPE_DRIVER))
    found = {t: (o, s) for t, o, s in sections(ffs, FILE_HEADER_SIZE, len(ffs), label)}
    if sorted(found) != [SECTION_PE32, SECTION_DXE_DEPEX, SECTION_USER_INTERFACE]:
        raise Refused("%s: want one each of DXE_DEPEX, PE32 and USER_INTERFACE sections" % label)
    out = Ffs()
    out.name, out.type, out.attributes = f.name, f.type, f.attributes
    o, s = found[SECTION_PE32]
    out.pe = ffs[o + 4:o + s]
    check_pe(out.pe, label)
    o, s = found[SECTION_DXE_DEPEX]
    out.depex = ffs[o + 4:o + s]
    out.depex_guids = depex_guids(out.depex, label)
    o, s = found[SECTION_USER_INTERFACE]
    out.ui_name = ffs[o + 4:o + s].decode("utf-16-le", errors="replace").rstrip("\0")
    return out


# --- The variable store --------------------------------------------------------------------
VARIABLE_START = 0x55AA
VARIABLE_ADDED = 0x3F
VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")  # 60 bytes


class VariableStore:
    """The authenticated variable store of an OVMF_VARS file: read, and append a variable."""

    def __init__(self, data, path):
        self.data = bytearray(data)
        volume = Volume(self.data, 0, path)
        if volume.file_system != VARIABLE_FILE_SYSTEM:
            raise Refused("unexpected layout: %s is not a variable store volume" % path)
        at = volume.header_length
        if self.data[at:at + 16] != AUTH_VARIABLE_STORE or self.data[at + 20] != 0x5A or self.data[at + 21] != 0xFE:
            raise Refused("unexpected layout: %s does not hold an authenticated variable store" % path)
        self.start = at + 28
        self.end = min(at + u32(self.data, at + 16), volume.length)
        self.path = path

    def entries(self):
        """(offset, state, attributes, name, vendor, data) of every variable header present."""
        out, at = [], self.start
        while at + VARIABLE_HEADER.size <= self.end and u16(self.data, at) == VARIABLE_START:
            (_, state, _, attributes, _, _, _, name_size, data_size,
             vendor) = VARIABLE_HEADER.unpack_from(self.data, at)
            name_at = at + VARIABLE_HEADER.size
            if name_at + name_size + data_size > self.end:
                raise Refused("%s: variable at 0x%X runs past the store" % (self.path, at))
            name = self.data[name_at:name_at + name_size].decode("utf-16-le", errors="replace").rstrip("\0")
            value = bytes(self.data[name_at + name_size:name_at + name_size + data_size])
            out.append((at, state, attributes, name, uuid.UUID(bytes_le=vendor), value))
            at = align(name_at + name_size + data_size, 4)
        return out, at

    def get(self, name, vendor):
        """(attributes, data) of the live variable, or None. A copy in transition counts only without a live one."""
        found = None
        for _, state, attributes, n, v, value in self.entries()[0]:
            if n == name and v == uuid.UUID(vendor):
                if state == VARIABLE_ADDED:
                    return attributes, value
                if state == VARIABLE_ADDED & 0xFE:
                    found = (attributes, value)
        return found

    def add(self, name, vendor, attributes, value):
        _, at = self.entries()
        encoded = (name + "\0").encode("utf-16-le")
        end = at + VARIABLE_HEADER.size + len(encoded) + len(value)
        if end > self.end:
            raise Refused("%s: no room for variable %s" % (self.path, name))
        self.data[at:at + VARIABLE_HEADER.size] = VARIABLE_HEADER.pack(
            VARIABLE_START, VARIABLE_ADDED, 0, attributes, 0, bytes(16), 0, len(encoded), len(value),
            uuid.UUID(vendor).bytes_le)
        self.data[at + VARIABLE_HEADER.size:end] = encoded + value


# --- Commands ------------------------------------------------------------------------------------
def command_depex(args):
    for g in args.guids:
        guid_bytes(g)
    write_output(args.out, make_depex(args.guids))


def command_ffs(args):
    pe = read_input(args.pe, MAX_PE_SIZE, "driver image")
    check_pe(pe, args.pe)
    depex = read_input(args.depex, MAX_DEPEX_SIZE, "dependency expression")
    depex_guids(depex, args.depex)
    write_output(args.out, make_ffs(guid_bytes(args.guid), pe, depex, args.name))


def command_image(args):
    code = CodeImage(read_input(args.code, CODE_IMAGE_SIZE, "code image"), args.code)
    store = VariableStore(read_input(args.vars, MAX_VARS_SIZE, "variable store"), args.vars)
    for path in args.ffs:
        code.add(read_input(path, MAX_FFS_SIZE, "firmware file"), path)
    image, used = code.build(args.preset)
    # Read back what was built, as the firmware will: a fault here is ours.
    check = CodeImage(image, args.out_code)
    added = check.dxe_files[len(check.dxe_files) - len(args.ffs):]
    if [f.name for f in added] != [f.name for f in code.dxe_files[len(code.dxe_files) - len(args.ffs):]]:
        raise Refused("the built image does not read back with the added files")
    write_output(args.out_code, image)
    write_output(args.out_vars, bytes(store.data))
    if args.report:
        print("DXE volume: %d files, %d bytes free; compressed volumes: %d bytes, %d bytes of room left" %
              (len(check.dxe_files), check.dxe.offset + check.dxe.length - check.dxe_free, used, check.room - used))


def command_list(args):
    code = CodeImage(read_input(args.code, CODE_IMAGE_SIZE, "code image"), args.code)
    for f in code.dxe_files:
        print("%s type 0x%02X offset 0x%06X size 0x%X" % (guid_text(f.name), f.type, f.offset - code.dxe.offset,
                                                         f.size))
    print("free: 0x%X bytes" % (code.dxe.offset + code.dxe.length - code.dxe_free))


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refused(message)


def main(argv=None):
    parser = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True, parser_class=Parser)
    p = sub.add_parser("depex")
    p.add_argument("--out", required=True)
    p.add_argument("guids", nargs="+")
    p.set_defaults(run=command_depex)
    p = sub.add_parser("ffs")
    for option in ("--pe", "--depex", "--guid", "--name", "--out"):
        p.add_argument(option, required=True)
    p.set_defaults(run=command_ffs)
    p = sub.add_parser("image")
    for option in ("--code", "--vars", "--out-code", "--out-vars"):
        p.add_argument(option, required=True)
    p.add_argument("--ffs", action="append", required=True)
    p.add_argument("--preset", type=int, default=9, choices=range(10),
                   help="LZMA preset, 9 by default (the smallest stream; tests may trade size for speed)")
    p.add_argument("--report", action="store_true", help="print the space used and left")
    p.set_defaults(run=command_image)
    p = sub.add_parser("list")
    p.add_argument("--code", required=True)
    p.set_defaults(run=command_list)
    try:
        args = parser.parse_args(argv)
        args.run(args)
    except Refused as e:
        print("zulefw: %s" % e, file=sys.stderr)
        return EXIT_REFUSED
    return 0


if __name__ == "__main__":
    sys.exit(main())

# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The platform's Setup record as ZuleDxe sees it, read from the one place that
defines it, Include/Guid/ZuleSetupFields.h: the vendor GUID, the largest size
the driver reads and the byte offset of every field, for each script that
builds or checks a record.

    import setupfields
    record = bytearray(setupfields.MAX_SIZE)
    record[setupfields.ORVO_ENABLE] = 1

Each ZULE_SETUP_<NAME>_OFFSET becomes <NAME>; every other ZULE_SETUP_<NAME>
number keeps its <NAME> (MAX_SIZE, FIRMWARE_VERSION_WORDS, DRIVER_FIELDS_END,
STATUS_NOT_READ). VENDOR_GUID is the GUID in registry form.
"""
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Include", "Guid",
                      "ZuleSetupFields.h")

_NUMBER = re.compile(r"^#define\s+ZULE_SETUP_(\w+?)(_OFFSET)?\s+(0x[0-9A-Fa-f]+|\d+)u?\s*$", re.M)
_GUID = re.compile(r"#define\s+ZULE_SETUP_VENDOR_GUID\s*\\\s*\{\s*(0x[0-9A-Fa-f]+),\s*(0x[0-9A-Fa-f]+),\s*"
                   r"(0x[0-9A-Fa-f]+),\s*\{([^}]*)\}")


def read(path=HEADER):
    """The header's numbers by name, and VENDOR_GUID; ValueError when a part is missing."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    fields = {m.group(1): int(m.group(3), 0) for m in _NUMBER.finditer(text)}
    guid = _GUID.search(text)
    if guid is None or "MAX_SIZE" not in fields or "ORVO_ENABLE" not in fields:
        raise ValueError("%s: no Setup GUID, size or fields found" % path)
    tail = [int(b, 0) for b in guid.group(4).split(",")]
    if len(tail) != 8:
        raise ValueError("%s: the Setup GUID has %d trailing bytes, not 8" % (path, len(tail)))
    fields["VENDOR_GUID"] = "%08X-%04X-%04X-%s-%s" % (int(guid.group(1), 0), int(guid.group(2), 0),
                                                       int(guid.group(3), 0), bytes(tail[:2]).hex().upper(),
                                                       bytes(tail[2:]).hex().upper())
    return fields


globals().update(read())

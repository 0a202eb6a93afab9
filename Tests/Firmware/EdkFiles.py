# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Reading the package's EDK II description files (DEC, INF) in the tests."""
import re


def sections(path):
    """{section: [lines]} of an INF-style file, comments dropped."""
    out, current = {}, None
    for raw in open(path):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.match(r"\[([^\]]+)\]$", line)
        if m:
            current = out.setdefault(m.group(1), [])
        elif current is not None:
            current.append(line)
    return out


def defines(inf):
    """The [Defines] of sections(...) as a dictionary."""
    return dict((s.strip() for s in line.split("=", 1)) for line in inf.get("Defines", []))

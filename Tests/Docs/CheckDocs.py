#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks the documentation against the tree and the simulator.

  links  every relative link and image in README.md and docs/*.md names a file
         that exists, and a #fragment names a heading of that file
  keys   the scenario-key tables of docs/zulesim.md list exactly the keys the
         scenario reader registers (Tools/zulesim/Scenario.cpp), and zulesim
         accepts every documented key under the table the docs put it in

Prints one line per problem and exits 1 when there is one, 0 otherwise.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*```")


def prose_lines(path):
    """The file's lines outside fenced code blocks, with their numbers."""
    inside = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if FENCE.match(line):
                inside = not inside
                continue
            if not inside:
                yield number, line


def slug(heading):
    """The fragment a heading gets: lower case, punctuation but '-' and '_' dropped, spaces as '-'."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    found = set()
    for _, line in prose_lines(path):
        m = re.match(r"^(#{1,6})\s+(.*?)\s*#*\s*$", line)
        if m:
            base = slug(m.group(2))
            name, n = base, 1
            while name in found:
                name, n = "%s-%d" % (base, n), n + 1
            found.add(name)
    return found


def check_links(root, files):
    problems = []
    for path in files:
        rel = os.path.relpath(path, root)
        for number, line in prose_lines(path):
            for m in LINK.finditer(line.replace("``", "")):
                target = m.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto:
                    continue
                file_part, _, fragment = target.partition("#")
                dest = path if not file_part else os.path.normpath(os.path.join(os.path.dirname(path), file_part))
                if not os.path.exists(dest):
                    problems.append("%s:%d: link to %s: no such file" % (rel, number, target))
                    continue
                if fragment and dest.endswith(".md") and fragment not in anchors(dest):
                    problems.append("%s:%d: link to %s: no heading #%s there" % (rel, number, target, fragment))
    return problems


def documented_keys(path):
    """(table, key) pairs of the key tables under '## Scenario keys', table '' for the top level."""
    keys, tables = [], set()
    section = False
    table = ""
    for number, line in prose_lines(path):
        if line.startswith("## "):
            section = line.strip() == "## Scenario keys"
            continue
        if not section:
            continue
        header = re.match(r"^\|\s*\*\*`\[{1,2}([a-z_]+)\]{1,2}`\*\*\s*\|", line) or \
            re.match(r"^\*\*`\[\[([a-z_]+)\]\]`\*\*", line)
        if header:
            table = header.group(1)
            tables.add(table)
            continue
        row = re.match(r"^\|\s*`([a-z_0-9]+)`\s*\|", line)
        if row:
            keys.append((table, row.group(1), number))
    return keys, tables


def registered_names(scenario_source):
    with open(scenario_source, encoding="utf-8") as f:
        return set(re.findall(r'\.On\("([a-z_0-9]+)"', f.read()))


def probe(zulesim, table, key, work):
    """zulesim's verdict on a scenario that gives `key` a value of the wrong kind: its one error line."""
    if table == "call":
        text = "[[call]]\n" + ("" if key == "op" else 'op = "NotSupported"\n') + "%s = {}\n" % key
    elif table:
        text = "[%s]\n%s = {}\n" % (table, key)
    else:
        text = "%s = {}\n" % key
    path = os.path.join(work, "probe.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    run = subprocess.run([zulesim, path, "--quiet"], capture_output=True, text=True, timeout=60)
    return run.returncode, run.stderr.strip()


def check_keys(root, zulesim):
    doc = os.path.join(root, "docs", "zulesim.md")
    keys, tables = documented_keys(doc)
    problems = []
    if not keys:
        return ["docs/zulesim.md: no scenario-key table found under '## Scenario keys'"]
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    # The two tables that hold no plain keys are described in prose.
    for table, mark in (("boot", "[boot.N."), ("expect", "[expect]")):
        if mark in text:
            tables.add(table)
    documented = {key for _, key, _ in keys} | tables
    registered = registered_names(os.path.join(root, "Tools", "zulesim", "Scenario.cpp"))
    for name in sorted(registered - documented):
        problems.append("docs/zulesim.md: the scenario reader accepts '%s', the key tables do not list it" % name)
    for name in sorted(documented - registered):
        problems.append("docs/zulesim.md: the key tables list '%s', the scenario reader does not accept it" % name)
    with tempfile.TemporaryDirectory() as work:
        status, line = probe(zulesim, "board", "no_such_key", work)
        if status != 2 or "unknown key" not in line:
            return problems + ["zulesim does not refuse an unknown key as expected: %d %s" % (status, line)]
        for table, key, number in keys:
            status, line = probe(zulesim, table, key, work)
            if "unknown key" in line:
                problems.append("docs/zulesim.md:%d: %s%s: zulesim does not know this key there (%s)" %
                                (number, table + "." if table else "", key, line))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["links", "keys"])
    parser.add_argument("--root", required=True, help="the checkout")
    parser.add_argument("--zulesim", help="the zulesim program (keys)")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if args.check == "links":
        docs = os.path.join(root, "docs")
        files = [os.path.join(root, "README.md")] + sorted(
            os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
        problems = check_links(root, files)
        summary = "%d files" % len(files)
    else:
        if not args.zulesim:
            parser.error("keys needs --zulesim")
        problems = check_keys(root, args.zulesim)
        summary = "the scenario keys"
    for problem in problems:
        print(problem)
    print("%s: %s" % (args.check, ("%d problems" % len(problems)) if problems else "ok, " + summary))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The shipped image against the host build: one run, two reports.

Usage: compare-builds.py ZULESIM IMAGE [SCENARIO] [ZULESIM OPTION]...

Runs zulesim on the same scenario with the host build and with --image
IMAGE, once as JSON with the decoded accesses and once as text, and fails
unless the reports, the exit status and the missed expectations are the
same apart from what names the build (the "driver" object, the text's first
line). On a difference it prints the first place where the two part.
"""
import json
import subprocess
import sys


def run(zulesim, args):
    done = subprocess.run([zulesim, *args], capture_output=True, text=True, check=False)
    if done.returncode not in (0, 3):
        sys.exit(f"zulesim {' '.join(args)}: exit {done.returncode}: {done.stderr.strip()}")
    # Missed expectations go to standard error, one line each: part of the result.
    return done.stdout, done.returncode, done.stderr


def first_difference(a, b, path="$"):
    if type(a) is not type(b):
        return f"{path}: {json.dumps(a)[:200]} against {json.dumps(b)[:200]}"
    if isinstance(a, dict):
        for key in list(a) + [k for k in b if k not in a]:
            if key not in a or key not in b:
                return f"{path}.{key}: only in the {'image' if key in b else 'host'} report"
            found = first_difference(a[key], b[key], f"{path}.{key}")
            if found:
                return found
        return None
    if isinstance(a, list):
        for i, (x, y) in enumerate(zip(a, b)):
            found = first_difference(x, y, f"{path}[{i}]")
            if found:
                return found
        if len(a) != len(b):
            return f"{path}: {len(a)} entries against {len(b)}"
        return None
    return None if a == b else f"{path}: {json.dumps(a)[:200]} against {json.dumps(b)[:200]}"


def main():
    zulesim, image, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    host_json, host_exit, host_missed = run(zulesim, [*args, "--json", "--accesses"])
    image_json, image_exit, image_missed = run(zulesim, [*args, "--json", "--accesses", "--image", image])
    if (host_exit, host_missed) != (image_exit, image_missed):
        sys.exit(f"exit {host_exit} against {image_exit}; missed expectations:\n{host_missed}against\n{image_missed}")
    host = json.loads(host_json)
    emulated = json.loads(image_json)
    if host.pop("driver", None) != {"build": "host"}:
        sys.exit("the host report does not name the host build")
    driver = emulated.pop("driver", {})
    if driver.get("build") != "image" or driver.get("stack_bytes", 0) <= 0:
        sys.exit(f"the image report does not name the image and its stack: {driver}")
    found = first_difference(host, emulated)
    if found:
        sys.exit(f"JSON reports differ at {found}")
    host_text = run(zulesim, args)[0].split("\n")
    image_text = run(zulesim, [*args, "--image", image])[0].split("\n")
    if not host_text[0].endswith("host build") or " image " not in image_text[0]:
        sys.exit(f"first lines do not name the builds: {host_text[0]!r}, {image_text[0]!r}")
    for n, (x, y) in enumerate(zip(host_text[1:], image_text[1:]), start=2):
        if x != y:
            sys.exit(f"text reports differ at line {n}:\n  host:  {x}\n  image: {y}")
    if len(host_text) != len(image_text):
        sys.exit(f"text reports differ in length: {len(host_text)} lines against {len(image_text)}")
    print(f"same report from both builds ({len(host.get('boots', []))} boots), deepest stack "
          f"{driver['stack_bytes']} bytes")


if __name__ == "__main__":
    main()

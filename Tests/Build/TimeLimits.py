#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks that every test of a build tree has a time limit.

A test without one that hangs holds the whole suite until CI gives up, and
says nothing about which test it was. CTest lists the tests with their
properties, the discovered test-program cases included.
"""
import json
import subprocess
import sys


def main():
    ctest, tree = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, "--test-dir", tree, "--show-only=json-v1"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if listing.returncode != 0:
        sys.exit("ctest --show-only failed: " + listing.stderr.decode(errors="replace")[-2000:])
    tests = json.loads(listing.stdout)["tests"]
    unlimited = []
    for test in tests:
        limits = [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
        if not limits or float(limits[0]) <= 0:
            unlimited.append(test["name"])
    print("%d tests, %d without a time limit" % (len(tests), len(unlimited)))
    for name in unlimited:
        print("no TIMEOUT: " + name)
    return 1 if unlimited or not tests else 0


if __name__ == "__main__":
    sys.exit(main())

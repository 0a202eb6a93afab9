# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the zulesim check scripts share: the failures found so far, and
zulesim run as a user runs it (output captured, exit status kept)."""
import subprocess

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(zulesim, args):
    return subprocess.run([zulesim, *args], capture_output=True, text=True, check=False)

#!/usr/bin/env python3
"""Checks the names of the tests of one build tree.

    check_test_names.py CTEST BUILD_DIR

1. Every name CTest lists (`ctest -N`, all labels) is a plain identifier of
   the test: no parameter value (GetParam() or TypeParam text, raw bytes of
   an object), at most MAX_LENGTH characters, none twice.
2. Every GoogleTest program of the tree lists the same tests, comments
   included, twice in a row (`--gtest_list_tests`): what CTest's discovery
   reads does not change from one build to the next, so neither do the names.
3. No parameter is listed as the raw bytes of an object: each case type
   prints as its name (a PrintTo beside it), so that a failure's report
   says which case it was.

Prints what is wrong and exits 1; exits 0 when all holds.
"""
import json
import re
import subprocess
import sys

MAX_LENGTH = 120
# Text that only a printed parameter value brings into a name.
VALUE_MARKS = ("GetParam()", "TypeParam", "-byte object", " #")
RAW_BYTES = re.compile(r"# GetParam\(\) = [0-9]+-byte object <")


def listed_tests(ctest, build_dir):
    out = subprocess.run([ctest, "--test-dir", build_dir, "-N", "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["tests"]


def name_faults(names):
    faults = []
    seen = set()
    for name in names:
        marks = [m for m in VALUE_MARKS if m in name]
        if marks:
            faults.append(f"{name[:160]}...: carries a parameter value ({marks[0]!r})")
        elif len(name) > MAX_LENGTH:
            faults.append(f"{name}: {len(name)} characters, more than {MAX_LENGTH}")
        if name in seen:
            faults.append(f"{name}: listed twice")
        seen.add(name)
    return faults


def gtest_programs(tests):
    programs = []
    for test in tests:
        command = test.get("command") or []
        if any(arg.startswith("--gtest_filter=") for arg in command[1:]) and command[0] not in programs:
            programs.append(command[0])
    return programs


def listing(program):
    return subprocess.run([program, "--gtest_list_tests"], check=True, capture_output=True,
                          text=True, errors="replace", timeout=120).stdout


def listing_faults(program):
    first, second = listing(program), listing(program)
    faults = []
    suite = ""
    raw_suites = []
    for line in first.splitlines():
        if not line.startswith(" "):
            suite = line.split()[0].rstrip(".") if line.split() else ""
        elif RAW_BYTES.search(line) and suite not in raw_suites:
            raw_suites.append(suite)
    for suite in raw_suites:
        faults.append(f"{program}: {suite} lists its parameters as raw bytes")
    if first != second:
        for a, b in zip(first.splitlines(), second.splitlines()):
            if a != b:
                faults.append(f"{program}: --gtest_list_tests differs between two runs:\n  {a[:200]}\n  {b[:200]}")
                break
        else:
            faults.append(f"{program}: --gtest_list_tests differs in length between two runs")
    return faults


def main():
    ctest, build_dir = sys.argv[1], sys.argv[2]
    tests = listed_tests(ctest, build_dir)
    faults = name_faults([t["name"] for t in tests])
    programs = gtest_programs(tests)
    for program in programs:
        faults += listing_faults(program)
    for fault in faults:
        print(fault)
    print(f"{len(tests)} tests, {len(programs)} GoogleTest programs, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

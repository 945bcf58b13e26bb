#!/usr/bin/env python3
"""Counts the tests of one CTest run: passed, failed, skipped.

  gtest_counts.py <ctest junit file> <gtest JSON folder>

A CTest test that ran a whole GoogleTest program (its JSON report is in the
folder) counts as the program's cases; every other CTest test counts as one.
A program that failed although every case passed (a leak found at exit, a
crash after the report) adds one failure under its own name. Prints the
names of the failed tests, then "counts: P F S".
"""
import json
import os
import sys
import xml.etree.ElementTree as ET


def program_cases(path):
    """Yields (name, outcome) per case of a GoogleTest JSON report."""
    with open(path, encoding="utf-8") as f:
        report = json.load(f)
    for suite in report.get("testsuites", []):
        for case in suite.get("testsuite", []):
            name = "%s.%s" % (suite.get("name", "?"), case.get("name", "?"))
            if case.get("failures"):
                yield name, "failed"
            elif case.get("status") != "RUN" or case.get("result") in ("SKIPPED", "SUPPRESSED"):
                yield name, "skipped"
            else:
                yield name, "passed"


def skipped_by_test(case):
    """True where the test itself said skip (exit code or output)."""
    skipped = case.find("skipped")
    return skipped is not None and (skipped.get("message") or "").startswith("SKIP_")


def main():
    junit, reports = sys.argv[1], sys.argv[2]
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    failed_names = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status")
        report = os.path.join(reports, name + ".json")
        if status in ("run", "fail") and os.path.exists(report):
            try:
                cases = list(program_cases(report))
            except (OSError, ValueError) as err:
                cases = []
                print("unreadable report of %s: %s" % (name, err))
            for case_name, outcome in cases:
                counts[outcome] += 1
                if outcome == "failed":
                    failed_names.append("%s.%s" % (name, case_name))
            if status == "fail" and not any(o == "failed" for _, o in cases):
                counts["failed"] += 1
                failed_names.append("%s (the program failed outside its cases)" % name)
        elif status == "fail":
            counts["failed"] += 1
            failed_names.append(name)
        elif status == "run":
            counts["passed"] += 1
        elif status == "disabled" or skipped_by_test(case):
            counts["skipped"] += 1
        else:  # not run: the program is missing
            counts["failed"] += 1
            failed_names.append("%s (not run)" % name)
    for name in failed_names:
        print("failed: " + name)
    print("counts: %d %d %d" % (counts["passed"], counts["failed"], counts["skipped"]))


if __name__ == "__main__":
    main()

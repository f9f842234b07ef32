#!/usr/bin/env python3
"""Runs the Windows unit tests (unit_tests.exe) under Wine:

    run_unit_tests.py UNIT_TESTS_EXE SKIPPED_TESTS_TXT

Leaves out the tests that skipped_tests.txt names (each listed with its
reason), and goes on past a test that ends the program (a crash): the next
run starts after it. Prints every test that did not pass with why, and
the totals; the exit status is 1 when a test failed or ended the program.
Wine comes from PATH, with the WINEPREFIX and wine server of the caller.
"""
import fnmatch
import os
import re
import subprocess
import sys

# Wine spells Windows names in the Unix locale's character set: UTF-8, or
# names such as "Grüße" cannot be made.
WINE_ENV = dict(os.environ, LC_ALL="C.UTF-8")
RESULT = re.compile(r"^\[\s+(OK|FAILED|SKIPPED)\s+\] (\S+)(?: \(\d+ ms\))?$")
RUN = re.compile(r"^\[ RUN      \] (\S+)$")


def skipped_list(path):
    """The test-name lines of skipped_tests.txt: [(pattern, reason)]."""
    tests, files = [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            what, _, reason = line.partition(" ")
            (files if what.startswith("tests/") else tests).append((what, reason.strip()))
    return tests, files


def all_tests(exe):
    out = subprocess.run(["wine", exe, "--gtest_list_tests"], env=WINE_ENV, capture_output=True, text=True,
                         encoding="utf-8", errors="replace", check=True).stdout.replace("\r", "")
    names, suite = [], ""
    for line in out.splitlines():
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            names.append(suite + line.split("#")[0].strip())
    return names


def main():
    exe, skipped_txt = sys.argv[1], sys.argv[2]
    skipped, files = skipped_list(skipped_txt)
    names = all_tests(exe)
    unmatched = [p for p, _ in skipped if not fnmatch.filter(names, p)]
    if unmatched:
        print("run_unit_tests: skipped_tests.txt names tests that do not exist:", *unmatched)
        return 1
    print(f"unit tests under Wine: {len(names)} tests built; left out by skipped_tests.txt:")
    for f, reason in files:
        print(f"  file {f}: {reason}")
    for p, reason in skipped:
        print(f"  test {p}: {reason}")

    results = {}  # name -> (outcome, detail)
    while True:
        todo = [n for n in names if n not in results and not any(fnmatch.fnmatchcase(n, p) for p, _ in skipped)]
        if not todo:
            break
        exclude = [p for p, _ in skipped] + sorted(results)
        # A filter of the names still to run, or of those to leave out, whichever is shorter.
        positive = ":".join(todo)
        negative = "-" + ":".join(exclude)
        proc = subprocess.run(["wine", exe, "--gtest_color=no", "--gtest_filter=" +
                               (positive if len(positive) < len(negative) else negative)],
                              env=WINE_ENV, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              encoding="utf-8", errors="replace")
        current, lines = None, []
        for line in proc.stdout.replace("\r", "").splitlines():
            sys.stdout.write(line + "\n")
            if m := RUN.match(line):
                current, lines = m.group(1), []
            elif (m := RESULT.match(line)) and m.group(2) == current:
                detail = " ".join(l.strip() for l in lines if l.strip())[:400]
                results[current] = (m.group(1), detail)
                current = None
            elif current:
                lines.append(line)
        if current is None:
            if proc.returncode != 0 and not any(r[0] == "FAILED" for r in results.values()):
                print(f"run_unit_tests: unit_tests.exe ended with status {proc.returncode} outside a test")
                return 1
            break
        # The program ended inside a test.
        tail = " ".join(l.strip() for l in lines[-3:])
        outcome = "ENDED"
        results[current] = (outcome, f"status {proc.returncode & 0xFFFFFFFF:#x}: {tail}"[:400])
        print(f"[ {outcome:8} ] {current} ended the program: {tail}")

    count = {k: sum(1 for r in results.values() if r[0] == k) for k in ("OK", "FAILED", "SKIPPED", "ENDED")}
    print("\nunit tests under Wine, not passed:")
    for name in names:
        outcome, detail = results.get(name, ("LEFT OUT", "skipped_tests.txt"))
        if outcome != "OK":
            print(f"  {outcome:8} {name}: {detail}")
    print(f"unit tests under Wine: {count['OK']} passed, {count['FAILED']} failed, {count['SKIPPED']} skipped"
          f" by themselves, {len(names) - len(results)} left out by name, {count['ENDED']} ended the program")
    return 1 if count["FAILED"] or count["ENDED"] else 0


if __name__ == "__main__":
    sys.exit(main())

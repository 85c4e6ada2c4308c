#!/usr/bin/env python3
"""Counts the ownership still done by hand in the production files (not
tests, test utilities or fuzz harnesses; `.cpp`, `.h`, `.inc`) of the
folders named in scripts/ownership-counts.txt: calls of
ml_error_stack_destroy and ml_error_stack_drop (an ml::Error or
ml::ErrorStackPtr owns the stack instead, and releases a result let go)
and of ml_mutex_unlock (ml_mutex_hold holds a mutex for a scope). Comments are not counted. Exits 1 when a folder has
more calls of a kind than the file records, so that the count only falls
while the folders move to the owning types file by file; a count below the
record is noted, and --record writes the counts of today into the file.

usage: check-ownership.py [--record] [ROOT]
"""
import os
import re
import sys

RECORD = os.path.join("scripts", "ownership-counts.txt")
KINDS = ("ml_error_stack_destroy", "ml_error_stack_drop", "ml_mutex_unlock")
CALL = {k: re.compile(r"\b" + k + r"\s*\(") for k in KINDS}
# Comments and string literals, whichever opens first.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
SOURCE_SUFFIXES = (".cpp", ".h", ".inc")


def is_test(name):
    return "_test" in name or name.endswith("_fuzz.h")


def code_of(text):
    # Keeps line breaks so that nothing joins across lines.
    return NOT_CODE.sub(lambda m: "\n" * m.group(0).count("\n") if m.group(0)[0] == "/" else '""', text)


def count_file(path):
    with open(path, errors="replace") as f:
        code = code_of(f.read())
    return {k: len(CALL[k].findall(code)) for k in KINDS}


def count_folder(root, folder):
    """{kind: total} and {file: {kind: n}} over the folder's production files
    (sub-folders included)."""
    totals = {k: 0 for k in KINDS}
    by_file = {}
    for d, dirs, files in os.walk(os.path.join(root, folder)):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES) or is_test(name):
                continue
            path = os.path.join(d, name)
            n = count_file(path)
            if any(n.values()):
                by_file[os.path.relpath(path, root)] = n
            for k in KINDS:
                totals[k] += n[k]
    return totals, by_file


def read_record(path):
    """[(folder, kind, count)] in the file's order."""
    rows = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = line.split()
            if len(parts) != 3 or parts[1] not in KINDS or not parts[2].isdigit():
                raise SystemExit(f"{path}:{n}: expected FOLDER KIND COUNT, KIND one of {', '.join(KINDS)}")
            rows.append((parts[0], parts[1], int(parts[2])))
    return rows


def write_record(path, rows):
    with open(path) as f:
        head = [line for line in f if line.startswith("#")]
    width = max(len(folder) for folder, _, _ in rows)
    kwidth = max(len(k) for k in KINDS)
    with open(path, "w") as f:
        f.writelines(head)
        for folder, kind, count in rows:
            f.write(f"{folder:<{width}}  {kind:<{kwidth}}  {count}\n")


def main(argv):
    record = "--record" in argv
    args = [a for a in argv if a != "--record"]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    path = os.path.join(root, RECORD)
    rows = read_record(path)
    counted = {}
    faults = 0
    out = []
    for folder, kind, recorded in rows:
        if folder not in counted:
            if not os.path.isdir(os.path.join(root, folder)):
                raise SystemExit(f"{RECORD}: no folder {folder}")
            counted[folder] = count_folder(root, folder)
        totals, by_file = counted[folder]
        now = totals[kind]
        out.append((folder, kind, now))
        if record:
            continue
        if now > recorded:
            faults += 1
            print(f"{folder}: {now} calls of {kind}, {recorded} recorded in {RECORD}; "
                  "own the stack or the lock in a type (ml::Error, ml::ErrorStackPtr, ml_mutex_hold) instead:")
            for f, n in by_file.items():
                if n[kind]:
                    print(f"  {f}: {n[kind]}")
        elif now < recorded:
            print(f"{folder}: {now} calls of {kind}, {recorded} recorded: lower the record "
                  "(scripts/check-ownership.py --record)")
    if record:
        write_record(path, out)
        print(f"check-ownership: counts of today written to {RECORD}")
        return 0
    if faults:
        print(f"check-ownership: {faults} count(s) above the record")
        return 1
    total = {k: sum(n for _, kind, n in out if kind == k) for k in KINDS}
    print("check-ownership: no count above the record (" +
          ", ".join(f"{k} {total[k]}" for k in KINDS) + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

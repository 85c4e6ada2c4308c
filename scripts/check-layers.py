#!/usr/bin/env python3
"""Checks the include direction by folder: a production file (not a test,
test utility, fuzz harness or benchmark) includes headers of its own folder
and of the folders below it in LAYERS only. Exits 1 and names each include
that goes sideways or up, or any folder the table does not know.

usage: check-layers.py [ROOT]
"""
import os
import re
import sys

# Each folder with the folders directly below it; what those reach is
# reachable too. The common library's subsystems are one layer.
LAYERS = {
    "common": [],
    "transport": ["common"],
    "blockpool/filter": ["common"],
    "blockpool/core": ["blockpool/filter"],
    "blockpool/parse": ["blockpool/core"],
    "blockpool/store/base": ["blockpool/core"],
    "blockpool/store/cluster": ["blockpool/store/base", "blockpool/parse"],
    "blockpool/store/index": ["blockpool/store/cluster"],
    "blockpool/store/blob": ["blockpool/store/index"],
    "blockpool/store/maint": ["blockpool/store/blob"],
    "blockpool/store/local": ["blockpool/store/maint"],
    "blockpool/store/memory": ["blockpool/store/base", "blockpool/parse"],
    "blockpool/protocol": ["blockpool/store/base", "blockpool/parse"],
    "blockpool/engine": ["blockpool/protocol", "blockpool/store/local"],
    "blockpool/maint": ["blockpool/engine"],  # end-to-end tests only
    "blockpool/api": ["blockpool/engine"],
    "plugin/common": ["blockpool/api", "transport"],
    "plugin/rman": ["plugin/common"],
    "sbthost": ["plugin/rman"],
    "appliance": ["blockpool/engine", "blockpool/store/memory", "plugin/common"],
}
SKIP_DIRS = {"build", ".git", "fuzz", "bench", "docs", "scripts", ".ci"}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def layer_of(folder):
    if folder == "common" or folder.startswith("common/"):
        return "common"
    return folder


def reachable():
    out = {}
    for top in LAYERS:
        seen, todo = set(), list(LAYERS[top])
        while todo:
            f = todo.pop()
            if f not in seen:
                seen.add(f)
                todo.extend(LAYERS.get(f, []))
        out[top] = seen | {top}
    return out


def is_test(name):
    return "_test" in name or name.endswith("_fuzz.h")


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    allowed = reachable()
    faults = []
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        dirs[:] = [x for x in dirs if not (rel == "." and x in SKIP_DIRS)]
        sources = [f for f in files if f.endswith((".cpp", ".h")) and not is_test(f)]
        if rel == "." or not sources:
            continue
        here = layer_of(rel)
        if here not in LAYERS:
            faults.append(f"{rel}: a folder of sources the layer table does not know")
            continue
        for f in sources:
            with open(os.path.join(d, f), errors="replace") as fh:
                for n, line in enumerate(fh, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    there = layer_of(os.path.dirname(m.group(1)))
                    if there not in allowed[here]:
                        faults.append(f"{rel}/{f}:{n}: {here} includes {m.group(1)} ({there} is not below it)")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} include(s) against the layer table")
        return 1
    print("check-layers: every include runs down the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main())

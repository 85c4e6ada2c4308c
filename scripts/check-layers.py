#!/usr/bin/env python3
"""Checks the include direction by folder: a production file (not a test,
test utility, fuzz harness or benchmark; sources, headers and `.inc` text
included into them) includes headers of its own folder and of the folders
below it in LAYERS only. Three narrower rules on top of the table:

- ONLY_THROUGH: a folder reaches some parts of the tree only through the
  headers listed for it (the plug-in side sees of blockpool/ only the BFST
  API, and it and transport/ see of common/ only a header-only helper);
- TESTS_ONLY: a folder holds tests alone, and no production file includes
  a header of it;
- every folder of production sources has a row in LAYERS.

An include is read as the compiler finds it: "..." first beside the file
(`..` included), then from the top of the tree, which is also the include
path that makes <blockpool/...> and the other project roots compile.
Exits 1 and names each include against the rules.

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
    "blockpool/api": ["blockpool/engine"],
    "plugin/common": ["blockpool/api", "transport"],
    "plugin/rman": ["plugin/common"],
    "sbthost": ["plugin/rman"],
    "appliance": ["blockpool/engine", "blockpool/store/memory", "plugin/common"],
    "bpadmin": ["blockpool/engine"],
}

# The BFST API that the plug-in links (bfst2_context.h is internal to it).
BFST2_API = {
    "blockpool/api/bfst2.h",
    "blockpool/api/bfst2_buffer.h",
    "blockpool/api/bfst2_retrieve.h",
    "blockpool/api/bfst2_store.h",
}
# Header only: transport/ and the plug-in's own code link nothing of common/.
BYTE_ORDER = {"common/runtime/ml_byte_order.h"}

# A folder with, for each part of the tree (a path prefix) that it reaches,
# the only headers of that part it may include; an empty set: none.
ONLY_THROUGH = {
    "transport": {"common/": BYTE_ORDER},
    "plugin/common": {"common/": BYTE_ORDER, "blockpool/": BFST2_API},
    "plugin/rman": {"common/": BYTE_ORDER, "blockpool/": BFST2_API},
    # RMAN's stand-in loads the plug-in at run time and knows its entry
    # points alone.
    "sbthost": {"common/": set(), "blockpool/": set(), "transport/": set(),
                "plugin/": {"plugin/rman/sbt.h"}},
}

# Folders of tests only: the maintenance transactions end to end.
TESTS_ONLY = {"blockpool/maint"}

SKIP_DIRS = {"build", ".git", "fuzz", "bench", "docs", "scripts", ".ci"}
SOURCE_SUFFIXES = (".cpp", ".h", ".inc")
INCLUDE = re.compile(r'\s*#\s*include\s*(["<])([^">]+)[">]')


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


def project_roots():
    """The first folders of the project's own include paths."""
    return {f.split("/")[0] for f in list(LAYERS) + list(TESTS_ONLY)}


def resolve(root, rel_dir, quote, path, roots):
    """The included file as a path from the top of the tree, or None for a
    header from outside the project."""
    if quote == '"':
        beside = os.path.normpath(os.path.join(rel_dir, path))
        if not beside.startswith("..") and os.path.isfile(os.path.join(root, beside)):
            return beside
    top = os.path.normpath(path)
    if top.split("/")[0] in roots:
        return top
    if quote == '"' and "/" not in path:
        return os.path.normpath(os.path.join(rel_dir, path))
    return None


def in_folder(path, folder):
    return path == folder or path.startswith(folder + "/")


def check_include(where, here, target, allowed):
    """The fault of one production include of `target` from folder `here`,
    or None."""
    for folder in TESTS_ONLY:
        if in_folder(target, folder):
            return f"{where}: {here} includes {target} ({folder} holds tests only)"
    there = layer_of(os.path.dirname(target))
    if there == here:
        return None
    if there not in allowed.get(here, set()):
        return f"{where}: {here} includes {target} ({there} is not below it)"
    for prefix, headers in ONLY_THROUGH.get(here, {}).items():
        if target.startswith(prefix) and target not in headers:
            through = ", ".join(sorted(headers)) or "nothing"
            return f"{where}: {here} includes {target} (of {prefix} only {through})"
    return None


def check(root):
    allowed = reachable()
    roots = project_roots()
    faults = []
    for d, dirs, files in os.walk(root):
        rel = os.path.relpath(d, root)
        dirs[:] = sorted(x for x in dirs if not (rel == "." and x in SKIP_DIRS))
        sources = sorted(f for f in files if f.endswith(SOURCE_SUFFIXES) and not is_test(f))
        if rel == "." or not sources:
            continue
        here = layer_of(rel)
        tests_only = [t for t in TESTS_ONLY if in_folder(rel, t)]
        if tests_only:
            for f in sources:
                faults.append(f"{rel}/{f}: a production file in {tests_only[0]}, a folder of tests only")
            continue
        if here not in LAYERS:
            faults.append(f"{rel}: a folder of sources the layer table does not know")
            continue
        for f in sources:
            with open(os.path.join(d, f), errors="replace") as fh:
                for n, line in enumerate(fh, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = resolve(root, rel, m.group(1), m.group(2), roots)
                    if target is None:
                        continue
                    fault = check_include(f"{rel}/{f}:{n}", here, target, allowed)
                    if fault:
                        faults.append(fault)
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-layers: {len(faults)} include(s) or file(s) against the layer table")
        return 1
    print("check-layers: every include runs down the layer table")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Prints, one per line, the product sources (common/, pptx-core/src/, src/) that a set of start files
needs: the closure over quoted includes, where a header brings in the sources that define what it
declares. Those are, in the header's own folder, the source of the same name, the sources named after it
with a suffix ("turn_snapshot.h": "turn_snapshot_store.cpp"), the sources whose first include of the
tree is that header, and the sources without a header of their own that include it. The
thread-sanitized build compiles only these; a source outside these rules shows there as an undefined
reference at link time.

usage: source_closure.py ROOT START..."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    root = os.path.abspath(sys.argv[1])
    search = [root, os.path.join(root, "pptx-core", "src"), os.path.join(root, "src"), os.path.join(root, "tests")]
    product = [os.path.join(root, "common"), os.path.join(root, "pptx-core", "src"), os.path.join(root, "src")]
    includes_of = {}

    def includes(path):
        if path not in includes_of:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                text = ""
            found = []
            for name in INCLUDE.findall(text):
                for base in [os.path.dirname(path)] + search:
                    candidate = os.path.normpath(os.path.join(base, name))
                    if os.path.isfile(candidate):
                        found.append(candidate)
                        break
            includes_of[path] = found
        return includes_of[path]

    sources = []
    for top in product:
        for folder, _, files in os.walk(top):
            sources += [os.path.join(folder, name) for name in files if name.endswith(".cpp")]
    defines = {}
    for source in sources:
        folder = os.path.dirname(source)
        stem = os.path.basename(source)[:-4]
        own = includes(source)
        first = own[0] if own else None
        has_own_header = os.path.isfile(source[:-4] + ".h")
        for header in own:
            if os.path.dirname(header) != folder or not header.endswith(".h"):
                continue
            head = os.path.basename(header)[:-2]
            if stem == head or stem.startswith(head + "_") or header == first or not has_own_header:
                defines.setdefault(header, []).append(source)

    seen = set()
    stack = [os.path.abspath(p) for p in sys.argv[2:]]
    while stack:
        path = stack.pop()
        if path in seen:
            continue
        seen.add(path)
        stack += includes(path)
        stack += defines.get(path, [])
        if path.endswith(".h"):
            twin = path[:-2] + ".cpp"
            if os.path.isfile(twin):
                stack.append(twin)
    for path in sorted(seen):
        if path.endswith(".cpp") and any(path.startswith(top + os.sep) for top in product):
            print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

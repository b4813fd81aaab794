#!/usr/bin/env python3
"""Checks that no room of src/ calls into a room that does not stand below it. Each room is a static
library of its own (src/CMakeLists.txt, named after its folder); a symbol a room's objects need and
another room defines must come from a room below it in the order scripts/check_layout.py holds (rooms
on one line stand side by side and may not call each other). An include of a header above shows in that
check; this one also sees a function declared in one room and defined in another, or a declaration
written by hand, which the includes do not show. Symbols defined outside the rooms (common/, pptx-core/,
the system) are not the rooms' concern.

The check first runs its self-test, on two libraries it compiles, so that it can never pass by seeing
nothing.

usage: check_room_links.py LIBRARY...   the check, on the rooms' libraries (lib<room>.a)
       check_room_links.py --self-test

Exits 0 when the check passes, 1 on a finding or when it cannot check, 2 on wrong usage."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layout import ORDER  # noqa: E402

# Strong definitions: code, data, read-only data, uninitialised data. Weak ones (inline functions,
# template instances) are copies every user carries itself.
DEFINED = set("TDRBGS")


class Failure(Exception):
    pass


def room_of(library):
    name = os.path.basename(library)
    if not (name.startswith("lib") and name.endswith(".a")):
        raise Failure(f"{library}: not a room's library (lib<room>.a)")
    return name[3:-2]


def symbols(library):
    """The strong definitions and the undefined symbols of a library's objects."""
    nm = shutil.which("nm")
    if not nm:
        raise Failure("nm not found: install binutils (apt-get install binutils)")
    out = subprocess.run([nm, "--format=posix", library], capture_output=True, text=True)
    if out.returncode != 0:
        raise Failure(f"{library}: nm failed: {out.stderr.strip()}")
    defined, undefined = set(), set()
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) < 2 or line.endswith(":"):
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            undefined.add(name)
        elif kind in DEFINED:
            defined.add(name)
    return defined, undefined


def demangle(names):
    tool = shutil.which("c++filt")
    if not tool or not names:
        return names
    out = subprocess.run([tool], input="\n".join(names), capture_output=True, text=True)
    return out.stdout.splitlines() if out.returncode == 0 else names


def findings(libraries):
    level = {room: i for i, rooms in enumerate(ORDER) for room in rooms}
    tables = {}
    for library in libraries:
        room = room_of(library)
        if room not in level:
            raise Failure(f"src/{room}/: not placed in the room order")
        tables[room] = symbols(library)
    owner = {}
    for room, (defined, _) in tables.items():
        for name in defined:
            owner.setdefault(name, room)
    found = []
    for room, (defined, undefined) in sorted(tables.items()):
        wrong = sorted(name for name in undefined
                       if name in owner and name not in defined and level[owner[name]] >= level[room])
        for name, readable in zip(wrong, demangle(wrong)):
            found.append(f"src/{room}/: calls {readable} of src/{owner[name]}/, which does not stand below it")
    return found


def self_test():
    compiler = shutil.which("c++")
    archiver = shutil.which("ar")
    if not compiler or not archiver:
        raise Failure("c++ or ar not found: install build-essential")
    low, high = ORDER[0][0], ORDER[-1][0]
    with tempfile.TemporaryDirectory() as scratch:
        def library(room, source):
            path = os.path.join(scratch, f"{room}.cpp")
            with open(path, "w") as f:
                f.write(source)
            subprocess.run([compiler, "-c", path, "-o", path + ".o"], check=True)
            archive = os.path.join(scratch, f"lib{room}.a")
            subprocess.run([archiver, "rcs", archive, path + ".o"], check=True)
            return archive
        ground = library(low, "int ground_value() { return 1; }\n")
        top = library(high, "int ground_value();\nint top_value() { return ground_value() + 1; }\n")
        if findings([ground, top]):
            raise Failure("self-test: a call downwards was reported")
        upward = library(low, "int top_value();\nint ground_value() { return top_value(); }\n")
        got = findings([upward, top])
        if len(got) != 1 or "top_value()" not in got[0] or f"src/{high}/" not in got[0]:
            raise Failure(f"self-test: a call upwards was not reported as such: {got}")


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        self_test()
        if argv == ["--self-test"]:
            print("room links: self-test passed")
            return 0
        found = findings(argv)
    except (Failure, subprocess.CalledProcessError) as e:
        print(f"room links: cannot check: {e}")
        return 1
    for line in found:
        print(line)
    if found:
        return 1
    print(f"room links: {len(argv)} rooms call only rooms below them")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

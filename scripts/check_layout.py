#!/usr/bin/env python3
"""Checks that every room of src/ includes only rooms below it, in the order the README states.

Rooms on one line of ORDER stand side by side: they must not include each other. Exit status 1 and one
line per offending include otherwise.

With --links it prints instead, ground first, one line per room: the room and the rooms it includes. The
build makes each room a library of its own linked to exactly those (src/CMakeLists.txt)."""
import os
import re
import sys

# Ground first; the README's layout list states the same order.
ORDER = [
    ["platform"],
    ["process", "browser_profile", "desktop_runtime", "web_research", "updates", "converter_bridge", "cloud_bot",
     "ui_contrib"],
    ["agent_records"],
    ["path_guard", "document_readers"],
    ["report_writer"],
    ["account"],
    ["profiles"],
    ["codex_bundle"],
    ["market_manager"],
    ["model_gateway", "visual_fetch"],
    ["asset_library"],
    ["skills_market"],
    ["artifact_store"],
    ["office_store"],
    ["run_records"],
    ["module_market"],
    ["office_engine"],
    ["agent"],
    ["mcp", "pptd"],
    ["plugin_runtime"],
    ["main"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.M)


def room_files(root, room):
    """The sources and headers of a room, with their texts."""
    for folder, _, files in os.walk(os.path.join(root, room)):
        for name in sorted(files):
            if name.endswith((".h", ".cpp", ".in")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    yield path, f.read()


def main() -> int:
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    level = {room: i for i, rooms in enumerate(ORDER) for room in rooms}
    rooms = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    problems = [f"src/{room}/: not placed in the room order" for room in rooms if room not in level]
    links = {room: set() for room in rooms}
    for room in rooms:
        for path, text in room_files(root, room):
            rel = os.path.relpath(path, os.path.join(root, ".."))
            for target in INCLUDE.findall(text):
                if target == room or target not in level or room not in level:
                    continue
                links[room].add(target)
                if level[target] >= level[room]:
                    problems.append(f"{rel}: includes {target}/, which does not stand below {room}/")
    if "--links" in sys.argv[1:]:
        for room in sorted(rooms, key=lambda r: (level.get(r, len(ORDER)), r)):
            print(" ".join([room] + sorted(links[room], key=lambda r: (level[r], r))))
        return 0
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

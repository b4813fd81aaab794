#!/usr/bin/env python3
"""Checks that every room of src/ includes only rooms below it, in the order the README states.

Rooms on one line of ORDER stand side by side: they must not include each other. A room names its code
after itself or after modules of its own, never after another room: a namespace opened at the top of a
file of src/R/ whose first part is another room's name is refused, unless all it holds is forward
declarations (`namespace agent::run { class RunRegistry; }`). Exit status 1 and one line per offending
include or namespace otherwise.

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
# Comments, string and character literals (raw strings first), blanked so that braces in them do not count.
NOISE = re.compile(r'R"([^(\s]*)\(.*?\)\1"|//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
NAMESPACE = re.compile(r'\b(?:inline\s+)?namespace\s+([A-Za-z_][\w:]*)\s*\{')
FORWARD = re.compile(r'\s*(?:(?:class|struct|union)\s+\w+|enum\s+(?:class\s+|struct\s+)?\w+\s*:\s*[\w:]+)\s*;')


def top_namespaces(text):
    """(name, body) of each namespace opened at the top level of a file."""
    code = NOISE.sub(lambda m: " " * len(m.group(0)) if "\n" not in m.group(0) else "\n" * m.group(0).count("\n"), text)
    depth, i, found = 0, 0, []
    while i < len(code):
        c = code[i]
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth == 0 and c == "n":
            m = NAMESPACE.match(code, i)
            if m and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
                start, level = m.end(), 1
                j = start
                while j < len(code) and level:
                    level += {"{": 1, "}": -1}.get(code[j], 0)
                    j += 1
                found.append((m.group(1), code[start:j - 1]))
                i = j
                continue
        i += 1
    return found


def only_forward_declarations(body):
    """Whether a namespace body holds nothing but forward declarations (nested blocks of them included)."""
    rest = body
    while True:
        inner = NAMESPACE.search(rest)
        if not inner:
            break
        end, level = inner.end(), 1
        while end < len(rest) and level:
            level += {"{": 1, "}": -1}.get(rest[end], 0)
            end += 1
        if not only_forward_declarations(rest[inner.end():end - 1]):
            return False
        rest = rest[:inner.start()] + rest[end:]
    return FORWARD.sub("", rest).strip() == ""


def room_files(root, room):
    """The sources and headers of a room, with their texts."""
    for folder, _, files in os.walk(os.path.join(root, room)):
        for name in sorted(files):
            if name.endswith((".h", ".cpp", ".in")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    yield path, f.read()


# Rooms whose code is named otherwise than their folder.
ROOM_NAMESPACES = {"main_app": "main"}

# What the namespace check must find in a file of src/agent_records/, and what it must pass over.
SELF_TEST = [
    ("namespace agent::tool {\nstruct ToolError {};\n}", ["agent::tool"]),
    ("namespace agent::run {\nclass RunRegistry;\nstruct RunState;\nenum class Phase : int;\n}", []),
    ("namespace agent {\nnamespace run {\nclass RunRegistry;\n}\n}\nnamespace agent_records {\nint x;\n}", []),
    ("namespace agent_records {\nconst char* k = \"namespace agent { int y; }\"; // namespace agent {\n}", []),
    ("namespace agent { namespace run { class A; }\nint f() { return 1; }\n}", ["agent"]),
    ("namespace {\nint z;\n}\nnamespace oxv::text {\nint w;\n}", []),
    ("namespace main_app {\nint v;\n}", ["main_app"]),
]


def namespace_owner(name):
    first = name.split("::")[0]
    return ROOM_NAMESPACES.get(first, first)


def namespace_problems(room, text, level):
    return [name for name, body in top_namespaces(text)
            if namespace_owner(name) != room and namespace_owner(name) in level and not only_forward_declarations(body)]


def main() -> int:
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    level = {room: i for i, rooms in enumerate(ORDER) for room in rooms}
    rooms = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d)))
    problems = [f"src/{room}/: not placed in the room order" for room in rooms if room not in level]
    for text, expected in SELF_TEST:
        if namespace_problems("agent_records", text, level) != expected:
            problems.append(f"self-test: the namespace check does not find {expected} in {text!r}")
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
            for name in namespace_problems(room, text, level):
                problems.append(f"{rel}: opens namespace {name}, the name of room {namespace_owner(name)}/")
    if "--links" in sys.argv[1:]:
        for room in sorted(rooms, key=lambda r: (level.get(r, len(ORDER)), r)):
            print(" ".join([room] + sorted(links[room], key=lambda r: (level[r], r))))
        return 0
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

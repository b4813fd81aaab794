#!/usr/bin/env python3
"""The format converter tool pack's engine script: reads the pack's example cases and turns them into
conversion requests for the workbench's format converter, then checks what a conversion wrote.

    format_engine.py check                      the catalog is well formed and every case's input is here
    format_engine.py list                       the cases, one line of JSON
    format_engine.py request CASE --out DIR [--workspace W]
                                                the arguments of the format_converter_engine command that
                                                converts CASE's input into DIR
    format_engine.py verify CASE --out DIR      what CASE expects of its output in DIR holds

Every command prints one JSON object; the exit status is 0 when it holds, 1 when not, 2 on bad usage.
Only the standard library is used; `verify` runs pdftotext and ogrinfo where a case needs them.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import zipfile

PACK = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CATALOG = os.path.join(PACK, "examples", "catalog.json")
# The catalog options that map onto the command's arguments of the same meaning.
OPTIONS = ("srcCrs", "dstCrs", "srcEpsg")
TOOL_TIMEOUT = 60


def emit(value, ok=True):
    json.dump(value, sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")
    return 0 if ok else 1


def load_catalog():
    with open(CATALOG, encoding="utf-8") as handle:
        return json.load(handle)


def catalog_problems(catalog):
    """The faults the workbench's loader would refuse, then inputs that are missing."""
    problems = []
    if catalog.get("schema_version") != "oxformat-case-catalog/v1":
        problems.append("catalog schema_version is invalid")
    cases = catalog.get("cases")
    if not isinstance(cases, list) or not cases:
        return problems + ["catalog has no cases"]
    seen = set()
    for entry in cases:
        cid = entry.get("id") if isinstance(entry, dict) else None
        if not isinstance(cid, str) or not cid.strip() or len(cid.encode()) > 96:
            problems.append("a case has an invalid id")
            continue
        if cid in seen:
            problems.append("duplicate case id: " + cid)
        seen.add(cid)
        if entry.get("schema_version") != "oxformat-case/v1":
            problems.append(cid + ": schema_version is invalid")
        plan = entry.get("plan")
        if not isinstance(plan, dict) or plan.get("schema_version") != "oxformat-plan/v1" \
                or not isinstance(plan.get("nodes"), list) or not isinstance(plan.get("links"), list):
            problems.append(cid + ": invalid plan")
        source = entry.get("input")
        if not isinstance(source, str) or not os.path.isfile(os.path.join(PACK, source)):
            problems.append(cid + ": input is missing")
        for key in ("target_type", "output"):
            if not isinstance(entry.get(key), str) or not entry[key]:
                problems.append(cid + ": " + key + " is missing")
        output = entry.get("output")
        if isinstance(output, str) and (os.sep in output or output in (".", "..")):
            problems.append(cid + ": output must be a file name")
    return problems


def find_case(catalog, cid):
    for entry in catalog.get("cases", []):
        if isinstance(entry, dict) and entry.get("id") == cid:
            return entry
    raise LookupError("no example case " + cid)


def request_for(entry, out_dir, workspace):
    args = {
        "action": "convert",
        "workspace": workspace or out_dir,
        "inputPath": os.path.join(PACK, entry["input"]),
        "outputPath": os.path.join(out_dir, entry["output"]),
        "sourceType": entry.get("source_type") or "auto",
        "targetType": entry["target_type"],
    }
    for key, value in (entry.get("options") or {}).items():
        if key not in OPTIONS:
            raise ValueError("case " + entry["id"] + " has an unknown option " + key)
        args[key] = value
    return args


def run_tool(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=TOOL_TIMEOUT, check=False)
    except FileNotFoundError:
        raise RuntimeError(argv[0] + " is not installed (Debian: poppler-utils for pdftotext, gdal-bin for ogrinfo)")
    except subprocess.TimeoutExpired:
        raise RuntimeError(argv[0] + " did not finish in " + str(TOOL_TIMEOUT) + " s")
    if done.returncode != 0:
        raise RuntimeError(argv[0] + " failed: " + done.stderr.strip()[-400:])
    return done.stdout


def output_text(path, fmt):
    if fmt == "pdf":
        return run_tool(["pdftotext", "-layout", path, "-"])
    if fmt in ("docx", "xlsx", "pptx", "odt", "ods", "odp"):
        with zipfile.ZipFile(path) as package:
            parts = [n for n in package.namelist() if n.endswith(".xml")]
            text = " ".join(package.read(n).decode("utf-8", "replace") for n in parts)
        return re.sub(r"<[^>]+>", " ", text)
    with open(path, encoding="utf-8", errors="replace") as handle:
        return handle.read()


def layer_facts(path):
    """Layer name -> (feature count, CRS name) as ogrinfo reports them."""
    text = run_tool(["ogrinfo", "-ro", "-so", "-al", path])
    layers, current = {}, None
    for line in text.splitlines():
        if line.startswith("Layer name: "):
            current = line[len("Layer name: "):].strip()
            layers[current] = [None, None]
        elif current and line.startswith("Feature Count: "):
            layers[current][0] = int(line.split(":", 1)[1])
        elif current and layers[current][1] is None and re.match(r'\s*(PROJCRS|GEOGCRS|PROJCS|GEOGCS)\["', line):
            layers[current][1] = line.split('"')[1]
    return {name: tuple(facts) for name, facts in layers.items()}


def verify(entry, out_dir):
    path = os.path.join(out_dir, entry["output"])
    if not os.path.isfile(path):
        return ["output " + path + " was not written"]
    expect, problems = entry.get("expect") or {}, []
    if "text" in expect and expect["text"] not in output_text(path, entry["target_type"]):
        problems.append("output does not hold the text " + json.dumps(expect["text"]))
    if "features" in expect or "layers" in expect or "crs" in expect:
        layers = layer_facts(path)
        if "layers" in expect:
            missing = [name for name in expect["layers"] if name not in layers]
            if missing:
                problems.append("output lacks the layers " + ", ".join(missing))
        if "features" in expect:
            total = sum(count or 0 for count, _ in layers.values())
            if total != expect["features"]:
                problems.append("output has %d features, expected %d" % (total, expect["features"]))
        if "crs" in expect and not any(crs == expect["crs"] for _, crs in layers.values()):
            problems.append("output is not in " + expect["crs"])
    return problems


def main(argv):
    parser = argparse.ArgumentParser(prog="format_engine.py", description="The format converter's example cases.")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("check")
    commands.add_parser("list")
    for name in ("request", "verify"):
        sub = commands.add_parser(name)
        sub.add_argument("case")
        sub.add_argument("--out", required=True)
        if name == "request":
            sub.add_argument("--workspace")
    args = parser.parse_args(argv)
    try:
        catalog = load_catalog()
        if args.command == "check":
            problems = catalog_problems(catalog)
            return emit({"ok": not problems, "cases": len(catalog.get("cases") or []), "problems": problems}, not problems)
        if args.command == "list":
            return emit({"ok": True, "cases": [{k: c.get(k) for k in ("id", "title", "source_type", "target_type")}
                                               for c in catalog["cases"]]})
        entry = find_case(catalog, args.case)
        out_dir = os.path.abspath(args.out)
        if args.command == "request":
            return emit(request_for(entry, out_dir, args.workspace and os.path.abspath(args.workspace)))
        problems = verify(entry, out_dir)
        return emit({"ok": not problems, "case": entry["id"], "problems": problems}, not problems)
    except (OSError, ValueError, LookupError, RuntimeError, zipfile.BadZipFile) as error:
        return emit({"ok": False, "error": str(error)}, False)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

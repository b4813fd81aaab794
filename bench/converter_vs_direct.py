#!/usr/bin/env python3
"""A conversion through the workbench and the paired converter against the same conversion run directly.
Nothing is asserted.

Usage: bench/converter_vs_direct.py [BUILD]   (default BUILD: build; it holds src/oxvantis and
                                               converter/oxvantis-converter)

1. docx: a 20-page DOCX to PDF: the format_converter_engine "convert" request of a paired
   `oxvantis --headless` (bridge, converter, its LibreOffice) against `soffice --headless --convert-to pdf`
   of the same file with a profile of its own, warmed before the rounds like the converter's.
2. geo: a GeoJSON of 100,000 points to a GeoPackage: the same request against `ogr2ogr -f GPKG`.
Ours is timed from writing the request line to reading its reply (both programs already running, the
session paired); theirs is the whole `soffice` / `ogr2ogr` process. Each round writes a new output file.
Five alternating rounds each (ROUNDS=N in the environment for another count); medians; the ratio
ours / theirs is the protocol's overhead (1.0: none). The load average is printed with each result."""
import json
import os
import random
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = int(os.environ.get("ROUNDS", "5"))
HERE = os.path.dirname(os.path.abspath(__file__))
MEMO = os.path.join(HERE, "..", "tool-packs", "format-converter", "examples", "data", "memo.html")


class Headless:
    """`oxvantis --headless` with its line protocol: one request, its reply; events are passed over."""

    def __init__(self, program, args, env):
        self.proc = subprocess.Popen([program, "--headless", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.next_id = 1

    def wait(self, match, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ready, _, _ = select.select([self.proc.stdout], [], [], end - time.monotonic())
            if not ready:
                break
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("oxvantis ended")
            value = json.loads(line)
            if match(value):
                return value
        raise RuntimeError("no answer in time")

    def call(self, cmd, args):
        request_id = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": request_id, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        reply = self.wait(lambda v: v.get("id") == request_id, timeout=600)
        if "err" in reply:
            raise RuntimeError(cmd + ": " + reply["err"])
        return reply["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def home_env(root):
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    folders = {"OXVANTIS_HOME": "home/.oxvantis", "HOME": "home", "XDG_CONFIG_HOME": "config",
               "XDG_STATE_HOME": "state", "XDG_RUNTIME_DIR": "runtime", "TMPDIR": "tmp"}
    for name, relative in folders.items():
        path = os.path.join(root, relative)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    return env


def make_inputs(root, env):
    html = os.path.join(root, "long.html")
    with open(MEMO, encoding="utf-8") as handle:
        memo = handle.read()
    body = memo.split("<body>")[1].split("</body>")[0]
    with open(html, "w", encoding="utf-8") as handle:
        handle.write("<html><body>" + (body + '<p style="page-break-after: always"></p>') * 20 + "</body></html>")
    profile = "file://" + os.path.join(root, "direct-profile")
    subprocess.run(["soffice", "--headless", "-env:UserInstallation=" + profile, "--convert-to",
                    'docx:MS Word 2007 XML', "--outdir", root, html], check=True, capture_output=True, env=env)
    rng = random.Random(7)
    features = [{"type": "Feature", "properties": {"id": i, "name": "p%d" % i, "value": rng.random()},
                 "geometry": {"type": "Point", "coordinates": [rng.uniform(5, 11), rng.uniform(45, 48)]}}
                for i in range(100_000)]
    geojson = os.path.join(root, "points.geojson")
    with open(geojson, "w") as handle:
        json.dump({"type": "FeatureCollection", "features": features}, handle)
    return os.path.join(root, "long.docx"), geojson, profile


def load():
    return "%.1f" % os.getloadavg()[0]


def race(name, ours, theirs):
    our_times, their_times = [], []
    for round_number in range(ROUNDS):
        for run, times in ((ours, our_times), (theirs, their_times)) if round_number % 2 == 0 else \
                ((theirs, their_times), (ours, our_times)):
            start = time.perf_counter()
            run(round_number)
            times.append(time.perf_counter() - start)
    ours_ms, theirs_ms = statistics.median(our_times) * 1000, statistics.median(their_times) * 1000
    print("%-5s ours %8.0f ms  direct %8.0f ms  ratio ours/direct %.2f  (load %s, %d rounds)"
          % (name, ours_ms, theirs_ms, ours_ms / theirs_ms, load(), ROUNDS))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build"))
    for tool in ("soffice", "ogr2ogr"):
        if not shutil.which(tool):
            sys.exit(tool + " is missing: install libreoffice-writer-nogui and gdal-bin")
    root = tempfile.mkdtemp(prefix="converter-bench-")
    env = home_env(root)
    docx, geojson, profile = make_inputs(root, env)
    converter = subprocess.Popen([os.path.join(build, "converter", "oxvantis-converter"), "--no-open"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    try:
        link = converter.stdout.readline().strip()
        app = Headless(os.path.join(build, "src", "oxvantis"), [link], env)
        status = app.wait(lambda v: v.get("event") == "converter-bridge-status")
        if not status["payload"].get("ok"):
            sys.exit("pairing failed: " + json.dumps(status["payload"]))
        out = os.path.join(root, "out")
        os.makedirs(out)

        def ours(source, target, suffix):
            return lambda n: app.call("format_converter_engine", {
                "action": "convert", "workspace": root, "inputPath": source,
                "outputPath": os.path.join(out, "ours-%d.%s" % (n, suffix)), "targetType": target})

        def soffice(n):
            folder = os.path.join(out, "direct-pdf-%d" % n)
            subprocess.run(["soffice", "--headless", "--norestore", "-env:UserInstallation=" + profile,
                            "--convert-to", "pdf", "--outdir", folder, docx], check=True, capture_output=True, env=env)

        def ogr2ogr(n):
            subprocess.run(["ogr2ogr", "-f", "GPKG", os.path.join(out, "direct-%d.gpkg" % n), geojson],
                           check=True, capture_output=True, env=env)

        ours(docx, "pdf", "pdf")(-1)  # the converter's LibreOffice profile is made once, like the direct one
        race("docx", ours(docx, "pdf", "pdf"), soffice)
        race("geo", ours(geojson, "gpkg", "gpkg"), ogr2ogr)
        app.close()
    finally:
        converter.terminate()
        converter.wait(timeout=30)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

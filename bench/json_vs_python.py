#!/usr/bin/env python3
"""oxv::json::parse against Python's json.loads on the same 1 MiB record, both timed in-process per parse.

Usage: bench/json_vs_python.py [path/to/json_parse_file]   (default build-bench/bench/json_parse_file)

Seven alternating rounds; in each, both sides parse the file 20 times and report their median. The result
is the median of the round medians for each side, the throughput, and the ratio of the throughputs
(ours / json.loads, above 1.0 is faster). Nothing is asserted."""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 7
PARSES = 20


def python_median_ms(text):
    times = []
    for _ in range(PARSES):
        start = time.perf_counter()
        json.loads(text)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build-bench", "bench", "json_parse_file")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "record.json")
        subprocess.run([program, "write", path], check=True)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        size = os.path.getsize(path)
        ours, theirs = [], []
        for _ in range(ROUNDS):
            out = subprocess.run([program, "time", path, str(PARSES)], check=True, capture_output=True, text=True)
            ours.append(float(out.stdout))
            theirs.append(python_median_ms(text))
    ours_ms, theirs_ms = statistics.median(ours), statistics.median(theirs)
    mb = size / 1e6
    print(f"record: {size} bytes")
    print(f"oxv::json::parse  {ours_ms:8.3f} ms  {mb / ours_ms * 1000:8.1f} MB/s")
    print(f"json.loads        {theirs_ms:8.3f} ms  {mb / theirs_ms * 1000:8.1f} MB/s")
    print(f"ratio (throughput ours / json.loads): {theirs_ms / ours_ms:.2f}")


if __name__ == "__main__":
    main()

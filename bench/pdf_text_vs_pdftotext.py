#!/usr/bin/env python3
"""The PDF text reader against pdftotext on a small file of large compressed pages. Nothing is asserted.

Usage: bench/pdf_text_vs_pdftotext.py [path/to/pdf_text_once]   (default build-bench/bench/pdf_text_once,
       which scripts/bench.sh builds optimised)

The file: 1000 Letter pages in Helvetica, each one FlateDecode content stream of 2800 lines shown with Tj
and T* (three distinct lines per page, repeated, so deflate packs each page into some 1.4 KB): about 1.6 MB
on disk that inflates to some 260 MB of text operators, just inside the reader's 256 MiB inflate budget. Most
lines run past the bottom of the page: pdftotext reads them and leaves them out of its text (pages of a
size that holds them all make pdftotext's layout analysis take minutes), so the check below is that our
text holds every word of pdftotext's, not that the texts are equal.

Both sides run as a whole process on the same file and write the whole text to /dev/null: pdf_text_once (read_pdf_text handing out the text page by page, as doc_to_outline reads it) and
`pdftotext -enc UTF-8 file -`. Seven alternating rounds (ROUNDS=N in the environment for another count);
medians of wall time and of peak resident memory (from /usr/bin/time); the ratio (ours / pdftotext, below
3.0 is the target). One more run of each, written to a file, checks that ours holds pdftotext's words."""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

ROUNDS = int(os.environ.get("ROUNDS", "7"))
PAGES = 1000
LINES = 2800
WORDS = ("district council budget schools harbour railway station museum gallery orchard valley river bridge "
         "tunnel mountain forest meadow village market bakery library theatre garden cottage factory engine").split()


def compressed_text_pdf(path):
    rng = random.Random(5)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (4 + 2 * p) for p in range(PAGES)) +
               b"] /Count %d >>" % PAGES,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    for page in range(PAGES):
        lines = [f"Page {page + 1} " + " ".join(rng.choice(WORDS) for _ in range(10)) for _ in range(3)]
        ops = ["BT /F1 10 Tf 12 TL 72 760 Td"]
        ops += [f"({lines[i % len(lines)]}) Tj T*" for i in range(LINES)]
        ops.append("ET")
        add_page(objects, page, ops)
    write_pdf(path, objects)


def add_page(objects, page, ops):
    """Page `page` (0-based) of a Letter page tree: its page object and its Flate content stream of `ops`,
    with /F1 (object 3) as its font."""
    data = zlib.compress("\n".join(ops).encode(), 6)
    objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                   b"/Resources << /Font << /F1 3 0 R >> >> >>" % (5 + 2 * page))
    objects.append(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream")


def write_pdf(path, objects):
    """A classic PDF of `objects` (bodies of objects 1, 2, ...; 1 the catalog) with its cross-reference table."""
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def timed(argv):
    """Wall milliseconds and peak resident MiB of a run whose standard output goes to /dev/null."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        out = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=sink, stderr=subprocess.PIPE, text=True)
    ms = (time.perf_counter() - start) * 1000
    if out.returncode != 0:
        sys.exit(f"{argv[0]} failed: {out.stderr}")
    return ms, int(out.stderr.strip().splitlines()[-1]) / 1024


def words(argv, folder):
    """The distinct words of the program's output."""
    path = os.path.join(folder, "text.out")
    with open(path, "wb") as f:
        subprocess.run(argv, stdout=f, stderr=subprocess.DEVNULL, check=True)
    out = subprocess.run(f"tr -s '[:space:]' '\\n' < {path} | sort -u", shell=True, check=True, capture_output=True,
                         text=True).stdout.split()
    os.remove(path)
    return set(out)


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build-bench", "bench", "pdf_text_once")
    if not shutil.which("pdftotext"):
        sys.exit("pdftotext is missing: apt-get install poppler-utils")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is missing: build it with scripts/bench.sh (or cmake --build build-bench --target pdf_text_once)")
    with tempfile.TemporaryDirectory() as folder:
        pdf = os.path.join(folder, "compressed-text.pdf")
        compressed_text_pdf(pdf)
        ours, theirs = [], []
        for _ in range(ROUNDS):
            ours.append(timed([program, pdf]))
            theirs.append(timed(["pdftotext", "-enc", "UTF-8", pdf, "-"]))
        ours_ms = statistics.median(r[0] for r in ours)
        theirs_ms = statistics.median(r[0] for r in theirs)
        ours_mib = statistics.median(r[1] for r in ours)
        theirs_mib = statistics.median(r[1] for r in theirs)
        missing = words(["pdftotext", "-enc", "UTF-8", pdf, "-"], folder) - words([program, pdf], folder)
        print(f"pdf: {os.path.getsize(pdf)} bytes, {PAGES} pages of {LINES} lines; uptime: {os.getloadavg()}")
        print(f"read_pdf_text (process)    {ours_ms:10.1f} ms  peak {ours_mib:7.1f} MiB")
        print(f"pdftotext (process)        {theirs_ms:10.1f} ms  peak {theirs_mib:7.1f} MiB")
        print(f"ratio (ours / pdftotext): {ours_ms / theirs_ms:.2f}  (target: below 3.0, and below 200 MiB peak)")
        print(f"pdftotext words missing from our text: {len(missing)}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The report writer's page claims reader against pdftotext on a 300-page PDF whose cross-reference data
is a stream and whose dictionaries stand in object streams. Nothing is asserted.

Usage: bench/claim_pages_vs_pdftotext.py [path/to/claim_pages_once]   (default build-bench/bench/claim_pages_once,
       which scripts/bench.sh builds optimised)

The file: 300 Letter pages, each one FlateDecode content stream of 45 lines of words in Helvetica (with its
widths, WinAnsiEncoding), every word of a line placed by its own Td as typesetters place them, written
classic and rewritten by `qpdf --object-streams=generate`. Both sides run as a whole process on the same
file and write every page's text to /dev/null: claim_pages_once (the texts page claims are checked
against) and `pdftotext -enc UTF-8 file -`. Alternating rounds (ROUNDS=N in the environment, default 7)
under `taskset -c 0`, `taskset -c 0,1` and on all cores; medians of wall time and of peak resident memory
(from /usr/bin/time). One more run of each checks that every page holds pdftotext's words of that page."""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

from pdf_text_vs_pdftotext import add_page, timed, write_pdf  # the same measuring and the same file layout

ROUNDS = int(os.environ.get("ROUNDS", "7"))
PAGES = 300
LINES = 45
WORDS = ("district council budget schools harbour railway station museum gallery orchard valley river bridge "
         "tunnel mountain forest meadow village market bakery library theatre garden cottage factory engine").split()
# Helvetica's widths of the printable ASCII codes, in thousandths of an em.
HELVETICA = [278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556, 556,
             556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667, 611, 778,
             722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278,
             278, 278, 469, 556, 333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
             556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584]


def width(word, size):
    return sum(HELVETICA[ord(c) - 32] for c in word) * size / 1000


def classic_pdf(path):
    rng = random.Random(7)
    widths = " ".join(str(w) for w in HELVETICA)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (4 + 2 * p) for p in range(PAGES)) +
               b"] /Count %d >>" % PAGES,
               ("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding /FirstChar 32 "
                f"/LastChar 126 /Widths [{widths}] >>").encode()]
    for page in range(PAGES):
        ops = ["BT /F1 10 Tf"]
        for line in range(LINES):
            words = [f"p{page + 1}l{line + 1}"] + [rng.choice(WORDS) for _ in range(9)]
            x = 72.0
            ops.append(f"1 0 0 1 {x:.2f} {760 - 15 * line} Tm")
            for i, word in enumerate(words):
                if i:
                    step = width(words[i - 1], 10) + 2.78
                    ops.append(f"{step:.2f} 0 Td")
                ops.append(f"({word}) Tj")
        ops.append("ET")
        add_page(objects, page, ops)
    write_pdf(path, objects)


def page_words(argv):
    """The words of each page of the program's output (pages end with a form feed)."""
    out = subprocess.run(argv, check=True, capture_output=True).stdout.decode("utf-8", "replace")
    return [set(page.split()) for page in out.split("\f")[:PAGES]]


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build-bench", "bench", "claim_pages_once")
    for tool, package in (("pdftotext", "poppler-utils"), ("qpdf", "qpdf"), ("taskset", "util-linux")):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: apt-get install {package}")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is missing: build it with scripts/bench.sh (or cmake --build build-bench --target claim_pages_once)")
    with tempfile.TemporaryDirectory() as folder:
        classic = os.path.join(folder, "classic.pdf")
        pdf = os.path.join(folder, "xref-stream.pdf")
        classic_pdf(classic)
        subprocess.run(["qpdf", "--object-streams=generate", classic, pdf], check=True)
        print(f"pdf: {os.path.getsize(pdf)} bytes, {PAGES} pages of {LINES} lines, cross-reference stream; "
              f"load: {os.getloadavg()}")
        for cpus in ("0", "0,1", None):
            pin = ["taskset", "-c", cpus] if cpus else []
            ours, theirs = [], []
            for _ in range(ROUNDS):
                ours.append(timed(pin + [program, pdf]))
                theirs.append(timed(pin + ["pdftotext", "-enc", "UTF-8", pdf, "-"]))
            ours_ms = statistics.median(r[0] for r in ours)
            theirs_ms = statistics.median(r[0] for r in theirs)
            label = f"cores {cpus}" if cpus else f"all {os.cpu_count()} cores"
            print(f"{label:>14}: claim pages {ours_ms:8.1f} ms peak {statistics.median(r[1] for r in ours):6.1f} MiB | "
                  f"pdftotext {theirs_ms:8.1f} ms peak {statistics.median(r[1] for r in theirs):6.1f} MiB | "
                  f"ratio {ours_ms / theirs_ms:.2f}")
        ours_pages = page_words([program, pdf])
        theirs_pages = page_words(["pdftotext", "-enc", "UTF-8", pdf, "-"])
        missing = sum(len(t - o) for o, t in zip(ours_pages, theirs_pages))
        print(f"pages read: {len(ours_pages)}; pdftotext words missing from the claim pages: {missing}")


if __name__ == "__main__":
    main()

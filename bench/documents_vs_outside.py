#!/usr/bin/env python3
"""The document readers against outside programs on the same files. Nothing is asserted.

Usage: bench/documents_vs_outside.py [path/to/document_read_once]   (default build/bench/document_read_once)

1. spreadsheet_inspect in process on a 900,000-cell workbook that LibreOffice calc writes from a generated
   CSV, against python3-openpyxl in process (load_workbook(read_only=True), reading every cell's value).
2. PDF text of a 200-page PDF that LibreOffice writer exports: document_read_once pdftext against
   pdftotext, whole process each, and the share of pdftotext's words that our text holds.
Seven alternating rounds each; medians; the ratio (theirs / ours, above 1.0: ours is faster)."""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 7
DEBIAN_PYTHON = "/usr/bin/python3"


def soffice(folder, source, fmt):
    profile = os.path.join(folder, "lo-profile")
    subprocess.run(["soffice", f"-env:UserInstallation=file://{profile}", "--headless", "--norestore",
                    "--convert-to", fmt, "--outdir", folder, source], check=True, capture_output=True, timeout=1800)
    return os.path.splitext(source)[0] + "." + fmt


OPENPYXL_TIMER = r"""
import sys, time
from openpyxl import load_workbook
start = time.perf_counter()
book = load_workbook(sys.argv[1], read_only=True)
count = 0
for sheet in book.worksheets:
    for row in sheet.iter_rows(values_only=True):
        for value in row:
            if value is not None:
                count += 1
print((time.perf_counter() - start) * 1000)
print(count, file=sys.stderr)
"""


def workbook_bench(program, folder):
    rng = random.Random(7)
    csv = os.path.join(folder, "cells.csv")
    with open(csv, "w") as f:
        for row in range(90_000):
            f.write(",".join(str(rng.randint(0, 10**6)) if c % 3 else f"name{row}_{c}" for c in range(10)) + "\n")
    book = soffice(folder, csv, "xlsx")
    ours, theirs = [], []
    for _ in range(ROUNDS):
        out = subprocess.run([program, "inspect", book, "1"], check=True, capture_output=True, text=True)
        ours.append(float(out.stdout))
        out = subprocess.run([DEBIAN_PYTHON, "-c", OPENPYXL_TIMER, book], check=True, capture_output=True, text=True)
        theirs.append(float(out.stdout))
    ours_ms, theirs_ms = statistics.median(ours), statistics.median(theirs)
    print(f"workbook: {os.path.getsize(book)} bytes, 900000 cells")
    print(f"spreadsheet_inspect        {ours_ms:10.1f} ms")
    print(f"openpyxl read_only         {theirs_ms:10.1f} ms")
    print(f"ratio (openpyxl / ours): {theirs_ms / ours_ms:.2f}")


def pdf_bench(program, folder):
    paragraphs = []
    for page in range(200):
        paragraphs.append(f'<text:h text:outline-level="1">第 {page + 1} 页 Page {page + 1}</text:h>')
        for line in range(12):
            paragraphs.append(f"<text:p>季度数据 line {line} of page {page} shows revenue growth in region {line % 5}.</text:p>")
        paragraphs.append('<text:p text:style-name="Break"/>')
    fodt = os.path.join(folder, "long.fodt")
    with open(fodt, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<office:document '
                'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
                'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
                'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
                'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.3" '
                'office:mimetype="application/vnd.oasis.opendocument.text"><office:automatic-styles>'
                '<style:style style:name="Break" style:family="paragraph"><style:paragraph-properties '
                'fo:break-after="page"/></style:style></office:automatic-styles><office:body><office:text>'
                + "".join(paragraphs) + "</office:text></office:body></office:document>")
    pdf = soffice(folder, fodt, "pdf")
    ours, theirs = [], []
    ours_text = theirs_text = ""
    for _ in range(ROUNDS):
        start = time.perf_counter()
        ours_text = subprocess.run([program, "pdftext", pdf], check=True, capture_output=True, text=True).stdout
        ours.append((time.perf_counter() - start) * 1000)
        start = time.perf_counter()
        theirs_text = subprocess.run(["pdftotext", "-enc", "UTF-8", pdf, "-"], check=True, capture_output=True,
                                     text=True).stdout
        theirs.append((time.perf_counter() - start) * 1000)
    squeezed = "".join(ours_text.split())
    words = theirs_text.split()
    held = sum(1 for w in words if w in squeezed)
    ours_ms, theirs_ms = statistics.median(ours), statistics.median(theirs)
    print(f"pdf: {os.path.getsize(pdf)} bytes, 200 pages")
    print(f"extract_pdf_text (process) {ours_ms:10.1f} ms")
    print(f"pdftotext (process)        {theirs_ms:10.1f} ms")
    print(f"ratio (pdftotext / ours): {theirs_ms / ours_ms:.2f}")
    print(f"pdftotext words our text holds: {held}/{len(words)} = {held / max(1, len(words)):.3f}")


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench", "document_read_once")
    for tool in ("soffice", "pdftotext"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: apt-get install libreoffice-calc-nogui libreoffice-writer-nogui poppler-utils")
    with tempfile.TemporaryDirectory() as folder:
        workbook_bench(program, folder)
        pdf_bench(program, folder)


if __name__ == "__main__":
    main()

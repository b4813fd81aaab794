#!/usr/bin/env python3
"""The document readers against outside programs on the same files. Nothing is asserted.

Usage: bench/documents_vs_outside.py [path/to/document_read_once] [workbook,pdf,bombs,docs]
   (default build/bench/document_read_once, all four)

1. spreadsheet_inspect in process on workbooks of 500,000 and 900,000 cells that LibreOffice calc writes
   from a generated CSV, against python3-openpyxl in process (load_workbook(read_only=True), reading every
   cell's value).
2. PDF text of a 200-page PDF that LibreOffice writer exports from a document in three fonts (their
   subset codes collide), with two-column justified sections, CJK paragraphs and rotated words:
   document_read_once pdftext against pdftotext, whole process each, and the share of pdftotext's words
   that our text holds as whole words.
3. Inflate bombs: PDFs of many FlateDecode streams of zeros, each inflating past the 64 MiB stream cap
   (200 streams of 65 MiB; 40 streams of 1 GiB), read by document_read_once pdftext: wall time and peak
   memory of the process (nothing to race: pdftotext refuses nothing and would inflate it all).
4. docs read --full of a large Word file (a paragraph of 3,000 runs, a table of 800 rows of 8 cells of six
   runs each, 200 paragraphs of 20 runs; a header and a footer; about 10 MB of document.xml) by the engine
   pack, with and without --header-footer: wall time and peak memory (/usr/bin/time) of this engine and of
   the engine as it is on the branch EDIT_BASE (default "main", taken with `git archive` beside this
   one's node_modules and wasm), three rounds each.
Seven alternating rounds each (ROUNDS=N in the environment for another count); medians; the ratio (theirs / ours,
above 1.0: ours is faster)."""
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

ROUNDS = int(os.environ.get("ROUNDS", "7"))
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


def workbook_bench(program, folder, rows):
    rng = random.Random(7)
    csv = os.path.join(folder, f"cells{rows}.csv")
    with open(csv, "w") as f:
        for row in range(rows):
            f.write(",".join(str(rng.randint(0, 10**6)) if c % 3 else f"name{row}_{c}" for c in range(10)) + "\n")
    book = soffice(folder, csv, "xlsx")
    ours, theirs = [], []
    for _ in range(ROUNDS):
        out = subprocess.run([program, "inspect", book, "1"], check=True, capture_output=True, text=True)
        ours.append(float(out.stdout))
        out = subprocess.run([DEBIAN_PYTHON, "-c", OPENPYXL_TIMER, book], check=True, capture_output=True, text=True)
        theirs.append(float(out.stdout))
    ours_ms, theirs_ms = statistics.median(ours), statistics.median(theirs)
    print(f"workbook: {os.path.getsize(book)} bytes, {rows * 10} cells; uptime: {os.getloadavg()}")
    print(f"spreadsheet_inspect        {ours_ms:10.1f} ms")
    print(f"openpyxl read_only         {theirs_ms:10.1f} ms")
    print(f"ratio (openpyxl / ours): {theirs_ms / ours_ms:.2f}")


WORDS = ("district council budget schools harbour railway station museum gallery orchard valley river bridge "
         "tunnel mountain forest meadow village market bakery library theatre garden cottage factory engine "
         "signal beacon lantern compass anchor voyage island channel quarry granite marble timber copper silver "
         "bronze pottery textile weaving harvest barley wheat vineyard cellar merchant ledger invoice contract "
         "tenant landlord mayor citizen assembly committee treasury revenue expense deficit surplus pension "
         "welfare hospital clinic nurse surgeon patient vaccine research laboratory microscope telescope planet "
         "comet galaxy orbit gravity velocity quantum particle molecule crystal mineral volcano glacier tundra "
         "desert savanna jungle prairie estuary lagoon reef dolphin whale falcon sparrow heron badger otter "
         "beaver weasel").split()

FONTS_HEAD = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:font-face-decls>
  <style:font-face style:name="Liberation Sans" svg:font-family="'Liberation Sans'"/>
  <style:font-face style:name="Liberation Serif" svg:font-family="'Liberation Serif'"/>
  <style:font-face style:name="DejaVu Serif" svg:font-family="'DejaVu Serif'"/>
  <style:font-face style:name="Noto Sans CJK SC" svg:font-family="'Noto Sans CJK SC'"/>
 </office:font-face-decls>
 <office:automatic-styles>
  <style:style style:name="H" style:family="paragraph"><style:text-properties style:font-name="DejaVu Serif" fo:font-size="16pt" fo:font-weight="bold"/></style:style>
  <style:style style:name="Sans" style:family="paragraph"><style:text-properties style:font-name="Liberation Sans" fo:font-size="11pt"/></style:style>
  <style:style style:name="Serif" style:family="paragraph"><style:paragraph-properties fo:text-align="justify"/><style:text-properties style:font-name="Liberation Serif" fo:font-size="10pt"/></style:style>
  <style:style style:name="Cjk" style:family="paragraph"><style:text-properties style:font-name="Liberation Sans" style:font-name-asian="Noto Sans CJK SC" fo:font-size="11pt" style:font-size-asian="11pt"/></style:style>
  <style:style style:name="Rot" style:family="text"><style:text-properties style:text-rotation-angle="90"/></style:style>
  <style:style style:name="Cols" style:family="section"><style:section-properties><style:columns fo:column-count="2" fo:column-gap="0.5cm"/></style:section-properties></style:style>
  <style:style style:name="Break" style:family="paragraph"><style:paragraph-properties fo:break-after="page"/></style:style>
 </office:automatic-styles>
 <office:body><office:text>
"""


def fonts_fodt(pages):
    rng = random.Random(11)
    sentence = lambda n: " ".join(rng.choice(WORDS) for _ in range(n)) + "."
    body = []
    for page in range(pages):
        body.append(f'<text:h text:style-name="H" text:outline-level="1">Chapter {page + 1} {rng.choice(WORDS).capitalize()} Overview</text:h>')
        body.append(f'<text:p text:style-name="Sans">{sentence(40)}</text:p>')
        body.append(f'<text:section text:style-name="Cols" text:name="S{page}">')
        body.extend(f'<text:p text:style-name="Serif">{sentence(60)}</text:p>' for _ in range(3))
        body.append("</text:section>")
        body.append(f'<text:p text:style-name="Cjk">数据分析报告显示收入增长，北方地区领先。{sentence(8)}</text:p>')
        body.append(f'<text:p text:style-name="Sans">Rotated <text:span text:style-name="Rot">{rng.choice(WORDS)} '
                    f'{rng.choice(WORDS)}</text:span> {sentence(12)}</text:p>')
        body.append('<text:p text:style-name="Break"/>')
    return FONTS_HEAD + "\n".join(body) + "\n </office:text></office:body>\n</office:document>\n"


def pdf_bench(program, folder):
    fodt = os.path.join(folder, "fonts.fodt")
    with open(fodt, "w", encoding="utf-8") as f:
        f.write(fonts_fodt(200))
    pdf = soffice(folder, fodt, "pdf")
    pages = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True).stdout
    pages = next((line.split()[-1] for line in pages.splitlines() if line.startswith("Pages:")), "?")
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
    our_words = set(ours_text.split())
    words = theirs_text.split()
    held = sum(1 for w in words if w in our_words)
    ours_ms, theirs_ms = statistics.median(ours), statistics.median(theirs)
    print(f"pdf: {os.path.getsize(pdf)} bytes, {pages} pages, three fonts, two columns, CJK, rotated words; "
          f"uptime: {os.getloadavg()}")
    print(f"extract_pdf_text (process) {ours_ms:10.1f} ms")
    print(f"pdftotext (process)        {theirs_ms:10.1f} ms")
    print(f"ratio (pdftotext / ours): {theirs_ms / ours_ms:.2f}")
    print(f"pdftotext words our text holds whole: {held}/{len(words)} = {held / max(1, len(words)):.3f}")


def zeros_stream(size):
    z = zlib.compressobj(9)
    chunk = bytes(1 << 24)
    out = [z.compress(chunk) for _ in range(size // len(chunk))]
    out.append(z.compress(bytes(size % len(chunk))))
    out.append(z.flush())
    return b"".join(out)


def bomb_pdf(path, streams, size):
    data = zeros_stream(size)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /Contents [" + b" ".join(b"%d 0 R" % (4 + i) for i in range(streams)) + b"] >>"]
    objects += [b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream"] * streams
    with open(path, "wb") as f:
        f.write(b"%PDF-1.7\n")
        for number, body in enumerate(objects, 1):
            f.write(b"%d 0 obj\n" % number + body + b"\nendobj\n")
        f.write(b"trailer << /Root 1 0 R >>\n%%EOF\n")


def bomb_bench(program, folder):
    for streams, size in ((200, 65 << 20), (40, 1 << 30)):
        pdf = os.path.join(folder, f"bomb-{streams}.pdf")
        bomb_pdf(pdf, streams, size)
        times, peaks = [], []
        for _ in range(3):
            start = time.perf_counter()
            out = subprocess.run(["/usr/bin/time", "-f", "%M", program, "pdftext", pdf], check=True,
                                 capture_output=True, text=True)
            times.append((time.perf_counter() - start) * 1000)
            peaks.append(int(out.stderr.strip().splitlines()[-1]) / 1024)
        print(f"bomb: {os.path.getsize(pdf)} bytes, {streams} streams of {size >> 20} MiB zeros: "
              f"{statistics.median(times):.1f} ms, peak {statistics.median(peaks):.0f} MiB")


HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.join(HERE, "..", "quillmark-headless", "quillmark-headless.cjs")
W_NS = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"')
RPR = ('<w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Arial"/><w:color w:val="1F3864"/><w:sz w:val="18"/>'
       '<w:szCs w:val="18"/><w:lang w:val="en-US"/></w:rPr>')


def many_runs_docx(path, rows=800):
    """A Word file of tens of thousands of runs, each with its own formatting, as an office program
    that keeps every change of formatting in a run of its own writes them."""
    rng = random.Random(5)
    run = lambda: f'<w:r>{RPR}<w:t xml:space="preserve">{rng.choice(WORDS)} </w:t></w:r>'
    para = lambda n: '<w:p><w:pPr><w:spacing w:after="0"/></w:pPr>' + "".join(run() for _ in range(n)) + "</w:p>"
    table = ('<w:tbl><w:tblPr><w:tblW w:w="0" w:type="auto"/></w:tblPr><w:tblGrid>' + '<w:gridCol w:w="1000"/>' * 8 +
             "</w:tblGrid>" + "".join("<w:tr>" + "".join(f'<w:tc><w:tcPr><w:tcW w:w="1000" w:type="dxa"/></w:tcPr>{para(6)}</w:tc>'
                                                         for _ in range(8)) + "</w:tr>" for _ in range(rows)) + "</w:tbl>")
    body = (para(3000) + table + "".join(para(20) for _ in range(200)) +
            '<w:sectPr><w:headerReference w:type="default" r:id="rH"/><w:footerReference w:type="default" r:id="rF"/></w:sectPr>')
    main = "application/vnd.openxmlformats-officedocument.wordprocessingml"
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   f'<Override PartName="/word/document.xml" ContentType="{main}.document.main+xml"/>'
                   f'<Override PartName="/word/header1.xml" ContentType="{main}.header+xml"/>'
                   f'<Override PartName="/word/footer1.xml" ContentType="{main}.footer+xml"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   f'<Relationship Id="rId1" Type="{rel}/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/_rels/document.xml.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   f'<Relationship Id="rH" Type="{rel}/header" Target="header1.xml"/><Relationship Id="rF" Type="{rel}/footer" Target="footer1.xml"/></Relationships>')
        z.writestr("word/document.xml", f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document {W_NS}><w:body>{body}</w:body></w:document>')
        z.writestr("word/header1.xml", f'<w:hdr {W_NS}><w:p>{run()}</w:p></w:hdr>')
        z.writestr("word/footer1.xml", f'<w:ftr {W_NS}><w:p>{run()}</w:p></w:ftr>')
        size = z.getinfo("word/document.xml").file_size
    return size


def base_engine(folder):
    """The engine pack as it is on EDIT_BASE, beside this one's modules; None without git or that branch."""
    ref = os.environ.get("EDIT_BASE", "main")
    pack = os.path.join(HERE, "..", "quillmark-headless")
    copy = os.path.join(folder, "base-pack")
    os.makedirs(copy, exist_ok=True)
    archive = subprocess.run(["git", "-C", os.path.join(HERE, ".."), "archive", ref, "quillmark-headless"], capture_output=True)
    if archive.returncode != 0:
        print(f"docs: no engine of {ref} to compare with ({archive.stderr.decode().strip()})")
        return None
    subprocess.run(["tar", "-x", "-C", copy], input=archive.stdout, check=True)
    root = os.path.join(copy, "quillmark-headless")
    for shared in ("node_modules", "wasm"):
        if not os.path.exists(os.path.join(root, shared)):
            os.symlink(os.path.abspath(os.path.join(pack, shared)), os.path.join(root, shared))
    return os.path.join(root, "quillmark-headless.cjs")


def docs_bench(folder):
    size = many_runs_docx(os.path.join(folder, "runs.docx"))
    env = {**os.environ, "QUILLMARK_ALLOWED_ROOTS": folder}
    engines = [("engine", ENGINE)]
    old = base_engine(folder)
    if old:
        engines.append((os.environ.get("EDIT_BASE", "main"), old))
    print(f"docs: runs.docx {os.path.getsize(os.path.join(folder, 'runs.docx'))} bytes, document.xml {size} bytes; "
          f"uptime: {os.getloadavg()}")
    for extra in ([], ["--header-footer"]):
        answers = {}
        for name, engine in engines:
            times, peaks, answer = [], [], ""
            for _ in range(3):
                out = subprocess.run(["/usr/bin/time", "-f", "%e %M", "node", "--no-warnings", engine, "docs", "read", "runs.docx",
                                      "--full", *extra, "--json"], cwd=folder, env=env, capture_output=True, text=True)
                seconds, kib = out.stderr.strip().splitlines()[-1].split()
                times.append(float(seconds))
                peaks.append(int(kib) / 1024)
                answer = out.stdout
            ok = '"ok":true' in answer[:20]
            answers[name] = answer
            print(f"docs read --full {' '.join(extra):16} {name:10} {statistics.median(times):6.2f} s, "
                  f"peak {statistics.median(peaks):5.0f} MiB, answer {len(answer)} bytes{'' if ok else ' (failed)'}")
        if len(answers) == 2:
            print(f"  the same answer from both: {len(set(answers.values())) == 1}")


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "bench", "document_read_once")
    parts = sys.argv[2].split(",") if len(sys.argv) > 2 else ["workbook", "pdf", "bombs", "docs"]
    for tool in ("soffice", "pdftotext"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: apt-get install libreoffice-calc-nogui libreoffice-writer-nogui poppler-utils")
    with tempfile.TemporaryDirectory() as folder:
        if "workbook" in parts:
            for rows in (50_000, 90_000):
                workbook_bench(program, folder, rows)
        if "pdf" in parts:
            pdf_bench(program, folder)
        if "bombs" in parts:
            bomb_bench(program, folder)
        if "docs" in parts:
            docs_bench(folder)


if __name__ == "__main__":
    main()

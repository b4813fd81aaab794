#!/usr/bin/env python3
"""The office engine pack against python-docx and openpyxl doing the same work. Nothing is asserted.

Usage: bench/engine_pack_vs_python.py [create,cells,formulas,chart,startup,bomb,docsread,edit,kinds,shapes]   (default: all ten)

1. create: a 50-page Word document from Markdown (50 sections, each a heading, eight paragraphs and a
   five-item bullet list): `quillmark-headless create --type docx --from big.md` against a python-docx
   script that builds the same headings, paragraphs and list items from the same file and saves it.
2. cells: 100,000 cells (1,000 rows x 100 columns of numbers) written into an existing one-sheet workbook:
   `sheet apply --cells cells.json` against openpyxl loading the workbook, setting the same cells from the
   same JSON file and saving it; and a new workbook of the same 100,000 numbers: `create --type xlsx
   --from rows.json` against openpyxl appending the same rows from the same JSON file and saving it.
3. formulas: 10,000 formulas (B1:B10000, each =A<n>*2+1) written into an existing workbook of 10,000
   numbers: `sheet apply --cells formulas.json`, which caches every computed value, against openpyxl
   writing the same formulas from the same JSON file followed by LibreOffice opening and saving the result
   (`soffice --convert-to xlsx`), which computes and caches them: the same result, cached values.
4. chart: one cell changed in a workbook with a chart as LibreOffice saves it (`sheet apply --cells`)
   against openpyxl loading, setting the cell and saving; then what each output keeps of the source's
   parts, the chart's among them.
5. startup: the engine's own cost per call: `guide docs --index` against `node -e 0`.
6. bomb: how long the engine takes to refuse a Word document whose directory declares 1,000 bytes for a
   part that inflates to 1.5 GB, and a PDF whose one Flate content stream inflates to 1.5 GB (`docs read`,
   `pdf read`); no other side: the median time and the largest peak resident memory of the rounds.
7. docsread: the first page of answer from a Word document of 60,000 blocks (word/document.xml of about
   12.6 MiB: headings, list items, paragraphs with fields, a table every 50 blocks): `docs read` (its
   default 20,000 characters, and the block count) against python-docx opening the document and listing
   paragraph texts up to 20,000 characters.
8. edit: one cell (A5000) changed in a workbook of 10,000 numbers and 10,000 formulas (B<n> = A<n>*2+1,
   cached), so one formula depends on the edit: `sheet apply --cells` of this engine against the engine
   as it is on the branch EDIT_BASE (default "main", taken with `git archive` into a temporary copy of
   the pack that uses this one's node_modules and wasm), each under `taskset -c 0`, `-c 0,1` and on all
   cores; each side's formulas_recomputed is printed.
9. kinds: the formulas section for each kind of formula: 10,000 formulas (B1:B10000) written into a
   workbook of 10,000 random integers and decimals (column A, a fixed seed; column C the same sorted),
   `sheet apply --cells` against openpyxl writing them followed by LibreOffice opening and saving. Kinds:
   arith =A<n>*2+1, sum =SUM(A$1:A<n>), sumfixed =SUM(A$1:A$10000)-A<n>, average =AVERAGE(A$1:A<n>),
   count =COUNT(A$1:A<n>), countif =COUNTIF(A$1:A$10000,">"&A<n>), sumif =SUMIF(A$1:A$10000,">"&A<n>),
   vlookup =VLOOKUP(A<n>,A$1:A$10000,1,FALSE), vlookup-sorted =VLOOKUP(A<n>+0.5,C$1:C$10000,1,TRUE),
   match =MATCH(A<n>,A$1:A$10000,0), match-sorted =MATCH(A<n>,C$1:C$10000,1),
   index =INDEX(A$1:A$10000,MOD(ROW()*7,10000)+1), ifchain (three nested IFs on A<n>), mix (the
   kinds so far in turn, row by row), and the lookups and criteria over whole columns: countif-col
   =COUNTIF(A:A,">"&A<n>), sumif-col =SUMIF(A:A,">"&A<n>), sumifs-col =SUMIFS(A:A,A:A,">"&A<n>,C:C,"<"&A<n>),
   vlookup-col =VLOOKUP(A<n>,A:A,1,FALSE), vlookup-sorted-col =VLOOKUP(A<n>+0.5,C:C,1,TRUE), match-col
   =MATCH(A<n>,A:A,0), match-sorted-col =MATCH(A<n>,C:C,1), index-col =INDEX(A:A,MOD(ROW()*7,10000)+1) and
   sumproduct-col =SUMPRODUCT((A:A>A<n>)*1), this one into B1:B200 only (SUMPRODUCT_ROWS=N for another
   count: LibreOffice takes seconds per hundred of them). LibreOffice runs on two profiles: a prepared one
   (made by one conversion just before the kind's rounds) and a used one (made once, by 30 conversions of
   workbooks, documents and decks the bench makes); each round runs the engine, then each profile. Each
   run is killed past CAP seconds (default 150) and reported as not finished; engine runs slower than
   the host runner's 90 s deadline and engine answers carrying "formula_deadline" are counted. After
   a kind's rounds, the cached values of the formulas written (openpyxl, data_only) of the engine's output
   are compared with LibreOffice's: same type, numbers to 15 significant digits as LibreOffice writes them,
   text, booleans and errors exactly; the count that differ, the count the engine left uncached and the first
   few are printed. KINDS=sum,countif picks kinds.
10. shapes: workbooks as they come, each `sheet apply --cells` of the engine against openpyxl writing the
   same cells (values and formulas) into the same workbook followed by LibreOffice recomputing and saving
   it, on a profile prepared by one conversion of that workbook; then the cached values of every formula
   the shape writes (for the edits: every formula of the workbook) compared with LibreOffice's as in kinds,
   and each engine answer's formulas_recomputed, formulas_kept, formulas_uncached, formula_deadline and the
   count of formula_problems printed. Shapes (SHAPES=columns,loan picks some):
   columns: 300 formulas on a Report sheet over 400 data rows, 50 whole-column SUMPRODUCTs
     (=SUMPRODUCT((Data!C:C="Food")*Data!B:B) and the like), 250 whole-column lookups and criteria (VLOOKUP
     exact and sorted, INDEX/MATCH, MATCH sorted, COUNTIF, COUNTIFS, SUMIF, SUMIFS, MAX/MIN);
   mix: 1,500 formulas drawn at random (seed 9) from some hundred kinds (criteria, lookups, dates, text,
     rounding, SUMPRODUCT, information functions, formulas reading formulas) over 40 rows of edge-case data:
     mixed kinds, blanks, errors, text that looks like numbers or dates, wildcards;
   tables-edit: one value (Orders!D400) changed in a workbook of three Excel tables (Orders, 800 rows and a
     totals row; Products; Regions) and a Report sheet, about 3,800 formulas using Table[[#This Row],[Col]],
     [@Col], Table[Col], column ranges Table[[A]:[B]], #All, #Headers, #Totals, #Data, SUBTOTAL, and
     VLOOKUP/INDEX/MATCH/SUMIFS/COUNTIFS/SUMPRODUCT over table columns; made by openpyxl and saved once by
     LibreOffice, so every formula holds its cached value. LibreOffice's side: openpyxl changes the cell and
     saves (dropping every cached value), LibreOffice recomputes and saves the whole workbook;
   big-edit: one value (A99500) changed in a workbook of 199,000 numbers and 199,000 formulas B<n>=A<n>*2+1
     with their cached values (a compact package the bench writes: LibreOffice's own save of it is a 45 MiB
     sheet part, past what the engine reads), the engine as it is and with QUILLMARK_FORMULA_DEADLINE_MS=1000;
   inventory, budget, commissions, loan, gradebook: a workbook written whole by `sheet apply --cells` into an
     empty workbook of its sheets: an inventory (600 items: stock against reorder points, IF, SUMIF, COUNTIFS,
     VLOOKUP of lead times), a budget (40 lines over twelve months planned and actual: SUMs, shares,
     variance), sales commissions (500 reps: nested IF tiers against a VLOOKUP tier table, RANK, SUMIF and
     AVERAGEIF by region), a loan amortisation schedule (PMT, 360 months of running balances, SUMIF by year),
     a gradebook (300 students: AVERAGE, weighted sums, RANK, VLOOKUP of grades, MEDIAN, STDEV).
   kinds and shapes: CORES=0 (or 0,1) runs every side under `taskset -c`; CORES="0 0,1" runs every
   contest under each in turn. Each run is killed past CAP seconds; a LibreOffice side's ratio is given
   against each engine side, for the wall time and for the peak memory.
Whole process against whole process, the same input files; seven alternating rounds each (ROUNDS=N in
the environment for another count); medians of the wall time and of the peak resident memory of each
side; the ratios (theirs / ours, above 1.0: ours is faster or smaller).
The load average is printed with each result."""
import json
import os
import signal
import struct
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

ROUNDS = int(os.environ.get("ROUNDS", "7"))
HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"
ENGINE = os.path.join(HERE, "..", "quillmark-headless", "quillmark-headless.cjs")

PYDOCX = r"""
import sys, docx
d = docx.Document()
for line in open(sys.argv[1], encoding='utf-8').read().split('\n'):
    if line.startswith('# '):
        d.add_heading(line[2:], level=1)
    elif line.startswith('- '):
        d.add_paragraph(line[2:], style='List Bullet')
    elif line:
        d.add_paragraph(line)
d.save(sys.argv[2])
"""

OPENPYXL_CREATE = r"""
import sys, json, openpyxl
book = openpyxl.Workbook()
sheet = book.active
for row in json.load(open(sys.argv[1])):
    sheet.append(row)
book.save(sys.argv[2])
"""

OPENPYXL_FORMULAS_THEN_LIBREOFFICE = r"""
import sys, json, subprocess, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
sheet = book.active
for cell in json.load(open(sys.argv[2])):
    target = book[cell['sheet']] if 'sheet' in cell else book.worksheets[0]
    target[cell['address']] = cell['formula'] if 'formula' in cell else cell['value']
book.save('openpyxl-formulas.xlsx')
subprocess.run(['soffice', '-env:UserInstallation=file://' + sys.argv[3], '--headless', '--convert-to', 'xlsx',
                '--outdir', sys.argv[4] if len(sys.argv) > 4 else 'lo-out', 'openpyxl-formulas.xlsx'], check=True,
               capture_output=True)
"""

OPENPYXL_CHART_BOOK = r"""
import sys, openpyxl
from openpyxl.chart import BarChart, Reference
book = openpyxl.Workbook()
sheet = book.active
for i in range(1, 101): sheet.cell(i, 1, i)
sheet['B1'] = '=SUM(A1:A100)'
chart = BarChart(); chart.add_data(Reference(sheet, min_col=1, min_row=1, max_row=100)); sheet.add_chart(chart, 'D2')
book.save(sys.argv[1])
"""

OPENPYXL = r"""
import sys, json, openpyxl
book = openpyxl.load_workbook(sys.argv[1])
sheet = book.active
for cell in json.load(open(sys.argv[2])):
    sheet[cell['address']] = cell['value']
book.save(sys.argv[3])
"""


def capped(argv, cwd, cap=None, env=None):
    """Wall time of the whole process, its peak resident memory in KiB and its standard output; None when
    it ran past `cap` seconds and was killed with everything it started. `env`: variables added to ours."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=err, start_new_session=True,
                                 env={**os.environ, "QUILLMARK_ALLOWED_ROOTS": cwd, **(env or {})})
        killed = threading.Event()

        def kill():
            killed.set()
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(cap, kill) if cap else None
        if timer:
            timer.start()
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        if timer:
            timer.cancel()
        if killed.is_set():
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            return None
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if child.returncode != 0:
            raise subprocess.CalledProcessError(child.returncode, argv, output=out.read(), stderr=err.read())
        return elapsed, usage.ru_maxrss, out.read()


def timed(argv, cwd):
    """Wall time of the whole process and its peak resident memory in KiB."""
    elapsed, peak, _ = capped(argv, cwd)
    return elapsed, peak


def race(name, ours, theirs, cwd, before=None):
    our_runs, their_runs = [], []
    for _ in range(ROUNDS):
        if before:
            before()
        our_runs.append(timed(ours, cwd))
        if before:
            before()
        their_runs.append(timed(theirs, cwd))
    a, b = statistics.median(t for t, _ in our_runs), statistics.median(t for t, _ in their_runs)
    ma, mb = statistics.median(m for _, m in our_runs), statistics.median(m for _, m in their_runs)
    print(f"{name}: engine {a * 1000:.0f} ms, other {b * 1000:.0f} ms, ratio {b / a:.2f}; "
          f"peak memory engine {ma / 1024:.0f} MiB, other {mb / 1024:.0f} MiB, ratio {mb / ma:.2f} "
          f"(load {os.getloadavg()[0]:.1f})")


def refused(argv, cwd):
    """Seconds and peak resident memory (KiB) of one run that must be refused."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env={**os.environ, "QUILLMARK_ALLOWED_ROOTS": cwd})
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = status
    child.stdout.close()
    if b"_too_large" not in out:
        raise SystemExit(f"{argv[2:]} was not refused as too large: {out[:300]!r}")
    return seconds, usage.ru_maxrss


def deflated(size, wrapped):
    c = zlib.compressobj(9, zlib.DEFLATED, 15 if wrapped else -15)
    chunk = bytes(1 << 20)
    return b"".join([c.compress(chunk) for _ in range(size >> 20)] + [c.flush()])


def lying_docx(path, size):
    """A package whose word/document.xml declares 1,000 bytes (directory and local header) and inflates to `size`."""
    data, name = deflated(size, False), b"word/document.xml"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, 0, len(data), 1000, len(name), 0) + name
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, 0, len(data), 1000, len(name),
                          0, 0, 0, 0, 0, 0) + name
    body = local + data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(body), 0)
    with open(path, "wb") as f:
        f.write(body + central + end)


def flate_pdf(path, size):
    """A one-page PDF whose content stream inflates to `size`."""
    content = deflated(size, True)
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
               b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(content) + content + b"\nendstream"]
    pdf, offsets = b"%PDF-1.4\n", []
    for i, body in enumerate(objects):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(pdf)
    pdf += b"xref\n0 5\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    pdf += b"trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref
    with open(path, "wb") as f:
        f.write(pdf)


def bombs(cwd):
    size = 1500 << 20
    lying_docx(os.path.join(cwd, "lying.docx"), size)
    flate_pdf(os.path.join(cwd, "flate.pdf"), size)
    for name, argv in (("refuse 1.5 GB lying-size docx", ["node", ENGINE, "docs", "read", "lying.docx", "--json"]),
                       ("refuse 1.5 GB Flate-bomb pdf", ["node", ENGINE, "pdf", "read", "flate.pdf", "--json"])):
        runs = [refused(argv, cwd) for _ in range(ROUNDS)]
        seconds = statistics.median(r[0] for r in runs)
        peak = max(r[1] for r in runs)
        print(f"{name}: median {seconds * 1000:.0f} ms, peak memory {peak / 1024:.0f} MiB (load {os.getloadavg()[0]:.1f})")


PYDOCX_FIRST_PAGE = r"""
import sys, docx
d = docx.Document(sys.argv[1])
used, texts = 0, []
for p in d.paragraphs:
    if used >= 20000: break
    texts.append(p.text); used += len(p.text)
print(len(d.element.body), len(texts))
"""


def large_docx(path, blocks=60000):
    """A package of its own making: document.xml of `blocks` blocks, a styles part with the two styles it uses."""
    w = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'

    def run(text, bold=False):
        keep = ' xml:space="preserve"' if text != text.strip() else ''
        return '<w:r>' + ('<w:rPr><w:b/></w:rPr>' if bold else '') + f'<w:t{keep}>{text}</w:t></w:r>'

    def block(i):
        if i % 50 == 49:
            rows = ''.join('<w:tr>' + ''.join(f'<w:tc><w:p>{run(f"r{r}c{c} {i}")}</w:p></w:tc>' for c in range(3)) +
                           '</w:tr>' for r in range(3))
            return f'<w:tbl><w:tblPr><w:tblStyle w:val="TableGrid"/></w:tblPr>{rows}</w:tbl>'
        if i % 10 == 0:
            return f'<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr>{run(f"Section {i}")}</w:p>'
        if i % 10 == 5:
            return (f'<w:p><w:pPr><w:pStyle w:val="ListBullet"/><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr>'
                    f'</w:pPr>{run(f"point {i}")}</w:p>')
        if i % 10 == 7:
            return (f'<w:p>{run("Page ")}<w:fldSimple w:instr=" PAGE ">{run(str(i))}</w:fldSimple>{run(" of ")}'
                    '<w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> DATE </w:instrText></w:r>'
                    f'<w:r><w:fldChar w:fldCharType="separate"/></w:r>{run("May")}<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>')
        return (f'<w:p>{run(f"Paragraph {i}: the quay ")}{run("is rebuilt", True)}'
                f'{run(" in two summers &amp; the cranes are sold.")}</w:p>')

    document = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document {w}><w:body>' +
                ''.join(block(i) for i in range(blocks)) + '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>')
    styles = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:styles {w}>'
              '<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>'
              '<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/>'
              '<w:pPr><w:outlineLvl w:val="0"/></w:pPr></w:style>'
              '<w:style w:type="paragraph" w:styleId="ListBullet"><w:name w:val="List Bullet"/></w:style>'
              '<w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/></w:style></w:styles>')
    main = 'application/vnd.openxmlformats-officedocument.wordprocessingml'
    types = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
             '<Default Extension="xml" ContentType="application/xml"/>'
             f'<Override PartName="/word/document.xml" ContentType="{main}.document.main+xml"/>'
             f'<Override PartName="/word/styles.xml" ContentType="{main}.styles+xml"/></Types>')
    rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
    root_rels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                 f'<Relationship Id="rId1" Type="{rel}/officeDocument" Target="word/document.xml"/></Relationships>')
    doc_rels = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                f'<Relationship Id="rId1" Type="{rel}/styles" Target="styles.xml"/></Relationships>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", types)
        z.writestr("_rels/.rels", root_rels)
        z.writestr("word/document.xml", document)
        z.writestr("word/_rels/document.xml.rels", doc_rels)
        z.writestr("word/styles.xml", styles)
    return len(document.encode())


def docsread(folder):
    size = large_docx(os.path.join(folder, "large.docx"))
    race(f"docs read of a {size / (1 << 20):.1f} MiB document.xml (60,000 blocks)",
         ["node", ENGINE, "docs", "read", "large.docx", "--json"],
         [DEBIAN_PYTHON, "-c", PYDOCX_FIRST_PAGE, "large.docx"], folder)


def base_engine(folder):
    """The engine pack as it is on EDIT_BASE, beside this one's modules; None without git or that branch."""
    ref = os.environ.get("EDIT_BASE", "main")
    pack = os.path.join(HERE, "..", "quillmark-headless")
    copy = os.path.join(folder, "base-pack")
    os.makedirs(copy, exist_ok=True)
    archive = subprocess.run(["git", "-C", os.path.join(HERE, ".."), "archive", ref, "quillmark-headless"],
                             capture_output=True)
    if archive.returncode != 0:
        print(f"edit: no engine of {ref} to compare with ({archive.stderr.decode().strip()})")
        return None
    subprocess.run(["tar", "-x", "-C", copy], input=archive.stdout, check=True)
    root = os.path.join(copy, "quillmark-headless")
    for shared in ("node_modules", "wasm"):
        target = os.path.join(root, shared)
        if not os.path.exists(target):
            os.symlink(os.path.abspath(os.path.join(pack, shared)), target)
    return os.path.join(root, "quillmark-headless.cjs")


def edit(folder):
    env = {**os.environ, "QUILLMARK_ALLOWED_ROOTS": folder}
    with open(os.path.join(folder, "edit-numbers.json"), "w") as f:
        json.dump([[n] for n in range(1, 10001)], f)
    subprocess.run(["node", ENGINE, "create", "--type", "xlsx", "--from", "edit-numbers.json", "--out", "edit-base.xlsx",
                    "--force", "--json"], cwd=folder, check=True, capture_output=True, env=env)
    with open(os.path.join(folder, "edit-formulas.json"), "w") as f:
        json.dump([{"address": f"B{n}", "formula": f"=A{n}*2+1"} for n in range(1, 10001)], f)
    subprocess.run(["node", ENGINE, "sheet", "apply", "edit-base.xlsx", "--cells", "edit-formulas.json", "--out",
                    "edit-book.xlsx", "--force", "--json"], cwd=folder, check=True, capture_output=True, env=env)
    with open(os.path.join(folder, "edit-one.json"), "w") as f:
        json.dump([{"address": "A5000", "value": 7}], f)
    old = base_engine(folder)
    sides = [("engine", ENGINE)] + ([(os.environ.get("EDIT_BASE", "main"), old)] if old else [])
    for label, script in sides:
        answer = json.loads(subprocess.run(["node", script, "sheet", "apply", "edit-book.xlsx", "--cells", "edit-one.json",
                                            "--out", "edit-probe.xlsx", "--force", "--json"], cwd=folder, check=True,
                                           capture_output=True, env=env).stdout)
        print(f"edit: {label} recomputes {answer.get('formulas_recomputed')} formulas "
              f"(keeps {answer.get('formulas_kept', 'none')})")
    for cpus in ("0", "0,1", None):
        pinned = ["taskset", "-c", cpus] if cpus else []
        ours = pinned + ["node", ENGINE, "sheet", "apply", "edit-book.xlsx", "--cells", "edit-one.json", "--out",
                         "edit-ours.xlsx", "--force", "--json"]
        where = f"taskset -c {cpus}" if cpus else f"all {os.cpu_count()} cores"
        if old:
            theirs = pinned + ["node", old, "sheet", "apply", "edit-book.xlsx", "--cells", "edit-one.json", "--out",
                               "edit-theirs.xlsx", "--force", "--json"]
            race(f"one-cell edit of 10,000 formulas, {where} (other: {sides[1][0]})", ours, theirs, folder)
        else:
            runs = [timed(ours, folder) for _ in range(ROUNDS)]
            print(f"one-cell edit of 10,000 formulas, {where}: engine {statistics.median(t for t, _ in runs) * 1000:.0f} ms")


CAP = int(os.environ.get("CAP", "150"))
RUNNER_DEADLINE = 90
ROWS = 10000


def fresh_profile(folder, name, book):
    """A LibreOffice profile made by one conversion of `book`, as a user's is before the work starts."""
    profile = os.path.join(folder, name)
    subprocess.run(["soffice", "-env:UserInstallation=file://" + profile, "--headless", "--convert-to", "xlsx",
                    "--outdir", os.path.join(folder, name + "-warm"), book], check=True, capture_output=True)
    return profile


USED_PROFILE_FILES = r"""
import sys, os, json, random, openpyxl
folder, rng = sys.argv[1], random.Random(7)
for i in range(10):
    book = openpyxl.Workbook(); sheet = book.active
    for r in range(1, 200 * (i + 1) + 1):
        sheet.append([rng.randint(0, 999), rng.random(), 'row %d' % r])
    sheet['E1'] = '=SUM(A:A)'; sheet['E2'] = '=AVERAGE(B:B)'
    book.create_sheet('Notes')['A1'] = 'notes %d' % i
    book.save(os.path.join(folder, 'used-%d.xlsx' % i))
    with open(os.path.join(folder, 'used-%d.md' % i), 'w') as f:
        for s in range(5 * (i + 1)):
            f.write('# Part %d\n\n' % s + 'The harbour figures of week %d moved as planned. ' % s * 6 + '\n\n- one\n- two\n\n')
    slides = [{'elements': [{'type': 'text', 'title': True, 'x': 64, 'y': 40, 'w': 1152, 'h': 100, 'text': 'Slide %d' % s},
                            {'type': 'text', 'x': 64, 'y': 180, 'w': 900, 'h': 300, 'text': 'Point one\nPoint two', 'font_size': 24},
                            {'type': 'table', 'x': 64, 'y': 500, 'w': 600, 'h': 120, 'rows': [['a', 'b'], [str(s), str(i)]]}]}
              for s in range(i + 2)]
    with open(os.path.join(folder, 'used-%d.json' % i), 'w') as f:
        json.dump({'slides': slides}, f)
"""


def used_profile(folder):
    """A LibreOffice profile that has been through 30 conversions of workbooks, documents and decks."""
    files = os.path.join(folder, "used-files")
    os.makedirs(files, exist_ok=True)
    subprocess.run([DEBIAN_PYTHON, "-c", USED_PROFILE_FILES, files], check=True)
    env = {**os.environ, "QUILLMARK_ALLOWED_ROOTS": folder}
    for i in range(10):
        subprocess.run(["node", ENGINE, "create", "--type", "docx", "--from", f"used-{i}.md", "--out", f"used-{i}.docx",
                        "--force", "--json"], cwd=files, check=True, capture_output=True, env=env)
        subprocess.run(["node", ENGINE, "create", "--type", "pptx", "--spec", f"used-{i}.json", "--out", f"used-{i}.pptx",
                        "--force", "--json"], cwd=files, check=True, capture_output=True, env=env)
    profile = os.path.join(folder, "lo-used")
    start = time.perf_counter()
    for i in range(10):
        for name, target in ((f"used-{i}.xlsx", "xlsx"), (f"used-{i}.docx", "pdf"), (f"used-{i}.pptx", "pdf")):
            subprocess.run(["soffice", "-env:UserInstallation=file://" + profile, "--headless", "--convert-to", target,
                            "--outdir", os.path.join(files, "out"), os.path.join(files, name)], check=True,
                           capture_output=True)
    print(f"used LibreOffice profile: 30 conversions (xlsx, docx, pptx) in {time.perf_counter() - start:.0f} s")
    return profile


# The formula of B<n> for each kind; A holds random integers and decimals, C the same sorted.
KINDS = {
    "arith": lambda n: f"=A{n}*2+1",
    "sum": lambda n: f"=SUM(A$1:A{n})",
    "sumfixed": lambda n: f"=SUM(A$1:A${ROWS})-A{n}",
    "average": lambda n: f"=AVERAGE(A$1:A{n})",
    "count": lambda n: f"=COUNT(A$1:A{n})",
    "countif": lambda n: f'=COUNTIF(A$1:A${ROWS},">"&A{n})',
    "sumif": lambda n: f'=SUMIF(A$1:A${ROWS},">"&A{n})',
    "vlookup": lambda n: f"=VLOOKUP(A{n},A$1:A${ROWS},1,FALSE)",
    "vlookup-sorted": lambda n: f"=VLOOKUP(A{n}+0.5,C$1:C${ROWS},1,TRUE)",
    "match": lambda n: f"=MATCH(A{n},A$1:A${ROWS},0)",
    "match-sorted": lambda n: f"=MATCH(A{n},C$1:C${ROWS},1)",
    "index": lambda n: f"=INDEX(A$1:A${ROWS},MOD(ROW()*7,{ROWS})+1)",
    "ifchain": lambda n: f'=IF(A{n}<1000,"low",IF(A{n}<4000,"mid",IF(A{n}<8000,"high","top")))',
}
KINDS["mix"] = lambda n, kinds=list(KINDS.values()): kinds[(n - 1) % len(kinds)](n)

# The same lookups and criteria over whole columns (A:A and C:C hold what A$1:A$10000 and C$1:C$10000 do).
KINDS.update({
    "countif-col": lambda n: f'=COUNTIF(A:A,">"&A{n})',
    "sumif-col": lambda n: f'=SUMIF(A:A,">"&A{n})',
    "sumifs-col": lambda n: f'=SUMIFS(A:A,A:A,">"&A{n},C:C,"<"&A{n})',
    "vlookup-col": lambda n: f"=VLOOKUP(A{n},A:A,1,FALSE)",
    "vlookup-sorted-col": lambda n: f"=VLOOKUP(A{n}+0.5,C:C,1,TRUE)",
    "match-col": lambda n: f"=MATCH(A{n},A:A,0)",
    "match-sorted-col": lambda n: f"=MATCH(A{n},C:C,1)",
    "index-col": lambda n: f"=INDEX(A:A,MOD(ROW()*7,{ROWS})+1)",
    "sumproduct-col": lambda n: f"=SUMPRODUCT((A:A>A{n})*1)",
})
# Kinds written into fewer rows (B1:B<count>): LibreOffice takes seconds per hundred of these.
KIND_ROWS = {"sumproduct-col": int(os.environ.get("SUMPRODUCT_ROWS", "200"))}

KINDS_BOOK = r"""
import sys, random, openpyxl
rng = random.Random(160)
values = [rng.randint(0, 9999) if i % 2 else round(rng.uniform(0, 10000), 2) for i in range(int(sys.argv[2]))]
book = openpyxl.Workbook(); sheet = book.active; sheet.title = 'Data'
for a, c in zip(values, sorted(values)):
    sheet.append([a, None, c])
book.save(sys.argv[1])
"""

# argv: the engine's workbook, LibreOffice's, and which cells: "formulas" (every formula cell of the
# engine's workbook, every sheet) or a cells file as `sheet apply --cells` reads it (its formula cells;
# "sheet" absent: the first sheet). Printed: the count
# of cells, of those holding another value, of those the engine left uncached, and the first few.
COMPARE_CACHED = r"""
import sys, json, openpyxl
from openpyxl.utils.cell import coordinate_to_tuple
from decimal import Decimal, ROUND_HALF_UP
# LibreOffice writes numbers with 15 significant digits, the shortest decimal of the value rounded half
# up; the engine's are compared so rounded.
def digits15(v):
    d = Decimal(repr(float(v)))
    if d == 0: return '0'
    return format(d.quantize(Decimal(1).scaleb(d.adjusted() - 14), rounding=ROUND_HALF_UP).normalize(), 'f')
def key(c):
    v = None if c is None else c.value
    if v is None: return 'empty'
    if c.data_type == 'e': return 'error %s' % v
    if isinstance(v, bool): return 'boolean %s' % v
    if isinstance(v, (int, float)): return 'number %s' % digits15(v)
    return 'text %r' % v
ours, theirs = (openpyxl.load_workbook(p, data_only=True) for p in sys.argv[1:3])
which = sys.argv[3]
first = ours.worksheets[0].title
if which == 'formulas':
    cells = [(ws.title, c.coordinate) for ws in openpyxl.load_workbook(sys.argv[1])
             for row in ws.iter_rows() for c in row if c.data_type == 'f']
else:
    cells = [(c.get('sheet', first), c['address']) for c in json.load(open(which)) if 'formula' in c]
cells = sorted(set(cells), key=lambda sc: (sc[0], coordinate_to_tuple(sc[1])))
def cell(book, sheet, address):
    return book[sheet][address] if sheet in book.sheetnames else None
differ = [(s if s != first else '', a, key(cell(ours, s, a)), key(cell(theirs, s, a))) for s, a in cells]
wrong = [d for d in differ if d[2] != d[3] and d[2] != 'empty']
uncached = [d for d in differ if d[2] != d[3] and d[2] == 'empty']
print('%d cells, %d differ, %d left uncached by the engine' % (len(cells), len(wrong), len(uncached)) +
      ''.join('; %s%s%s engine %s, LibreOffice %s' % (s, '!' if s else '', a, x, y) for s, a, x, y in (wrong + uncached)[:4]))
"""


def core_sets():
    """CORES: the CPUs of `taskset -c` ("0", "0,1"), or several such sets separated by spaces ("0 0,1"),
    each run in turn; none: every side on all cores."""
    return os.environ.get("CORES", "").split() or [None]


def pinned_to(cores):
    return (["taskset", "-c", cores] if cores else []), (f"taskset -c {cores}" if cores else f"all {os.cpu_count()} cores")


def contest(title, folder, sides, compare=None, answers=False):
    """Runs `sides` in turn, ROUNDS rounds, each run killed past CAP seconds, and prints one line: each side's
    median wall time, each LibreOffice side's ratio to each engine side (theirs / ours), the median peak
    resident memories. A side: {"name", "argv", "engine": True for this engine, "env": variables added to
    ours, "profile": its LibreOffice profile, "out": the workbook it writes}. `compare`: the cells
    COMPARE_CACHED compares between each engine side's workbook and the first finished LibreOffice side's.
    `answers`: formulas_recomputed, formulas_uncached and formula_deadline of each engine side's last answer."""
    runs = {s["name"]: [] for s in sides}
    failed, deadline_answers, last = {}, {}, {}
    for _ in range(ROUNDS):
        for side in sides:
            name = side["name"]
            if name in failed:
                continue
            try:
                run = capped(side["argv"], folder, CAP, side.get("env"))
            except subprocess.CalledProcessError as e:
                failed[name] = f"failed with status {e.returncode}: {(e.output or b'')[:200]!r} {(e.stderr or b'')[-300:]!r}"
                continue
            if run is None and side.get("profile"):
                # A killed LibreOffice leaves its profile locked.
                lock = os.path.join(side["profile"], ".lock")
                if os.path.exists(lock):
                    os.remove(lock)
            if side.get("engine") and run:
                last[name] = run[2]
                if b'"formula_deadline"' in run[2]:
                    deadline_answers[name] = deadline_answers.get(name, 0) + 1
            runs[name].append(run)
    done = {name: [r for r in rs if r] for name, rs in runs.items()}

    def median(name, at=0):
        return statistics.median(r[at] for r in done[name]) if done[name] else None

    def shown(name):
        if name in failed:
            return f"{name} {failed[name]}"
        if not done[name]:
            return f"{name} did not finish in {CAP} s"
        late = len(runs[name]) - len(done[name])
        return (f"{name} {median(name) * 1000:.0f} ms" +
                (f" ({late} of {len(runs[name])} rounds did not finish in {CAP} s)" if late else ""))

    engines = [s["name"] for s in sides if s.get("engine")]

    def ratios(name, at):
        theirs = median(name, at)
        pairs = [(e, theirs / median(e, at)) for e in engines if theirs and median(e, at)]
        if len(pairs) == 1:
            return f", ratio {pairs[0][1]:.2f}"
        return ", ratio " + ", ".join(f"{r:.2f} to {e}" for e, r in pairs) if pairs else ""

    parts = [shown(s["name"]) + ("" if s.get("engine") else ratios(s["name"], 0)) for s in sides]
    memory = ", ".join(f"{s['name']} {median(s['name'], 1) / 1024:.0f} MiB" + ("" if s.get("engine") else ratios(s["name"], 1))
                       for s in sides if done[s["name"]])
    print(f"{title}: " + "; ".join(parts) + f"; peak memory {memory or 'none'} (load {os.getloadavg()[0]:.1f})")
    for name in engines:
        slow = sum(1 for t, _, _ in done[name] if t > RUNNER_DEADLINE)
        if slow:
            print(f"  {name} slower than the runner's {RUNNER_DEADLINE} s deadline in {slow} of {len(runs[name])} rounds")
        if deadline_answers.get(name):
            print(f"  {name} answered formula_deadline in {deadline_answers[name]} of {len(runs[name])} rounds")
        if answers and name in last:
            try:
                answer = json.loads(last[name])
            except ValueError:
                answer = {}
            note = answer.get("formula_deadline")
            print(f"  {name} answer: formulas_recomputed {answer.get('formulas_recomputed')}, formulas_kept "
                  f"{answer.get('formulas_kept', 'none')}, formulas_uncached {answer.get('formulas_uncached', 0)}, "
                  f"formula_deadline {json.dumps(note)[:160] if note else 'none'}, formula_problems "
                  f"{len(answer.get('formula_problems') or [])}")
    reference = next((s["out"] for s in sides if not s.get("engine") and done[s["name"]]), None)
    if compare and reference:
        for side in sides:
            if side.get("engine") and done[side["name"]]:
                compared = subprocess.run([DEBIAN_PYTHON, "-c", COMPARE_CACHED, side["out"], reference, compare],
                                          cwd=folder, check=True, capture_output=True, text=True).stdout.strip()
                print(f"  cached values, {side['name']} against LibreOffice: {compared}")
    return done


def kinds(folder):
    picked = os.environ["KINDS"].split(",") if os.environ.get("KINDS") else list(KINDS)
    unknown = [k for k in picked if k not in KINDS]
    if unknown:
        raise SystemExit(f"kinds: no kind {', '.join(unknown)}; kinds are {', '.join(KINDS)}")
    subprocess.run([DEBIAN_PYTHON, "-c", KINDS_BOOK, "kinds.xlsx", str(ROWS)], cwd=folder, check=True)
    used = used_profile(folder)
    for cores in core_sets():
        pinned, where = pinned_to(cores)
        print(f"kinds: {ROWS:,} formulas (B1:B{ROWS}; {', '.join(f'{k} B1:B{n}' for k, n in KIND_ROWS.items())}) "
              f"into {ROWS:,} random numbers, {ROUNDS} rounds, {where}, each run capped at {CAP} s")
        for kind in picked:
            with open(os.path.join(folder, f"kind-{kind}.json"), "w") as f:
                json.dump([{"address": f"B{n}", "formula": KINDS[kind](n)} for n in range(1, KIND_ROWS.get(kind, ROWS) + 1)], f)
            anchors = [("prepared", fresh_profile(folder, f"lo-prepared-{kind}", os.path.join(folder, "kinds.xlsx"))),
                       ("used", used)]
            sides = [{"name": "engine", "engine": True, "out": f"ours-{kind}.xlsx",
                      "argv": pinned + ["node", ENGINE, "sheet", "apply", "kinds.xlsx", "--cells", f"kind-{kind}.json",
                                        "--out", f"ours-{kind}.xlsx", "--force", "--json"]}]
            sides += [{"name": f"LibreOffice {name}", "profile": profile,
                       "out": os.path.join(folder, f"lo-{name}-{kind}", "openpyxl-formulas.xlsx"),
                       "argv": pinned + [DEBIAN_PYTHON, "-c", OPENPYXL_FORMULAS_THEN_LIBREOFFICE, "kinds.xlsx",
                                         f"kind-{kind}.json", profile, f"lo-{name}-{kind}"]} for name, profile in anchors]
            shape = "(every kind in turn)" if kind == "mix" else KINDS[kind]("<n>")
            contest(f"{kind} {shape}", folder, sides, compare=f"kind-{kind}.json")


# argv: workbook, cells file. Data!A1:D<rows>: codes, amounts, categories, the amounts sorted; the
# formulas go to Report: 50 whole-column SUMPRODUCTs, then whole-column lookups and criteria.
COLUMNS_BOOK = r"""
import sys, json, random, openpyxl
rng = random.Random(50)
rows = int(sys.argv[3])
book = openpyxl.Workbook(); data = book.active; data.title = 'Data'; book.create_sheet('Report')
cats = ['Food', 'Rent', 'Travel', 'Tools', 'Fees']
amounts = [round(rng.uniform(1, 900), 2) for _ in range(rows)]
for i, (a, s) in enumerate(zip(amounts, sorted(amounts)), 1):
    data.append(['K%04d' % i, a, cats[i % 5], s])
book.save(sys.argv[1])
cells = []
def put(f): cells.append({'sheet': 'Report', 'address': 'A%d' % (len(cells) + 1), 'formula': f})
for i in range(50):
    c, k = cats[i % 5], rng.randint(50, 850)
    put(['=SUMPRODUCT((Data!C:C="%s")*Data!B:B)' % c, '=SUMPRODUCT((Data!B:B>%d)*(Data!C:C="%s"))' % (k, c),
         '=SUMPRODUCT((Data!B:B>%d)*1)' % k, '=SUMPRODUCT((Data!C:C="%s")*(Data!B:B>%d)*Data!B:B)' % (c, k),
         '=SUMPRODUCT(Data!B:B,Data!D:D)'][i % 5])
for i in range(250):
    code, c, x = 'K%04d' % rng.randint(1, rows + 20), cats[i % 5], round(rng.uniform(0, 950), 1)
    put(['=VLOOKUP("%s",Data!A:B,2,FALSE)' % code, '=INDEX(Data!B:B,MATCH("%s",Data!A:A,0))' % code,
         '=MATCH(%s,Data!D:D,1)' % x, '=VLOOKUP(%s,Data!D:D,1,TRUE)' % x, '=COUNTIF(Data!C:C,"%s")' % c,
         '=SUMIFS(Data!B:B,Data!C:C,"%s",Data!B:B,">"&%s)' % (c, x), '=SUMIF(Data!C:C,"%s",Data!B:B)' % c,
         '=COUNTIFS(Data!C:C,"%s",Data!D:D,"<"&%s)' % (c, x), '=MAX(Data!B:B)-MIN(Data!D:D)',
         '=IFERROR(VLOOKUP("%s",Data!A:C,3,FALSE),"none")' % code][i % 10])
json.dump(cells, open(sys.argv[2], 'w'))
"""

# argv: workbook, cells file. The workbook saved as openpyxl makes it: three Excel tables (Orders with a
# totals row, Products, Regions) and a Report sheet; table columns computed from their row
# (Table[[#This Row],[Col]], a few [@Col]), from other tables (SUMIFS, VLOOKUP, INDEX/MATCH over table
# columns), and a report of #All/#Headers/#Totals, column ranges and a cross table.
TABLES_BOOK = r"""
import sys, random, openpyxl
from openpyxl.worksheet.table import Table, TableStyleInfo
rng = random.Random(31)
book = openpyxl.Workbook()
orders = book.active; orders.title = 'Orders'
products, regions, report = book.create_sheet('Products'), book.create_sheet('Regions'), book.create_sheet('Report')
names = ['P%02d' % i for i in range(1, 41)]; places = ['North', 'South', 'East', 'West', 'Centre', 'Islands']
def table(sheet, name, ref, totals=0):
    t = Table(displayName=name, ref=ref, totalsRowCount=totals or None)
    t.tableStyleInfo = TableStyleInfo(name='TableStyleMedium9', showRowStripes=True)
    sheet.add_table(t)
N = 800
orders.append(['OrderId', 'Region', 'Product', 'Qty', 'Price', 'Total', 'Discount', 'Category', 'Net'])
for i in range(1, N + 1):
    orders.append([1000 + i, rng.choice(places), rng.choice(names), rng.randint(1, 40), round(rng.uniform(2, 60), 2),
                   '=Orders[[#This Row],[Qty]]*Orders[[#This Row],[Price]]',
                   '=IF(Orders[[#This Row],[Total]]>500,Orders[[#This Row],[Total]]*0.05,0)',
                   '=VLOOKUP(Orders[[#This Row],[Product]],Products,2,FALSE)',
                   '=Orders[[#This Row],[Total]]-Orders[[#This Row],[Discount]]'])
orders.append(['Total', None, None, '=SUBTOTAL(109,Orders[Qty])', None, '=SUBTOTAL(109,Orders[Total])',
               '=SUBTOTAL(109,Orders[Discount])', None, '=SUBTOTAL(109,Orders[Net])'])
table(orders, 'Orders', 'A1:I%d' % (N + 2), totals=1)
products.append(['Product', 'Category', 'ListPrice', 'Stock', 'Sold', 'Left', 'Value', 'Best'])
for i, p in enumerate(names):
    products.append([p, ['Food', 'Tools', 'Garden', 'Toys'][i % 4], round(rng.uniform(2, 60), 2), rng.randint(50, 900),
                     '=SUMIFS(Orders[Qty],Orders[Product],Products[[#This Row],[Product]])',
                     '=Products[[#This Row],[Stock]]-Products[[#This Row],[Sold]]',
                     '=[@Stock]*[@ListPrice]',
                     '=INDEX(Orders[Region],MATCH(Products[[#This Row],[Product]],Orders[Product],0))'])
table(products, 'Products', 'A1:H%d' % (len(names) + 1))
regions.append(['Region', 'Target', 'Actual', 'Share', 'Orders', 'Gap'])
for r in places:
    regions.append([r, rng.randint(20, 60) * 1000, '=SUMIFS(Orders[Net],Orders[Region],Regions[[#This Row],[Region]])',
                    '=Regions[[#This Row],[Actual]]/SUM(Regions[Actual])',
                    '=COUNTIFS(Orders[Region],Regions[[#This Row],[Region]],Orders[Qty],">10")', '=[@Actual]-[@Target]'])
table(regions, 'Regions', 'A1:F%d' % (len(places) + 1))
report['A1'] = 'Product'
for j, r in enumerate(places, 2):
    report.cell(1, j, r)
for i, p in enumerate(names, 2):
    report.cell(i, 1, p)
    for j in range(2, len(places) + 2):
        report.cell(i, j, '=SUMIFS(Orders[Qty],Orders[Product],$A%d,Orders[Region],%s$1)' % (i, openpyxl.utils.get_column_letter(j)))
    report.cell(i, 8, '=VLOOKUP($A%d,Products,3,FALSE)*SUM(B%d:G%d)' % (i, i, i))
    report.cell(i, 9, '=INDEX(Products[Stock],MATCH($A%d,Products[Product],0))-SUM(B%d:G%d)' % (i, i, i))
    report.cell(i, 10, '=SUMPRODUCT((Orders[Product]=$A%d)*Orders[Net])' % i)
summary = ['=SUM(Orders[Total])', '=ROWS(Orders[[#All]])', '=ROWS(Orders[[#All],[Qty]])', '=COUNTA(Orders[[#Headers]])',
           '=Orders[[#Totals],[Total]]', '=SUM(Orders[[#Totals],[Qty]])', '=INDEX(Orders[[#Headers]],1,3)',
           '=SUM(Orders[[Qty]:[Price]])', '=SUMPRODUCT(Orders[Qty],Orders[Price])', '=MAX(Orders[Net])',
           '=AVERAGE(Orders[[#Data],[Price]])', '=COUNTIF(Orders[Category],"Food")', '=SUM(Regions[Target])-SUM(Regions[Actual])',
           '=VLOOKUP("P07",Products[[#All]],4,FALSE)', '=ROWS(Orders[#All])', '=COUNTA(Orders[#Headers])', '=SUM(Orders[#Totals])']
for i, f in enumerate(summary, 2):
    report.cell(i, 12, f)
book.save(sys.argv[1])
"""

def big_book(path, rows):
    """A workbook of its own making, written as compactly as a spreadsheet program may: A1:A<rows> the numbers
    1..rows, B<n> = A<n>*2+1 with its cached value (LibreOffice's own save of it is too large a part for the
    engine to read, and the engine's `sheet apply` takes 100,000 cells a call)."""
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
    pkg = 'http://schemas.openxmlformats.org/package/2006/relationships'
    main = 'application/vnd.openxmlformats-officedocument.spreadsheetml'
    head = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
    sheet = (head + f'<worksheet {ns}><dimension ref="A1:B{rows}"/><sheetData>' +
             ''.join(f'<row r="{n}"><c r="A{n}"><v>{n}</v></c><c r="B{n}"><f>A{n}*2+1</f><v>{2 * n + 1}</v></c></row>'
                     for n in range(1, rows + 1)) + '</sheetData></worksheet>')
    parts = {
        "[Content_Types].xml": head + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        f'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        f'<Override PartName="/xl/workbook.xml" ContentType="{main}.sheet.main+xml"/>'
        f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{main}.worksheet+xml"/>'
        f'<Override PartName="/xl/styles.xml" ContentType="{main}.styles+xml"/></Types>',
        "_rels/.rels": head + f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" Type="{rel}/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": head + f'<workbook {ns} xmlns:r="{rel}"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/>'
        '</sheets><calcPr calcId="191029"/></workbook>',
        "xl/_rels/workbook.xml.rels": head + f'<Relationships xmlns="{pkg}"><Relationship Id="rId1" Type="{rel}/worksheet" '
        f'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="{rel}/styles" Target="styles.xml"/></Relationships>',
        "xl/styles.xml": head + f'<styleSheet {ns}><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
        '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>'
        '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
        '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
        '<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>'
        '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>',
        "xl/worksheets/sheet1.xml": sheet,
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)
    return len(sheet.encode())


# argv: workbook, sheet names. An empty workbook with those sheets.
BLANK_BOOK = r"""
import sys, openpyxl
book = openpyxl.Workbook(); book.active.title = sys.argv[2]
for name in sys.argv[3:]:
    book.create_sheet(name)
book.save(sys.argv[1])
"""

# The random mix of formulas over edge-case data the tests compare with LibreOffice (argv: workbook, cells
# file, count, seed).
MIX_BOOK = os.path.join(HERE, "..", "tests", "support", "mixed_formula_book.py")


def realistic_books():
    """Five workbooks as people make them, each a list of cells (values and formulas) for `sheet apply
    --cells` into an empty workbook of the same sheets: {name: (title, sheets, cells)}."""
    import random
    rng = random.Random(41)
    books = {}

    def cell(cells, sheet, address, content):
        key = "formula" if isinstance(content, str) and content.startswith("=") else "value"
        cells.append({"sheet": sheet, "address": address, key: content})

    # An inventory: stock against reorder points, value, lead times looked up, reorder quantities.
    c, n = [], 600
    cats = [("Hardware", 7), ("Paint", 14), ("Garden", 21), ("Electrical", 10), ("Plumbing", 5)]
    for j, h in enumerate(["Category", "LeadDays", "StockValue", "Items", "ToReorder"]):
        cell(c, "Categories", f"{column(j + 1)}1", h)
    for i, (name, days) in enumerate(cats, 2):
        cell(c, "Categories", f"A{i}", name)
        cell(c, "Categories", f"B{i}", days)
        cell(c, "Categories", f"C{i}", f"=SUMIF(Items!$C$2:$C${n + 1},A{i},Items!$H$2:$H${n + 1})")
        cell(c, "Categories", f"D{i}", f"=COUNTIF(Items!$C$2:$C${n + 1},A{i})")
        cell(c, "Categories", f"E{i}", f'=COUNTIFS(Items!$C$2:$C${n + 1},A{i},Items!$G$2:$G${n + 1},"Reorder")')
    for j, h in enumerate(["SKU", "Name", "Category", "Stock", "ReorderPoint", "UnitCost", "Status", "Value", "LeadDays",
                           "OrderQty", "OrderCost"]):
        cell(c, "Items", f"{column(j + 1)}1", h)
    for r in range(2, n + 2):
        cell(c, "Items", f"A{r}", f"SKU{r:05d}")
        cell(c, "Items", f"B{r}", f"Item {r}")
        cell(c, "Items", f"C{r}", rng.choice(cats)[0])
        cell(c, "Items", f"D{r}", rng.randint(0, 400))
        cell(c, "Items", f"E{r}", rng.randint(20, 120))
        cell(c, "Items", f"F{r}", round(rng.uniform(0.5, 80), 2))
        cell(c, "Items", f"G{r}", f'=IF(D{r}<E{r},"Reorder","OK")')
        cell(c, "Items", f"H{r}", f"=D{r}*F{r}")
        cell(c, "Items", f"I{r}", f"=VLOOKUP(C{r},Categories!$A$2:$B$6,2,FALSE)")
        cell(c, "Items", f"J{r}", f'=IF(G{r}="Reorder",MAX(E{r}*2-D{r},0),0)')
        cell(c, "Items", f"K{r}", f"=ROUND(J{r}*F{r},2)")
    cell(c, "Categories", "A8", "Total")
    cell(c, "Categories", "C8", "=SUM(C2:C6)")
    cell(c, "Categories", "E8", f'=COUNTIF(Items!G2:G{n + 1},"Reorder")')
    books["inventory"] = ("inventory (stock, reorder points, IF/SUMIF/VLOOKUP)", ["Items", "Categories"], c)

    # A budget: 40 lines over twelve months, planned and actual, yearly sums, shares and variance.
    c, lines = [], 40
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    for sheet in ("Budget", "Actual"):
        cell(c, sheet, "A1", "Line")
        for m, name in enumerate(months, 2):
            cell(c, sheet, f"{column(m)}1", name)
        cell(c, sheet, "N1", "Year")
        cell(c, sheet, "O1", "Share")
        for r in range(2, lines + 2):
            cell(c, sheet, f"A{r}", f"Line {r - 1}")
            base = rng.randint(200, 9000)
            for m in range(2, 14):
                cell(c, sheet, f"{column(m)}{r}", round(base * rng.uniform(0.8, 1.25), 2))
            cell(c, sheet, f"N{r}", f"=SUM(B{r}:M{r})")
            cell(c, sheet, f"O{r}", f"=N{r}/N${lines + 2}")
        cell(c, sheet, f"A{lines + 2}", "Total")
        for m in range(2, 15):
            cell(c, sheet, f"{column(m)}{lines + 2}", f"=SUM({column(m)}2:{column(m)}{lines + 1})")
    cell(c, "Variance", "A1", "Line")
    for r in range(2, lines + 3):
        cell(c, "Variance", f"A{r}", f"=Budget!A{r}")
        for m in range(2, 15):
            x = column(m)
            cell(c, "Variance", f"{x}{r}", f"=Actual!{x}{r}-Budget!{x}{r}")
        cell(c, "Variance", f"P{r}", f"=IF(Budget!N{r}=0,0,N{r}/Budget!N{r})")
        cell(c, "Variance", f"Q{r}", f'=IF(ABS(P{r})>0.05,IF(P{r}>0,"over","under"),"on plan")')
    books["budget"] = ("budget (monthly SUMs, shares, variance)", ["Budget", "Actual", "Variance"], c)

    # Sales commissions: tiers by nested IF and by an approximate lookup, ranks, sums by region.
    c, reps = [], 500
    tiers = [(0, 0.02), (10000, 0.05), (25000, 0.08), (50000, 0.1), (100000, 0.12)]
    places = ["North", "South", "East", "West"]
    cell(c, "Tiers", "A1", "From")
    cell(c, "Tiers", "B1", "Rate")
    for i, (start, rate) in enumerate(tiers, 2):
        cell(c, "Tiers", f"A{i}", start)
        cell(c, "Tiers", f"B{i}", rate)
    for j, h in enumerate(["Rep", "Region", "Sales", "RateIf", "Rate", "Commission", "Check", "Rank", "Bonus"]):
        cell(c, "Sales", f"{column(j + 1)}1", h)
    for r in range(2, reps + 2):
        cell(c, "Sales", f"A{r}", f"Rep {r - 1}")
        cell(c, "Sales", f"B{r}", rng.choice(places))
        cell(c, "Sales", f"C{r}", round(rng.uniform(0, 150000), 2))
        cell(c, "Sales", f"D{r}", f"=IF(C{r}>=100000,0.12,IF(C{r}>=50000,0.1,IF(C{r}>=25000,0.08,IF(C{r}>=10000,0.05,0.02))))")
        cell(c, "Sales", f"E{r}", f"=VLOOKUP(C{r},Tiers!$A$2:$B$6,2,TRUE)")
        cell(c, "Sales", f"F{r}", f"=ROUND(C{r}*E{r},2)")
        cell(c, "Sales", f"G{r}", f'=IF(D{r}=E{r},"ok","check")')
        cell(c, "Sales", f"H{r}", f"=RANK(C{r},$C$2:$C${reps + 1})")
        cell(c, "Sales", f"I{r}", f"=IF(H{r}<=10,500,IF(H{r}<=50,200,0))+F{r}")
    for i, p in enumerate(places, 2):
        cell(c, "Regions", f"A{i}", p)
        cell(c, "Regions", f"B{i}", f"=SUMIF(Sales!$B$2:$B${reps + 1},A{i},Sales!$C$2:$C${reps + 1})")
        cell(c, "Regions", f"C{i}", f"=SUMIF(Sales!$B$2:$B${reps + 1},A{i},Sales!$I$2:$I${reps + 1})")
        cell(c, "Regions", f"D{i}", f"=C{i}/B{i}")
        cell(c, "Regions", f"E{i}", f"=AVERAGEIF(Sales!$B$2:$B${reps + 1},A{i},Sales!$C$2:$C${reps + 1})")
    books["commissions"] = ("sales commissions (nested IF tiers, lookup table, RANK)", ["Sales", "Tiers", "Regions"], c)

    # A loan amortisation schedule: PMT, running balances over 360 months, yearly sums.
    c, months_n = [], 360
    for i, (label, value) in enumerate([("Principal", 250000), ("Rate", 0.0475), ("Years", 30),
                                        ("Payment", "=PMT(B2/12,B3*12,-B1)"), ("Interest paid", f"=SUM(C8:C{months_n + 7})"),
                                        ("Total paid", f"=B4*B3*12")], 1):
        cell(c, "Loan", f"A{i}", label)
        cell(c, "Loan", f"B{i}", value)
    for j, h in enumerate(["Month", "Opening", "Interest", "Principal", "Payment", "Closing", "CumInterest", "Year"]):
        cell(c, "Loan", f"{column(j + 1)}7", h)
    for k in range(1, months_n + 1):
        r = k + 7
        cell(c, "Loan", f"A{r}", k)
        cell(c, "Loan", f"B{r}", "=$B$1" if k == 1 else f"=F{r - 1}")
        cell(c, "Loan", f"C{r}", f"=ROUND(B{r}*$B$2/12,2)")
        cell(c, "Loan", f"D{r}", f"=E{r}-C{r}")
        cell(c, "Loan", f"E{r}", f"=MIN($B$4,B{r}+C{r})")
        cell(c, "Loan", f"F{r}", f"=MAX(B{r}-D{r},0)")
        cell(c, "Loan", f"G{r}", f"=C{r}" if k == 1 else f"=G{r - 1}+C{r}")
        cell(c, "Loan", f"H{r}", f"=INT((A{r}-1)/12)+1")
    for y in range(1, 31):
        cell(c, "Years", f"A{y + 1}", y)
        cell(c, "Years", f"B{y + 1}", f"=SUMIF(Loan!$H$8:$H${months_n + 7},A{y + 1},Loan!$C$8:$C${months_n + 7})")
        cell(c, "Years", f"C{y + 1}", f"=SUMIF(Loan!$H$8:$H${months_n + 7},A{y + 1},Loan!$D$8:$D${months_n + 7})")
        cell(c, "Years", f"D{y + 1}", f"=INDEX(Loan!$F$8:$F${months_n + 7},A{y + 1}*12)")
    books["loan"] = ("loan amortisation (PMT, running balances)", ["Loan", "Years"], c)

    # A gradebook: six assessments per student, weighted average, rank, a grade looked up, class figures.
    c, students = [], 300
    grades = [(0, "F"), (50, "E"), (60, "D"), (70, "C"), (80, "B"), (90, "A")]
    cell(c, "Grades", "A1", "From")
    cell(c, "Grades", "B1", "Grade")
    for i, (start, g) in enumerate(grades, 2):
        cell(c, "Grades", f"A{i}", start)
        cell(c, "Grades", f"B{i}", g)
        cell(c, "Grades", f"C{i}", f"=COUNTIF(Marks!$K$2:$K${students + 1},B{i})")
    for j, h in enumerate(["Student", "T1", "T2", "T3", "T4", "Exam", "Project", "Average", "Weighted", "Rank", "Grade",
                           "Pass", "Best", "Worst"]):
        cell(c, "Marks", f"{column(j + 1)}1", h)
    for r in range(2, students + 2):
        cell(c, "Marks", f"A{r}", f"Student {r - 1}")
        skill = rng.uniform(35, 95)
        for m in range(2, 8):
            cell(c, "Marks", f"{column(m)}{r}", max(0, min(100, round(rng.gauss(skill, 8)))))
        cell(c, "Marks", f"H{r}", f"=AVERAGE(B{r}:G{r})")
        cell(c, "Marks", f"I{r}", f"=ROUND(SUM(B{r}:E{r})*0.1+F{r}*0.4+G{r}*0.2,1)")
        cell(c, "Marks", f"J{r}", f"=RANK(I{r},$I$2:$I${students + 1})")
        cell(c, "Marks", f"K{r}", f"=VLOOKUP(I{r},Grades!$A$2:$B$7,2,TRUE)")
        cell(c, "Marks", f"L{r}", f'=IF(AND(I{r}>=50,F{r}>=40),"pass","fail")')
        cell(c, "Marks", f"M{r}", f"=MAX(B{r}:G{r})")
        cell(c, "Marks", f"N{r}", f"=MIN(B{r}:G{r})")
    for m in range(2, 10):
        x = column(m)
        cell(c, "Marks", f"{x}{students + 3}", f"=AVERAGE({x}2:{x}{students + 1})")
        cell(c, "Marks", f"{x}{students + 4}", f"=MEDIAN({x}2:{x}{students + 1})")
        cell(c, "Marks", f"{x}{students + 5}", f"=STDEV({x}2:{x}{students + 1})")
    cell(c, "Marks", f"L{students + 3}", f'=COUNTIF(L2:L{students + 1},"pass")/COUNTA(L2:L{students + 1})')
    books["gradebook"] = ("gradebook (AVERAGE, RANK, grade lookup)", ["Marks", "Grades"], c)
    return books


SHAPES = ["columns", "mix", "tables-edit", "big-edit", "inventory", "budget", "commissions", "loan", "gradebook"]
BIG_ROWS = 199000


def shapes(folder):
    """Each shape: one workbook, one cells file, the engine's `sheet apply --cells` against openpyxl writing
    the same cells and LibreOffice recomputing and saving (a profile prepared by one conversion of the
    workbook), then the cached values compared."""
    picked = os.environ["SHAPES"].split(",") if os.environ.get("SHAPES") else SHAPES
    unknown = [s for s in picked if s not in SHAPES]
    if unknown:
        raise SystemExit(f"shapes: no shape {', '.join(unknown)}; shapes are {', '.join(SHAPES)}")
    py = lambda *argv: subprocess.run([DEBIAN_PYTHON, "-c", *argv], cwd=folder, check=True, capture_output=True)

    def cached(name, made):
        """`made` as LibreOffice saves it, every formula with its cached value."""
        subprocess.run(["soffice", "-env:UserInstallation=file://" + os.path.join(folder, "lo-setup"), "--headless",
                        "--convert-to", "xlsx", "--outdir", os.path.join(folder, "setup-out"),
                        os.path.join(folder, made)], check=True, capture_output=True)
        os.replace(os.path.join(folder, "setup-out", made), os.path.join(folder, name))

    def count(cells_file, key="formula"):
        with open(os.path.join(folder, cells_file)) as f:
            return sum(1 for c in json.load(f) if key in c)

    realistic = realistic_books() if any(s in SHAPES[4:] for s in picked) else {}
    entries = []  # (shape, title, workbook, cells file, cells compared, engine sides: (name, env))
    for shape in picked:
        engine = [("engine", None)]
        if shape == "columns":
            py(COLUMNS_BOOK, "columns.xlsx", "columns.json", "400")
            entries.append((shape, f"whole columns: {count('columns.json')} formulas on Report (50 SUMPRODUCTs over "
                            "Data!B:B, C:C, D:D, the rest lookups and criteria over whole columns) over 400 data rows",
                            "columns.xlsx", "columns.json", "columns.json", engine))
        elif shape == "mix":
            subprocess.run([DEBIAN_PYTHON, MIX_BOOK, "mix.xlsx", "mix.json", "1500", "9"], cwd=folder, check=True,
                           capture_output=True)
            entries.append((shape, f"random mix: {count('mix.json')} formulas (seed 9) over 40 rows of edge-case data",
                            "mix.xlsx", "mix.json", "mix.json", engine))
        elif shape == "tables-edit":
            py(TABLES_BOOK, "tables-made.xlsx")
            cached("tables.xlsx", "tables-made.xlsx")
            with open(os.path.join(folder, "tables-one.json"), "w") as f:
                json.dump([{"sheet": "Orders", "address": "D400", "value": 17}], f)
            entries.append((shape, "one-cell edit (Orders!D400) of a workbook of three Excel tables and a report, "
                            "about 3,800 formulas with structured references and lookups over table columns",
                            "tables.xlsx", "tables-one.json", "formulas", engine))
        elif shape == "big-edit":
            size = big_book(os.path.join(folder, "big.xlsx"), BIG_ROWS)
            with open(os.path.join(folder, "big-one.json"), "w") as f:
                json.dump([{"address": f"A{BIG_ROWS // 2}", "value": 7}], f)
            entries.append((shape, f"one-cell edit (A{BIG_ROWS // 2}) of {BIG_ROWS:,} formulas B<n>=A<n>*2+1, cached "
                            f"(sheet part {size / (1 << 20):.1f} MiB)",
                            "big.xlsx", "big-one.json", "formulas",
                            engine + [("engine QUILLMARK_FORMULA_DEADLINE_MS=1000", {"QUILLMARK_FORMULA_DEADLINE_MS": "1000"})]))
        else:
            title, sheets, cells = realistic[shape]
            py(BLANK_BOOK, f"{shape}.xlsx", *sheets)
            with open(os.path.join(folder, f"{shape}.json"), "w") as f:
                json.dump(cells, f)
            entries.append((shape, f"{title}: {count(f'{shape}.json')} formulas and {count(f'{shape}.json', 'value')} "
                            "values written into an empty workbook", f"{shape}.xlsx", f"{shape}.json", f"{shape}.json", engine))
    profiles = {shape: fresh_profile(folder, f"lo-prepared-{shape}", os.path.join(folder, book))
                for shape, _, book, _, _, _ in entries}
    for cores in core_sets():
        pinned, where = pinned_to(cores)
        print(f"shapes: {ROUNDS} rounds, {where}, each run capped at {CAP} s")
        for shape, title, book, cells, compare, engines in entries:
            sides = [{"name": name, "engine": True, "env": env, "out": f"ours-{shape}-{i}.xlsx",
                      "argv": pinned + ["node", ENGINE, "sheet", "apply", book, "--cells", cells, "--out",
                                        f"ours-{shape}-{i}.xlsx", "--force", "--json"]}
                     for i, (name, env) in enumerate(engines)]
            sides.append({"name": "LibreOffice prepared", "profile": profiles[shape],
                          "out": os.path.join(folder, f"lo-{shape}", "openpyxl-formulas.xlsx"),
                          "argv": pinned + [DEBIAN_PYTHON, "-c", OPENPYXL_FORMULAS_THEN_LIBREOFFICE, book, cells,
                                            profiles[shape], f"lo-{shape}"]})
            contest(f"{shape}, {title}", folder, sides, compare=compare, answers=True)


def column(n):
    name = ""
    while n:
        n, r = divmod(n - 1, 26)
        name = chr(65 + r) + name
    return name


def main():
    which = sys.argv[1].split(",") if len(sys.argv) > 1 else ["create", "cells", "formulas", "chart", "startup", "bomb",
                                                              "docsread", "edit", "kinds", "shapes"]
    with tempfile.TemporaryDirectory() as folder:
        if "create" in which:
            lines = []
            for s in range(50):
                lines.append(f"# Section {s + 1}")
                lines.append("")
                for p in range(8):
                    lines.append(f"Paragraph {p + 1} of section {s + 1}: " + "the quarterly figures moved as planned " * 4)
                    lines.append("")
                for i in range(5):
                    lines.append(f"- point {i + 1} of section {s + 1}")
                lines.append("")
            with open(os.path.join(folder, "big.md"), "w") as f:
                f.write("\n".join(lines))
            race("create 50-page docx", ["node", ENGINE, "create", "--type", "docx", "--from", "big.md", "--out",
                                         "ours.docx", "--force", "--json"],
                 [DEBIAN_PYTHON, "-c", PYDOCX, "big.md", "theirs.docx"], folder)
        if "cells" in which:
            with open(os.path.join(folder, "seed.json"), "w") as f:
                json.dump([["start"]], f)
            subprocess.run(["node", ENGINE, "create", "--type", "xlsx", "--from", "seed.json", "--out", "seed.xlsx",
                            "--json"], cwd=folder, check=True, capture_output=True,
                           env={**os.environ, "QUILLMARK_ALLOWED_ROOTS": folder})
            cells = [{"address": f"{column(c + 1)}{r + 2}", "value": r * 100 + c} for r in range(1000) for c in range(100)]
            with open(os.path.join(folder, "cells.json"), "w") as f:
                json.dump(cells, f)
            race("sheet apply 100,000 cells", ["node", ENGINE, "sheet", "apply", "seed.xlsx", "--cells", "cells.json",
                                               "--out", "ours.xlsx", "--force", "--json"],
                 [DEBIAN_PYTHON, "-c", OPENPYXL, "seed.xlsx", "cells.json", "theirs.xlsx"], folder)
            with open(os.path.join(folder, "rows.json"), "w") as f:
                json.dump([[r * 100 + c for c in range(100)] for r in range(1000)], f)
            race("create xlsx of 100,000 cells", ["node", ENGINE, "create", "--type", "xlsx", "--from", "rows.json",
                                                  "--out", "made.xlsx", "--force", "--json"],
                 [DEBIAN_PYTHON, "-c", OPENPYXL_CREATE, "rows.json", "theirs-made.xlsx"], folder)
        if "formulas" in which:
            with open(os.path.join(folder, "numbers.json"), "w") as f:
                json.dump([[n] for n in range(1, 10001)], f)
            subprocess.run(["node", ENGINE, "create", "--type", "xlsx", "--from", "numbers.json", "--out",
                            "numbers.xlsx", "--force", "--json"], cwd=folder, check=True, capture_output=True,
                           env={**os.environ, "QUILLMARK_ALLOWED_ROOTS": folder})
            with open(os.path.join(folder, "formulas.json"), "w") as f:
                json.dump([{"address": f"B{n}", "formula": f"=A{n}*2+1"} for n in range(1, 10001)], f)
            profile = fresh_profile(folder, "lo-profile", os.path.join(folder, "numbers.xlsx"))
            race("10,000 formulas written with cached values",
                 ["node", ENGINE, "sheet", "apply", "numbers.xlsx", "--cells", "formulas.json", "--out", "ours.xlsx",
                  "--force", "--json"],
                 [DEBIAN_PYTHON, "-c", OPENPYXL_FORMULAS_THEN_LIBREOFFICE, "numbers.xlsx", "formulas.json", profile], folder)
        if "chart" in which:
            # The chart as a spreadsheet program saves it: openpyxl's own, saved again by LibreOffice.
            subprocess.run([DEBIAN_PYTHON, "-c", OPENPYXL_CHART_BOOK, "made-chart.xlsx"], cwd=folder, check=True)
            subprocess.run(["soffice", "-env:UserInstallation=file://" + os.path.join(folder, "lo-profile"), "--headless",
                            "--convert-to", "xlsx", "--outdir", os.path.join(folder, "lo-chart"),
                            os.path.join(folder, "made-chart.xlsx")], check=True, capture_output=True)
            os.replace(os.path.join(folder, "lo-chart", "made-chart.xlsx"), os.path.join(folder, "chart.xlsx"))
            with open(os.path.join(folder, "one.json"), "w") as f:
                json.dump([{"address": "A1", "value": 5}], f)
            race("one cell of a workbook with a chart",
                 ["node", ENGINE, "sheet", "apply", "chart.xlsx", "--cells", "one.json", "--out", "ours-chart.xlsx",
                  "--force", "--json"],
                 [DEBIAN_PYTHON, "-c", OPENPYXL, "chart.xlsx", "one.json",
                  "theirs-chart.xlsx"], folder)
            with zipfile.ZipFile(os.path.join(folder, "chart.xlsx")) as z:
                source = {n: z.read(n) for n in z.namelist() if not n.endswith("/")}
            for label, name in (("engine", "ours-chart.xlsx"), ("openpyxl", "theirs-chart.xlsx")):
                with zipfile.ZipFile(os.path.join(folder, name)) as z:
                    out = {n: z.read(n) for n in z.namelist() if not n.endswith("/")}
                same = sorted(n for n in source if out.get(n) == source[n])
                charts = sorted(n for n in out if n.startswith(("xl/charts/", "xl/drawings/")))
                print(f"  {label} output: {len(same)} of {len(source)} source parts byte for byte; chart and drawing "
                      f"parts {', '.join(charts) or 'none'} ({sum(1 for n in charts if n in same)} unchanged)")
        if "startup" in which:
            race("start-up per call", ["node", ENGINE, "guide", "docs", "--index", "--json"], ["node", "-e", "0"], folder)
        if "bomb" in which:
            bombs(folder)
        if "docsread" in which:
            docsread(folder)
        if "edit" in which:
            edit(folder)
        if "kinds" in which:
            kinds(folder)
        if "shapes" in which:
            shapes(folder)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The office engine pack against python-docx and openpyxl doing the same work. Nothing is asserted.

Usage: bench/engine_pack_vs_python.py [create,cells,formulas,chart,startup,bomb,docsread,edit,kinds]   (default: all nine)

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
   index =INDEX(A$1:A$10000,MOD(ROW()*7,10000)+1), ifchain (three nested IFs on A<n>), and mix (the
   kinds in turn, row by row). LibreOffice runs on two profiles: a prepared one (made by one
   conversion just before the kind's rounds) and a used one (made once, by 30 conversions of
   workbooks, documents and decks the bench makes); each round runs the engine, then each profile. Each
   run is killed past CAP seconds (default 150) and reported as not finished; engine runs slower than
   the host runner's 90 s deadline and engine answers carrying "formula_deadline" are counted. After
   a kind's rounds, the cached values of column B (openpyxl, data_only) of the engine's output are
   compared with LibreOffice's: same type, numbers to 15 significant digits as LibreOffice writes them,
   text, booleans and errors exactly; the count that differ and the first few are printed. KINDS=sum,countif picks kinds;
   CORES=0 (or 0,1) runs every side under `taskset -c`.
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
    sheet[cell['address']] = cell['formula']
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


def capped(argv, cwd, cap=None):
    """Wall time of the whole process, its peak resident memory in KiB and its standard output; None when
    it ran past `cap` seconds and was killed with everything it started."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen(argv, cwd=cwd, stdout=out, stderr=err, start_new_session=True,
                                 env={**os.environ, "QUILLMARK_ALLOWED_ROOTS": cwd})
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

KINDS_BOOK = r"""
import sys, random, openpyxl
rng = random.Random(160)
values = [rng.randint(0, 9999) if i % 2 else round(rng.uniform(0, 10000), 2) for i in range(int(sys.argv[2]))]
book = openpyxl.Workbook(); sheet = book.active; sheet.title = 'Data'
for a, c in zip(values, sorted(values)):
    sheet.append([a, None, c])
book.save(sys.argv[1])
"""

# argv: the engine's workbook, LibreOffice's. Column B's cached values compared: the count of cells, of
# those that differ, and the first few.
COMPARE_CACHED = r"""
import sys, openpyxl
from decimal import Decimal, ROUND_HALF_UP
# LibreOffice writes numbers with 15 significant digits, the shortest decimal of the value rounded half
# up; the engine's are compared so rounded.
def digits15(v):
    d = Decimal(repr(float(v)))
    if d == 0: return '0'
    return format(d.quantize(Decimal(1).scaleb(d.adjusted() - 14), rounding=ROUND_HALF_UP).normalize(), 'f')
def values(path):
    ws = openpyxl.load_workbook(path, data_only=True).active
    return {c.row: c for (c,) in ws.iter_rows(min_col=2, max_col=2)}
def key(c):
    v = None if c is None else c.value
    if v is None: return 'empty'
    if c.data_type == 'e': return 'error %s' % v
    if isinstance(v, bool): return 'boolean %s' % v
    if isinstance(v, (int, float)): return 'number %s' % digits15(v)
    return 'text %r' % v
ours, theirs = values(sys.argv[1]), values(sys.argv[2])
rows = sorted(set(ours) | set(theirs))
differ = [(r, key(ours.get(r)), key(theirs.get(r))) for r in rows if key(ours.get(r)) != key(theirs.get(r))]
print('%d cells, %d differ' % (len(rows), len(differ)) + ''.join('; B%d engine %s, LibreOffice %s' % d for d in differ[:4]))
"""


def kinds(folder):
    pinned = ["taskset", "-c", os.environ["CORES"]] if os.environ.get("CORES") else []
    where = f"taskset -c {os.environ['CORES']}" if pinned else f"all {os.cpu_count()} cores"
    picked = os.environ["KINDS"].split(",") if os.environ.get("KINDS") else list(KINDS)
    unknown = [k for k in picked if k not in KINDS]
    if unknown:
        raise SystemExit(f"kinds: no kind {', '.join(unknown)}; kinds are {', '.join(KINDS)}")
    subprocess.run([DEBIAN_PYTHON, "-c", KINDS_BOOK, "kinds.xlsx", str(ROWS)], cwd=folder, check=True)
    used = used_profile(folder)
    print(f"kinds: {ROWS:,} formulas (B1:B{ROWS}) into {ROWS:,} random numbers, {ROUNDS} rounds, {where}, "
          f"each run capped at {CAP} s")
    for kind in picked:
        with open(os.path.join(folder, f"kind-{kind}.json"), "w") as f:
            json.dump([{"address": f"B{n}", "formula": KINDS[kind](n)} for n in range(1, ROWS + 1)], f)
        anchors = [("prepared", fresh_profile(folder, f"lo-prepared-{kind}", os.path.join(folder, "kinds.xlsx"))),
                   ("used", used)]
        sides = [("engine", pinned + ["node", ENGINE, "sheet", "apply", "kinds.xlsx", "--cells", f"kind-{kind}.json",
                                      "--out", f"ours-{kind}.xlsx", "--force", "--json"])]
        sides += [(name, pinned + [DEBIAN_PYTHON, "-c", OPENPYXL_FORMULAS_THEN_LIBREOFFICE, "kinds.xlsx",
                                   f"kind-{kind}.json", profile, f"lo-{name}-{kind}"]) for name, profile in anchors]
        runs = {name: [] for name, _ in sides}
        failed, deadline_answers = {}, 0
        for _ in range(ROUNDS):
            for (name, argv), profile in zip(sides, [None] + [p for _, p in anchors]):
                if name in failed:
                    continue
                try:
                    run = capped(argv, folder, CAP)
                except subprocess.CalledProcessError as e:
                    failed[name] = f"failed with status {e.returncode}: {(e.output or b'')[:200]!r} {(e.stderr or b'')[-300:]!r}"
                    continue
                if run is None and profile:
                    # A killed LibreOffice leaves its profile locked.
                    lock = os.path.join(profile, ".lock")
                    if os.path.exists(lock):
                        os.remove(lock)
                if name == "engine" and run and b'"formula_deadline"' in run[2]:
                    deadline_answers += 1
                runs[name].append(run)
        done = {name: [r for r in rs if r] for name, rs in runs.items()}

        def shown(name):
            if name in failed:
                return f"{name} {failed[name]}"
            finished = done[name]
            if not finished:
                return f"{name} did not finish in {CAP} s"
            late = len(runs[name]) - len(finished)
            return (f"{name} {statistics.median(t for t, _, _ in finished) * 1000:.0f} ms" +
                    (f" ({late} of {len(runs[name])} rounds did not finish in {CAP} s)" if late else ""))

        ours = statistics.median(t for t, _, _ in done["engine"]) if done["engine"] else None
        parts = [shown("engine")]
        for name, _ in anchors:
            theirs = statistics.median(t for t, _, _ in done[name]) if done[name] else None
            parts.append(f"LibreOffice {shown(name)}" + (f", ratio {theirs / ours:.2f}" if ours and theirs else ""))
        memory = ", ".join(f"{name} {statistics.median(m for _, m, _ in done[name]) / 1024:.0f} MiB"
                           for name, _ in sides if done[name])
        shape = "(every kind in turn)" if kind == "mix" else KINDS[kind]("<n>")
        print(f"{kind} {shape}: " + "; ".join(parts) + f"; peak memory {memory or 'none'} "
              f"(load {os.getloadavg()[0]:.1f})")
        slow = sum(1 for t, _, _ in done["engine"] if t > RUNNER_DEADLINE)
        if slow:
            print(f"  engine slower than the runner's {RUNNER_DEADLINE} s deadline in {slow} of {len(runs['engine'])} rounds")
        if deadline_answers:
            print(f"  engine answered formula_deadline in {deadline_answers} of {len(runs['engine'])} rounds")
        reference = next((os.path.join(folder, f"lo-{name}-{kind}", "openpyxl-formulas.xlsx") for name, _ in anchors
                          if done[name]), None)
        if done["engine"] and reference:
            compared = subprocess.run([DEBIAN_PYTHON, "-c", COMPARE_CACHED, f"ours-{kind}.xlsx", reference], cwd=folder,
                                      check=True, capture_output=True, text=True).stdout.strip()
            print(f"  cached values, engine against LibreOffice: {compared}")


def column(n):
    name = ""
    while n:
        n, r = divmod(n - 1, 26)
        name = chr(65 + r) + name
    return name


def main():
    which = sys.argv[1].split(",") if len(sys.argv) > 1 else ["create", "cells", "formulas", "chart", "startup", "bomb",
                                                              "docsread", "edit", "kinds"]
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


if __name__ == "__main__":
    main()

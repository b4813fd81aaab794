// The office engine's PDF side, run as the host runs it: PDF text reads, file info, conversions through
// LibreOffice, the Word → Markdown converter and page renders. Fixtures are made by the test (pdf-lib
// from the pack, python-docx, openpyxl, qpdf, a hand-written .pptx) and outputs are checked with
// outside readers (pdftotext, python-docx, the PNG header).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/quillmark_engine.h"
#include "support/test_files.h"

namespace {

namespace epdf_fs = std::filesystem;
using oxv::Json;
using oxv::testing::QuillmarkEngine;

// Debian's python3, which has python3-docx and python3-openpyxl (a python3 earlier on PATH may not).
std::string epdf_debian_python(const std::string& script, const std::vector<std::string>& args = {}) {
  // With -c Python puts "-c" in sys.argv[0], so the first entry of args reaches the script as
  // sys.argv[1].
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = oxv::process::run(argv);
  // This is an EXPECT because gtest's ASSERT macros need a function returning void. A failed
  // script is therefore reported here, but the calling test runs on and meets a fixture that was
  // not written.
  EXPECT_TRUE(run.has_value() && run->success())
      << "python3 with python-docx and openpyxl is needed (apt-get install python3 python3-docx python3-openpyxl): "
      << (run ? run->err : run.error());
  // When the process ran but exited with an error, its partial output is still returned; the empty
  // string stands for a run that could not be started.
  return run ? run->out : "";
}

// Runs a tool that only has to succeed. ASSERT leaves this helper and not the test that called it,
// so after a failure the test goes on without the file. argv must not be empty, since argv[0] is
// both the program and the name in the message.
void epdf_run_tool(const std::vector<std::string>& argv, const std::string& install) {
  auto run = oxv::process::run(argv);
  // The two error sources are kept apart: run->err is what a started tool wrote to stderr,
  // run.error() is why no process came about. Reading the first without a run would be invalid,
  // hence the check on run.
  ASSERT_TRUE(run.has_value() && run->success()) << argv[0] << " failed or is missing (" << install
                                                 << "): " << (run ? run->err : run.error());
}

// A PDF of `pages` blank Letter pages.
void epdf_make_blank_pdf(const epdf_fs::path& out, int pages) {
  // With node -e there is no script path in process.argv, so the first extra argument is
  // process.argv[1]: here the pdf-lib directory, then the output path, then the page count as
  // text, which Number() turns back.
  const std::string script = R"JS(
const {PDFDocument} = require(process.argv[1]);
(async () => {
  const doc = await PDFDocument.create();
  for (let i = 0; i < Number(process.argv[3]); i++) doc.addPage([612, 792]);
  require('fs').writeFileSync(process.argv[2], await doc.save());
})().catch((e) => { console.error(e); process.exit(1); });
)JS";
  // pdf-lib is handed over as a path and required by it, so node does not have to find the module
  // from the directory the test runs in.
  const epdf_fs::path pdf_lib = oxv::testing::quillmark_engine_pack() / "node_modules" / "pdf-lib";
  epdf_run_tool({"node", "-e", script, pdf_lib.string(), out.string(), std::to_string(pages)},
                "apt-get install nodejs; npm ci in quillmark-headless/");
}

// A Word document: heading, formatted runs, a bulleted and a numbered list, a table with a pipe in a
// cell, and core properties.
void epdf_make_docx(const epdf_fs::path& out) {
  // Several tests depend on these exact contents: the Markdown test compares the whole converted
  // file, the info test the title, author and table count. "A|B" and "# not a heading" are there
  // because Markdown would read the pipe and the hash as syntax, so a converter has to escape
  // them. Change a text here and the expected strings there must follow.
  epdf_debian_python(R"PY(
import sys, docx
d = docx.Document()
d.core_properties.title = 'Harbour Report'
d.core_properties.author = 'Bea Stone'
d.add_heading('Overview', 1)
p = d.add_paragraph('Plain ')
p.add_run('bold').bold = True
p.add_run(' and ')
p.add_run('italic').italic = True
d.add_paragraph('first point', style='List Bullet')
d.add_paragraph('second point', style='List Bullet')
d.add_paragraph('step one', style='List Number')
d.add_paragraph('step two', style='List Number')
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = 'Item'
t.cell(0, 1).text = 'A|B'
t.cell(1, 0).text = 'pens'
t.cell(1, 1).text = '3'
d.add_heading('Details', 2)
d.add_paragraph('# not a heading')
d.save(sys.argv[1])
)PY",
                {out.string()});
}

// The workbook has two sheets so that sheet choice can be tested. '=B2*2' is stored by openpyxl as
// a formula without a calculated result, so a reader that wants its value must calculate it. 'a,b'
// holds a comma, which CSV output has to quote.
void epdf_make_xlsx(const epdf_fs::path& out) {
  epdf_debian_python(R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Stock'
ws.append(['name', 'qty'])
ws.append(['pen', 3])
ws.append(['ink', '=B2*2'])
wb.create_sheet('Notes')['A1'] = 'a,b'
wb.properties.title = 'Inventory'
wb.save(sys.argv[1])
)PY",
                {out.string()});
}

// A two-slide deck written part by part: slide 1 is hidden, slide 2 holds shape 5, a red box at
// (360 pt, 202.5 pt) sized 180 x 90 pt on a 720 x 405 pt slide.
void epdf_make_pptx(const epdf_fs::path& out) {
  // Positions in the XML are in EMU, 12700 to a point: x 4572000 is 360 pt, y 2571750 is 202.5 pt,
  // and the extent 2286000 x 1143000 is 180 x 90 pt. The slide's 9144000 x 5143500 gives 720 x 405
  // pt. The render test asks for this box as e_5 and derives its pixel sizes from these numbers,
  // so they must change together.
  epdf_debian_python(R"PY(
import sys, zipfile
NS = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
      'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')
REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
def slide(shapes, extra=''):
    return ('<?xml version="1.0" encoding="UTF-8"?><p:sld %s%s><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/>'
            '<p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>%s</p:spTree></p:cSld></p:sld>') % (NS, extra, shapes)
def rect(i, x, y, cx, cy, color, text):
    return ('<p:sp><p:nvSpPr><p:cNvPr id="%d" name="Box %d"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm>'
            '<a:off x="%d" y="%d"/><a:ext cx="%d" cy="%d"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom>'
            '<a:solidFill><a:srgbClr val="%s"/></a:solidFill></p:spPr><p:txBody><a:bodyPr/><a:p><a:r>'
            '<a:rPr lang="en-US" sz="2400"/><a:t>%s</a:t></a:r></a:p></p:txBody></p:sp>') % (i, i, x, y, cx, cy, color, text)
ct = 'application/vnd.openxmlformats-officedocument.presentationml.'
parts = {
  '[Content_Types].xml': '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/ppt/presentation.xml" ContentType="' + ct + 'presentation.main+xml"/>'
    '<Override PartName="/ppt/slides/slide1.xml" ContentType="' + ct + 'slide+xml"/>'
    '<Override PartName="/ppt/slides/slide2.xml" ContentType="' + ct + 'slide+xml"/></Types>',
  '_rels/.rels': '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="' + REL + 'officeDocument" Target="ppt/presentation.xml"/></Relationships>',
  'ppt/presentation.xml': '<?xml version="1.0" encoding="UTF-8"?><p:presentation ' + NS + '><p:sldIdLst>'
    '<p:sldId id="256" r:id="rId1"/><p:sldId id="257" r:id="rId2"/></p:sldIdLst>'
    '<p:sldSz cx="9144000" cy="5143500"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>',
  'ppt/_rels/presentation.xml.rels': '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="' + REL + 'slide" Target="slides/slide1.xml"/>'
    '<Relationship Id="rId2" Type="' + REL + 'slide" Target="slides/slide2.xml"/></Relationships>',
  'ppt/slides/slide1.xml': slide(rect(2, 457200, 457200, 4572000, 1143000, 'FFFFFF', 'Hidden slide'), ' show="0"'),
  'ppt/slides/slide2.xml': slide(rect(2, 457200, 457200, 4572000, 1143000, 'FFFFFF', 'Second slide')
                                 + rect(5, 4572000, 2571750, 2286000, 1143000, 'FF0000', 'Red box')),
}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, text in parts.items():
        z.writestr(name, text)
)PY",
                {out.string()});
}

// The error code of a failed engine run (the runner carries the engine's JSON answer in its text).
std::string epdf_error_code(const oxv::Result<Json>& result) {
  // A run that succeeded gives a text that is no error code, so a comparison with an expected code
  // fails with a readable message instead of reading an error that is not there.
  if (result) return "(succeeded)";
  const std::string& text = result.error();
  // Whatever the runner puts before the JSON is skipped by starting at the first brace. That text
  // must hold no brace of its own, or the parse starts too early and the whole text is returned.
  const auto at = text.find('{');
  if (at == std::string::npos) return text;
  auto answer = oxv::json::parse(text.substr(at));
  // Without a parsable answer, or with one that has no "error", the raw text is returned; the
  // failed comparison then prints what the engine really said.
  if (!answer || !answer->contains("error")) return text;
  // The raw text also serves as the default when the error has no "code".
  return (*answer)["error"].value("code", text);
}

// Takes the same steps as epdf_error_code but returns the message for people. Its fallbacks return
// the raw text too, so a search for a phrase still has something to look in and to print.
std::string epdf_error_message(const oxv::Result<Json>& result) {
  if (result) return "(succeeded)";
  const std::string& text = result.error();
  const auto at = text.find('{');
  if (at == std::string::npos) return text;
  auto answer = oxv::json::parse(text.substr(at));
  if (!answer || !answer->is_object() || !answer->contains("error")) return text;
  return (*answer)["error"].value("message", text);
}

// Width and height from a PNG's header; {0, 0} when the file is not a PNG.
std::pair<uint32_t, uint32_t> epdf_png_size(const epdf_fs::path& file) {
  const std::string bytes = oxv::testing::read_file_or_missing(file);
  // 24 bytes are needed before any field is read: 8 of signature, 4 of chunk length, 4 of chunk
  // type, then 4 each of width and height. The last byte read below is at index 23, so this check
  // keeps the reads in range.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  // PNG numbers are stored high byte first. The cast to uint8_t matters because char may be
  // signed: in the bytes 00 00 03 96 the last one would otherwise be widened as a negative number
  // and spoil the upper bits. With the cast they give 3 * 256 + 150 = 918.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
  };
  // The first chunk of a PNG is IHDR, whose data starts at byte 16 (8 + 4 + 4): width there,
  // height at 20.
  return {be32(16), be32(20)};
}

// Collects the numbers the engine gives its pages, which count from 1, while the JSON array is
// indexed from 0. After a selection such as --page 2 the two differ by more: pages[0] then carries
// the number 2.
std::vector<int> epdf_page_numbers(const Json& answer) {
  std::vector<int> pages;
  for (const auto& page : answer["pages"]) pages.push_back(page["page"].get<int>());
  return pages;
}

// Two independent readers are set against each other here: each sample line must stand in the
// engine's text and in pdftotext's, so a wrong fixture cannot pass for a right reading.
TEST(QuillmarkEnginePdf, ReadsPagesSizesAndTextAsPdftotextDoes) {
  QuillmarkEngine engine;
  const auto pdf = engine.file("plan.pdf");
  oxv::testing::write_two_page_pdf(pdf);

  const Json all = engine.ok("pdf", {"read", pdf.string()});
  EXPECT_EQ(all["page_count"], 2);
  EXPECT_EQ(all["truncated"], false);
  // ASSERT rather than EXPECT, because the lines below index both pages.
  ASSERT_EQ(all["pages"].size(), 2u);
  EXPECT_EQ(all["pages"][0]["width"], 612);
  EXPECT_EQ(all["pages"][0]["height"], 792);
  EXPECT_EQ(all["pages"][1]["width"], 842);
  EXPECT_EQ(all["pages"][1]["height"], 595);
  const std::string poppler = oxv::testing::pdf_text(pdf);
  // The number in each pair is an index into the pages array, so 0 is page 1.
  for (const auto& [page, line] : std::vector<std::pair<int, std::string>>{
           {0, "Harbour budget review"}, {0, "second line of page one"}, {1, "Landscape appendix"}}) {
    EXPECT_NE(all["pages"][page]["text"].get<std::string>().find(line), std::string::npos) << line;
    EXPECT_NE(poppler.find(line), std::string::npos) << line;
  }
  // Text must stay with its page: a reader that returned the whole document for each page would
  // pass the searches above and fail here.
  EXPECT_EQ(all["pages"][1]["text"].get<std::string>().find("Harbour"), std::string::npos);

  struct Selection {
    std::vector<std::string> args;
    std::vector<int> pages;
  };
  // A range may reach past the end and is cut to the pages that exist: "1-5" gives 1 and 2. "2-"
  // runs to the last page, and a single number is a range of one.
  for (const auto& c : std::vector<Selection>{{{"--page", "2"}, {2}},
                                              {{"--range", "1-5"}, {1, 2}},
                                              {{"--range", "2-"}, {2}},
                                              {{"--range", "1"}, {1}}}) {
    std::vector<std::string> args{"read", pdf.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(epdf_page_numbers(engine.ok("pdf", args)), c.pages) << c.args[0] << " " << c.args[1];
  }
  // Unlike a range, a single page past the end is an error, since nothing of the request could be
  // met.
  EXPECT_EQ(epdf_error_code(engine.run("pdf", {"read", pdf.string(), "--page", "3"})), "page_out_of_range");
  EXPECT_EQ(epdf_error_code(engine.run("pdf", {"read", pdf.string(), "--range", "x-y"})), "invalid_argument");

  // A character budget cuts the text and says so; --full lifts it.
  const Json cut = engine.ok("pdf", {"read", pdf.string(), "--max-chars", "7"});
  EXPECT_EQ(cut["truncated"], true);
  // The page that did not fit is left out of the array altogether; it does not appear with empty
  // text.
  ASSERT_EQ(cut["pages"].size(), 1u);
  // "Harbour" has exactly seven characters, so the budget is used up to the last one and the cut
  // falls before the space.
  EXPECT_EQ(cut["pages"][0]["text"], "Harbour");
  // The note names the range to ask for next. Page 1 was begun, so the rest starts at page 2 and
  // ends there.
  EXPECT_NE(cut["note"].get<std::string>().find("--range 2-2"), std::string::npos) << cut["note"];
  // Both options are given on purpose: --full has to win over the budget that cut the text a
  // moment ago.
  const Json full = engine.ok("pdf", {"read", pdf.string(), "--full", "--max-chars", "7"});
  EXPECT_EQ(full["truncated"], false);
  EXPECT_EQ(full["pages"].size(), 2u);
}

// Hand-written PDFs, each object given as text (a stream as "<<dict>>|data"), numbered from 1, with a
// correct cross-reference table: a page tree whose first kid lists the top node again and whose count
// claims a page more than it holds; a tree without a loop whose count claims a page more; a form whose fields have values but no appearances; two Type 3
// fonts, one of glyphs a quarter em wide and one of glyphs an em wide, each writing a line of the same
// words drawn in halves and parted by kerning of 0.07 and 0.18 em: words by the narrow font's widths,
// one run of letters by the wide font's.
void epdf_make_raw_pdfs(const epdf_fs::path& dir) {
  // An object's number is its place in the list, so inserting one shifts each later number and the
  // "n 0 R" references must be changed to match. For a stream, the writer cuts the dictionary's
  // closing ">>" with d[:-2], adds /Length and closes it again; only the first "|" splits, so the
  // data may hold more. Offsets are noted before each object is written, and each cross-reference
  // entry is 20 bytes long, as the format demands.
  epdf_debian_python(R"PY(
import sys, os
def write(name, objs):
    out = b'%PDF-1.7\n'
    offsets = []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        if '|' in o:
            d, data = o.split('|', 1)
            out += b'%d 0 obj\n%s /Length %d >>\nstream\n%s\nendstream\nendobj\n' % (i, d[:-2].encode(), len(data), data.encode())
        else:
            out += b'%d 0 obj\n%s\nendobj\n' % (i, o.encode())
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1) + b''.join(b'%010d 00000 n \n' % o for o in offsets)
    out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, xref)
    open(os.path.join(sys.argv[1], name), 'wb').write(out)
helv = '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>'
def page(parent, content):
    return '<< /Type /Page /Parent %d 0 R /Contents %d 0 R >>' % (parent, content)
def text(t):
    return '<< >>|BT /F1 12 Tf 20 100 Td (%s) Tj ET' % t
write('loop.pdf', [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [4 0 R 3 0 R 9 0 R] /Count 4 /MediaBox [0 0 300 200] /Resources << /Font << /F1 7 0 R >> >> >>',
    page(2, 6),
    '<< /Type /Pages /Parent 2 0 R /Kids [2 0 R 5 0 R] /Count 1 >>',
    page(4, 8), text('Alpha page'), helv, text('Beta page'), page(2, 10), text('Gamma page')])
write('overcount.pdf', [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 2 /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >> >>',
    page(2, 4), text('Only page'), helv])
widget = '<< /Type /Annot /Subtype /Widget /FT /Tx /T (%s) /V (%s) /Rect [80 %d 280 %d] /DA (/Helv 12 Tf 0 g) /P 3 0 R /F 4 >>'
write('bare-form.pdf', [
    '<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R 6 0 R] /DR << /Font << /Helv 7 0 R >> >> /DA (/Helv 0 Tf 0 g) >> >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Annots [5 0 R 6 0 R] /Resources << /Font << /F1 7 0 R >> >> >>',
    '<< >>|BT /F1 12 Tf 20 150 Td (Name:) Tj 0 -50 Td (Town:) Tj ET',
    widget % ('name', 'Ada Quill', 145, 165), widget % ('town', 'Port Harbour', 95, 115), helv])
def type3(widths, procs):
    return ('<< /Type /Font /Subtype /Type3 /FontBBox [0 0 %d 750] /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs %d 0 R '
            '/Encoding << /Type /Encoding /Differences [97 /a /b] >> /FirstChar 97 /LastChar 98 /Widths [%d %d] /Resources << >> >>'
            % (widths, procs, widths, widths))
def glyph(widths):
    return '<< >>|%d 0 0 0 %d 700 d1 0 0 %d 700 re f' % (widths, widths * 9 // 10, widths * 9 // 10)
line = '(ab) Tj (ab) Tj [-%d] TJ (ba) Tj (ba) Tj [-%d] TJ (abba) Tj (abba) Tj'
write('type3.pdf', [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 200] /Contents 4 0 R /Resources << /Font << /N 5 0 R /W 9 0 R >> >> >>',
    '<< >>|BT /N 12 Tf 20 150 Td %s ET BT /W 12 Tf 20 100 Td %s ET' % (line % (70, 70), line % (180, 180)),
    type3(250, 8), glyph(250), glyph(250), '<< /a 6 0 R /b 7 0 R >>',
    type3(1000, 12), glyph(1000), glyph(1000), '<< /a 10 0 R /b 11 0 R >>'])
)PY",
                     {dir.string()});
}

// A form made with the pack's pdf-lib: labels on the page, and text fields (one of two lines) and a
// list whose values only the fields' appearances show.
void epdf_make_filled_form(const epdf_fs::path& out) {
  // The values are drawn in the fields' own appearances and not in the page's content, so a reader
  // of page content alone finds just the labels. The field left empty adds no words, and of the
  // list's two options the chosen Amber is the one shown.
  const std::string script = R"JS(
const {PDFDocument, StandardFonts} = require(process.argv[1]);
(async () => {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  const page = doc.addPage([400, 300]);
  for (const [label, y] of [['Name:', 250], ['City:', 200], ['Colour:', 150]]) page.drawText(label, {x: 20, y, font, size: 12});
  const form = doc.getForm();
  const field = (name, value, y) => {
    const f = form.createTextField(name);
    f.setText(value);
    f.addToPage(page, {x: 80, y, width: 200, height: 20, font});
    return f;
  };
  field('name', 'Ada Quill', 245);
  field('city', 'Port Harbour', 195);
  const colour = form.createDropdown('colour');
  colour.addOptions(['Teal', 'Amber']);
  colour.select('Amber');
  colour.addToPage(page, {x: 80, y: 145, width: 100, height: 20, font});
  form.createTextField('empty').addToPage(page, {x: 80, y: 95, width: 100, height: 20, font});
  const notes = form.createTextField('notes');
  notes.enableMultiline();
  notes.setText('two words\nsecond line');
  notes.addToPage(page, {x: 200, y: 20, width: 180, height: 60, font});
  require('fs').writeFileSync(process.argv[2], await doc.save());
})().catch((e) => { console.error(e); process.exit(1); });
)JS";
  const epdf_fs::path pdf_lib = oxv::testing::quillmark_engine_pack() / "node_modules" / "pdf-lib";
  // The script takes two arguments after -e, the library's path and the output file.
  epdf_run_tool({"node", "-e", script, pdf_lib.string(), out.string()}, "apt-get install nodejs; npm ci in quillmark-headless/");
}

// The words of a text, sorted: what pdftotext and the engine must agree on whatever order the lines
// come in.
std::vector<std::string> epdf_sorted_words(const std::string& text) {
  // Repeated words are kept, so text that is read twice shows up as a difference: "b a b" gives a,
  // b, b, which is not equal to a, b. Any run of spaces or line breaks counts as one separator, so
  // layout does not matter.
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  std::sort(words.begin(), words.end());
  return words;
}

// pdftotext's reading-order text (no layout), its warnings dropped.
std::string epdf_poppler_text(const epdf_fs::path& pdf) {
  // The "-" sends the text to stdout. pdftotext writes its complaints about odd files to stderr,
  // which is why taking run->out is enough to drop them.
  auto run = oxv::process::run({"pdftotext", pdf.string(), "-"});
  EXPECT_TRUE(run.has_value() && run->success()) << "pdftotext is needed (apt-get install poppler-utils)";
  return run ? run->out : "";
}

// The PDFs here have structures a simple reader trips over: a page tree that loops, page counts
// that are too high, form values outside the page content and fonts made of drawing procedures.
// pdftotext serves as the yardstick for the words, and fixed texts for the order of pages.
TEST(QuillmarkEnginePdf, ReadsTheTextPdftotextReadsFromLoopsFormsAndType3Fonts) {
  QuillmarkEngine engine;
  // Writes four files in one go; the cases and the two reads at the end pick them by name.
  epdf_make_raw_pdfs(engine.workspace);
  epdf_make_filled_form(engine.file("form.pdf"));

  // An empty pages list means that just the words are compared. This is so for the forms, where
  // labels and field values may come in a different line order.
  struct Case {
    std::string file;
    std::vector<std::string> pages;  // each page's text, when its lines' order is fixed
  };
  // Object 2 lists 4, 3 and 9. Object 4 comes first: its kid 2 is the loop and is skipped, its kid
  // 5 is "Beta page"; then 3 gives Alpha and 9 Gamma. In type3.pdf a gap of 0.07 em beside glyphs
  // 0.25 em wide is 28% of a glyph and parts words, while 0.18 em beside glyphs 1 em wide is 18%
  // and does not, though it is the larger gap on the page.
  for (const auto& c : std::vector<Case>{{"loop.pdf", {"Beta page", "Alpha page", "Gamma page"}},
                                         {"form.pdf", {}},
                                         {"bare-form.pdf", {}},
                                         {"type3.pdf", {"abab baba abbaabba\nababbabaabbaabba"}}}) {
    const Json answer = engine.ok("pdf", {"read", c.file});
    std::string all;
    std::vector<std::string> pages;
    for (const auto& page : answer["pages"]) {
      pages.push_back(page["text"].get<std::string>());
      // The line break keeps the last word of one page from running into the first word of the
      // next when the text is split into words.
      all += pages.back() + "\n";
    }
    const std::string poppler = epdf_poppler_text(engine.file(c.file));
    // Compared over the whole document and as sorted words, so neither page borders nor line order
    // can cause a difference; missing, extra or doubled words do.
    EXPECT_EQ(epdf_sorted_words(all), epdf_sorted_words(poppler)) << c.file << ": " << all << " / " << poppler;
    // Two empty texts would be equal. The least wordy case, type3.pdf, has four words, so three is
    // a floor that each file clears.
    EXPECT_GE(epdf_sorted_words(all).size(), 3u) << c.file;
    if (!c.pages.empty()) { EXPECT_EQ(pages, c.pages) << c.file; }
  }

  // The loop is said: which node lists which, and that the page the count claims does not exist.
  const Json loop = engine.ok("pdf", {"read", "loop.pdf"});
  // The tree's root claims 4 pages, but the walk finds three, and the answer reports those found.
  EXPECT_EQ(loop["page_count"], 3);
  ASSERT_EQ(loop["warnings"].size(), 1u) << loop;
  const std::string warning = loop["warnings"][0];
  // Two facts are looked for in the one warning: the pair of objects that form the loop, and the
  // single page by which the claimed count is too high.
  for (const char* part : {"object 4 lists object 2", "1 of the 4 page(s)"})
    EXPECT_NE(warning.find(part), std::string::npos) << warning;
  // info counts the pages the tree holds; a page asked for by number is the one read in that place.
  EXPECT_EQ(engine.ok("info", {"loop.pdf"})["counts"]["pages"], 3);
  // Page numbers follow the order of the walk (Beta, Alpha, Gamma), so number 3 must give the same
  // text as the third page of a full read.
  EXPECT_EQ(engine.ok("pdf", {"read", "loop.pdf", "--page", "3"})["pages"][0]["text"], "Gamma page");

  // A page that the count claims and PDFium cannot load is named, and the pages before it are read.
  const Json over = engine.ok("pdf", {"read", "overcount.pdf"});
  // Here, unlike in the looping file, the claimed page keeps its place: the tree holds one page,
  // the count says 2, and the answer has two entries with the second marked unreadable.
  ASSERT_EQ(over["pages"].size(), 2u) << over;
  EXPECT_EQ(over["pages"][0]["text"], "Only page");
  EXPECT_EQ(over["pages"][1]["unreadable"], true);
  // The whole array is compared, so a second warning would fail the test as well.
  EXPECT_EQ(over["warnings"], Json::array({"page(s) 2 cannot be loaded and have no text"})) << over;
}

// Keeps four ways of failing to open a file apart: no password, a wrong one, a file cut short and
// a file that is no PDF. The last two share one code.
TEST(QuillmarkEnginePdf, EncryptedOrDamagedPdfIsNamedAsSuch) {
  QuillmarkEngine engine;
  const auto plain = engine.file("plain.pdf");
  const auto locked = engine.file("locked.pdf");
  oxv::testing::write_two_page_pdf(plain);
  // qpdf takes the user password, the owner password and the key length in this order, and "--"
  // ends the encryption options. The user password is the one the test opens the file with later.
  epdf_run_tool({"qpdf", "--encrypt", "open-sesame", "owner-pw", "256", "--", plain.string(), locked.string()},
           "apt-get install qpdf");
  const auto damaged = engine.file("damaged.pdf");
  // The first 200 bytes keep the PDF header, but the end of the file is lost, and that is where a
  // PDF says how to find its cross-reference table.
  oxv::testing::write_file(damaged, oxv::testing::read_file(plain).substr(0, 200));
  const auto fake = engine.file("fake.pdf");
  oxv::testing::write_file(fake, "just some text, not a PDF at all");

  struct Case {
    epdf_fs::path file;
    std::vector<std::string> extra;
    std::string code;
  };
  // The locked file is tried without a password and with a wrong one. The codes differ so that a
  // caller can tell whether to ask for a password or to ask again.
  for (const auto& c : std::vector<Case>{{locked, {}, "password_required"},
                                         {locked, {"--password", "guess"}, "wrong_password"},
                                         {damaged, {}, "damaged_file"},
                                         {fake, {}, "damaged_file"}}) {
    std::vector<std::string> args{"read", c.file.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(epdf_error_code(engine.run("pdf", args)), c.code) << c.file.filename();
  }

  const Json opened = engine.ok("pdf", {"read", locked.string(), "--password", "open-sesame"});
  // The flag describes the file and not the state of the read, so it stays true after the right
  // password has opened it.
  EXPECT_EQ(opened["encrypted"], true);
  EXPECT_EQ(opened["page_count"], 2);
  EXPECT_NE(opened["pages"][1]["text"].get<std::string>().find("Landscape appendix"), std::string::npos);

  // info describes a locked PDF without its password, and fully with it.
  const Json shut = engine.ok("info", {locked.string()});
  // Without a password this call must succeed: the kind and the fact of encryption can be told
  // from outside the locked content.
  EXPECT_EQ(shut["kind"], "pdf");
  EXPECT_EQ(shut["encrypted"], true);
  const Json with = engine.ok("info", {locked.string(), "--password", "open-sesame"});
  EXPECT_EQ(with["counts"]["pages"], 2);
  EXPECT_EQ(with["properties"]["title"], "Quarterly Plan");
  // Leaving the password out is accepted by info, but giving a wrong one is an error; the engine
  // does not fall back to the short description.
  EXPECT_EQ(epdf_error_code(engine.run("info", {locked.string(), "--password", "guess"})), "wrong_password");
}

// One file of each kind is described from its content, and where possible the expected values come
// from the fixture's own maker or from an outside reader.
TEST(QuillmarkEnginePdf, InfoJudgesKindByContentWithCountsAndProperties) {
  QuillmarkEngine engine;
  oxv::testing::write_two_page_pdf(engine.file("plan.pdf"));
  epdf_make_docx(engine.file("report.docx"));
  epdf_make_xlsx(engine.file("stock.xlsx"));
  epdf_make_pptx(engine.file("deck.pptx"));
  // The extension does not decide: a Word document named .bin is still a docx.
  epdf_fs::copy_file(engine.file("report.docx"), engine.file("renamed.bin"));
  oxv::testing::write_file(engine.file("notes.txt"), "hello");

  const Json pdf = engine.ok("info", {engine.file("plan.pdf").string()});
  EXPECT_EQ(pdf["kind"], "pdf");
  EXPECT_EQ(pdf["encrypted"], false);
  EXPECT_EQ(pdf["counts"]["pages"], 2);
  EXPECT_EQ(pdf["properties"]["title"], "Quarterly Plan");
  EXPECT_EQ(pdf["properties"]["creator"], "Ada Quill");
  // The size is in bytes and is held against the file system, so it does not depend on how the
  // fixture was written.
  EXPECT_EQ(pdf["size"], epdf_fs::file_size(engine.file("plan.pdf")));

  // This reads renamed.bin, the copy, and not report.docx; nothing in its name points to Word.
  const Json docx = engine.ok("info", {engine.file("renamed.bin").string()});
  EXPECT_EQ(docx["kind"], "docx");
  const auto python_counts = epdf_debian_python(
      "import sys, docx\nd = docx.Document(sys.argv[1])\nprint(len(d.paragraphs), len(d.tables))",
      {engine.file("report.docx").string()});
  // Python's print puts a space between the two counts and a line break after them, and the
  // engine's numbers are joined the same way. python-docx counts paragraphs of the body and leaves
  // out those in table cells: the fixture has eight, so both sides should read "8 1" and a line
  // break.
  EXPECT_EQ(python_counts, std::to_string(docx["counts"]["paragraphs"].get<int>()) + " " +
                               std::to_string(docx["counts"]["tables"].get<int>()) + "\n");
  EXPECT_EQ(docx["counts"]["tables"], 1);
  EXPECT_EQ(docx["properties"]["title"], "Harbour Report");
  // What python-docx calls the author is stored in the file's core properties as the creator, the
  // name the engine uses.
  EXPECT_EQ(docx["properties"]["creator"], "Bea Stone");

  const Json xlsx = engine.ok("info", {engine.file("stock.xlsx").string()});
  EXPECT_EQ(xlsx["kind"], "xlsx");
  EXPECT_EQ(xlsx["counts"]["sheets"], 2);
  // The names are compared as an array, so their order must be that of the workbook.
  EXPECT_EQ(xlsx["counts"]["sheet_names"], Json::parse(R"(["Stock","Notes"])"));
  EXPECT_EQ(xlsx["properties"]["title"], "Inventory");

  const Json pptx = engine.ok("info", {engine.file("deck.pptx").string()});
  EXPECT_EQ(pptx["kind"], "pptx");
  // The hidden slide counts too. The render test relies on the same numbering when it expects
  // slide 2 as page 2.
  EXPECT_EQ(pptx["counts"]["slides"], 2);

  // An unknown kind is a normal answer and not an error, so info can be asked about any readable
  // file.
  EXPECT_EQ(engine.ok("info", {engine.file("notes.txt").string()})["kind"], "other");
}

TEST(QuillmarkEnginePdf, WordBecomesMarkdownWithHeadingsListsTablesAndEmphasis) {
  QuillmarkEngine engine;
  epdf_make_docx(engine.file("report.docx"));
  const Json answer = engine.ok("convert", {engine.file("report.docx").string(), "--to", "md", "--out",
                                            engine.file("report.md").string()});
  EXPECT_EQ(answer["from"], "docx");
  // The full output is compared, so spacing is part of the contract: one blank line between
  // blocks, none between items of a list, and one line break at the end. The spaces around "bold"
  // and "italic" belong to the plain runs and stay outside the marks. The table's first row
  // becomes the header, and the pipe and the hash are escaped.
  EXPECT_EQ(oxv::testing::read_file(engine.file("report.md")),
            "# Overview\n"
            "\n"
            "Plain **bold** and *italic*\n"
            "\n"
            "- first point\n"
            "- second point\n"
            "\n"
            "1. step one\n"
            "2. step two\n"
            "\n"
            "| Item | A\\|B |\n"
            "| --- | --- |\n"
            "| pens | 3 |\n"
            "\n"
            "## Details\n"
            "\n"
            "\\# not a heading\n");

  // An existing output is kept unless --force is given.
  EXPECT_EQ(epdf_error_code(engine.run("convert", {engine.file("report.docx").string(), "--to", "md", "--out",
                                              engine.file("report.md").string()})),
            "output_exists");
  // The file from the first conversion is still in place, so this run really overwrites; it has to
  // come after the refusal above.
  engine.ok("convert",
            {engine.file("report.docx").string(), "--to", "md", "--out", engine.file("report.md").string(), "--force"});
}

// Sizes are read from the PNG files themselves and not taken from the answer, so a wrong report
// and a wrong bitmap are both noticed.
TEST(QuillmarkEnginePdf, RendersPdfPagesAndContactSheetWithPdfium) {
  QuillmarkEngine engine;
  const auto pdf = engine.file("plan.pdf");
  oxv::testing::write_two_page_pdf(pdf);

  const Json all = engine.ok("render", {pdf.string(), "--out", engine.file("shots").string(), "--grid"});
  EXPECT_EQ(all["page_count"], 2);
  EXPECT_EQ(all["truncated"], false);
  // Default scale 1.5: 612 x 792 pt and 842 x 595 pt.
  EXPECT_EQ(epdf_png_size(engine.file("shots/page-1.png")), std::make_pair(918u, 1188u));
  // 842 x 1.5 is 1263, and 595 x 1.5 is 892.5, of which the half pixel is dropped. The same
  // rounding down gives the small sizes further on.
  EXPECT_EQ(epdf_png_size(engine.file("shots/page-2.png")), std::make_pair(1263u, 892u));
  const auto grid = epdf_png_size(engine.file("shots/grid.png"));
  // The exact size of the contact sheet is left open. Being wider than high is enough to show that
  // the pages stand in one row.
  EXPECT_GT(grid.first, grid.second) << "two pages side by side";
  // Two pages and the contact sheet.
  ASSERT_EQ(all["files"].size(), 3u);
  for (const auto& file : all["files"]) {
    // The size reported for each file must be the one in that file's header, the contact sheet
    // included.
    EXPECT_EQ(epdf_png_size(file["file"].get<std::string>()),
              std::make_pair(file["width"].get<uint32_t>(), file["height"].get<uint32_t>()))
        << file["file"];
  }

  const Json one = engine.ok("render", {pdf.string(), "--out", engine.file("one").string(), "--page", "2", "--scale", "2"});
  ASSERT_EQ(one["files"].size(), 1u);
  EXPECT_EQ(epdf_png_size(engine.file("one/page-2.png")), std::make_pair(1684u, 1190u));
  // A single page keeps its own number in the file name, and the other page is not written as a
  // by-product.
  EXPECT_FALSE(epdf_fs::exists(engine.file("one/page-1.png")));

  // A scale that would make a huge bitmap is brought under the pixel bound and said so.
  const Json big = engine.ok("render", {pdf.string(), "--out", engine.file("big").string(), "--page", "2", "--scale", "10"});
  const auto size = epdf_png_size(engine.file("big/page-2.png"));
  // At scale 10 the page would be 8420 x 5950, or 50,099,000 pixels, just over the bound. The
  // product is made in 64 bits so that a far larger bitmap could not wrap round to a small number
  // and pass.
  EXPECT_LE(uint64_t(size.first) * size.second, 50'000'000u);
  // The scale has to come down just a little. A width above 8000 shows that the engine goes close
  // to the bound instead of falling back to a small size.
  EXPECT_GT(size.first, 8000u);
  EXPECT_EQ(big["notes"].size(), 1u);

  // A long document is rendered up to a bound, and the answer says so.
  epdf_make_blank_pdf(engine.file("long.pdf"), 53);
  // 53 pages are three more than the engine renders in one run. The tiny scale keeps fifty bitmaps
  // cheap, as just their number matters here.
  const Json many = engine.ok("render", {engine.file("long.pdf").string(), "--out", engine.file("long").string(),
                                         "--scale", "0.05", "--grid"});
  EXPECT_EQ(many["page_count"], 53);
  EXPECT_EQ(many["truncated"], true);
  EXPECT_EQ(many["files"].size(), 51u) << "50 pages and the contact sheet";
  EXPECT_TRUE(epdf_fs::exists(engine.file("long/page-50.png")));
  EXPECT_FALSE(epdf_fs::exists(engine.file("long/page-51.png")));
  // Page 53 lies beyond the 50 of a full run but can be asked for by number. Nothing is left out
  // of such a request, so the answer is not marked as truncated.
  EXPECT_EQ(engine.ok("render", {engine.file("long.pdf").string(), "--out", engine.file("long").string(), "--page",
                                 "53", "--scale", "0.05"})["truncated"],
            false);
  // 612 x 0.05 is 30.6 and 792 x 0.05 is 39.6; both are rounded down.
  EXPECT_EQ(epdf_png_size(engine.file("long/page-53.png")), std::make_pair(30u, 39u));

  struct Bad {
    std::vector<std::string> args;
    std::string code;
  };
  // Scale 10 was accepted above and 11 is refused, so the upper limit lies between them. A page
  // past the end has its own code, and --el is refused for a PDF.
  for (const auto& c : std::vector<Bad>{{{"--scale", "0"}, "invalid_argument"},
                                        {{"--scale", "11"}, "invalid_argument"},
                                        {{"--page", "3"}, "page_out_of_range"},
                                        {{"--el", "e_5"}, "invalid_argument"}}) {
    std::vector<std::string> args{pdf.string(), "--out", engine.file("bad").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The message prints args[0] and args[1], so a case added to the list needs at least two
    // arguments.
    EXPECT_EQ(epdf_error_code(engine.run("render", args)), c.code) << c.args[0] << " " << c.args[1];
  }
}

// Refusals are tested by their code and also by what is left on disk: a run that answers with an
// error but has already written its output would fail here.
TEST(QuillmarkEnginePdf, RefusesConversionsThatDoNotFitAndPathsOutsideTheRoots) {
  QuillmarkEngine engine;
  epdf_make_docx(engine.file("report.docx"));
  oxv::testing::write_two_page_pdf(engine.file("plan.pdf"));
  // The folder lies beside the workspace in the test's own home, so a path into it is a real place
  // that could be written to, yet outside what the engine may touch.
  const epdf_fs::path outside = engine.home.root() / "outside";
  epdf_fs::create_directories(outside);
  // The file really exists. A refusal to read it is then about the path, and cannot be mistaken
  // for a file that was not found.
  oxv::testing::write_two_page_pdf(outside / "secret.pdf");

  struct Case {
    std::string subcommand;
    std::vector<std::string> args;
    std::string code;
    std::string message;  // part of the message, when it matters
  };
  const std::string docx = engine.file("report.docx").string();
  const std::string pdf = engine.file("plan.pdf").string();
  // The cases cover unfit pairs of formats, writing outside by a full path and by "..", reading
  // outside, rendering into an outside folder, and a missing input. The last lies inside the
  // workspace, so it gets as far as the search for the file and receives a different code.
  for (const auto& c : std::vector<Case>{
           {"convert", {docx, "--to", "xlsx", "--out", engine.file("x.xlsx").string()}, "unsupported_conversion",
            "unsupported_conversion: docx → xlsx"},
           {"convert", {pdf, "--to", "csv", "--out", engine.file("x.csv").string()}, "unsupported_conversion",
            "unsupported_conversion: pdf → csv"},
           {"convert", {pdf, "--to", "md", "--out", engine.file("x.md").string()}, "unsupported_conversion", ""},
           {"create", {"--type", "pdf", "--from", pdf, "--out", engine.file("again.pdf").string()},
            "unsupported_conversion", "pdf → pdf"},
           {"convert", {docx, "--to", "md", "--out", (outside / "leak.md").string()}, "path_not_allowed", ""},
           {"convert", {docx, "--to", "md", "--out", engine.file("../outside/leak.md").string()}, "path_not_allowed", ""},
           {"pdf", {"read", (outside / "secret.pdf").string()}, "path_not_allowed", ""},
           {"render", {pdf, "--out", (outside / "shots").string()}, "path_not_allowed", ""},
           {"info", {engine.file("missing.docx").string()}, "not_found", ""},
       }) {
    auto result = engine.run(c.subcommand, c.args);
    EXPECT_EQ(epdf_error_code(result), c.code) << c.subcommand << " " << c.args[0] << ": " << epdf_error_message(result);
    EXPECT_NE(epdf_error_message(result).find(c.message), std::string::npos) << epdf_error_message(result);
  }
  // Both ways of naming leak.md, the full path and the one through "..", lead to this one file, so
  // a single check covers them.
  EXPECT_FALSE(epdf_fs::exists(outside / "leak.md"));
  EXPECT_FALSE(epdf_fs::exists(outside / "shots"));
  EXPECT_FALSE(epdf_fs::exists(engine.file("x.xlsx")));

  // A LibreOffice that is not where the setting says: a clear error, and no output.
  engine.overrides.set("OXVANTIS_SOFFICE", (engine.home.root() / "no-such-soffice").string());
  // Three subcommands reach LibreOffice with the same Word file, and each must give the same code,
  // say what the program is needed for and name the package to install.
  for (const auto& [subcommand, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"convert", {docx, "--to", "pdf", "--out", engine.file("r.pdf").string()}},
           {"create", {"--type", "pdf", "--from", docx, "--out", engine.file("r.pdf").string()}},
           {"render", {docx, "--out", engine.file("shots").string()}}}) {
    auto result = engine.run(subcommand, args);
    EXPECT_EQ(epdf_error_code(result), "libreoffice_missing") << subcommand;
    EXPECT_NE(epdf_error_message(result).find("LibreOffice is needed for"), std::string::npos) << epdf_error_message(result);
    EXPECT_NE(epdf_error_message(result).find("apt-get install libreoffice-writer-nogui"), std::string::npos);
  }
  EXPECT_FALSE(epdf_fs::exists(engine.file("r.pdf")));
}

// A stand-in soffice that writes nothing, and one that hangs: both end in a clear error, the hung one
// within the engine's own LibreOffice limit, and nothing of it is left running afterwards.
TEST(QuillmarkEnginePdf, OfficeRunThatMakesNothingOrHangsEndsClearly) {
  // Shell scripts take the place of LibreOffice, so both failures can be brought about at will and
  // the test does not need the real program.
  QuillmarkEngine engine;
  epdf_make_docx(engine.file("report.docx"));
  const auto silent = engine.home.root() / "silent-soffice";
  // The script reports success, so the engine cannot judge by the exit code alone; it has to
  // notice that no output came.
  oxv::testing::write_file(silent, "#!/bin/sh\nexit 0\n");
  const auto hung = engine.home.root() / "hung-soffice";
  const auto pid_file = engine.home.root() / "hung.pid";
  // The sleep runs as a child of the script, and its process number, not the script's, goes into
  // the file. The shell then waits for it. Killing the shell alone would leave the sleep running
  // for two minutes, and this is what the check at the end looks for.
  oxv::testing::write_file(hung, "#!/bin/sh\nsleep 120 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  // The written files must be executable to be started. "replace" sets exactly the owner's rights
  // and removes those of others.
  for (const auto& script : {silent, hung})
    epdf_fs::permissions(script, epdf_fs::perms::owner_all, epdf_fs::perm_options::replace);
  // Both runs use the same arguments and the same output path, so the check at the end of the test
  // covers the two of them.
  const std::vector<std::string> args{engine.file("report.docx").string(), "--to", "pdf", "--out",
                                      engine.file("report.pdf").string()};

  engine.overrides.set("OXVANTIS_SOFFICE", silent.string());
  auto nothing = engine.run("convert", args);
  EXPECT_EQ(epdf_error_code(nothing), "conversion_failed") << epdf_error_message(nothing);
  EXPECT_NE(epdf_error_message(nothing).find("LibreOffice produced nothing"), std::string::npos);

  // The engine's deadline of 12 s leaves LibreOffice 2 s.
  engine.overrides.set("OXVANTIS_SOFFICE", hung.string());
  // The first override is replaced and this one is added; both apply to the next run.
  engine.overrides.set("QUILLMARK_DEADLINE_MS", "12000");
  auto late = engine.run("convert", args);
  EXPECT_EQ(epdf_error_code(late), "timeout") << epdf_error_message(late);
  // The engine's own limit answered, not its overall deadline.
  EXPECT_NE(epdf_error_message(late).find("LibreOffice did not finish"), std::string::npos) << epdf_error_message(late);
  const std::string pid = oxv::testing::read_file(pid_file);
  // An empty number would lead to a /proc path that belongs to no process, and the wait below
  // would take the child for gone. The test stops here instead.
  ASSERT_FALSE(pid.empty());
  // A SIGKILL is delivered, not awaited: the helper is given up to 10 s to be gone (or a zombie).
  const auto stat_file = "/proc/" + pid.substr(0, pid.find('\n')) + "/stat";
  bool gone = false;
  // 400 rounds of 25 ms make the 10 s; the loop ends as soon as the process is gone.
  for (int i = 0; i < 400 && !gone; ++i) {
    const std::string stat = oxv::testing::read_file(stat_file);
    // A stat line reads like "4711 (sleep) Z 1 ...". The name in brackets may itself hold spaces
    // or brackets, so the search runs from the last ")": here index 11, and two further on, at 13,
    // stands the state. The test for empty text has to come first, because on an empty string the
    // substr would throw. A zombie counts as gone, as it runs no more and just waits to be
    // collected.
    gone = stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone) << "the hung soffice's child still runs";
  // Neither the silent nor the hung run may leave a file behind that could be taken for a result.
  EXPECT_FALSE(epdf_fs::exists(engine.file("report.pdf")));
}

// ---- through LibreOffice ----

TEST(LibreOffice, EngineConvertsWordAndMarkdownToPdf) {
  QuillmarkEngine engine;
  epdf_make_docx(engine.file("report.docx"));
  const Json converted = engine.ok("convert", {engine.file("report.docx").string(), "--to", "pdf", "--out",
                                               engine.file("report.pdf").string()});
  // The size in the answer must be that of the finished file, so it has to be taken after the last
  // byte is written.
  EXPECT_EQ(converted["bytes"], epdf_fs::file_size(engine.file("report.pdf")));
  const std::string text = oxv::testing::pdf_text(engine.file("report.pdf"));
  // The pieces come from a heading, both lists, a table cell and the last section, so a loss in
  // any of these parts is seen.
  for (const char* piece : {"Overview", "first point", "step two", "pens", "Details"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << " in " << text;

  oxv::testing::write_file(engine.file("notes.md"), "# Minutes\n\nThe *harbour* board met.\n");
  engine.ok("create", {"--type", "pdf", "--from", engine.file("notes.md").string(), "--out",
                       engine.file("notes.pdf").string()});
  // The asterisks are expected in the PDF: on this path from Markdown the emphasis marks come
  // through as typed.
  EXPECT_NE(oxv::testing::pdf_text(engine.file("notes.pdf")).find("The *harbour* board met."), std::string::npos);
  // Nothing but the outputs appears in the workspace.
  std::vector<std::string> names;
  // A directory iterator gives entries in no fixed order, so the names are sorted before they are
  // compared.
  for (const auto& entry : epdf_fs::directory_iterator(engine.workspace)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Comparing the whole list shows up temporary files or profile folders that a run through
  // LibreOffice could leave in the workspace.
  EXPECT_EQ(names, (std::vector<std::string>{"notes.md", "notes.pdf", "report.docx", "report.pdf"}));
}

TEST(LibreOffice, EngineConvertsOneSheetToCsv) {
  QuillmarkEngine engine;
  epdf_make_xlsx(engine.file("stock.xlsx"));
  const std::string xlsx = engine.file("stock.xlsx").string();
  // Without --sheet the first sheet, Stock, is taken.
  engine.ok("convert", {xlsx, "--to", "csv", "--out", engine.file("stock.csv").string()});
  // The last value has been calculated: B2 holds 3, so =B2*2 gives 6. The formula's text does not
  // appear.
  EXPECT_EQ(oxv::testing::read_file(engine.file("stock.csv")), "name,qty\npen,3\nink,6\n");
  engine.ok("convert", {xlsx, "--to", "csv", "--sheet", "Notes", "--out", engine.file("notes.csv").string()});
  // The one cell holds a comma and is therefore quoted; without the quotes it would read back as
  // two cells.
  EXPECT_EQ(oxv::testing::read_file(engine.file("notes.csv")), "\"a,b\"\n");
  EXPECT_EQ(epdf_error_code(engine.run("convert", {xlsx, "--to", "csv", "--sheet", "Nope", "--out",
                                              engine.file("nope.csv").string()})),
            "sheet_not_found");
}

// A converted PDF read back two ways: the paragraphs python-docx sees (with a "^" before one that starts
// a new page) and the engine's own `docs read` blocks, one line each.
std::pair<std::string, std::string> epdf_word_paragraphs(QuillmarkEngine& engine, const std::string& docx) {
  // Headings and list items are paragraphs too, while text in tables is not listed. The page break
  // mark comes from the paragraph's own setting; where that is not set, python-docx gives None,
  // which counts as no.
  const std::string seen = epdf_debian_python(
      "import sys, docx\nd = docx.Document(sys.argv[1])\n"
      "for p in d.paragraphs: print(('^' if p.paragraph_format.page_break_before else '') + p.text)",
      {engine.file(docx).string()});
  const Json blocks = engine.ok("docs", {"read", docx})["blocks"];
  std::string read;
  for (const auto& block : blocks) read += block["text"].get<std::string>() + "\n";
  // The order is python-docx's view first and the engine's second; callers unpack the pair by
  // position.
  return {seen, read};
}

TEST(QuillmarkEnginePdf, PdfBecomesWordParagraphsWithPageBreaks) {
  QuillmarkEngine engine;
  oxv::testing::write_two_page_pdf(engine.file("plan.pdf"));
  // The files are given as bare names, which the engine looks up in its workspace.
  const Json answer = engine.ok("convert", {"plan.pdf", "--to", "docx", "--out", "plan.docx"});
  EXPECT_EQ(answer["pages"], 2) << answer;
  const auto [seen, read] = epdf_word_paragraphs(engine, "plan.docx");
  // lines of another size are paragraphs of their own
  EXPECT_EQ(seen, "Harbour budget review\nsecond line of page one\n^Landscape appendix\n");
  // The engine's blocks carry no mark for the page break, so this text differs from the one above
  // by the "^" alone.
  EXPECT_EQ(read, "Harbour budget review\nsecond line of page one\nLandscape appendix\n");
}

TEST(LibreOffice, EnginePdfOfWrappedParagraphsBecomesFlowingWordText) {
  QuillmarkEngine engine;
  // Both long paragraphs must be too long for one line of the page, because the test is about
  // joining wrapped lines again.
  const std::string first = "The harbour board agreed that the eastern quay will be rebuilt over two summers, with "
                            "the old cranes sold and the new berths let to the ferry company from the spring after.";
  const std::string third = "Costs stay within the budget set last year; the board will hear the next report when the "
                            "first summer of work is over and the contractors have handed the site back.";
  // The script gets the output path as sys.argv[1] and the two long texts as sys.argv[2] and
  // sys.argv[3], so the test compares against the very strings that were written.
  epdf_debian_python(R"PY(
import sys, docx
d = docx.Document()
d.add_paragraph(sys.argv[2])
d.add_paragraph("Second, a short one.")
d.add_paragraph(sys.argv[3])
d.add_page_break()
d.add_paragraph("Page two opens here.")
d.add_paragraph("Closing words.")
d.save(sys.argv[1])
)PY",
                     {engine.file("minutes.docx").string(), first, third});
  engine.ok("convert", {"minutes.docx", "--to", "pdf", "--out", "minutes.pdf"});
  // the fixture really wraps: pdftotext sees the first paragraph on more than one line
  EXPECT_EQ(oxv::testing::pdf_text(engine.file("minutes.pdf")).find(first), std::string::npos);

  engine.ok("convert", {"minutes.pdf", "--to", "docx", "--out", "minutes-back.docx"});
  const auto [seen, read] = epdf_word_paragraphs(engine, "minutes-back.docx");
  // Each wrapped paragraph comes back as one, its lines joined by single spaces. The short one
  // stays apart, and the page break is a setting of "Page two opens here." and not an empty
  // paragraph of its own.
  EXPECT_EQ(seen, first + "\nSecond, a short one.\n" + third + "\n^Page two opens here.\nClosing words.\n");
  EXPECT_EQ(read, first + "\nSecond, a short one.\n" + third + "\nPage two opens here.\nClosing words.\n");
}

// Follows one element from slide units to pixels: the deck goes through LibreOffice, the slide
// holding e_5 is rendered, and the element's box is cut out of that picture.
TEST(LibreOffice, EngineRendersSlideWithElementCrop) {
  QuillmarkEngine engine;
  epdf_make_pptx(engine.file("deck.pptx"));
  const Json answer =
      engine.ok("render", {engine.file("deck.pptx").string(), "--out", engine.file("shots").string(), "--el", "e_5"});
  // The hidden first slide is still a page, so the element's slide 2 is page 2.
  EXPECT_EQ(answer["page_count"], 2);
  // No page is asked for, yet just the element's slide is rendered: the first file is that slide,
  // the second the crop.
  ASSERT_EQ(answer["files"].size(), 2u);
  EXPECT_EQ(answer["files"][0]["page"], 2);
  // 720 x 1.5 is 1080, and 405 x 1.5 is 607.5, rounded down to 607.
  EXPECT_EQ(epdf_png_size(engine.file("shots/page-2.png")), std::make_pair(1080u, 607u));
  // 180 x 90 pt at 1.5 px per point, from (540, 303).
  EXPECT_EQ(epdf_png_size(engine.file("shots/element-e_5.png")), std::make_pair(270u, 136u));
  EXPECT_EQ(answer["files"][1]["box_px"], Json::parse(R"({"x":540,"y":303})"));
  // The crop shows the red box.
  const std::string pixel_script = R"JS(
const {PNG} = require(process.argv[1]);
const png = PNG.sync.read(require('fs').readFileSync(process.argv[2]));
const at = (120 * png.width + 250) * 4;
console.log(Buffer.from(png.data.subarray(at, at + 3)).toString('hex'));
)JS";
  // pngjs unpacks to four bytes a pixel, row by row, so column 250 of row 120 starts at (120 * 270
  // + 250) * 4 = 130600. That point is near the lower right corner of the crop, away from the
  // label, and its first three bytes are the colour.
  const auto pixel = oxv::process::run({"node", "-e", pixel_script,
                                        (oxv::testing::quillmark_engine_pack() / "node_modules" / "pngjs").string(),
                                        engine.file("shots/element-e_5.png").string()});
  ASSERT_TRUE(pixel && pixel->success()) << (pixel ? pixel->err : pixel.error());
  const std::string red = pixel->out;
  // This compares the picture's content, which the size checks cannot do: a crop of the right size
  // from the wrong place would not be red here. The line break comes from console.log.
  EXPECT_EQ(red, "ff0000\n");
  // The output folder and its files exist from the run above, but an element the deck does not
  // have must be reported as such.
  EXPECT_EQ(epdf_error_code(engine.run("render", {engine.file("deck.pptx").string(), "--out",
                                             engine.file("shots").string(), "--el", "e_99"})),
            "element_not_found");
}

}  // namespace

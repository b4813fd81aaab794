// Office files that other programs write, for the document tools' tests: LibreOffice calc converts a flat
// ODS to XLSX and legacy XLS, python3-openpyxl writes a workbook with a bar chart, LibreOffice writer
// exports a flat ODT in one CJK font to PDF (qpdf rewrites it into object streams), and LibreOffice
// impress writes a PPTX. The files are made once per build tree, under a name that changes with their
// source, so the suites that use them (all under the LibreOffice resource lock) share one conversion.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "common/fs.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/temp_home.h"

namespace doc_fixtures {

// The first sheet has a cached sum in D2, a boolean, a division by zero, a styled date and the
// merged cells A4:B4. The second has an apostrophe in its name and a formula that reads the first:
// D2 * 2 = 60. The third is hidden through its table style, and Totals names D2:D3 of the first
// sheet. The text is part of the cache key, so any edit here leads to new files.
inline constexpr const char* kBookFods = R"FODS(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
 <office:automatic-styles>
  <number:date-style style:name="N1"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
  <style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/>
  <style:style style:name="ta_hidden" style:family="table"><style:table-properties table:display="false"/></style:style>
 </office:automatic-styles>
 <office:body><office:spreadsheet>
  <table:table table:name="Data 2026">
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>Region</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Q1</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Q2</text:p></table:table-cell>
    <table:table-cell office:value-type="string"><text:p>Total</text:p></table:table-cell>
   </table:table-row>
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>North</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="10"><text:p>10</text:p></table:table-cell>
    <table:table-cell office:value-type="float" office:value="20"><text:p>20</text:p></table:table-cell>
    <table:table-cell table:formula="of:=SUM([.B2:.C2])" office:value-type="float" office:value="30"><text:p>30</text:p></table:table-cell>
   </table:table-row>
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>South</text:p></table:table-cell>
    <table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>
    <table:table-cell table:formula="of:=1/0" office:value-type="string" office:string-value=""><text:p>#DIV/0!</text:p></table:table-cell>
    <table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2024-01-01"><text:p>2024-01-01</text:p></table:table-cell>
   </table:table-row>
   <table:table-row>
    <table:table-cell table:number-columns-spanned="2" table:number-rows-spanned="1" office:value-type="string"><text:p>Merged note</text:p></table:table-cell>
    <table:covered-table-cell/>
    <table:table-cell office:value-type="string"><text:p>North</text:p></table:table-cell>
   </table:table-row>
  </table:table>
  <table:table table:name="It's">
   <table:table-row>
    <table:table-cell office:value-type="string"><text:p>quote sheet</text:p></table:table-cell>
    <table:table-cell table:formula="of:=['Data 2026'.D2]*2" office:value-type="float" office:value="60"><text:p>60</text:p></table:table-cell>
   </table:table-row>
  </table:table>
  <table:table table:name="Hidden" table:style-name="ta_hidden">
   <table:table-row><table:table-cell office:value-type="string"><text:p>secret</text:p></table:table-cell></table:table-row>
  </table:table>
  <table:named-expressions>
   <table:named-range table:name="Totals" table:base-cell-address="$'Data 2026'.$D$2" table:cell-range-address="$'Data 2026'.$D$2:.$D$3"/>
  </table:named-expressions>
 </office:spreadsheet></office:body>
</office:document>
)FODS";

// Two level-1 headings at 18pt stand over body text that inherits 12pt from the default style, so
// headings can be told apart by size. Each paragraph mixes Chinese and Latin, and the font is
// named for both scripts so that both are set in the same one.
inline constexpr const char* kReportFodt = R"FODT(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:font-face-decls>
  <style:font-face style:name="Noto Sans CJK SC" svg:font-family="'Noto Sans CJK SC'" style:font-family-generic="swiss" style:font-pitch="variable"/>
 </office:font-face-decls>
 <office:styles>
  <style:default-style style:family="paragraph"><style:text-properties style:font-name="Noto Sans CJK SC" style:font-name-asian="Noto Sans CJK SC" style:font-name-complex="Noto Sans CJK SC" fo:font-size="12pt" style:font-size-asian="12pt"/></style:default-style>
 </office:styles>
 <office:automatic-styles>
  <style:style style:name="P1" style:family="paragraph"><style:text-properties style:font-name="Noto Sans CJK SC" style:font-name-asian="Noto Sans CJK SC" fo:font-size="18pt" style:font-size-asian="18pt"/></style:style>
  <style:style style:name="P2" style:family="paragraph"><style:text-properties style:font-name="Noto Sans CJK SC" style:font-name-asian="Noto Sans CJK SC"/></style:style>
 </office:automatic-styles>
 <office:body><office:text>
  <text:h text:style-name="P1" text:outline-level="1">季度报告 Quarterly Report</text:h>
  <text:p text:style-name="P2">收入增长 Revenue grew in every region.</text:p>
  <text:h text:style-name="P1" text:outline-level="1">数据分析 Data Analysis</text:h>
  <text:p text:style-name="P2">北方 North leads with thirty percent.</text:p>
  <text:p text:style-name="P2">南方 South follows closely.</text:p>
 </office:text></office:body>
</office:document>
)FODT";

// Writes the workbook to the path in its first argument. The header in B1 becomes the name of the
// series, B2:B4 are its values and A2:A4 its categories. openpyxl does not calculate, so C2 is
// saved as a formula without a cached result, unlike the cells that LibreOffice writes.
inline constexpr const char* kChartScript = R"PY(import sys
from openpyxl import Workbook
from openpyxl.chart import BarChart, Reference
wb = Workbook()
ws = wb.active
ws.title = "Sales"
for row in [("Region", "Q1"), ("North", 10), ("South", 20), ("East", 30)]:
    ws.append(row)
ws["C1"] = True
ws["C2"] = "=SUM(B2:B4)"
chart = BarChart()
chart.title = "Quarterly sales"
chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=4), titles_from_data=True)
chart.set_categories(Reference(ws, min_col=1, min_row=2, max_row=4))
ws.add_chart(chart, "E2")
wb.save(sys.argv[1])
)PY";

// One page of 28 by 15.75 cm, which is 16:9, with a single text box. It is the least that gives a
// deck with text in it.
inline constexpr const char* kDeckFodp = R"FODP(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles><style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="28cm" fo:page-height="15.75cm"/></style:page-layout></office:automatic-styles>
 <office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1"/></office:master-styles>
 <office:body><office:presentation>
  <draw:page draw:name="page1" draw:master-page-name="Default">
   <draw:frame svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="3cm"><draw:text-box><text:p>Deck title</text:p></draw:text-box></draw:frame>
  </draw:page>
 </office:presentation></office:body>
</office:document>
)FODP";

// The made files of one build tree.
struct MadeDocuments {
  // A path is filled in even when its file could not be made, so a test has to check that the file
  // exists before it reads it.
  std::filesystem::path book_xlsx, book_xls, chart_xlsx, report_pdf, report_qpdf, deck_pptx;
};

namespace detail {

// The folder name is a hash of the source text, written as at least 16 hex digits. An edited
// source therefore gets a new folder and is converted again, while the old folder stays where it
// is. The hash only has to agree between test programs of one build tree, so std::hash will do.
inline std::filesystem::path cache_folder(std::string_view key) {
  const auto folder = std::filesystem::path(OXV_BINARY_DIR) / "tests" / "document-fixtures" /
                      fmt::format("{:016x}", std::hash<std::string_view>{}(key));
  // Does nothing when the folder is already there, which is the usual case after the first run.
  std::filesystem::create_directories(folder);
  return folder;
}

// `make` writes the file into a fresh folder; it is moved into place whole, so a run that stops halfway
// leaves nothing that looks finished.
inline std::filesystem::path made(const std::filesystem::path& target,
                                  const std::function<std::filesystem::path(const std::filesystem::path&)>& make) {
  // Existence is the only test. A change that is not part of the key, such as other qpdf options
  // or a newer LibreOffice, keeps using the file already made until its folder is deleted.
  if (std::filesystem::exists(target)) return target;
  // The work folder lies beside the target, so the rename below stays within one file system and
  // moves the file in a single step. Its name is fixed per target, so two processes must not make
  // the same file at once; the lock named at the top of the file prevents that.
  const auto work = target.parent_path() / ("work-" + target.filename().string());
  // Clears what a halted run may have left, so that `make` does not find old files in its folder.
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  const auto out = make(work);
  // A `make` that fails returns a path that does not exist. Nothing is moved then, the target
  // stays missing, and the next call tries again.
  if (std::filesystem::exists(out)) std::filesystem::rename(out, target);
  std::filesystem::remove_all(work);
  // The target is returned whether or not it was made; the failure itself has to be reported by
  // `make`.
  return target;
}

}  // namespace detail

// Makes what is missing; a missing program fails the calling test with how to install it.
inline MadeDocuments made_documents(const oxv::testing::TempHome& home) {
  pptx_test::LibreOfficeRunner office(home);
  const auto program = [](const char* name, const char* package) { return pptx_test::program(name, package); };
  // All four sources go into one key, so a change to any of them makes every file again, in a new
  // folder.
  const auto folder = detail::cache_folder(std::string(kBookFods) + kReportFodt + kChartScript + kDeckFodp);
  MadeDocuments docs;
  // `name` and `ext` form the target, so "book" with xlsx and with xls are two files with two work
  // folders. The inner lambda may capture the arguments by reference because made() runs it before
  // it returns.
  auto convert = [&](const char* source, const char* name, const char* source_ext, const char* ext) {
    return detail::made(folder / (std::string(name) + "." + ext), [&](const std::filesystem::path& work) {
      // The source is written inside the work folder and is removed with it, so only the converted
      // file stays in the cache.
      const auto input = work / (std::string(name) + "." + source_ext);
      pptx_test::write_file(input, source);
      // Asked only when the file is missing, so a filled cache does not get this far. The path
      // "none" is never written, which tells made() that there is nothing to move.
      if (!office.available()) return work / "none";
      return office.convert(input, ext, work);
    });
  };
  docs.book_xlsx = convert(kBookFods, "book", "fods", "xlsx");
  docs.book_xls = convert(kBookFods, "book", "fods", "xls");
  docs.report_pdf = convert(kReportFodt, "report", "fodt", "pdf");
  docs.deck_pptx = convert(kDeckFodp, "deck", "fodp", "pptx");
  // Made by a script and not by convert(), because LibreOffice has no part in this file.
  docs.chart_xlsx = detail::made(folder / "chart.xlsx", [&](const std::filesystem::path& work) {
    pptx_test::write_file(work / "chart.py", kChartScript);
    // Debian's interpreter, where python3-openpyxl is installed (a PATH python may be another one).
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    // Tries the import first, so a missing package gives the install command instead of a Python
    // traceback. The test covers both an interpreter that could not be run and one that ran and
    // failed.
    auto check = oxv::process::run({python, "-c", "import openpyxl"});
    if (!check || !check->success()) {
      ADD_FAILURE() << "python3-openpyxl is missing: apt-get install python3-openpyxl";
      return work / "none";
    }
    // The script receives its output path as an argument and writes into the work folder, from
    // where made() moves it.
    pptx_test::run({python, (work / "chart.py").string(), (work / "chart.xlsx").string()});
    return work / "chart.xlsx";
  });
  // Must come after report_pdf, which is its input. Both files hold the same report, so a reader
  // can be checked on two layouts of the same content.
  docs.report_qpdf = detail::made(folder / "report-qpdf.pdf", [&](const std::filesystem::path& work) {
    auto qpdf = program("qpdf", "qpdf");
    // Without the source PDF there is nothing to rewrite, and qpdf would only add a second error
    // to the one already reported.
    if (!qpdf || !std::filesystem::exists(docs.report_pdf)) return work / "none";
    // Packs objects into compressed object streams, so a reader can no longer find them all by
    // scanning the file for plain objects.
    pptx_test::run({*qpdf, "--object-streams=generate", docs.report_pdf.string(), (work / "out.pdf").string()});
    return work / "out.pdf";
  });
  return docs;
}

// A writer document in three fonts with Latin headings, two-column justified sections, a CJK paragraph
// and rotated words, `chapters` times over (about a page each), from a fixed word list in a fixed
// pseudo-random order. LibreOffice subsets each font with codes from 01 up, so the fonts' codes collide.
inline std::string multi_font_fodt(int chapters) {
  // The words must stay in lower-case ASCII: the heading code below relies on it for its capital
  // letter, and the words go into the XML without escaping. Adding or removing one changes which
  // word each number picks, and so the whole document.
  static constexpr std::string_view kWords[] = {
      "district", "council", "budget", "schools", "harbour", "railway", "station", "museum", "gallery", "orchard",
      "valley", "river", "bridge", "tunnel", "mountain", "forest", "meadow", "village", "market", "bakery",
      "library", "theatre", "garden", "cottage", "factory", "engine", "signal", "beacon", "lantern", "compass",
      "anchor", "voyage", "island", "channel", "quarry", "granite", "marble", "timber", "copper", "silver",
      "bronze", "pottery", "textile", "weaving", "harvest", "barley", "wheat", "vineyard", "cellar", "merchant",
      "ledger", "invoice", "contract", "tenant", "landlord", "mayor", "citizen", "assembly", "committee",
      "treasury", "revenue", "expense", "deficit", "surplus", "pension", "welfare", "hospital", "clinic",
      "nurse", "surgeon", "patient", "vaccine", "research", "laboratory", "microscope", "telescope", "planet",
      "comet", "galaxy", "orbit", "gravity", "velocity", "quantum", "particle", "molecule", "crystal",
      "mineral", "volcano", "glacier", "tundra", "desert", "savanna", "jungle", "prairie", "estuary", "lagoon",
      "reef", "dolphin", "whale", "falcon", "sparrow", "heron", "badger", "otter", "beaver", "weasel"};
  // The fixed start value makes the text repeatable, which the cache needs, since the text is its
  // key.
  uint64_t state = 12345;
  auto word = [&] {
    // A linear congruential step written out by hand, so the numbers do not depend on the standard
    // library. The first one is 12345 * 1103515245 + 12345 modulo 2^31 = 1406932606. The state
    // stays below 2^31 and so does the factor, so the product fits in 64 bits.
    state = (state * 1103515245 + 12345) % (uint64_t{1} << 31);
    return kWords[state % std::size(kWords)];
  };
  // Joins `count` words with single spaces and ends with a full stop, so sentence(3) has the form
  // "a b c.". Each call moves the shared state on, so no two calls start from the same point in
  // the sequence.
  auto sentence = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i) out += ' ';
      out += word();
    }
    return out + ".";
  };
  std::string body;
  // A chapter draws 1 + 40 + 3 * 60 + 8 + 2 + 12 = 243 words, and the state carries over, so the
  // chapters differ. Moving or resizing one of these pieces shifts all the words that come after
  // it. With zero chapters the body stays empty.
  for (int k = 0; k < chapters; ++k) {
    // Copied into a string because word() returns a view of the constant table, which cannot be
    // changed in place.
    std::string title(word());
    // Makes the first letter a capital by its distance from 'a': 'b' is 98 - 97 + 65 = 66, which
    // is 'B'. This holds for a to z only.
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    body += fmt::format("<text:h text:style-name=\"H\" text:outline-level=\"1\">Chapter {} {} Overview</text:h>\n", k + 1, title);
    body += "<text:p text:style-name=\"Sans\">" + sentence(40) + "</text:p>\n";
    // The section names run from S0 and stay unique, while the chapter numbers in the headings
    // start at 1.
    body += fmt::format("<text:section text:style-name=\"Cols\" text:name=\"S{}\">\n", k);
    // Three paragraphs of 60 words flow through the two columns of the section. Justified setting
    // stretches the gaps between words, so a reader of the PDF cannot count on one fixed space
    // width.
    for (int p = 0; p < 3; ++p) body += "<text:p text:style-name=\"Serif\">" + sentence(60) + "</text:p>\n";
    body += "</text:section>\n";
    // The Chinese part is set in the style's Asian font and the eight words after it in its Latin
    // font, so one paragraph switches fonts midway.
    body += "<text:p text:style-name=\"Cjk\">数据分析报告显示收入增长，北方地区领先。" + sentence(8) + "</text:p>\n";
    const std::string rotated = std::string(word()) + " " + std::string(word());
    // The turned words stand in the middle of an upright line, with text before and after them in
    // the same paragraph.
    body += "<text:p text:style-name=\"Sans\">Rotated <text:span text:style-name=\"Rot\">" + rotated + "</text:span> " +
            sentence(12) + "</text:p>\n";
  }
  // The body goes between two fixed pieces of XML. The style names used above (H, Sans, Serif,
  // Cjk, Rot, Cols) must match the ones defined here, or the text loses its font, rotation or
  // columns.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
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
 </office:automatic-styles>
 <office:body><office:text>
)" + body + R"( </office:text></office:body>
</office:document>
)";
}

// The PDF LibreOffice writer exports from multi_font_fodt(chapters), made once per build tree; a missing
// LibreOffice fails the calling test with how to install it.
inline std::filesystem::path made_multi_font_pdf(const oxv::testing::TempHome& home, int chapters) {
  const std::string source = multi_font_fodt(chapters);
  // The whole text is the key, so each number of chapters has a folder of its own and the fixed
  // name fonts.pdf does not clash between them.
  const auto folder = detail::cache_folder(source);
  return detail::made(folder / "fonts.pdf", [&](const std::filesystem::path& work) {
    // Created inside the lambda, so the runner is set up only when the PDF has to be made.
    pptx_test::LibreOfficeRunner office(home);
    pptx_test::write_file(work / "fonts.fodt", source);
    // As in made_documents, a path that does not exist leaves the target missing, so a later run
    // can still make it.
    if (!office.available()) return work / "none";
    return office.convert(work / "fonts.fodt", "pdf", work);
  });
}

}  // namespace doc_fixtures

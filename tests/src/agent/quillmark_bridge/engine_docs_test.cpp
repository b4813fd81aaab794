// The engine's Word side run for real through the host's runner: reading, checking, editing (plain and
// tracked), comparing, creating from Markdown and merging templates, with python-docx, openpyxl,
// pdftotext and LibreOffice checking what it wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/quillmark_engine.h"
#include "support/test_files.h"

namespace {

namespace eds_fs = std::filesystem;
using oxv::testing::python_check;
using oxv::testing::QuillmarkEngine;

// A small report: heading, body paragraph with split formatting, a list item, a level-3 heading right
// after level 1 (a jump), a 2x2 table, three empty paragraphs, a closing line and a header.
const char* kFixtureScript = R"PY(
import sys, docx
d = docx.Document()
d.core_properties.title = "Quarterly"
d.core_properties.author = "Ann"
d.add_heading("Intro", 1)
p = d.add_paragraph("Payment is due in ")
r = p.add_run("30 days"); r.bold = True
p.add_run(" after delivery.")
d.add_paragraph("first point", style="List Bullet")
d.add_heading("Details", 3)
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = "Item"; t.cell(0, 1).text = "Price"
t.cell(1, 0).text = "Pen"; t.cell(1, 1).text = "2"
for _ in range(3): d.add_paragraph("")
d.add_paragraph("The end.")
d.sections[0].header.paragraphs[0].text = "Confidential"
d.save(sys.argv[1])
)PY";

// Writes the sample document at its full path in the workspace but returns the bare name, which
// the tests pass on as a relative argument. Calling it again with the same name writes over the
// file. Its blocks count from 0: "Intro" is 0, the payment paragraph 1, the list item 2, "Details"
// 3, the table 4, the empty paragraphs 5 to 7 and "The end." 8. Many tests below rely on these
// numbers, so a paragraph added to the script shifts them.
std::string fixture(QuillmarkEngine& engine, const std::string& name = "report.docx") {
  python_check(kFixtureScript, {engine.file(name).string()});
  return name;
}

// Saves the operations as JSON under a workspace name, replacing what was there, so a test can
// reuse one name such as "ops.json" from case to case.
std::string write_ops(QuillmarkEngine& engine, const std::string& name, const oxv::Json& ops) {
  oxv::testing::write_file(engine.file(name), ops.dump());
  return name;
}

// Paragraph texts and tables as python-docx sees them, one line each.
std::string docx_lines(const eds_fs::path& file) {
  // Body paragraphs come first and table rows after them, whatever their order in the document:
  // the sample gives "The end." before "Item|Price". Headers and comments are not printed, so a
  // test that needs those reads them another way.
  return python_check(R"PY(
import sys, docx
d = docx.Document(sys.argv[1])
for p in d.paragraphs: print(p.text)
for t in d.tables:
    for row in t.rows: print("|".join(c.text for c in row.cells))
)PY",
                      {file.string()});
}

// Asks for every optional section at once, then for a range and for a bounded text, to show that
// sections come only when asked for and that a cut is announced.
TEST(EngineDocs, ReadGivesNumberedBlocksRangesAndTheAskedSections) {
  QuillmarkEngine engine;
  const auto doc = fixture(engine);
  auto all = engine.ok("docs", {"read", doc, "--comments", "--revisions", "--styles", "--header-footer", "--sections",
                                "--fields", "--notes", "--properties"});
  ASSERT_TRUE(all.is_object()) << all.dump();
  // Two headings, the payment paragraph, the list item, the table, three empty paragraphs and the
  // closing line make nine. The table counts as one block, its cell paragraphs do not add to the
  // number, and the header is no block.
  EXPECT_EQ(all["block_count"], 9);
  const auto& blocks = all["blocks"];
  EXPECT_EQ(blocks[0]["heading"], 1);
  // The paragraph is stored as three runs, the middle one bold; the plain text must join them
  // without gaps or lost spaces.
  EXPECT_EQ(blocks[1]["text"], "Payment is due in 30 days after delivery.");
  EXPECT_EQ(blocks[2]["list"]["level"], 0);
  EXPECT_EQ(blocks[3]["heading"], 3);
  EXPECT_EQ(blocks[4]["type"], "table");
  EXPECT_EQ(blocks[4]["cells"], oxv::Json::parse(R"([["Item", "Price"], ["Pen", "2"]])"));
  // A whole answer leaves the key out instead of setting it to false, so the test looks for the
  // key and not for its value.
  EXPECT_FALSE(all.contains("truncated"));
  EXPECT_EQ(all["properties"]["title"], "Quarterly");
  EXPECT_EQ(all["properties"]["author"], "Ann");
  EXPECT_EQ(all["headers_footers"][0]["text"], "Confidential");
  EXPECT_EQ(all["sections"].size(), 1u);
  EXPECT_TRUE(all["sections"][0]["page"].contains("width_mm"));
  // The sample has no comments, revisions, fields or notes, yet a section that was asked for must
  // be an array. A missing key would read as null here and fail the check.
  for (const char* key : {"comments", "revisions", "fields", "notes"}) EXPECT_TRUE(all[key].is_array()) << key;
  EXPECT_TRUE(all["styles"].is_array() && !all["styles"].empty());

  // a range with HTML, and a text bound that says it cut
  auto part = engine.ok("docs", {"read", doc, "--range", "1-2", "--html"});
  // The range counts from 0 and includes both ends: "1-2" gives the payment paragraph and the list
  // item. The size is asserted first because the lines below index into the array.
  ASSERT_EQ(part["blocks"].size(), 2u);
  EXPECT_EQ(part["blocks"][0]["index"], 1);
  EXPECT_EQ(part["blocks"][0]["html"], "<p>Payment is due in <b>30 days</b> after delivery.</p>");
  // Unlike a section that was asked for and has nothing in it, one that was not asked for does not
  // appear at all.
  EXPECT_FALSE(part.contains("comments"));
  auto cut = engine.ok("docs", {"read", doc, "--max-chars", "10"});
  EXPECT_EQ(cut["truncated"], true);
  // "Intro" uses 5 of the 10 characters and the next paragraph has 41, so the cut must come by
  // then. Only the last block is measured here, not the sum over all blocks.
  EXPECT_EQ(cut["blocks"].back()["text"].get<std::string>().size() <= 10, true);
}

// The extra paragraphs go in just before the body's last element, the section properties, so they
// follow "The end." and leave the sample's own block numbers as they were. The heading jump and
// the run of empty paragraphs come from the sample itself.
TEST(EngineDocs, CheckReportsHeadingJumpsEmptyRunsAndBrokenLinks) {
  QuillmarkEngine engine;
  const auto doc = fixture(engine);
  // a link to a bookmark that does not exist and a duplicate bookmark, added to the fixture's body
  python_check(R"PY(
import sys, docx, copy
from docx.oxml import parse_xml
d = docx.Document(sys.argv[1])
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
body = d.element.body
for xml in ['<w:p %s><w:hyperlink w:anchor="nowhere"><w:r><w:t>see below</w:t></w:r></w:hyperlink></w:p>' % W,
            '<w:p %s><w:bookmarkStart w:id="1" w:name="dup"/><w:bookmarkEnd w:id="1"/></w:p>' % W,
            '<w:p %s><w:bookmarkStart w:id="2" w:name="dup"/><w:bookmarkEnd w:id="2"/></w:p>' % W]:
    body.insert(len(body) - 1, parse_xml(xml))
d.save(sys.argv[1])
)PY",
               {engine.file(doc).string()});
  auto answer = engine.ok("docs", {"check", doc});
  std::vector<std::string> codes;
  // Only the presence of each expected code matters below; the order of the findings and any
  // further ones are left open.
  for (const auto& f : answer["findings"]) codes.push_back(f["code"]);
  for (const char* expected : {"heading_level_jump", "empty_paragraphs", "broken_internal_link", "duplicate_bookmark"}) {
    EXPECT_NE(std::find(codes.begin(), codes.end(), expected), codes.end()) << expected << " in " << answer.dump();
  }
  // This loop would pass without a single matching finding, so it depends on the check above
  // having required one. Block 3 is "Details", a level 3 heading that follows the level 1 heading
  // in block 0.
  for (const auto& f : answer["findings"]) {
    if (f["code"] == "heading_level_jump") {
      EXPECT_EQ(f["block"], 3);
    }
  }
}

// Runs nine operations in one call, each working on the document as the earlier ones left it, then
// compares the result with the source as python-docx sees it and part by part in the two packages.
TEST(EngineDocs, ApplyRunsATableOfOperationsAndKeepsOtherPartsIdentical) {
  QuillmarkEngine engine;
  const auto doc = fixture(engine);
  struct Case {
    oxv::Json op;
    // Searched for as a substring of everything docx_lines prints, so the position in the document
    // is not checked. The comment case repeats "Finis." because adding a comment must leave the
    // paragraph's words unchanged.
    std::string expect_line;  // a line python-docx must see afterwards
  };
  // The order matters. Block 8 is rewritten before the insertion after block 0 moves it to 9, and
  // the comment can find "Finis" only once that text has been set.
  const std::vector<Case> cases = {
      // the find crosses a bold run boundary
      {{{"op", "replace_text"}, {"find", "in 30 days after"}, {"replace", "within 45 days of"}},
       "Payment is due within 45 days of delivery."},
      {{{"op", "set_paragraph_text"}, {"block", 8}, {"text", "Finis."}}, "Finis."},
      {{{"op", "insert_paragraph"}, {"after", 0}, {"text", "Summary"}, {"style", "Heading 2"}}, "Summary"},
      {{{"op", "set_table_cell"}, {"table", 0}, {"row", 1}, {"col", 1}, {"text", "3.50"}}, "Pen|3.50"},
      {{{"op", "insert_table_row"}, {"table", 0}, {"cells", {"Ink", "7"}}}, "Ink|7"},
      {{{"op", "add_comment"}, {"find", "Finis"}, {"text", "Shorter?"}, {"author", "Rev"}}, "Finis."},
  };
  oxv::Json ops = oxv::Json::array();
  for (const auto& c : cases) ops.push_back(c.op);
  // After the insertion the empty paragraphs are blocks 6 to 8, so block 7 is one of them and no
  // expected line is lost.
  ops.push_back({{"op", "delete_paragraph"}, {"block", 7}});
  // "Summary" exists only because an earlier operation inserted it, so this also shows that a
  // later find sees new text.
  ops.push_back({{"op", "format_text"}, {"find", "Summary"}, {"italic", true}});
  // Row 0 goes last, since removing it earlier would move "Pen" from row 1 to row 0 and send the
  // cell edit to the wrong row.
  ops.push_back({{"op", "delete_table_row"}, {"table", 0}, {"row", 0}});
  write_ops(engine, "ops.json", ops);
  auto answer = engine.ok("docs", {"apply", doc, "--ops", "ops.json", "--out", "edited.docx"});
  // Six operations from the table and the three added after it make nine; the count must match the
  // whole list, not just the cases.
  EXPECT_EQ(answer["applied"], ops.size()) << answer.dump();
  EXPECT_EQ(answer["written"], true);
  const std::string lines = docx_lines(engine.file("edited.docx"));
  for (const auto& c : cases) EXPECT_NE(lines.find(c.expect_line), std::string::npos) << c.op.dump() << "\n" << lines;
  EXPECT_EQ(lines.find("Item|Price"), std::string::npos) << lines;

  // the new style and formatting, the comment part with its relationship, and untouched parts
  const std::string parts = python_check(R"PY(
import sys, zipfile, docx
a, b = zipfile.ZipFile(sys.argv[1]), zipfile.ZipFile(sys.argv[2])
changed = sorted(n for n in a.namelist() if a.read(n) != b.read(n))
print("changed", changed)
print("added", sorted(set(b.namelist()) - set(a.namelist())))
d = docx.Document(sys.argv[2])
p = [p for p in d.paragraphs if p.text == "Summary"][0]
print("style", p.style.name, "italic", p.runs[0].italic)
print("comments rel", any(r.reltype.endswith("/comments") for r in d.part.rels.values()))
)PY",
                                         {engine.file(doc).string(), engine.file("edited.docx").string()});
  // The match includes both brackets, so no other part may differ by a single byte. Each of the
  // three has a reason: the content types name the new comments part, the relationships link to
  // it, and the document body holds the edits. The styles part stays the same although "Heading 2"
  // is used for the first time.
  EXPECT_NE(parts.find("changed ['[Content_Types].xml', 'word/_rels/document.xml.rels', 'word/document.xml']"), std::string::npos) << parts;
  EXPECT_NE(parts.find("added ['word/comments.xml']"), std::string::npos) << parts;
  EXPECT_NE(parts.find("style Heading 2 italic True"), std::string::npos) << parts;
  EXPECT_NE(parts.find("comments rel True"), std::string::npos) << parts;
  auto comments = engine.ok("docs", {"read", "edited.docx", "--comments"});
  ASSERT_EQ(comments["comments"].size(), 1u);
  // The anchor is the text that was searched for, "Finis", without the full stop that ends the
  // paragraph.
  EXPECT_EQ(comments["comments"][0]["anchor"], "Finis");
  EXPECT_EQ(comments["comments"][0]["author"], "Rev");
}

// Walks one list of three operations, the middle one impossible, through each failure mode. The
// source is edited only in the last step, because the comparisons with `before` need it unchanged
// until then.
TEST(EngineDocs, ApplyFailureModesWriteNothingOrWhatTheyReport) {
  QuillmarkEngine engine;
  const auto doc = fixture(engine);
  const std::string before = oxv::testing::read_file(engine.file(doc));
  // In the mixed list this is operation 0, the failing one is 1 and the block 8 edit is 2. Having
  // a good operation on each side of the failure tells skipping it apart from stopping at it.
  const oxv::Json good = {{"op", "replace_text"}, {"find", "Intro"}, {"replace", "Opening"}};
  const oxv::Json missing = {{"op", "replace_text"}, {"find", "no such words"}, {"replace", "x"}};
  const oxv::Json later = {{"op", "set_paragraph_text"}, {"block", 8}, {"text", "Closing."}};

  // an unknown operation is refused by name before anything runs
  write_ops(engine, "unknown.json", oxv::Json::array({good, {{"op", "explode"}}}));
  auto unknown = engine.run("docs", {"apply", doc, "--ops", "unknown.json"});
  ASSERT_FALSE(unknown.has_value());
  // The valid operation stands first in the list, so an engine that checked names only on reaching
  // them would already have worked on the document.
  EXPECT_NE(unknown.error().find("unknown_operation"), std::string::npos) << unknown.error();
  EXPECT_NE(unknown.error().find("explode"), std::string::npos) << unknown.error();

  // default: one failing operation fails the call
  write_ops(engine, "mixed.json", oxv::Json::array({good, missing, later}));
  // No --out is given, so a partial result would land in the source itself. The byte comparison
  // after the dry run covers this call and the unknown operation too.
  auto strict = engine.run("docs", {"apply", doc, "--ops", "mixed.json"});
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().find("no such words"), std::string::npos) << strict.error();

  // a dry run reports and writes nothing
  auto dry = engine.ok("docs", {"apply", doc, "--ops", "mixed.json", "--dry-run", "--best-effort"});
  EXPECT_EQ(dry["written"], false);
  // Operations 0 and 2 count as applied even though nothing is saved: the dry run reports what the
  // real call would do.
  EXPECT_EQ(dry["applied"], 2);
  EXPECT_EQ(oxv::testing::read_file(engine.file(doc)), before);

  // best effort skips the failure and keeps going; stop-on-error keeps only what came before it
  auto best = engine.ok("docs", {"apply", doc, "--ops", "mixed.json", "--best-effort", "--out", "best.docx"});
  EXPECT_EQ(best["failed"], 1);
  // The results keep one slot for each operation, failed ones included, so index 1 is still the
  // one that found nothing.
  EXPECT_EQ(best["results"][1]["error"]["code"], "not_found");
  auto stop = engine.ok("docs", {"apply", doc, "--ops", "mixed.json", "--stop-on-error", "--out", "stop.docx"});
  // The two ones mean different things: one operation was applied, and the operation at index 1,
  // counted from 0, is where it stopped. The call still succeeds and writes its file.
  EXPECT_EQ(stop["applied"], 1);
  EXPECT_EQ(stop["stopped_at"], 1);
  const std::string best_lines = docx_lines(engine.file("best.docx"));
  const std::string stop_lines = docx_lines(engine.file("stop.docx"));
  EXPECT_NE(best_lines.find("Opening"), std::string::npos);
  EXPECT_NE(best_lines.find("Closing."), std::string::npos);
  EXPECT_NE(stop_lines.find("Opening"), std::string::npos);
  // Operation 2 would have worked on its own, so the missing "Closing." shows that nothing after
  // the failure was run.
  EXPECT_EQ(stop_lines.find("Closing."), std::string::npos);
  EXPECT_EQ(oxv::testing::read_file(engine.file(doc)), before) << "--out must leave the source alone";

  // --out over an existing file needs --force; in place edits the source
  auto exists = engine.run("docs", {"apply", doc, "--ops", "mixed.json", "--best-effort", "--out", "best.docx"});
  // best.docx is there from the best-effort call above, so this check depends on that call having
  // run first.
  ASSERT_FALSE(exists.has_value());
  EXPECT_NE(exists.error().find("output_exists"), std::string::npos);
  // The default mode refuses a list with any failure, so the edit in place needs a list of its own
  // that holds only the good operation.
  write_ops(engine, "good.json", oxv::Json::array({good}));
  engine.ok("docs", {"apply", doc, "--ops", "good.json"});
  EXPECT_NE(docx_lines(engine.file(doc)).find("Opening"), std::string::npos);
}

// What fields show: a simple field in block 0, a table of contents whose result runs from block 1 into
// block 2, and block 3 with the same words outside any field.
const char* kFieldsScript = R"PY(
import sys, docx
from docx.oxml import parse_xml
d = docx.Document()
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
fc = lambda kind: '<w:r><w:fldChar w:fldCharType="%s"/></w:r>' % kind
t = lambda text: '<w:r><w:t xml:space="preserve">%s</w:t></w:r>' % text
body = d.element.body
for xml in ['<w:p %s>%s<w:fldSimple w:instr=" DOCPROPERTY Port "><w:r><w:t>Oslo</w:t></w:r></w:fldSimple>%s</w:p>' % (W, t("Harbour "), t(" opens.")),
            '<w:p %s>%s%s<w:r><w:instrText> TOC \\o "1-3" </w:instrText></w:r>%s%s</w:p>' % (W, t("Plan: "), fc("begin"), fc("separate"), t("Oslo quay")),
            '<w:p %s>%s%s%s</w:p>' % (W, t("Bergen quay"), fc("end"), t(" (contents)")),
            '<w:p %s>%s</w:p>' % (W, t("The Oslo quay is rebuilt."))]:
    body.insert(len(body) - 1, parse_xml(xml))
d.save(sys.argv[1])
)PY";

// Text shown by a field is its computed result, so a replacement must pass over it and name the
// field. Each case is tried dry first, then for real if it is not refused, and the source is never
// written, which keeps the cases independent.
TEST(EngineDocs, ReplacementsLeaveWhatFieldsShowAndSaySo) {
  QuillmarkEngine engine;
  python_check(kFieldsScript, {engine.file("fields.docx").string()});
  const std::string before = oxv::testing::read_file(engine.file("fields.docx"));
  // The instruction as the engine reports it, without the spaces that surround it in the fixture's
  // XML.
  const std::string toc = R"(TOC \o "1-3")";
  struct Case {
    std::string find;
    bool all;
    int replaced;                      // 0: refused as a field result
    std::vector<std::pair<int, std::string>> skipped;  // block and field instruction; for a refusal, the named one
  };
  // With "Oslo" and `all` false, the matches in blocks 0 and 1 are skipped without using up the
  // single replacement, which then falls on block 3. With "quay" and `all` true, blocks 1 and 2
  // are skipped and again only block 3 changes. The last two finds match nowhere outside a field's
  // result, so the operation is refused.
  const std::vector<Case> cases = {
      {"Oslo", false, 1, {{0, "DOCPROPERTY Port"}, {1, toc}}},
      {"quay", true, 1, {{1, toc}, {2, toc}}},
      {"Oslo opens", false, 0, {{0, "DOCPROPERTY Port"}}},  // half in the field's result
      {"Bergen", true, 0, {{2, toc}}},                      // in the part of the result in the next paragraph
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.find);
    write_ops(engine, "ops.json", oxv::Json::array({{{"op", "replace_text"}, {"find", c.find}, {"replace", "X"}, {"all", c.all}}}));
    // Uses run and not ok, since a refusal is an expected outcome for half of the cases and its
    // text is needed below.
    auto dry = engine.run("docs", {"apply", "fields.docx", "--ops", "ops.json", "--dry-run"});
    if (c.replaced == 0) {
      ASSERT_FALSE(dry.has_value());
      const std::string& text = dry.error();
      // The error text may have words before the JSON, so parsing starts at the first brace.
      // Without one, find gives npos, on which substr would throw; min turns that into the text's
      // length, the parser gets nothing, and with exceptions off it returns a value that is no
      // object, which the next line reports.
      const auto answer = oxv::Json::parse(text.substr(std::min(text.find('{'), text.size())), nullptr, false);
      ASSERT_TRUE(answer.is_object()) << text;
      EXPECT_EQ(answer["error"]["details"]["code"], "field_result") << text;
      const std::string message = answer["error"]["message"];
      // For the find "Oslo opens" the message must contain: the field "DOCPROPERTY Port" (block
      // 0). A reader of the error can then tell which field stands in the way.
      EXPECT_NE(message.find("the field \"" + c.skipped[0].second + "\" (block " + std::to_string(c.skipped[0].first) + ")"),
                std::string::npos) << message;
      // A refused operation has no result entry and no edited file to look at, so the rest of the
      // loop does not apply to it.
      continue;
    }
    ASSERT_TRUE(dry.has_value()) << dry.error();
    const auto& result = (*dry)["results"][0];
    EXPECT_EQ(result["replaced"], c.replaced) << result.dump();
    // The key may be absent when nothing was skipped. It is tested first because `result` is
    // const, and indexing a const object with a missing key is not allowed.
    const oxv::Json skipped = result.contains("skipped_in_fields") ? result["skipped_in_fields"] : oxv::Json::array();
    ASSERT_EQ(skipped.size(), c.skipped.size()) << result.dump();
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
      EXPECT_EQ(skipped[i]["block"], c.skipped[i].first) << result.dump();
      EXPECT_EQ(skipped[i]["field"], c.skipped[i].second) << result.dump();
    }
    // the edit itself answers as its dry run did and leaves the fields' results alone
    auto real = engine.ok("docs", {"apply", "fields.docx", "--ops", "ops.json", "--out", "out.docx", "--force"});
    // Whole entries are compared, so the counts and the skipped fields must agree with the dry
    // run. The call above needs --force because out.docx may be left from the previous case.
    EXPECT_EQ(real["results"][0], result);
    // Collects every text element from the XML itself, because python-docx leaves the content of a
    // simple field out of a paragraph's text, and "Oslo" in block 0 would not show.
    EXPECT_EQ(python_check(R"PY(
import sys, zipfile, xml.etree.ElementTree as ET
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
body = ET.fromstring(zipfile.ZipFile(sys.argv[1]).read("word/document.xml")).find(W + "body")
for p in body.iter(W + "p"): print("".join(t.text or "" for t in p.iter(W + "t")))
)PY",
                           {engine.file("out.docx").string()}),
              c.find == "Oslo" ? "Harbour Oslo opens.\nPlan: Oslo quay\nBergen quay (contents)\nThe X quay is rebuilt.\n"
                               : "Harbour Oslo opens.\nPlan: Oslo quay\nBergen quay (contents)\nThe Oslo X is rebuilt.\n");
  }
  // Compared with == inside EXPECT_TRUE, so a failure prints the message and not two zip files'
  // worth of bytes.
  EXPECT_TRUE(oxv::testing::read_file(engine.file("fields.docx")) == before) << "dry runs and --out leave the source alone";
}

// A body of 60,000 blocks (word/document.xml of some 13 MB): headings, list items, paragraphs with a
// simple and a complex field, a 3x3 table every 50 blocks and a content control of two paragraphs at
// every 1000th block from 500.
const char* kLargeBodyScript = R"PY(
import sys, zipfile, io, docx
def run(t, bold=False):
    t = str(t)
    keep = ' xml:space="preserve"' if t != t.strip() else ''
    return '<w:r>' + ('<w:rPr><w:b/></w:rPr>' if bold else '') + '<w:t%s>%s</w:t></w:r>' % (keep, t)
def para(i):
    if i % 10 == 0:
        return '<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr>%s</w:p>' % run("Section %d" % i)
    if i % 10 == 5:
        return '<w:p><w:pPr><w:pStyle w:val="ListBullet"/><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr>%s</w:p>' % run("point %d" % i)
    if i % 10 == 7:
        return ('<w:p>%s<w:fldSimple w:instr=" PAGE ">%s</w:fldSimple>%s<w:r><w:fldChar w:fldCharType="begin"/></w:r>'
                '<w:r><w:instrText> DATE </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>%s'
                '<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>') % (run("Page "), run(i), run(" of "), run("May"))
    return '<w:p>%s%s%s</w:p>' % (run("Paragraph %d: the quay " % i), run("is rebuilt", True), run(" in two summers &amp; the cranes are sold."))
parts, i = [], 0
while i < 60000:
    if i % 50 == 49:
        rows = ''.join('<w:tr>' + ''.join('<w:tc><w:p>%s</w:p></w:tc>' % run("r%dc%d %d" % (r, c, i)) for c in range(3)) + '</w:tr>' for r in range(3))
        parts.append('<w:tbl><w:tblPr><w:tblStyle w:val="TableGrid"/></w:tblPr>%s</w:tbl>' % rows)
    elif i % 1000 == 500:
        parts.append('<w:sdt><w:sdtPr><w:alias w:val="box"/></w:sdtPr><w:sdtContent><w:p>%s</w:p><w:p>%s</w:p></w:sdtContent></w:sdt>'
                     % (run("control %d" % i), run("control %d" % (i + 1))))
        i += 1
    else:
        parts.append(para(i))
    i += 1
base = io.BytesIO()
d = docx.Document(); d.add_paragraph("", style="List Bullet"); d.save(base)
src = zipfile.ZipFile(base)
xml = src.read('word/document.xml').decode()
xml = xml[:xml.index('<w:body>') + 8] + ''.join(parts) + xml[xml.index('<w:sectPr'):]
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for item in src.infolist():
        z.writestr(item, xml if item.filename == 'word/document.xml' else src.read(item.filename))
print(len(xml.encode()))
)PY";

// Checks that block numbers, table numbers and style counts stay right far into a big body. In the
// script the loop counter equals the block index, so each expected value can be worked out from
// its number.
TEST(EngineDocs, ReadOfALargeBodyAnswersBlockByBlock) {
  QuillmarkEngine engine;
  const std::string size = python_check(kLargeBodyScript, {engine.file("large.docx").string()});
  // The script prints the size of the XML in bytes, and stoll stops at the newline after it. The
  // bound makes sure the fixture is really large before the reads below are judged.
  EXPECT_GT(std::stoll(size), 12'000'000);

  // the default answer: the first blocks up to the text bound, and the count of all
  auto head = engine.ok("docs", {"read", "large.docx"});
  EXPECT_EQ(head["block_count"], 60000);
  // The whole object is compared, so an extra key would fail. The style appears under its name,
  // "heading 1", and not under its id, "Heading1".
  EXPECT_EQ(head["blocks"][0], oxv::Json::parse(R"({"index":0,"type":"paragraph","style":"heading 1","heading":1,"text":"Section 0"})"));
  EXPECT_EQ(head["blocks"][5], oxv::Json::parse(R"({"index":5,"type":"paragraph","style":"List Bullet","list":{"level":0,"numId":1},"text":"point 5"})"));
  EXPECT_EQ(head["truncated"], true);
  // Where to read on depends on how the answer ended. If the last block, say 900, is whole, the
  // next range starts at 901; if that block was itself cut, it must be read again from 900. The
  // range ends at 59999 because the indexes start at 0.
  const int next = head["blocks"].back()["index"].get<int>() + (head["blocks"].back().contains("truncated") ? 0 : 1);
  EXPECT_NE(head["note"].get<std::string>().find("--range " + std::to_string(next) + "-59999"), std::string::npos) << head["note"];

  // blocks deep in the body: a table with its number, a content control's paragraphs, the last table
  const std::string row = R"([["r0c0 N","r0c1 N","r0c2 N"],["r1c0 N","r1c1 N","r1c2 N"],["r2c0 N","r2c1 N","r2c2 N"]])";
  // Fills the block number into the nine cells: "r0c0 N" becomes "r0c0 30499". Searching on from
  // the same position is enough, since digits now follow the space and " N" no longer matches
  // there.
  const auto cells = [&](const std::string& n) {
    std::string text = row;
    for (std::size_t at = text.find(" N"); at != std::string::npos; at = text.find(" N", at)) text.replace(at + 1, 1, n);
    return oxv::Json::parse(text);
  };
  struct Sample {
    std::string range;
    std::vector<oxv::Json> blocks;
  };
  // Tables stand at blocks 49, 99, 149 and so on, so the one at 30499 has number (30499 - 49) / 50
  // = 609 and the last, at 59999, has 1199. The content control at 30500 is no block of its own;
  // its two paragraphs take 30500 and 30501. A field shows its result and not its instruction, and
  // a plain paragraph carries no style key.
  const std::vector<Sample> samples = {
      {"30499-30502",
       {{{"index", 30499}, {"type", "table"}, {"table", 609}, {"rows", 3}, {"cols", 3}, {"cells", cells("30499")}},
        {{"index", 30500}, {"type", "paragraph"}, {"text", "control 30500"}},
        {{"index", 30501}, {"type", "paragraph"}, {"text", "control 30501"}},
        {{"index", 30502}, {"type", "paragraph"}, {"text", "Paragraph 30502: the quay is rebuilt in two summers & the cranes are sold."}}}},
      {"59997-",
       {{{"index", 59997}, {"type", "paragraph"}, {"text", "Page 59997 of May"}},
        {{"index", 59998}, {"type", "paragraph"}, {"text", "Paragraph 59998: the quay is rebuilt in two summers & the cranes are sold."}},
        {{"index", 59999}, {"type", "table"}, {"table", 1199}, {"rows", 3}, {"cols", 3}, {"cells", cells("59999")}}}},
  };
  for (const auto& s : samples) {
    auto part = engine.ok("docs", {"read", "large.docx", "--range", s.range});
    EXPECT_EQ(part["block_count"], 60000);
    EXPECT_EQ(part["blocks"], oxv::Json(s.blocks)) << s.range;
    // A range deep in the body must come back whole, which shows that the text bound counts what
    // is returned and not the blocks passed over before it.
    EXPECT_FALSE(part.contains("truncated")) << s.range;
  }

  // the sections that look at the whole body still see all of it: every paragraph's style counted
  auto whole = engine.ok("docs", {"read", "large.docx", "--range", "7", "--styles", "--sections"});
  // Only block 7 was asked for, yet the counts cover the body with its table cells. 1,200 tables
  // leave 58,800 body paragraphs and add 1,200 x 9 = 10,800 in cells, 69,600 in all. Every tenth
  // block would be a heading, but 60 of those places hold content controls, so 5,940 remain.
  // Taking away these and the 6,000 list items leaves 57,660 in Normal.
  EXPECT_EQ(whole["styles"], oxv::Json::parse(R"([
      {"id":"Normal","name":"Normal","type":"paragraph","uses":57660,"defined":true},
      {"id":"ListBullet","name":"List Bullet","type":"paragraph","uses":6000,"defined":true},
      {"id":"Heading1","name":"heading 1","type":"paragraph","uses":5940,"defined":true},
      {"id":"TableGrid","name":"Table Grid","type":"table","uses":1200,"defined":true}])"));
  ASSERT_EQ(whole["sections"].size(), 1u);
  // The only section's properties stand at the end of the body and not in a paragraph, so no block
  // ends it.
  EXPECT_TRUE(whole["sections"][0]["ends_at_block"].is_null());
}

// Makes three tracked edits, checks their markup, then resolves them both ways: accepting must
// give the edited text and rejecting the source's lines.
TEST(EngineDocs, TrackedEditsAreRevisionsThatAcceptAndRejectResolve) {
  QuillmarkEngine engine;
  const auto doc = fixture(engine);
  write_ops(engine, "ops.json",
            oxv::Json::array({{{"op", "replace_text"}, {"find", "30 days"}, {"replace", "45 days"}},
                              {{"op", "insert_paragraph"}, {"after", 1}, {"text", "Added clause."}},
                              {{"op", "delete_paragraph"}, {"block", 9}}}));
  auto answer = engine.ok("docs", {"apply", doc, "--ops", "ops.json", "--track", "--author", "Tess", "--out", "tracked.docx"});
  // The replacement takes a deletion and an insertion, and the added and the removed paragraph one
  // revision each at least. Paragraph marks may bring more, so this is a lower bound.
  EXPECT_GE(answer["revisions_added"].get<int>(), 4) << answer.dump();
  const std::string xml = python_check(R"PY(
import sys, docx
d = docx.Document(sys.argv[1])
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
body = d.element.body
ins = body.findall(".//" + W + "ins"); dels = body.findall(".//" + W + "del")
print("authors", sorted({e.get(W + "author") for e in ins + dels}))
print("dated", all(e.get(W + "date") for e in ins + dels))
print("deleted", "".join(t.text for t in body.iter(W + "delText")))
print("inserted", "".join(t.text for e in ins for t in e.iter(W + "t")))
)PY",
                                       {engine.file("tracked.docx").string()});
  EXPECT_NE(xml.find("authors ['Tess']"), std::string::npos) << xml;
  EXPECT_NE(xml.find("dated True"), std::string::npos) << xml;
  // The removed words stay in the file as deleted text, in document order. "The end." was block 8
  // in the source; the paragraph inserted after block 1 made it block 9, the number the delete
  // operation uses.
  EXPECT_NE(xml.find("deleted 30 daysThe end."), std::string::npos) << xml;
  EXPECT_NE(xml.find("inserted 45 daysAdded clause."), std::string::npos) << xml;

  write_ops(engine, "accept.json", oxv::Json::array({{{"op", "accept_all_revisions"}}}));
  write_ops(engine, "reject.json", oxv::Json::array({{{"op", "reject_all_revisions"}}}));
  engine.ok("docs", {"apply", "tracked.docx", "--ops", "accept.json", "--out", "accepted.docx"});
  engine.ok("docs", {"apply", "tracked.docx", "--ops", "reject.json", "--out", "rejected.docx"});
  const std::string accepted = docx_lines(engine.file("accepted.docx"));
  // Matching across the line break also checks that the new clause directly follows the payment
  // paragraph.
  EXPECT_NE(accepted.find("Payment is due in 45 days after delivery.\nAdded clause."), std::string::npos) << accepted;
  EXPECT_EQ(accepted.find("The end."), std::string::npos) << accepted;
  // Equality over all lines means that rejecting brings back the deleted paragraph, drops the
  // inserted one and leaves no stray empty paragraph behind. Formatting is not compared.
  EXPECT_EQ(docx_lines(engine.file("rejected.docx")), docx_lines(engine.file(doc)));
  EXPECT_TRUE(engine.ok("docs", {"read", "accepted.docx", "--revisions"})["revisions"].empty());
}

// The two versions differ in one word, one removed paragraph and one added paragraph, so the
// redline should show just these and leave the shared text unmarked.
TEST(EngineDocs, CompareWritesARedlineOfWordChanges) {
  QuillmarkEngine engine;
  const char* script = R"PY(
import sys, docx
for path, words, middle in [(sys.argv[1], "pays 100 euros within 30 days", "This clause goes away."),
                            (sys.argv[2], "pays 120 euros within 30 days", None)]:
    d = docx.Document()
    d.add_heading("Contract", 1)
    d.add_paragraph("The buyer " + words + ".")
    if middle: d.add_paragraph(middle)
    d.add_paragraph("Closing words.")
    if not middle: d.add_paragraph("A new final clause.")
    d.save(path)
)PY";
  python_check(script, {engine.file("v1.docx").string(), engine.file("v2.docx").string()});
  // A fixed author and date make the revision attributes predictable, so they can be compared
  // exactly below.
  auto answer = engine.ok("docs", {"compare", "v1.docx", "v2.docx", "--out", "red.docx", "--author", "Cmp", "--date",
                                   "2024-05-01T10:00:00Z"});
  // The insertions are "120" and the final clause; the deletions are "100" and the middle clause.
  EXPECT_EQ(answer["insertions"], 2) << answer.dump();
  EXPECT_EQ(answer["deletions"], 2) << answer.dump();
  auto revisions = engine.ok("docs", {"read", "red.docx", "--revisions"})["revisions"];
  std::string deleted;
  std::string inserted;
  // Whatever is not of type "deletion" is gathered as inserted, so an unexpected kind of revision
  // with text would show up in the comparison of the two strings.
  for (const auto& r : revisions) {
    EXPECT_EQ(r["author"], "Cmp");
    EXPECT_EQ(r["date"], "2024-05-01T10:00:00Z");
    // Author and date are checked before this line, so they must also be right on a revision that
    // has no text.
    if (!r.contains("text")) continue;
    (r["type"] == "deletion" ? deleted : inserted) += r["text"].get<std::string>() + "|";
  }
  // "100" stands alone because the comparison marks single words and not the whole sentence. The
  // bar ends each piece, so two pieces run together would not pass.
  EXPECT_EQ(deleted, "100|This clause goes away.|");
  EXPECT_EQ(inserted, "120|A new final clause.|");

  // identical documents give no revisions
  auto same = engine.ok("docs", {"compare", "v1.docx", "v1.docx", "--out", "same.docx"});
  EXPECT_EQ(same["identical"], true);
}

// Builds documents from Markdown and from HTML and reads them back with python-docx, to see real
// styles, list levels and links and not just text that looks right.
TEST(EngineDocs, CreateFromMarkdownGivesRealHeadingsListsAndTables) {
  QuillmarkEngine engine;
  oxv::testing::write_file(engine.file("in.md"),
                           "# Plan\n\nSome **bold** text and a [link](https://example.com).\n\n## Steps\n\n"
                           "- alpha\n- beta\n  - nested\n\n1. one\n2. two\n\n| Name | Qty |\n|---|---|\n| Pen | 2 |\n\n"
                           "> quoted\n\n```\ncode here\n```\n");
  auto answer = engine.ok("create", {"--type", "docx", "--from", "in.md", "--out", "plan.docx"});
  EXPECT_EQ(answer["headings"], 2) << answer.dump();
  // Prints style, text and list level for each paragraph. The level is empty where a paragraph has
  // no numbering, which is why the heading lines expected below end in a bar and a space.
  const std::string seen = python_check(R"PY(
import sys, docx
d = docx.Document(sys.argv[1])
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
for p in d.paragraphs:
    lvl = p._p.find(".//" + W + "ilvl")
    print(p.style.name, "|", p.text, "|", "" if lvl is None else lvl.get(W + "val"))
print("bold", [r.text for p in d.paragraphs for r in p.runs if r.bold])
print("table", [[c.text for c in row.cells] for row in d.tables[0].rows])
print("links", [r.target_ref for r in d.part.rels.values() if r.is_external])
)PY",
                                      {engine.file("plan.docx").string()});
  // "nested" keeps the style of its parent list and differs only by level 1. The bold entry is
  // left open at its end, so further bold runs after the first are allowed.
  for (const char* line : {"Heading 1 | Plan | \n", "Heading 2 | Steps | \n", "List Bullet | alpha | 0\n",
                           "List Bullet | nested | 1\n", "List Number | two | 0\n", "Quote | quoted |", "| code here |",
                           "bold ['bold'",
                           "table [['Name', 'Qty'], ['Pen', '2']]", "links ['https://example.com']"}) {
    EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
  }
  // restricted HTML: unclosed items and cells still nest right, scripts give no text
  oxv::testing::write_file(engine.file("in.html"),
                           "<h2>Hi</h2><p>A <b>b</b><ul><li>x<li>y</ul><table><tr><th>H<th>I<tr><td>1<td>2</table>"
                           "<script>alert(1)</script>");
  engine.ok("create", {"--type", "docx", "--from", "in.html", "--out", "html.docx"});
  const std::string html = docx_lines(engine.file("html.docx"));
  // The four texts must be separate paragraphs in this order, although neither list item is closed
  // and the paragraph before the list is not either.
  EXPECT_NE(html.find("Hi\nA b\nx\ny\n"), std::string::npos) << html;
  EXPECT_NE(html.find("H|I\n1|2"), std::string::npos) << html;
  EXPECT_EQ(html.find("alert"), std::string::npos) << html;
}

// Covers the three kinds of template in turn: a Word letter with one set of data and then with
// several records, a workbook, and PDFs joined page by page.
TEST(EngineDocs, MergeFillsSplitPlaceholdersRecordsWorkbooksAndJoinsPdfs) {
  QuillmarkEngine engine;
  python_check(R"PY(
import sys, docx, openpyxl
d = docx.Document()
p = d.add_paragraph("Dear ")
r = p.add_run("{{client."); r.bold = True
p.add_run("name}}, you owe {{amount}}. {{unknown}}")
d.sections[0].header.paragraphs[0].text = "Ref {{ref}}"
d.save(sys.argv[1])
wb = openpyxl.Workbook(); ws = wb.active
ws["A1"] = "Client: {{client.name}}"; ws["B2"] = "{{amount}}"
wb.save(sys.argv[2])
)PY",
               {engine.file("tpl.docx").string(), engine.file("tpl.xlsx").string()});
  oxv::testing::write_file(engine.file("data.json"), R"({"client": {"name": "Ann"}, "amount": 42, "ref": "R-7"})");
  auto filled = engine.ok("merge", {"tpl.docx", "--data", "data.json", "--out", "out.docx"});
  // A JSON value built from a braced string is an array with one element, so this expects
  // ["unknown"] and no other name.
  EXPECT_EQ(filled["unresolved"], (oxv::Json{"unknown"}));
  const std::string letter = python_check(R"PY(
import sys, docx
d = docx.Document(sys.argv[1])
print(d.paragraphs[0].text); print(d.sections[0].header.paragraphs[0].text)
)PY",
                                          {engine.file("out.docx").string()});
  // The name is filled although its placeholder is split over a bold and a plain run, the number
  // becomes text, the header is filled as well, and the placeholder without data stays as written.
  EXPECT_EQ(letter, "Dear Ann, you owe 42. {{unknown}}\nRef R-7\n");
  // The same template and data that passed above now fail, so the difference comes from --strict
  // alone. The check after it makes sure no half-filled letter is left on disk.
  auto strict = engine.run("merge", {"tpl.docx", "--data", "data.json", "--out", "strict.docx", "--strict"});
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().find("{{unknown}}"), std::string::npos) << strict.error();
  EXPECT_FALSE(eds_fs::exists(engine.file("strict.docx")));

  oxv::testing::write_file(engine.file("records.json"),
                           R"({"ref": "R-1", "unknown": "", "records": [{"client": {"name": "Ann"}, "amount": 1},
                                                                         {"client": {"name": "Bob"}, "amount": 2}]})");
  auto mail = engine.ok("merge", {"tpl.docx", "--data", "records.json", "--out", "mail.docx"});
  // Both records go into the one output file, which is why the two letters are looked for in the
  // same text.
  EXPECT_EQ(mail["records"], 2);
  const std::string pages = docx_lines(engine.file("mail.docx"));
  EXPECT_NE(pages.find("Dear Ann, you owe 1. "), std::string::npos) << pages;
  EXPECT_NE(pages.find("Dear Bob, you owe 2. "), std::string::npos) << pages;

  engine.ok("merge", {"tpl.xlsx", "--data", "data.json", "--out", "out.xlsx"});
  // A1 has a placeholder inside other text and B2 consists of nothing else. The printed line looks
  // the same for the number 42 and the text "42", so the type of the cell is not checked.
  EXPECT_EQ(python_check("import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1]).active\n"
                         "print(ws['A1'].value, ws['B2'].value)",
                         {engine.file("out.xlsx").string()}),
            "Client: Ann 42\n");

  // PDFs: the template's pages, then each appended file's pages
  python_check(R"PY(
import sys
def pdf(path, pages):
    objs = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % (3 + i) for i in range(pages)), pages)]
    objs += ["<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"] * pages
    out, offs = "%PDF-1.4\n", []
    for i, o in enumerate(objs):
        offs.append(len(out)); out += "%d 0 obj\n%s\nendobj\n" % (i + 1, o)
    x = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + "".join("%010d 00000 n \n" % o for o in offs)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
    open(path, "w").write(out)
pdf(sys.argv[1], 1); pdf(sys.argv[2], 2)
)PY",
               {engine.file("a.pdf").string(), engine.file("b.pdf").string()});
  // The same file is listed twice and must be added twice, giving 1 + 2 + 2 = 5 pages.
  oxv::testing::write_file(engine.file("append.json"), R"({"append": ["b.pdf", "b.pdf"]})");
  auto joined = engine.ok("merge", {"a.pdf", "--data", "append.json", "--out", "joined.pdf"});
  EXPECT_EQ(joined["pages"]["total"], 5) << joined.dump();
  // Counts the pages with a separate tool, so the total does not rest on the engine's own answer.
  auto info = oxv::process::run({"pdfinfo", engine.file("joined.pdf").string()});
  ASSERT_TRUE(info.has_value() && info->success()) << "pdfinfo is needed (apt-get install poppler-utils)";
  EXPECT_NE(info->out.find("Pages:           5"), std::string::npos) << info->out;
}

// Tries the ways a call can name a file beyond the workspace: an absolute path, a climb with "..",
// a link, an output path, a second input and a data file. Each must be refused with the same code.
TEST(EngineDocs, PathsOutsideTheAllowedRootsAreRefused) {
  QuillmarkEngine engine;
  const auto doc = fixture(engine);
  const eds_fs::path outside = engine.home.root() / "outside";
  eds_fs::create_directories(outside);
  // The file outside is a real, readable document, so a refusal cannot come from a missing or
  // damaged file.
  python_check(kFixtureScript, {(outside / "secret.docx").string()});
  // The link's own path lies inside the workspace and only its target is outside, so a check of
  // the path as written would let it through.
  eds_fs::create_symlink(outside / "secret.docx", engine.file("link.docx"));
  // A valid operation for the apply case below, which leaves the output path as its only reason to
  // be refused.
  oxv::testing::write_file(engine.file("ops.json"), R"([{"op": "replace_text", "find": "Intro", "replace": "X"}])");
  oxv::testing::write_file(outside / "data.json", R"({"append": ["../outside/secret.docx"]})");
  oxv::testing::write_file(engine.file("append.json"), R"({"append": ["link.docx"]})");
  const std::vector<std::pair<std::string, std::vector<std::string>>> refused = {
      {"docs", {"read", (outside / "secret.docx").string()}},
      {"docs", {"read", "link.docx"}},
      {"docs", {"check", "../outside/secret.docx"}},
      {"docs", {"apply", doc, "--ops", "ops.json", "--out", (outside / "out.docx").string()}},
      {"docs", {"compare", doc, "link.docx", "--out", "red.docx"}},
      {"merge", {doc, "--data", (outside / "data.json").string(), "--out", "m.docx"}},
      {"create", {"--type", "docx", "--from", "../outside/data.json", "--out", "c.docx"}},
  };
  for (const auto& [sub, args] : refused) {
    auto result = engine.run(sub, args);
    ASSERT_FALSE(result.has_value()) << sub << " " << args[0] << " " << args[1];
    EXPECT_NE(result.error().find("path_not_allowed"), std::string::npos) << result.error();
  }
  EXPECT_FALSE(eds_fs::exists(outside / "out.docx"));
  // The folder held secret.docx and data.json before the calls, so two entries mean that no call
  // left anything there, under whatever name.
  EXPECT_EQ(std::distance(eds_fs::directory_iterator(outside), eds_fs::directory_iterator()), 2) << "nothing new outside";
}

// Takes Markdown to a Word file and on to a PDF, then reads the page text. List numbers exist only
// once the document is laid out, so "3. third" can be checked here but not in the Word file's own
// text.
TEST(LibreOffice, EngineCreatedDocxOpensWithItsListsTablesAndCode) {
  QuillmarkEngine engine;
  oxv::testing::write_file(engine.file("in.md"),
                           "# Budget\n\nIntro with a [link](https://example.com/a?b=1&c=2) and `code`.\n\n"
                           "3. third\n4. fourth\n   - inner\n\n- loose\n\n| Item | Cost |\n|---|---|\n| Pen & ink | 2 |\n\n"
                           "> a quote\n\n```\nline one\nline <two>\n```\n\n---\n\nThe end.\n");
  engine.ok("create", {"--type", "docx", "--from", "in.md", "--out", "budget.docx"});
  engine.ok("convert", {"budget.docx", "--to", "pdf", "--out", "budget.pdf"});
  const std::string text = oxv::testing::pdf_text(engine.file("budget.pdf"));
  // the numbered list counts from its own start, the nested bullet and the table cells are laid out
  for (const char* piece : {"Budget", "Intro with a link and code.", "3. third", "4. fourth", "inner", "loose",
                            "Pen & ink", "a quote", "line one", "line <two>", "The end."})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << " in\n" << text;
  EXPECT_LT(text.find("line one"), text.find("line <two>"));
}

// Takes one document from a tracked edit and one from a comparison, since both must carry
// revisions that another program understands.
TEST(LibreOffice, EngineTrackedDocxOpensWithItsRevisions) {
  QuillmarkEngine engine;
  const auto doc = fixture(engine);
  write_ops(engine, "ops.json", oxv::Json::array({{{"op", "replace_text"}, {"find", "30 days"}, {"replace", "45 days"}}}));
  engine.ok("docs", {"apply", doc, "--ops", "ops.json", "--track", "--author", "Ann", "--out", "tracked.docx"});
  python_check(R"PY(
import sys, docx
for path, text in [(sys.argv[1], "The buyer pays 100 euros."), (sys.argv[2], "The buyer pays 120 euros.")]:
    d = docx.Document()
    d.add_paragraph(text)
    d.save(path)
)PY",
               {engine.file("v1.docx").string(), engine.file("v2.docx").string()});
  engine.ok("docs", {"compare", "v1.docx", "v2.docx", "--out", "red.docx", "--author", "Cmp"});

  // LibreOffice reads both as its own tracked changes: its flat ODF export lists every change region
  // with its kind and author.
  const eds_fs::path out = engine.workspace / "lo";
  for (const auto& [name, author] : {std::pair<std::string, std::string>{"tracked", "Ann"}, {"red", "Cmp"}}) {
    SCOPED_TRACE(name);
    // The run gets a profile of its own below the test's home, so it neither touches the user's
    // settings nor hands its work to a LibreOffice that is already open.
    auto run = oxv::process::run({"soffice", "--headless", "-env:UserInstallation=file://" + (engine.home.root() / "lo-profile").string(),
                                  "--convert-to", "fodt", "--outdir", out.string(), engine.file(name + ".docx").string()});
    ASSERT_TRUE(run.has_value() && run->success()) << "LibreOffice is needed (apt-get install libreoffice-writer-nogui)";
    // The converter names its output after the input and puts it in the given folder. Flat ODF is
    // a single plain XML file, so searching for strings is enough.
    const std::string flat = oxv::testing::read_file(out / (name + ".fodt"));
    EXPECT_NE(flat.find("<text:tracked-changes"), std::string::npos) << name;
    // Each document replaces one piece of text, "30 days" by "45 days" or "100" by "120", so both
    // an insertion and a deletion have to be there.
    EXPECT_NE(flat.find("<text:insertion>"), std::string::npos) << name;
    EXPECT_NE(flat.find("<text:deletion>"), std::string::npos) << name;
    EXPECT_NE(flat.find("<dc:creator>" + author + "</dc:creator>"), std::string::npos) << name;
  }
}

}  // namespace

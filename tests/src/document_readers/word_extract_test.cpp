/*
 * Builds small DOCX packages in memory and checks what extraction makes of them: the structured
 * JSON, the Markdown, and the messages when input is refused. The first group calls
 * open_ooxml_package and extract_docx through wx_extract and covers part order, Markdown rules,
 * the shared content budget and the limit on the total output. The second group writes files into
 * a workspace and runs the tool on them, comparing its results with direct extraction, with
 * expectations written by python-docx, and with the inspect and outline tools.
 */
#include "document_readers/word_extract.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent/tools/document/document_tools.h"
#include "agent/tools/document/reader_tools.h"
#include "common/text.h"
#include "document_readers/word_body.h"
#include "support/office_docs.h"
#include "support/python_docx_fixtures.h"
#include "support/test_files.h"
#include "support/tool_workspace.h"

namespace doc_tools = agent::tools::document;
using oxv::Json;

namespace {

const std::string kWxNs = "xmlns:w=\"w\" xmlns:r=\"r\"";

std::string wx_body(const std::string& inner) { return "<w:document " + kWxNs + "><w:body>" + inner + "</w:body></w:document>"; }
// The text goes in unescaped, so a test can place a character reference in it, and the broken
// package case "a&#0;b" depends on that.
std::string wx_para(const std::string& text, const std::string& props = "") {
  return "<w:p>" + (props.empty() ? "" : "<w:pPr>" + props + "</w:pPr>") + "<w:r><w:t xml:space=\"preserve\">" + text +
         "</w:t></w:r></w:p>";
}

// The markdown field is the text of the first content block, the one a model reads. The structured
// value has a "markdown" entry of its own, and the two differ once a result is cut, because the
// truncation notice goes only into the content block.
struct WxExtracted {
  Json value;
  std::string markdown;
};

// Opening and extracting both have to succeed here, otherwise the test is marked failed and an
// empty value comes back. A result over the output limit still counts as a success: it arrives as
// a structured value with an "error" entry, which the output limit test relies on.
WxExtracted wx_extract(const std::vector<std::pair<std::string, std::string>>& parts) {
  document_readers::InputDocument input;
  input.path = "/ws/a.docx";
  input.bytes = oxv::testing::office_zip(parts);
  input.sha256 = "00";
  auto package = document_readers::open_ooxml_package(input, document_readers::OoxmlKind::docx);
  EXPECT_TRUE(package) << package.error().message;
  if (!package) return {};
  auto out = document_readers::extract_docx(*package, input);
  EXPECT_TRUE(out) << out.error().message;
  if (!out) return {};
  WxExtracted e;
  e.value = out->structured;
  // A result may have no content block, and indexing an empty list would be undefined, so the
  // Markdown stays empty then.
  if (!out->blocks.empty()) e.markdown = std::get<agent_records::tool::TextBlock>(out->blocks[0]).text;
  return e;
}

// Letters that do not compress 100:1, as real text does not.
std::string wx_varied(std::size_t n, uint32_t seed) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out.push_back(static_cast<char>('a' + (seed >> 16) % 26));
  }
  return out;
}

}  // namespace

TEST(WordExtract, PartsSectionsAndSummary) {
  // The parts are given out of order on purpose. Output goes body, headers, footers, notes, and by
  // name within a section, so header10 comes before header2 because "1" sorts before "2".
  const auto e = wx_extract({{"[Content_Types].xml", "<Types/>"},
                          {"word/document.xml", wx_body(wx_para("Body"))},
                          {"word/header2.xml", "<w:hdr " + kWxNs + ">" + wx_para("H2") + "</w:hdr>"},
                          {"word/header10.xml", "<w:hdr " + kWxNs + ">" + wx_para("H10") + "</w:hdr>"},
                          {"word/footer1.xml", "<w:ftr " + kWxNs + "><w:p/></w:ftr>"},
                          {"word/endnotes.xml", "<w:endnotes " + kWxNs + "><w:endnote w:id=\"1\">" + wx_para("End") + "</w:endnote></w:endnotes>"}});
  EXPECT_EQ(e.value["parts"], Json::parse(R"([{"part":"word/document.xml","section":"body"},{"part":"word/header10.xml","section":"header"},
      {"part":"word/header2.xml","section":"header"},{"part":"word/footer1.xml","section":"footer"},{"part":"word/endnotes.xml","section":"endnotes"}])"));
  // Each header part gets its own "## Headers" line, even when two follow each other. The footer
  // holds only an empty paragraph, so it appears in the parts list but adds nothing to the
  // Markdown, not even a heading.
  EXPECT_EQ(e.markdown,
            "<!-- provenance: part=word/document.xml element=w:p index=1 -->\nBody\n\n"
            "\n## Headers\n\n<!-- provenance: part=word/header10.xml element=w:p index=1 -->\nH10\n\n"
            "\n## Headers\n\n<!-- provenance: part=word/header2.xml element=w:p index=1 -->\nH2\n\n"
            "\n## Endnotes\n\n<!-- provenance: part=word/endnotes.xml element=w:p index=1 container=1 -->\nEnd\n\n");
  EXPECT_EQ(e.value["markdown"], e.markdown);
  // The four paragraphs are the body, both headers and the endnote. The empty one in the footer is
  // not counted.
  EXPECT_EQ(e.value["summary"], Json::parse(R"({"paragraphs":4,"titles_and_headings":0,"list_items":0,"tables":0,"hyperlinks":0,
      "comments":0,"returned_comments":0,"comment_anchors":0,"revisions":0})"));
  EXPECT_EQ(e.value["comments"], Json::array());
  EXPECT_EQ(e.value["truncated"], false);
  EXPECT_EQ(e.value["limits"], Json::parse(R"({"output_chars":5000000,"zip_entries":10000,"zip_total_uncompressed_bytes":536870912,
      "zip_part_bytes":67108864,"compression_ratio":100})"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : e.value.items()) keys.push_back(key);
  // The order of the keys is part of what is tested: they come out in the order in which they were
  // written, with the large "markdown" entry last.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "format", "source", "blocks", "hyperlinks", "comments", "revisions", "parts",
                                            "summary", "risks", "truncated", "limits", "markdown"}));
}

TEST(WordExtract, MarkdownRules) {
  const std::string styles = "<w:styles " + kWxNs + "><w:style w:type=\"paragraph\" w:styleId=\"H3\"><w:name w:val=\"heading 3\"/></w:style>"
                             "<w:style w:type=\"paragraph\" w:styleId=\"H7\"><w:name w:val=\"heading 7\"/></w:style>"
                             "<w:style w:type=\"paragraph\" w:styleId=\"T\"><w:name w:val=\"Title\"/></w:style></w:styles>";
  // The levels are declared out of order, 2 before 0, so they have to be found by their index and
  // not by their position.
  const std::string numbering = "<w:numbering " + kWxNs + "><w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"2\"><w:numFmt w:val=\"lowerRoman\"/></w:lvl>"
                                "<w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl></w:abstractNum><w:num w:numId=\"4\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";
  const std::string rels = "<Relationships><Relationship Id=\"rL\" Type=\"h\" Target=\"https://x.example/a b)\" TargetMode=\"External\"/></Relationships>";
  // A title becomes "#" and a heading of level 7 is held at six marks. A list level indents by two
  // spaces, so level 2 gives four, and any numbered format, here lowerRoman, is written as "1.".
  // The link "go" occurs three times, once inside an insertion, to test both the revision marks
  // and the list of links without duplicates.
  const std::string doc_xml = wx_body(
      wx_para("Big", "<w:pStyle w:val=\"T\"/>") + wx_para("Three", "<w:pStyle w:val=\"H3\"/>") + wx_para("Seven", "<w:pStyle w:val=\"H7\"/>") +
      wx_para("roman", "<w:numPr><w:ilvl w:val=\"2\"/><w:numId w:val=\"4\"/></w:numPr>") +
      wx_para("dot", "<w:numPr><w:numId w:val=\"4\"/></w:numPr>") + wx_para("a_b*c|d") +
      "<w:p><w:ins w:id=\"1\"><w:hyperlink r:id=\"rL\"><w:r><w:t>go</w:t></w:r></w:hyperlink></w:ins>"
      "<w:hyperlink r:id=\"rL\"><w:r><w:t>go</w:t></w:r></w:hyperlink></w:p>" +
      "<w:p><w:hyperlink r:id=\"rL\"><w:r><w:t>go</w:t></w:r></w:hyperlink></w:p>" +
      "<w:tbl><w:tr><w:tc>" + wx_para("a") + "</w:tc><w:tc>" + wx_para("b") + "</w:tc></w:tr><w:tr><w:tc>" + wx_para("x") + wx_para("y") +
      "</w:tc><w:tc/><w:tc>" + wx_para("3") + "</w:tc></w:tr><w:tr><w:tc>" + wx_para("1") + "</w:tc></w:tr></w:tbl>"
      "<w:tbl></w:tbl>");
  const auto e = wx_extract({{"word/document.xml", doc_xml}, {"word/styles.xml", styles}, {"word/numbering.xml", numbering},
                          {"word/_rels/document.xml.rels", rels}});
  // In link targets the space and the closing bracket are percent-encoded, since a bare bracket
  // would end the Markdown link early. The table takes its first row as the header, joins the
  // paragraphs of a cell with <br> and pads the short last row with an empty cell. The self-closed
  // w:tc adds no cell, so "3" stands in column two. A table without rows leaves only its
  // provenance line.
  const std::string expected =
      "<!-- provenance: part=word/document.xml element=w:p index=1 -->\n# Big\n\n"
      "<!-- provenance: part=word/document.xml element=w:p index=2 -->\n### Three\n\n"
      "<!-- provenance: part=word/document.xml element=w:p index=3 -->\n###### Seven\n\n"
      "<!-- provenance: part=word/document.xml element=w:p index=4 -->\n    1. roman\n"
      "<!-- provenance: part=word/document.xml element=w:p index=5 -->\n- dot\n"
      "<!-- provenance: part=word/document.xml element=w:p index=6 -->\na\\_b\\*c\\|d\n\n"
      "<!-- provenance: part=word/document.xml element=w:p index=7 -->\n[{+go+}](https://x.example/a%20b%29)[go](https://x.example/a%20b%29)\n\n"
      "<!-- provenance: part=word/document.xml element=w:p index=8 -->\n[go](https://x.example/a%20b%29)\n\n"
      "<!-- provenance: part=word/document.xml element=w:tbl index=1 -->\n| a | b |\n| --- | --- |\n| x<br>y | 3 |\n| 1 |  |\n\n"
      "<!-- provenance: part=word/document.xml element=w:tbl index=2 -->\n";
  EXPECT_EQ(e.markdown, expected);
  // One entry for the same target and text in one part, however often it occurs.
  EXPECT_EQ(e.value["hyperlinks"].size(), 1u) << e.value["hyperlinks"];
  // The structured data keeps the target as it was written; the encoding belongs to the Markdown
  // alone. The same holds for the revision text, which has no {+ +} around it, and for the block
  // text, which has no backslashes.
  EXPECT_EQ(e.value["hyperlinks"][0]["target"], "https://x.example/a b)");
  EXPECT_EQ(e.value["revisions"][0], Json::parse(R"({"kind":"ins","id":"1","author":null,"date":null,"text":"go",
      "provenance":{"part":"word/document.xml","element":"w:p","index":7}})"));
  EXPECT_EQ(e.value["blocks"][5]["text"], "a_b*c|d");
  EXPECT_EQ(e.value["risks"]["external_relationship_count"], 1);
}

TEST(WordExtract, CommentsAndBudget) {
  std::string comments = "<w:comments " + kWxNs + ">";
  // One comment more than the 128 that are returned. Ids start at 0 while ordinals start at 1, so
  // the one left out has id 128 and ordinal 129, which is the number the notice gives.
  for (int i = 0; i < 129; ++i)
    comments += fmt::format("<w:comment w:id=\"{}\"{}><w:p><w:r><w:t>c_{}</w:t></w:r></w:p></w:comment>", i,
                            i == 0 ? " w:author=\"A*\"" : "", i);
  comments += "</w:comments>";
  auto e = wx_extract({{"word/document.xml", wx_body(wx_para("x"))}, {"word/comments.xml", comments}});
  EXPECT_EQ(e.value["comments"].size(), 128u);
  // The summary tells the comments found from those returned, so a reader can see how many were
  // cut.
  EXPECT_EQ(e.value["summary"]["comments"], 129);
  EXPECT_EQ(e.value["summary"]["returned_comments"], 128);
  EXPECT_EQ(e.value["truncated"], true);
  // The model reads only the Markdown: a cut result names there what it left out.
  EXPECT_NE(e.markdown.find("> [内容已截断]"), std::string::npos);
  EXPECT_NE(e.markdown.find("批注第 129–129 条"), std::string::npos) << e.markdown.substr(e.markdown.size() - 400);
  // The notice is absent from the structured copy of the Markdown.
  EXPECT_EQ(e.value["markdown"].get<std::string>().find("[内容已截断]"), std::string::npos);
  EXPECT_NE(e.markdown.find("\n## Comments\n\n<!-- provenance: part=word/comments.xml element=w:comment index=1 container=0 -->\n"
                            "- [0] c\\_0 (A\\*)\n<!-- provenance: part=word/comments.xml element=w:comment index=2 container=1 -->\n- [1] c\\_1\n"),
            std::string::npos)
      << e.markdown.substr(0, 400);

  // The body overflows the budget: its later blocks go, small ones too; the header is still read while the
  // Markdown holds less than 750,000 characters.
  std::string big;
  // Five hundred paragraphs of 4,000 letters make two million characters, and each block is
  // charged twice, once as Markdown and once as JSON, so the body is cut well before its end. The
  // short paragraph is added last to show that nothing is let in after the first block that did
  // not fit, which would leave an unmarked gap.
  for (int i = 0; i < 500; ++i) big += wx_para(wx_varied(4000, i));
  big += wx_para("small");
  e = wx_extract({{"word/document.xml", wx_body(big)}, {"word/header1.xml", "<w:hdr " + kWxNs + ">" + wx_para("head") + "</w:hdr>"}});
  EXPECT_EQ(e.value["truncated"], true);
  EXPECT_LT(e.value["blocks"].size(), 500u);
  EXPECT_EQ(e.markdown.find("small"), std::string::npos);
  EXPECT_NE(e.markdown.find("## Headers"), std::string::npos);
  // The body's first block left out is the one after those returned (all but the header's one).
  EXPECT_NE(e.markdown.find(fmt::format("word/document.xml（body）从第 {} 块起的内容", e.value["blocks"].size())),
            std::string::npos)
      << e.markdown.substr(e.markdown.size() - 400);
  // The 500 long paragraphs, the short one and the header's one are all counted, whether they were
  // returned or not.
  EXPECT_EQ(e.value["summary"]["paragraphs"], 502);
  const std::size_t chars = oxv::text::char_count(e.markdown);
  // The budget covers the Markdown and the blocks one by one. The compact JSON array adds two
  // brackets and the commas between the blocks, hence the small allowance on the right.
  EXPECT_LE(chars + oxv::text::char_count(oxv::json::compact(e.value["blocks"])), 1'500'000u + 2 + e.value["blocks"].size());

  // Past 750,000 characters of Markdown, later parts are not read at all. Spaces in link targets take
  // three characters each in the Markdown, so the Markdown outgrows the blocks' JSON.
  big.clear();
  // Each link has a target with 4,000 spaces, which become 12,000 characters in the Markdown but
  // stay 4,000 in the JSON. The Markdown can therefore pass 750,000 characters before the two
  // together use up the budget, which plain text could not do.
  for (int i = 0; i < 200; ++i) big += "<w:p><w:hyperlink r:id=\"rS\"><w:r><w:t>go</w:t></w:r></w:hyperlink></w:p>";
  const std::string spaces = "<Relationships><Relationship Id=\"rS\" Target=\"x" + std::string(4000, ' ') + "x\"/></Relationships>";
  e = wx_extract({{"word/document.xml", wx_body(big)}, {"word/_rels/document.xml.rels", spaces},
               {"word/header1.xml", "<w:hdr " + kWxNs + ">" + wx_para("head") + "</w:hdr>"}});
  EXPECT_EQ(e.value["truncated"], true);
  EXPECT_GE(oxv::text::char_count(e.markdown), 750'000u);
  // The header does not even appear in the list of parts, in contrast to the case before, where it
  // was still read. The notice names it as left out entirely.
  EXPECT_EQ(e.value["parts"].size(), 1u);
  EXPECT_NE(e.markdown.find("word/header1.xml（header）全部内容"), std::string::npos);
}

TEST(WordExtract, OutputLimitIsHitAtTheWrittenSize) {
  // Blocks of every kind, with texts that take escapes and characters of several bytes, then empty headers
  // whose long names fill the parts list towards the output limit: the result that writes exactly the
  // limit is returned, one character more is refused.
  const std::string body = wx_body(
      wx_para("Title \"quoted\" \\ back", "<w:numPr><w:numId w:val=\"1\"/></w:numPr>") +
      "<w:p><w:r><w:t>tab</w:t><w:tab/><w:t>汉字 ünï</w:t></w:r><w:hyperlink w:anchor=\"top\"><w:r><w:t>link</w:t></w:r></w:hyperlink>"
      "<w:ins w:id=\"7\" w:author=\"Ann\"><w:r><w:t>added</w:t></w:r></w:ins></w:p>"
      "<w:tbl><w:tr><w:tc>" + wx_para("a|b") + wx_para("c") + "</w:tc><w:tc><w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr>" +
      wx_para("wide") + "</w:tc></w:tr><w:tr><w:tc>" + wx_para("d") + "</w:tc></w:tr></w:tbl>");
  const auto package_with = [&](std::size_t extra) {
    // The filler keeps the package's size at eight digits in "source", so that only the names grow.
    std::vector<std::pair<std::string, std::string>> parts = {{"word/document.xml", body},
                                                              {"word/media/filler.bin", wx_varied(2'000'000, 1)}};
    // The extra characters are spread over the names, at most 1,000 on each, so there is space for
    // 1.9 million. The zero-padded number keeps the names equally long apart from that. An empty
    // header adds its name to the parts list and nothing to the Markdown, so one more character in
    // a name is one more character of output.
    for (int i = 0; i < 1900; ++i) {
      const std::size_t grow = std::min<std::size_t>(extra, 1000);
      extra -= grow;
      parts.emplace_back(fmt::format("word/header{:04}{}.xml", i, std::string(2400 + grow, 'x')), "<w:hdr " + kWxNs + "/>");
    }
    return parts;
  };
  // The limit applies to what is sent in total, so the compact JSON and the Markdown text are
  // added up, even though the JSON already holds a copy of the Markdown.
  const auto written_chars = [](const WxExtracted& e) {
    return oxv::text::char_count(oxv::json::compact(e.value)) + oxv::text::char_count(e.markdown);
  };
  // The first run measures the result without any extra characters, and the distance to the limit
  // is computed from it. The test thus keeps hitting the exact edge when the fixed parts of the
  // output change.
  const auto base = wx_extract(package_with(0));
  ASSERT_EQ(base.value["ok"], true);
  ASSERT_EQ(base.value["blocks"].size(), 3u);
  const std::size_t room = document_readers::kOutputLimitChars - written_chars(base);
  // The difference is unsigned: if the base were already over the limit it would wrap to a huge
  // number and be caught here. The bound also keeps the extra characters below what the names can
  // take.
  ASSERT_LT(room, 1'000'000u);
  struct Case { std::size_t extra; bool refused; } cases[] = {{room, false}, {room + 1, true}};
  for (const auto& c : cases) {
    const auto e = wx_extract(package_with(c.extra));
    if (c.refused) {
      // The refusal replaces the result as a whole: an error code instead of blocks, and no
      // Markdown, rather than a shortened text.
      EXPECT_EQ(e.value["error"], "document_output_limit") << c.extra;
      EXPECT_TRUE(e.markdown.empty());
    } else {
      EXPECT_EQ(e.value["ok"], true) << c.extra;
      EXPECT_EQ(written_chars(e), document_readers::kOutputLimitChars);
    }
  }
}

TEST(WordExtract, EncryptedEntryStopsExtraction) {
  // The package is put together by hand with nothing but a count of one encrypted entry and an
  // empty body part. The count alone has to stop the extraction, with a message that says no
  // decryption is tried.
  document_readers::OoxmlPackage package;
  package.risk.encrypted_entry_count = 1;
  package.parts["word/document.xml"] = {};
  EXPECT_EQ(document_readers::extract_docx(package, document_readers::InputDocument{}).error().message,
            "ooxml_encrypted_part: 文档包含加密 entry，提取已停止且不会尝试解密");
}

// The workspace base supplies the directory and the tool context that the tests below use.
class WordExtractTool : public ::testing::Test, public oxv::testing::ToolWorkspace {};

TEST_F(WordExtractTool, ReadsThroughTheFrame) {
  const std::string bytes = oxv::testing::office_zip({{"word/document.xml", wx_body(wx_para("hello"))}});
  oxv::testing::write_file(ws / "a.docx", bytes);
  const doc_tools::WordExtractTool tool;
  auto out = tool.execute(Json{{"path", "a.docx"}}, context);
  ASSERT_TRUE(out) << out.error().message;
  // The tool is called with a relative path but reports the full one, so the source can be
  // identified without knowing the workspace.
  EXPECT_EQ(out->structured["source"]["path"], (ws / "a.docx").string());
  EXPECT_EQ(out->structured["source"]["size_bytes"], bytes.size());
  EXPECT_EQ(out->structured["blocks"][0]["text"], "hello");
  // The name ends in .docx but the content is a workbook: the kind is decided by the parts in the
  // package and not by the file extension.
  oxv::testing::write_file(ws / "b.docx", oxv::testing::office_zip({{"xl/workbook.xml", "<workbook/>"}}));
  EXPECT_EQ(tool.execute(Json{{"path", "b.docx"}}, context).error().message, "ooxml_wrong_document_type: 需要 docx，实际为 xlsx");
  // The whole input schema is pinned, so a new parameter or a changed description has to be made
  // here as well.
  EXPECT_EQ(tool.descriptor().to_json()["input_schema"],
            Json::parse(R"({"type":"object","additionalProperties":false,"properties":{"path":{"type":"string","minLength":1,
                "description":"DOCX 的工作区相对路径或会话只读参考资料绝对路径"}},"required":["path"]})"));
}

// The body is checked as its text is read, not when the package is opened: a broken package, whichever
// of its parts are broken, must still be refused with the text, and for the first part in name order,
// that checking every part at the open and then extracting gives.
TEST_F(WordExtractTool, BrokenPackagesFailAsWhenCheckedAtTheOpen) {
  using Parts = std::vector<std::pair<std::string, std::string>>;
  const std::string sound = wx_body(wx_para("hello"));
  // The stray element comes after the closed root, so the text has been read in full by the time
  // the error shows. Extraction must still fail and not return what it has.
  const std::string broken = wx_body(wx_para("hello")) + "<x>";
  // Name order decides which error is reported. docProps/app.xml and word/_rels/document.xml.rels
  // both sort before word/document.xml ("_" comes before "d"), so their errors win over a broken
  // body, while word/styles.xml sorts after it and loses.
  struct Case {
    std::string what;
    Parts parts;
  } cases[] = {
      {"markup broken after the text", {{"word/document.xml", broken}}},
      {"a declaration in a comment", {{"word/document.xml", "<!-- <!DOCTYPE x> -->" + sound}}},
      {"an undeclared entity in an attribute", {{"word/document.xml", wx_body("<w:p w:x=\"&nope;\"/>")}}},
      {"an undeclared entity outside the text", {{"word/document.xml", wx_body("<w:p>&nope;</w:p>")}}},
      {"a bad reference in the text", {{"word/document.xml", wx_body(wx_para("a&#0;b"))}}},
      {"an earlier part broken too", {{"docProps/app.xml", "<a>"}, {"word/document.xml", broken}}},
      {"a later part broken too", {{"word/document.xml", broken}, {"word/styles.xml", "<a>"}}},
      {"the styles broken alone", {{"word/document.xml", sound}, {"word/styles.xml", "<a>"}}},
      {"a later part broken alone", {{"word/document.xml", sound}, {"word/zz.xml", "<a>"}}},
      {"broken body under broken relationships", {{"word/_rels/document.xml.rels", "<Relationships><x></Relationships>"},
                                                  {"word/document.xml", broken}}},
      {"a workbook with a broken sheet", {{"xl/workbook.xml", "<workbook/>"}, {"xl/worksheets/sheet1.xml", "<x>"}}},
  };
  const doc_tools::WordExtractTool tool;
  for (const auto& c : cases) {
    // The expected message is not written out but taken from the direct route: open the package,
    // and if that succeeds, extract it. The input names the same path that the tool will read, so
    // a message containing the path would still compare equal.
    document_readers::InputDocument input;
    input.path = (ws / "a.docx").string();
    input.bytes = oxv::testing::office_zip(c.parts);
    input.sha256 = "00";
    auto at_open = document_readers::open_ooxml_package(input, document_readers::OoxmlKind::docx);
    std::string expected;
    if (!at_open) {
      expected = at_open.error().message;
    } else {
      auto extracted = document_readers::extract_docx(*at_open, input);
      // A case that passes both the open and the extraction is not broken at all and would test
      // nothing, so the test stops there.
      ASSERT_FALSE(extracted) << c.what;
      expected = extracted.error().message;
    }
    oxv::testing::write_file(ws / "a.docx", input.bytes);
    auto out = tool.execute(Json{{"path", "a.docx"}}, context);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().message, expected) << c.what;
  }
}

// Files python-docx writes read to the blocks python-docx reads in them, numbered alike: without nested
// content as the body's paragraphs and tables come, a nested table's text in its outer cell, a text box
// before the heading whose words around it stay.
TEST_F(WordExtractTool, ReadsTheBlocksPythonDocxReads) {
  // The fixtures are written into the workspace together with expected.json, which maps each file
  // name to its blocks. Comparing the returned text with an empty string prints that text when
  // writing did not work.
  const std::string made = oxv::testing::write_python_docx_fixtures(ws);
  ASSERT_EQ(made, "");
  const Json expected = Json::parse(oxv::testing::read_file(ws / "expected.json"));
  const doc_tools::WordExtractTool tool;
  for (const auto& [file, blocks] : expected.items()) {
    auto out = tool.execute(Json{{"path", file}}, context);
    ASSERT_TRUE(out) << file << ": " << out.error().message;
    // The extracted blocks are reduced to the type and the text, or to rows of cell texts. Kinds,
    // runs and provenance have no counterpart in the expected file and would make the comparison
    // fail.
    Json read = Json::array();
    for (const auto& block : out->structured["blocks"]) {
      if (block["type"] == "paragraph") {
        read.push_back({{"type", "paragraph"}, {"text", block["text"]}});
        continue;
      }
      Json rows = Json::array();
      for (const auto& row : block["rows"]) {
        Json cells = Json::array();
        for (const auto& cell : row) cells.push_back(cell["text"]);
        rows.push_back(cells);
      }
      read.push_back({{"type", "table"}, {"rows", rows}});
    }
    EXPECT_EQ(read, blocks) << file;
    // The inspection counts what the extraction reads.
    auto inspected = doc_tools::DocumentInspectTool().execute(Json{{"path", file}}, context);
    ASSERT_TRUE(inspected) << file << ": " << inspected.error().message;
    for (const std::string key : {"paragraphs", "titles_and_headings", "tables"})
      EXPECT_EQ(inspected->structured["summary"][key], out->structured["summary"][key]) << file << " " << key;
  }
  // The heading holds a text box between its words. Its outline title must be the words on both
  // sides joined together, without the text of the box.
  auto outline = doc_tools::DocumentOutlineTool().execute(Json{{"path", "textbox.docx"}}, context);
  ASSERT_TRUE(outline) << outline.error().message;
  std::vector<std::string> titles;
  for (const auto& page : outline->structured["outline"]) titles.push_back(page["title"]);
  EXPECT_NE(std::find(titles.begin(), titles.end(), "Objective stated"), titles.end()) << outline->structured["outline"];
  auto box = tool.execute(Json{{"path", "textbox.docx"}}, context);
  ASSERT_TRUE(box);
  // The heading is the fourth block but carries paragraph index 2: its start tag comes before
  // those of the box's paragraphs, which end before it and are returned first.
  const Json& heading = box->structured["blocks"][3];
  EXPECT_EQ(heading["kind"], "heading");
  EXPECT_EQ(heading["heading_level"], 1);
  EXPECT_NE(box->structured["markdown"].get<std::string>().find("Box line two\n\n"
                                                                 "<!-- provenance: part=word/document.xml element=w:p index=2 -->\n"
                                                                 "# Objective stated\n\n"),
            std::string::npos)
      << box->structured["markdown"];
  auto nested = tool.execute(Json{{"path", "nested.docx"}}, context);
  ASSERT_TRUE(nested);
  // Nested tables are not blocks of their own, but the summary still counts each of them.
  EXPECT_EQ(nested->structured["summary"]["tables"], 3);
}

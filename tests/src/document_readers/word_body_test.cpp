/*
 * Feeds hand-written WordprocessingML strings to the Word part parser and checks the blocks,
 * counters and error texts that come back. The body tests mostly go through wb_parse, which wraps
 * a fragment in a document, parses it and turns the returned blocks into JSON, so that
 * expectations can be written as JSON values. Tests of the counting mode, of malformed input and
 * of parts other than the body call the parser directly. The last tests cover the style and
 * numbering tables that the body parser takes as arguments, and the comments that are read on
 * their own.
 */
#include "document_readers/word_body.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/text.h"

namespace doc = document_readers;
using oxv::Json;

namespace {

// Only the w and r prefixes are declared here. The text box bodies further down also use wp, a,
// wps, v and mc undeclared, so these tests need a parser that goes by the prefixed name as written
// and does not insist on resolving namespaces.
std::string wb_wrap(const std::string& body) {
  return "<w:document xmlns:w=\"w\" xmlns:r=\"r\"><w:body>" + body + "</w:body></w:document>";
}

// Both arguments are raw XML. The w:pPr element is left out when there are no properties, so a
// plain paragraph carries no property element at all.
std::string wb_para(const std::string& inner, const std::string& props = "") {
  return "<w:p>" + (props.empty() ? "" : "<w:pPr>" + props + "</w:pPr>") + inner + "</w:p>";
}

// The text is pasted in unescaped, so a caller who wants a literal "<" has to pass "&lt;".
std::string wb_run(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }

struct WbParsed {
  doc::WordPartContent content;
  Json blocks = Json::array();
};

// A failed parse is reported with EXPECT because the ASSERT macros return without a value and
// cannot be used in a function that returns WbParsed. The result then holds an empty block array,
// so a caller that asserts the block count first stops before it indexes into it.
WbParsed wb_parse(const std::string& body, const doc::WordStyleTable& styles = {}, const doc::WordNumberingTable& numbering = {},
             const std::vector<doc::PackageRelationship>& rels = {}) {
  auto content = doc::parse_word_part("word/document.xml", wb_wrap(body), styles, numbering, rels);
  EXPECT_TRUE(content) << content.error().message;
  WbParsed out;
  if (!content) return out;
  out.content = std::move(*content);
  // The content is moved out first and the JSON is built from its new home, so content.blocks and
  // blocks run in parallel: the same position is the same block in both.
  for (const auto& block : out.content.blocks) out.blocks.push_back(doc::word_block_json(block));
  return out;
}

}  // namespace

TEST(WordBody, RunsRevisionsAndHyperlinks) {
  // Two relationships share one id on purpose: the later entry has to win, which the target
  // expected on the first run shows.
  const std::vector<doc::PackageRelationship> rels = {{"rId1", "t", "https://a.example/x y", true},
                                                      {"rId1", "t", "https://b.example/", true}};
  // Neighbouring runs with the same link and the same revision merge, so "one " and "two" become
  // one run, while the deletion splits the link into three. The moveTo inside the ins shows that
  // the innermost revision is the one recorded. The link with an unknown id keeps its text but
  // gets no target, so " plain" merges with the "7" after it, and the field instruction PAGE
  // leaves no text.
  const auto p = wb_parse(wb_para(
      "<w:hyperlink r:id=\"rId1\">" + wb_run("one ") + wb_run("two") + "<w:del w:id=\"1\" w:author=\"A\">"
      "<w:r><w:delText>gone</w:delText></w:r></w:del>" + wb_run("three") + "</w:hyperlink>"
      "<w:ins w:id=\"2\"><w:moveTo w:id=\"3\" w:date=\"d\">" + wb_run("moved") + "</w:moveTo>" + wb_run("in") + "</w:ins>"
      "<w:hyperlink w:anchor=\"sec\">" + wb_run("jump") + "</w:hyperlink>"
      "<w:hyperlink r:id=\"missing\">" + wb_run(" plain") + "</w:hyperlink>"
      "<w:r><w:instrText>PAGE</w:instrText><w:t>7</w:t></w:r>"), {}, {}, rels);
  ASSERT_EQ(p.blocks.size(), 1u);
  const Json& b = p.blocks[0];
  EXPECT_EQ(b["type"], "paragraph");
  EXPECT_EQ(b["text"], "one twogonethreemovedinjump plain7");
  const Json runs = b["runs"];
  ASSERT_EQ(runs.size(), 7u) << runs;
  // Whole objects are compared, so this also proves that a run without a revision has no such key.
  // The absent date of the deletion, in contrast, is written as null.
  EXPECT_EQ(runs[0], (Json{{"text", "one two"}, {"hyperlink", "https://b.example/"}}));
  EXPECT_EQ(runs[1]["revision"], (Json{{"kind", "del"}, {"id", "1"}, {"author", "A"}, {"date", nullptr}}));
  EXPECT_EQ(runs[2]["text"], "three");
  EXPECT_EQ(runs[3]["revision"]["kind"], "moveTo");
  EXPECT_EQ(runs[4]["revision"]["kind"], "ins");
  EXPECT_EQ(runs[5], (Json{{"text", "jump"}, {"hyperlink", "#sec"}}));
  EXPECT_EQ(runs[6], (Json{{"text", " plain7"}}));
  // The link that was split into three runs counts once and the unresolved one not at all, which
  // leaves two: the relationship and the anchor. Runs are counted after merging.
  EXPECT_EQ(p.content.hyperlinks, 2u);
  EXPECT_EQ(p.content.revisions, 3u);
  EXPECT_EQ(p.content.runs, 7u);
  EXPECT_EQ(b["provenance"], (Json{{"part", "word/document.xml"}, {"element", "w:p"}, {"index", 1}}));
}

TEST(WordBody, ParagraphKindsFromStylesAndNumbering) {
  // Each entry is a style id with its name and the style it is based on. "heading-2" and the last
  // entry have no name and must be recognised by their id. "Based" has an unhelpful name and a
  // parent that is not in the table, so its level 2 can come only from the parent's id. "Heading
  // 10" must not be read as level 1, and a subtitle is not a title.
  const doc::WordStyleTable styles = {{"H1", {"Heading 1", ""}},       {"heading-2", {"", ""}},
                                      {"Z3", {"标题 3", ""}},           {"H10", {"Heading 10", ""}},
                                      {"Based", {"Custom", "Heading2"}}, {"T", {"Title", ""}},
                                      {"Sub", {"Subtitle", ""}},        {"标题", {"", ""}}};
  // The level whose index is "x" must be ignored: read as 0, it could replace the bullet with
  // decimal. Instance 1 also overrides level 0 with decimal, yet the cases expect the bullet of
  // the abstract numbering, so level overrides are not applied. Instance 9 points at an abstract
  // numbering that does not exist, which gives the format "unknown" and not an error.
  auto numbering = doc::parse_word_numbering(std::string(
      "<w:numbering xmlns:w=\"w\"><w:abstractNum w:abstractNumId=\"5\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/>"
      "<w:lvlText w:val=\"•\"/></w:lvl><w:lvl w:ilvl=\"2\"><w:numFmt w:val=\"lowerRoman\"/></w:lvl>"
      "<w:lvl w:ilvl=\"x\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
      "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"5\"/><w:lvlOverride w:ilvl=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"decimal\"/></w:lvl></w:lvlOverride></w:num>"
      "<w:num w:numId=\"9\"><w:abstractNumId w:val=\"404\"/></w:num></w:numbering>"));
  ASSERT_TRUE(numbering);
  // An empty level means that the block has no heading_level key, and a null list that it has no
  // list key. A heading that is also numbered stays a heading but still carries its list data. A
  // level index of "+1" reads as 1, while 300 is out of range and falls back to 0.
  struct Case {
    std::string props;
    std::string kind;
    std::optional<int> level;
    Json list;
  } cases[] = {
      {"<w:pStyle w:val=\"H1\"/>", "heading", 1, nullptr},
      {"<w:pStyle w:val=\"heading-2\"/>", "heading", 2, nullptr},
      {"<w:pStyle w:val=\"Z3\"/>", "heading", 3, nullptr},
      {"<w:pStyle w:val=\"H10\"/>", "paragraph", std::nullopt, nullptr},
      {"<w:pStyle w:val=\"Based\"/>", "heading", 2, nullptr},
      {"<w:pStyle w:val=\"T\"/>", "title", std::nullopt, nullptr},
      {"<w:pStyle w:val=\"Sub\"/>", "paragraph", std::nullopt, nullptr},
      {"<w:pStyle w:val=\"标题\"/>", "title", std::nullopt, nullptr},
      {"<w:pStyle w:val=\"H1\"/><w:numPr><w:numId w:val=\"1\"/></w:numPr>", "heading", 1,
       {{"num_id", "1"}, {"level", 0}, {"format", "bullet"}, {"level_text", "•"}}},
      {"<w:numPr><w:ilvl w:val=\"2\"/><w:numId w:val=\"1\"/></w:numPr>", "list_item", std::nullopt,
       {{"num_id", "1"}, {"level", 2}, {"format", "lowerRoman"}, {"level_text", ""}}},
      {"<w:numPr><w:ilvl w:val=\"+1\"/><w:numId w:val=\"0\"/></w:numPr>", "list_item", std::nullopt,
       {{"num_id", "0"}, {"level", 1}, {"format", "unknown"}, {"level_text", ""}}},
      {"<w:numPr><w:ilvl w:val=\"300\"/><w:numId w:val=\"9\"/></w:numPr>", "list_item", std::nullopt,
       {{"num_id", "9"}, {"level", 0}, {"format", "unknown"}, {"level_text", ""}}},
      // Earlier properties kept as a tracked change do not overwrite the current ones.
      {"<w:numPr><w:numId w:val=\"1\"/></w:numPr><w:pPrChange w:id=\"7\"><w:pPr><w:pStyle w:val=\"H1\"/>"
       "<w:numPr><w:ilvl w:val=\"2\"/><w:numId w:val=\"9\"/></w:numPr></w:pPr></w:pPrChange>",
       "list_item", std::nullopt, {{"num_id", "1"}, {"level", 0}, {"format", "bullet"}, {"level_text", "•"}}},
  };
  for (const auto& c : cases) {
    const auto p = wb_parse(wb_para(wb_run("x"), c.props), styles, *numbering);
    ASSERT_EQ(p.blocks.size(), 1u) << c.props;
    const Json& b = p.blocks[0];
    EXPECT_EQ(b["kind"], c.kind) << c.props;
    // The key is looked for before it is read, so that an absent level compares as nullopt with
    // the expected value.
    EXPECT_EQ(b.contains("heading_level") ? std::optional<int>(b["heading_level"].get<int>()) : std::nullopt, c.level)
        << c.props;
    EXPECT_EQ(b.contains("list") ? b["list"] : Json(nullptr), c.list) << c.props;
  }
}

TEST(WordBody, DroppedParagraphsTabsAndComments) {
  // Four paragraphs go in and two come out. The first is empty and the second holds only spaces
  // and a tab, so both are dropped. The third has no text either but anchors comments, which is
  // enough to keep it.
  const auto p = wb_parse(wb_para("") + wb_para(wb_run("  ") + "<w:r><w:tab/></w:r>") +
                       wb_para("<w:commentRangeStart w:id=\"10\"/><w:r><w:commentReference w:id=\"2\"/></w:r>") +
                       wb_para("<w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>" + wb_run("a") +
                            "<w:r><w:tab/></w:r>" + wb_run("b") + "<w:r><w:br/></w:r>" + wb_run("&lt;c&gt;")));
  ASSERT_EQ(p.blocks.size(), 2u) << p.blocks;
  EXPECT_EQ(p.blocks[0]["text"], "");
  EXPECT_EQ(p.blocks[0]["runs"], Json::array());
  // Range starts and references both count as anchors, and their ids come in document order, not
  // sorted.
  EXPECT_EQ(p.blocks[0]["comment_ids"], Json::array({"10", "2"}));
  // The dropped paragraphs still use up ordinals, so the third paragraph is index 3 although it is
  // the first block returned.
  EXPECT_EQ(p.blocks[0]["provenance"]["index"], 3);
  // The tab stop adds no run; the tab character does.
  EXPECT_EQ(p.blocks[1]["runs"], Json::array({{{"text", "a\tb\n<c>"}}}));
  // Unlike the ordinals, the paragraph counter covers only the paragraphs that were kept.
  EXPECT_EQ(p.content.paragraphs, 2u);
  EXPECT_EQ(p.content.comment_anchors, 2u);
}

TEST(WordBody, TablesNotesAndNesting) {
  const std::string table = "<w:tbl><w:tr><w:tc>" + wb_para(wb_run("a")) + wb_para(wb_run("b")) + "</w:tc><w:tc>" + wb_para(wb_run("c")) +
                            "</w:tc></w:tr><w:tr><w:tc></w:tc></w:tr></w:tbl>";
  // Paragraph ordinals run on through the cells: "before" is 1, a, b and c are 2 to 4, and "after"
  // is 5. The table has an ordinal of its own, starting at 1.
  const auto p = wb_parse(wb_para(wb_run("before")) + table + wb_para(wb_run("after")));
  ASSERT_EQ(p.blocks.size(), 3u);
  const Json& t = p.blocks[1];
  EXPECT_EQ(t["type"], "table");
  EXPECT_EQ(t["rows"][0][0]["text"], "a\nb");
  // A cell is located by the index of its table plus a row and column counted from 1, so the JSON
  // position [0][1] reads as row 1, column 2.
  EXPECT_EQ(t["rows"][0][1]["provenance"],
            (Json{{"part", "word/document.xml"}, {"element", "w:tc"}, {"index", 1}, {"row", 1}, {"column", 2}}));
  // A cell without a paragraph still takes its place in the row, with empty text.
  EXPECT_EQ(t["rows"][1][0]["text"], "");
  EXPECT_EQ(p.blocks[2]["provenance"]["index"], 5);
  EXPECT_EQ(p.content.tables, 1u);
  // Paragraphs inside cells count too: three in the table and two around it.
  EXPECT_EQ(p.content.paragraphs, 5u);

  // A paragraph inside a footnote carries the note's id as container_id. One that stands directly
  // under the root has no such key at all, as opposed to an empty one.
  auto notes = doc::parse_word_part("word/footnotes.xml",
                                    "<w:footnotes xmlns:w=\"w\"><w:footnote w:id=\"3\">" + wb_para(wb_run("note")) +
                                        "</w:footnote>" + wb_para(wb_run("free")) + "</w:footnotes>",
                                    {}, {}, {});
  ASSERT_TRUE(notes);
  EXPECT_EQ(doc::word_block_json(notes->blocks[0])["provenance"]["container_id"], "3");
  EXPECT_FALSE(doc::word_block_json(notes->blocks[1])["provenance"].contains("container_id"));

}

// A text box's paragraphs inside a run are blocks of their own, ending before the paragraph that holds
// them, which keeps its text before and after the box; a table nested in a cell gives its paragraphs to
// that cell. Each case: the body, then per block its text (a table: its cells' texts, row by row, "|"
// between cells and "/" between rows).
TEST(WordBody, TextBoxesAndNestedTablesKeepTheirText) {
  const auto box = [](const std::string& inner) {
    return "<w:r><w:drawing><wp:anchor><a:graphic><a:graphicData><wps:wsp><wps:txbx><w:txbxContent>" + inner +
           "</w:txbxContent></wps:txbx></wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></w:r>";
  };
  // The older VML form reaches the same w:txbxContent through other wrappers, so the parser has to
  // act on the content element and not on what surrounds it.
  const auto vml_box = [](const std::string& inner) {
    return "<w:r><w:pict><v:shape><v:textbox><w:txbxContent>" + inner + "</w:txbxContent></v:textbox></v:shape></w:pict></w:r>";
  };
  // A span of 1 covers just the cell itself, so it must add no empty cells after it.
  const auto cell = [](const std::string& inner) { return "<w:tc><w:tcPr><w:gridSpan w:val=\"1\"/></w:tcPr>" + inner + "</w:tc>"; };
  const auto table = [&](const std::vector<std::vector<std::string>>& rows) {
    std::string out = "<w:tbl>";
    for (const auto& row : rows) {
      out += "<w:tr>";
      for (const auto& inner : row) out += cell(inner);
      out += "</w:tr>";
    }
    return out + "</w:tbl>";
  };
  // The first nested cell spans three columns. That span belongs to the inner table and must not
  // widen the outer cell around it: the expected outer row has two cells, with no empty ones
  // between them.
  const std::string inner_table = "<w:tbl><w:tr><w:tc><w:tcPr><w:gridSpan w:val=\"3\"/></w:tcPr>" + wb_para(wb_run("i1")) +
                                  "</w:tc>" + cell(wb_para(wb_run("i2"))) + "</w:tr><w:tr>" + cell(wb_para(wb_run("i3"))) +
                                  "</w:tr></w:tbl>";
  // Blocks come out in the order in which paragraphs end. With a box in a box the start tags come
  // as a, b, c, but c ends first, then b with the d after its box, then a with e, which gives "c",
  // "bd", "ae". The table count includes nested tables, so two levels of nesting make 3 although
  // only one block is returned.
  struct Case {
    std::string body;
    std::vector<std::string> blocks;
    uint64_t tables;
  } cases[] = {
      {wb_para(wb_run("Objective") + box(wb_para(wb_run("boxed")))), {"boxed", "Objective"}, 0},
      {wb_para(wb_run("before ") + vml_box(wb_para(wb_run("one")) + wb_para(wb_run("two"))) + wb_run("after")),
       {"one", "two", "before after"}, 0},
      // A box in a box, and a box holding a table.
      {wb_para(wb_run("a") + box(wb_para(wb_run("b") + box(wb_para(wb_run("c"))) + wb_run("d"))) + wb_run("e")),
       {"c", "bd", "ae"}, 0},
      {wb_para(wb_run("x") + box(table({{wb_para(wb_run("t"))}}))) + wb_para(wb_run("y")), {"t", "x", "y"}, 1},
      // A box in a cell stays in the cell.
      {table({{wb_para(wb_run("c1") + box(wb_para(wb_run("in box"))) + wb_run("c2")), wb_para(wb_run("n"))}}),
       {"in box\nc1c2|n"}, 1},
      {table({{wb_para(wb_run("This is a table")) + inner_table + wb_para(wb_run("below")), wb_para(wb_run("right"))},
              {wb_para(wb_run("last"))}}) + wb_para(wb_run("after")),
       {"This is a table\ni1\ni2\ni3\nbelow|right/last", "after"}, 2},
      // A box written twice, as a drawing and as its fallback for older readers, is read once.
      {wb_para(wb_run("Objective") + "<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx><w:txbxContent>" +
               wb_para(wb_run("boxed")) + "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:textbox><w:txbxContent>" +
               wb_para(wb_run("boxed")) + "</w:txbxContent></v:textbox></w:pict></mc:Fallback></mc:AlternateContent></w:r>" +
               wb_run(" stated")),
       {"boxed", "Objective stated"}, 0},
      // Two levels of nesting.
      {table({{table({{table({{wb_para(wb_run("deep"))}})}}) + wb_para(wb_run("top"))}}), {"deep\ntop"}, 3},
  };
  for (const auto& c : cases) {
    const auto p = wb_parse(c.body);
    std::vector<std::string> texts;
    for (const auto& block : p.blocks) {
      if (block["type"] == "paragraph") {
        texts.push_back(block["text"]);
        continue;
      }
      // The table is flattened into the notation of the cases: a separator goes before each row or
      // cell except the first, so an empty cell still shows up as two separators side by side.
      std::string text;
      for (std::size_t r = 0; r < block["rows"].size(); ++r) {
        if (r) text += "/";
        for (std::size_t k = 0; k < block["rows"][r].size(); ++k) text += (k ? "|" : "") + block["rows"][r][k]["text"].get<std::string>();
      }
      texts.push_back(text);
    }
    EXPECT_EQ(texts, c.blocks) << c.body;
    EXPECT_EQ(p.content.tables, c.tables) << c.body;
    // Counting must follow the same nesting rules as extraction, so the same body is parsed again
    // in count mode and the two counters are compared.
    auto count = doc::parse_word_part("word/document.xml", wb_wrap(c.body), {}, {}, {}, doc::WordParseMode::count);
    ASSERT_TRUE(count);
    EXPECT_EQ(std::tie(count->paragraphs, count->tables), std::tie(p.content.paragraphs, p.content.tables)) << c.body;
  }
  // Every paragraph and table keeps the ordinal of its start tag.
  const auto p = wb_parse(wb_para(wb_run("o") + box(wb_para(wb_run("b")))) +
                          table({{wb_para(wb_run("c")) + inner_table}}) + table({{wb_para(wb_run("z"))}}));
  ASSERT_EQ(p.blocks.size(), 4u);
  EXPECT_EQ(p.blocks[0]["provenance"]["index"], 2);
  EXPECT_EQ(p.blocks[1]["provenance"]["index"], 1);
  EXPECT_EQ(p.blocks[2]["provenance"]["index"], 1);
  EXPECT_EQ(p.blocks[2]["rows"][0][0]["paragraphs"][1]["provenance"]["index"], 4);
  EXPECT_EQ(p.blocks[3]["provenance"]["index"], 3);
}

// A cell merged across columns is followed by empty cells for the columns it covers, so the next cell
// keeps its column; a span from an earlier tracked change and an absurd span do not count.
TEST(WordBody, MergedCellsKeepTheNextCellsInTheirColumns) {
  auto cell = [](const std::string& text, const std::string& props = "") {
    return "<w:tc>" + (props.empty() ? "" : "<w:tcPr>" + props + "</w:tcPr>") + wb_para(wb_run(text)) + "</w:tc>";
  };
  // The expected row lists the cell texts with the empty cells that fill a span. A span of 0 acts
  // like no span. A span of 255 is cut to 63 columns: "ab", 62 empty cells, then "c" in column 64.
  struct Case {
    std::string props;
    std::vector<std::string> row;
  } cases[] = {
      {"<w:gridSpan w:val=\"2\"/>", {"ab", "", "c"}},
      {"<w:gridSpan w:val=\"3\"></w:gridSpan>", {"ab", "", "", "c"}},
      {"<w:tcPrChange><w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr></w:tcPrChange>", {"ab", "c"}},
      {"<w:gridSpan w:val=\"0\"/>", {"ab", "c"}},
      {"<w:gridSpan w:val=\"255\"/>", std::vector<std::string>(64, "")},
  };
  // The last case starts as 64 empty strings, so only its two ends need filling in.
  cases[4].row.front() = "ab";
  cases[4].row.back() = "c";
  for (const auto& c : cases) {
    const auto p = wb_parse("<w:tbl><w:tr>" + cell("ab", c.props) + cell("c") + "</w:tr><w:tr>" + cell("x") + cell("y") +
                            cell("z") + "</w:tr></w:tbl>");
    ASSERT_EQ(p.blocks.size(), 1u) << c.props;
    const Json& rows = p.blocks[0]["rows"];
    std::vector<std::string> texts;
    for (const auto& one : rows[0]) texts.push_back(one["text"]);
    EXPECT_EQ(texts, c.row) << c.props;
    // The last cell reports its column in the grid, not its position among the w:tc elements:
    // after a span of 2 it is the second element but column 3.
    EXPECT_EQ(rows[0].back()["provenance"]["column"], c.row.size()) << c.props;
    // The row below has three cells of its own in each case, so a span must end with its row.
    EXPECT_EQ(rows[1].size(), 3u) << c.props;
  }
}

TEST(WordBody, LimitsSetTruncated) {
  std::string body;
  // One paragraph more than 50,000 is enough to set the truncated flag. Counting still goes on to
  // the exact total and returns no blocks.
  for (int i = 0; i < 50'001; ++i) body += "<w:p><w:r><w:t>x</w:t></w:r></w:p>";
  auto count = doc::parse_word_part("word/document.xml", wb_wrap(body), {}, {}, {}, doc::WordParseMode::count);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->paragraphs, 50'001u);
  EXPECT_TRUE(count->truncated);
  EXPECT_TRUE(count->blocks.empty());

  // Long text is cut to 4,096 characters including the ellipsis, so 4,095 letters remain. The
  // ellipsis counts as one character although it takes three bytes in UTF-8, which is why the
  // length is measured with char_count.
  const auto piece = wb_parse(wb_para(wb_run(std::string(5000, 'y'))));
  const std::string text = piece.blocks[0]["text"];
  EXPECT_EQ(oxv::text::char_count(text), 4096u);
  EXPECT_TRUE(text.ends_with("…"));

  std::string runs;
  // Deleted and plain runs alternate so that no two neighbours can merge. The 100,001 elements
  // therefore stay 100,001 runs, one above the limit.
  for (int i = 0; i < 100'001; ++i) runs += i % 2 ? "<w:r><w:t>a</w:t></w:r>" : "<w:del><w:r><w:delText>d</w:delText></w:r></w:del>";
  const auto many = wb_parse(wb_para(runs) + wb_para(wb_run("more")));
  EXPECT_EQ(many.content.runs, 100'000u);
  EXPECT_TRUE(many.content.truncated);
  EXPECT_EQ(many.content.paragraphs, 1u);  // the second paragraph's text was dropped, so it was too

  // The unclosed paragraph must give an error that names the part. Only the text up to the byte
  // offset is compared, so the offset and the details after it may change freely.
  EXPECT_TRUE(doc::parse_word_part("word/header1.xml", "<w:hdr><w:p></w:hdr>", {}, {}, {})
                  .error()
                  .message.starts_with("word_xml_invalid: word/header1.xml 在字节 "));
}

TEST(WordBody, CountingModeAgreesWithExtraction) {
  std::string body;
  // The links cycle through seven anchors and get a different text each time. Two paragraphs in
  // three are numbered, and a one-cell table follows when i is 0, 50 and so on up to 250, so
  // several counters end up above zero.
  for (int i = 0; i < 300; ++i) {
    body += wb_para("<w:hyperlink w:anchor=\"a" + std::to_string(i % 7) + "\">" + wb_run("link " + std::to_string(i)) +
                     "</w:hyperlink><w:ins w:id=\"1\">" + wb_run("x") + "</w:ins>",
                 i % 3 ? "<w:numPr><w:numId w:val=\"1\"/></w:numPr>" : "");
    if (i % 50 == 0) body += "<w:tbl><w:tr><w:tc>" + wb_para(wb_run("cell")) + "</w:tc></w:tr></w:tbl>";
  }
  auto extract = doc::parse_word_part("p", wb_wrap(body), {}, {}, {});
  auto count = doc::parse_word_part("p", wb_wrap(body), {}, {}, {}, doc::WordParseMode::count);
  ASSERT_TRUE(extract && count);
  // The tuples compare ten counters and flags at once. A counter added to the part content is not
  // covered until it is named on both sides.
  EXPECT_EQ(std::tie(extract->paragraphs, extract->titles_and_headings, extract->list_items, extract->tables,
                     extract->hyperlinks, extract->revisions, extract->comment_anchors, extract->runs, extract->text_chars,
                     extract->truncated),
            std::tie(count->paragraphs, count->titles_and_headings, count->list_items, count->tables, count->hyperlinks,
                     count->revisions, count->comment_anchors, count->runs, count->text_chars, count->truncated));
  // An absolute figure guards against both modes being wrong alike: of 300 paragraphs the 100 with
  // i divisible by 3 have no numbering, which leaves 200. They are list items even though no
  // numbering table was passed.
  EXPECT_EQ(extract->list_items, 200u);
  // The counted size of every block is the size of its compact JSON text.
  for (const auto& block : extract->blocks)
    EXPECT_EQ(doc::word_block_json_chars(block), oxv::text::char_count(oxv::json::compact(doc::word_block_json(block))));
}

TEST(WordBody, OneRunParagraphsAreMeasuredAsWritten) {
  // A paragraph of one run is measured from its trimmed text and the white space around it.
  const std::string texts[] = {"plain",        "  lead",          "trail \t",     "\u3000全角\u3000", "\"quoted\" ",
                               " a\\b ",       "x",               " ",            "中文 "};
  for (const auto& text : texts) {
    // Each text is tried with a line break after it, alone, and next to a comment reference. The
    // last form matters for the text that is a single space: such a paragraph alone is dropped,
    // but the comment keeps it.
    const auto p = wb_parse(wb_para(wb_run(text) + "<w:r><w:br/></w:r>") + wb_para(wb_run(text), "") +
                            wb_para("<w:commentReference w:id=\"1\"/>" + wb_run(text)));
    for (const auto& block : p.content.blocks)
      EXPECT_EQ(doc::word_block_json_chars(block), oxv::text::char_count(oxv::json::compact(doc::word_block_json(block))))
          << text;
  }
}

TEST(WordBody, TagsAreMatchedByTheirWholeName) {
  // Names that share a length or a prefix with the tags the walk acts on are other tags.
  struct Case {
    std::string inner;
    std::string text;
  } cases[] = {
      {wb_run("a") + "<w:r><w:cr/></w:r>" + wb_run("b"), "a\nb"},
      {wb_run("a") + "<w:r><w:tab/><w:tabx/><w:ta/></w:r>" + wb_run("b"), "a\tb"},
      {wb_run("a") + "<w:r><w:bx/><w:brr/><w:b/></w:r>" + wb_run("b"), "ab"},
      {"<w:r><w:x>skip</w:x><w:tt>skip</w:tt><w:delTextx>skip</w:delTextx></w:r>" + wb_run("kept"), "kept"},
      {"<w:moveFrom w:id=\"4\"><w:r><w:delText>old</w:delText></w:r></w:moveFrom>" + wb_run("new"), "oldnew"},
  };
  for (const auto& c : cases) {
    const auto p = wb_parse(wb_para(c.inner));
    ASSERT_EQ(p.blocks.size(), 1u) << c.inner;
    EXPECT_EQ(p.blocks[0]["text"], c.text) << c.inner;
  }
  // Text moved away is kept and marked as moveFrom, whether it is written as w:t, as here, or as
  // w:delText, as in the last case above.
  const auto moved = wb_parse(wb_para("<w:moveFrom w:id=\"4\">" + wb_run("old") + "</w:moveFrom>"));
  ASSERT_EQ(moved.blocks.size(), 1u);
  EXPECT_EQ(moved.blocks[0]["runs"][0]["revision"]["kind"], "moveFrom");
  // A style named by a tag of pStyle's length that is not pStyle leaves the paragraph plain.
  const auto plain = wb_parse(wb_para(wb_run("t"), "<w:pStylx w:val=\"Heading1\"/>"));
  ASSERT_EQ(plain.blocks.size(), 1u);
  EXPECT_EQ(plain.blocks[0]["kind"], "paragraph");
  const auto heading = wb_parse(wb_para(wb_run("t"), "<w:pStyle w:val=\"Heading1\"/>"));
  ASSERT_EQ(heading.blocks.size(), 1u);
  EXPECT_EQ(heading.blocks[0]["kind"], "heading");
}

TEST(WordBody, BudgetStopsHoldingHugeTables) {
  // Millions of empty cells: the table can never fit the extraction budget, so it is not held; the part
  // is counted on and marked truncated.
  std::string cells;
  // An empty cell is written with 13 characters, so the reserve fits the whole string and the loop
  // never reallocates.
  cells.reserve(13 * 400'000);
  for (int i = 0; i < 400'000; ++i) cells += "<w:tc></w:tc>";
  const auto p = wb_parse(wb_para(wb_run("first")) + "<w:tbl><w:tr>" + cells + "</w:tr></w:tbl>" + wb_para(wb_run("after")));
  // Only "first" is returned. The paragraph after the table is left out as well, yet it is
  // counted, so the counters describe the whole part even when the blocks do not.
  EXPECT_EQ(p.blocks.size(), 1u);
  EXPECT_TRUE(p.content.truncated);
  EXPECT_EQ(p.content.tables, 1u);
  EXPECT_EQ(p.content.paragraphs, 2u);
}

TEST(WordDefinitions, StylesNumberingComments) {
  // Only the last style survives: the first is a character style and the second has no id to be
  // looked up by. A w:name without a value reads as an empty name and does not drop the style.
  auto styles = doc::parse_word_styles(std::string(
      "<w:styles xmlns:w=\"w\"><w:style w:type=\"character\" w:styleId=\"C\"><w:name w:val=\"c\"/></w:style>"
      "<w:style w:type=\"paragraph\"><w:name w:val=\"noid\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"P\"><w:name/><w:basedOn w:val=\"Normal\"/></w:style></w:styles>"));
  ASSERT_TRUE(styles);
  ASSERT_EQ(styles->size(), 1u);
  EXPECT_EQ(styles->at("P").name, "");
  EXPECT_EQ(styles->at("P").based_on, "Normal");
  EXPECT_TRUE(doc::parse_word_styles(std::string())->empty());
  // A package without numbering passes nullopt, which gives an empty table and not an error.
  // Broken XML, on the next line, is an error that names the part.
  EXPECT_TRUE(doc::parse_word_numbering(std::nullopt)->empty());
  EXPECT_TRUE(doc::parse_word_styles(std::string("<a>")).error().message.starts_with("word_styles_invalid: word/styles.xml 无效 ("));

  // The break after "A" and the tab after "B" leave no trace at the ends of their paragraphs, and
  // the paragraphs are joined by one newline. Deleted text is left out of a comment, whereas the
  // body keeps it as a revision. The second comment has neither id nor author and is still
  // returned.
  auto comments = doc::parse_word_comments(
      "<w:comments xmlns:w=\"w\"><w:comment w:id=\"1\" w:author=\"Ann\"><w:p><w:r><w:t>A</w:t><w:br/></w:r></w:p>"
      "<w:p><w:r><w:t>B</w:t><w:tab/><w:delText>x</w:delText></w:r></w:p></w:comment>"
      "<w:comment><w:p><w:r><w:t>" + std::string(5000, 'z') + "</w:t></w:r></w:p></w:comment></w:comments>");
  ASSERT_TRUE(comments);
  ASSERT_EQ(comments->size(), 2u);
  EXPECT_EQ((*comments)[0].to_json(),
            (Json{{"id", "1"}, {"author", "Ann"}, {"date", nullptr}, {"text", "A\nB"},
                  {"provenance", {{"part", "word/comments.xml"}, {"element", "w:comment"}, {"index", 1}, {"container_id", "1"}}}}));
  EXPECT_EQ((*comments)[1].id, "");
  // Comment text is held to the same 4,096 characters as paragraph text.
  EXPECT_EQ(oxv::text::char_count((*comments)[1].text), 4096u);
}

TEST(WordDefinitions, LargeNumberingIsLookedUpOnDemand) {
  // Many instances over one abstract numbering of 256 levels: nothing is paired up front.
  std::string xml = "<w:numbering xmlns:w=\"w\"><w:abstractNum w:abstractNumId=\"0\">";
  for (int l = 0; l < 256; ++l) xml += fmt::format("<w:lvl w:ilvl=\"{}\"><w:numFmt w:val=\"f{}\"/></w:lvl>", l, l);
  xml += "</w:abstractNum>";
  // Pairing each of the 200,000 instances with the 256 levels up front would make 51.2 million
  // entries. The lookup has to go from the instance to its abstract numbering and then to the
  // level when it is asked.
  for (int i = 0; i < 200'000; ++i) xml += fmt::format("<w:num w:numId=\"{}\"><w:abstractNumId w:val=\"0\"/></w:num>", i);
  xml += "</w:numbering>";
  auto numbering = doc::parse_word_numbering(xml);
  ASSERT_TRUE(numbering);
  // The last instance and the last level are the ones checked, and the id just past the end must
  // find nothing.
  EXPECT_EQ(numbering->find("199999", 255)->format, "f255");
  EXPECT_FALSE(numbering->find("200000", 0));
}

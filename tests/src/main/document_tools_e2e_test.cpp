// The document tools on files other programs wrote, and in an agent run through `oxvantis --headless`.
// LibreOffice converts a flat ODT the test writes (every kind of content word_extract reports) to DOCX and
// to legacy .doc, once per format for the whole suite; python-docx writes another DOCX; ImageMagick a
// PNG in a reference folder. The scripted model then calls the tools on them inside a run.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "agent/tools/document/document_tools.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/headless.h"
#include "support/python_docx_fixtures.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "agent/tool_context.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;
namespace doc_tools = agent::tools::document;

constexpr const char* kDocCatalogPath = "/api/oxvantis/model-catalog";

// A report with a title, headings 1 to 3, a hyperlink, a footnote and an endnote, a comment, a tracked
// insertion and deletion, bulleted and numbered lists with a nested level, a table with merged cells,
// and a header and footer.
constexpr const char* kDeReportFodt = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:dc="http://purl.org/dc/elements/1.1/" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:styles>
  <style:style style:name="Standard" style:family="paragraph" style:class="text"/>
  <style:style style:name="Heading" style:family="paragraph" style:parent-style-name="Standard" style:class="text"/>
  <style:style style:name="Title" style:family="paragraph" style:parent-style-name="Heading" style:class="chapter"/>
  <style:style style:name="Heading_20_1" style:display-name="Heading 1" style:family="paragraph" style:parent-style-name="Heading" style:default-outline-level="1"/>
  <style:style style:name="Heading_20_2" style:display-name="Heading 2" style:family="paragraph" style:parent-style-name="Heading" style:default-outline-level="2"/>
  <style:style style:name="Heading_20_3" style:display-name="Heading 3" style:family="paragraph" style:parent-style-name="Heading" style:default-outline-level="3"/>
 </office:styles>
 <office:automatic-styles>
  <text:list-style style:name="LB">
   <text:list-level-style-bullet text:level="1" text:bullet-char="•"/>
   <text:list-level-style-bullet text:level="2" text:bullet-char="◦"/>
  </text:list-style>
  <text:list-style style:name="LN">
   <text:list-level-style-number text:level="1" style:num-format="1" style:num-suffix="."/>
   <text:list-level-style-number text:level="2" style:num-format="i" style:num-suffix="."/>
  </text:list-style>
  <style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm"/><style:header-style/><style:footer-style/></style:page-layout>
 </office:automatic-styles>
 <office:master-styles>
  <style:master-page style:name="Standard" style:page-layout-name="pm1">
   <style:header><text:p>Header line</text:p></style:header>
   <style:footer><text:p>Footer line</text:p></style:footer>
  </style:master-page>
 </office:master-styles>
 <office:body>
  <office:text>
   <text:tracked-changes>
    <text:changed-region text:id="ct1"><text:insertion><office:change-info><dc:creator>Ann</dc:creator><dc:date>2026-01-01T10:00:00</dc:date></office:change-info></text:insertion></text:changed-region>
    <text:changed-region text:id="ct2"><text:deletion><office:change-info><dc:creator>Bob</dc:creator><dc:date>2026-01-02T10:00:00</dc:date></office:change-info><text:p>removed words</text:p></text:deletion></text:changed-region>
   </text:tracked-changes>
   <text:p text:style-name="Title">Quarterly Report</text:p>
   <text:h text:style-name="Heading_20_1" text:outline-level="1">Overview</text:h>
   <text:p text:style-name="Standard">See <text:a xlink:type="simple" xlink:href="https://example.com/report">the report site</text:a> for details<text:note text:id="ftn1" text:note-class="footnote"><text:note-citation>1</text:note-citation><text:note-body><text:p>Footnote body</text:p></text:note-body></text:note> and sources<text:note text:id="edn1" text:note-class="endnote"><text:note-citation>i</text:note-citation><text:note-body><text:p>Endnote body</text:p></text:note-body></text:note>.</text:p>
   <text:h text:style-name="Heading_20_2" text:outline-level="2">Details</text:h>
   <text:p text:style-name="Standard"><office:annotation><dc:creator>Carol</dc:creator><dc:date>2026-01-03T10:00:00</dc:date><text:p>Check this figure</text:p></office:annotation>Revenue grew<text:change-start text:change-id="ct1"/> strongly<text:change-end text:change-id="ct1"/> this year<text:change text:change-id="ct2"/>.</text:p>
   <text:h text:style-name="Heading_20_3" text:outline-level="3">Lists</text:h>
   <text:list text:style-name="LB">
    <text:list-item><text:p>Bullet one</text:p><text:list><text:list-item><text:p>Bullet nested</text:p></text:list-item></text:list></text:list-item>
    <text:list-item><text:p>Bullet two</text:p></text:list-item>
   </text:list>
   <text:list text:style-name="LN">
    <text:list-item><text:p>Step one</text:p><text:list><text:list-item><text:p>Step nested</text:p></text:list-item></text:list></text:list-item>
    <text:list-item><text:p>Step two</text:p></text:list-item>
   </text:list>
   <table:table table:name="Figures">
    <table:table-column table:number-columns-repeated="3"/>
    <table:table-row>
     <table:table-cell table:number-columns-spanned="2" office:value-type="string"><text:p>Merged head</text:p></table:table-cell>
     <table:covered-table-cell/>
     <table:table-cell office:value-type="string"><text:p>Total</text:p></table:table-cell>
    </table:table-row>
    <table:table-row>
     <table:table-cell office:value-type="string"><text:p>North</text:p></table:table-cell>
     <table:table-cell office:value-type="string"><text:p>South</text:p></table:table-cell>
     <table:table-cell office:value-type="string"><text:p>42</text:p></table:table-cell>
    </table:table-row>
   </table:table>
   <text:p text:style-name="Standard">Closing words.</text:p>
  </office:text>
 </office:body>
</office:document>
)";

constexpr const char* kDePythonDocx = R"(import sys
from docx import Document
d = Document()
d.add_heading('Plan', level=1)
d.add_paragraph('First point', style='List Bullet')
d.add_paragraph('Plain words')
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = 'k'
t.cell(1, 1).text = 'v'
d.sections[0].header.paragraphs[0].text = 'Top'
d.save(sys.argv[1])
)";

Json de_doc_catalog() {
  Json model = {{"id", "m1"}, {"label", "m1"}, {"description", "d"}, {"enabled", true}, {"is_default", true}};
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", Json::array({model})}};
}

bool de_run_ok(const std::vector<std::string>& argv) {
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(120);
  auto out = oxv::process::run(argv, options);
  EXPECT_TRUE(out && out->success()) << argv[0] << ": " << (out ? out->err : out.error());
  return out && out->success();
}

// The blocks of a result, every paragraph (table cells included) in order.
std::vector<Json> de_all_paragraphs(const Json& result) {
  std::vector<Json> out;
  for (const auto& block : result["blocks"]) {
    if (block["type"] == "paragraph") {
      out.push_back(block);
      continue;
    }
    for (const auto& row : block["rows"])
      for (const auto& cell : row)
        for (const auto& p : cell["paragraphs"]) out.push_back(p);
  }
  return out;
}

const Json* de_paragraph_with(const std::vector<Json>& paragraphs, const std::string& text) {
  for (const auto& p : paragraphs)
    if (p["text"] == text) return &p;
  return nullptr;
}

struct DeDocRun {
  oxv::testing::TempHome& home;
  fs::path workspace;
  fs::path record;
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway;
  oxv::testing::ScriptedGateway catalog;
  std::unique_ptr<oxv::testing::HeadlessApp> app;

  DeDocRun(oxv::testing::TempHome& h, fs::path ws, const Json& replies, const std::string& name,
         std::vector<std::string> extra_env = {})
      : home(h), workspace(std::move(ws)), record(h.root() / (name + "-requests.jsonl")) {
    const fs::path script_path = home.root() / (name + "-script.json");
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    gateway = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
    catalog.push(Json{{"path", kDocCatalogPath}, {"json", de_doc_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway->base_url(),
                   "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog.port()) + kDocCatalogPath,
                   "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                   "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                   "OXVANTIS_DEFAULT_MODEL=",
                   "OXV_CHAT_MODEL=",
                   "OXVANTIS_MODEL_CATALOG_SOURCE=",
                   "OXVANTIS_SESSION_TOKEN=tok-doc-e2e"};
    for (auto& e : extra_env) options.env.push_back(std::move(e));
    app = std::make_unique<oxv::testing::HeadlessApp>(options);
  }

  // Runs one prompt in a new session (with `references` attached) to its end; the session id and the
  // done payload.
  std::pair<std::string, Json> run(const std::string& prompt, const std::vector<std::string>& references = {}) {
    const Json session = app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}});
    const std::string session_id = session.value("id", "");
    if (!references.empty()) app->ok("office_reference_attach", {{"sessionId", session_id}, {"paths", references}});
    const Json started = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}});
    const std::string run_id = started.value("run_id", "");
    EXPECT_FALSE(run_id.empty()) << started;
    auto line = app->wait_line(
        [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id; },
        "the end of the run");
    return {session_id, line ? (*line)["payload"] : Json()};
  }
};

}  // namespace

TEST(LibreOffice, DocumentToolsOnFilesOtherProgramsWrote) {
  if (!oxv::process::find_in_path("soffice")) FAIL() << "soffice is missing: apt-get install libreoffice-writer-nogui";
  oxv::testing::TempHome home;
  const fs::path made = home.root() / "made";
  const fs::path ws = home.root() / "ws";
  const fs::path refs = home.root() / "refs";
  fs::create_directories(made);
  fs::create_directories(ws);
  fs::create_directories(refs);
  oxv::testing::write_file(made / "report.fodt", kDeReportFodt);
  pptx_test::LibreOfficeRunner office(home);
  ASSERT_TRUE(office.available());
  const fs::path docx = office.convert(made / "report.fodt", "docx", made);
  const fs::path legacy = office.convert(made / "report.fodt", "doc", made);
  ASSERT_TRUE(fs::exists(docx) && fs::exists(legacy));
  fs::copy_file(docx, ws / "report.docx");
  fs::copy_file(legacy, ws / "legacy.doc");
  fs::copy_file(legacy, ws / "legacy-named.docx");

  // Direct calls first: every kind of content, with its list format, revision and provenance.
  struct {
    agent::tool::ToolContext context;
  } tw;
  tw.context.workspace = ws;
  const doc_tools::WordExtractTool word;
  auto out = word.execute(Json{{"path", "report.docx"}}, tw.context);
  ASSERT_TRUE(out) << out.error().message;
  const Json& r = out->structured;
  const auto paragraphs = de_all_paragraphs(r);
  auto expect_kind = [&](const std::string& text, const std::string& kind, std::optional<int> level) {
    const Json* p = de_paragraph_with(paragraphs, text);
    ASSERT_TRUE(p) << text << " in " << r["blocks"];
    EXPECT_EQ((*p)["kind"], kind) << *p;
    if (level) {
      EXPECT_EQ((*p)["heading_level"], *level) << *p;
    }
  };
  expect_kind("Quarterly Report", "title", std::nullopt);
  expect_kind("Overview", "heading", 1);
  expect_kind("Details", "heading", 2);
  expect_kind("Lists", "heading", 3);
  auto expect_list = [&](const std::string& text, int level, const std::string& format) {
    const Json* p = de_paragraph_with(paragraphs, text);
    ASSERT_TRUE(p) << text;
    EXPECT_EQ((*p)["kind"], "list_item") << *p;
    EXPECT_EQ((*p)["list"]["level"], level) << *p;
    EXPECT_EQ((*p)["list"]["format"], format) << *p;
  };
  expect_list("Bullet one", 0, "bullet");
  expect_list("Bullet nested", 1, "bullet");
  expect_list("Step one", 0, "decimal");
  expect_list("Step nested", 1, "lowerRoman");
  EXPECT_EQ(r["summary"]["list_items"], 6) << r["summary"];
  EXPECT_EQ(r["summary"]["titles_and_headings"], 4);
  EXPECT_EQ(r["summary"]["tables"], 1);
  EXPECT_EQ(r["summary"]["hyperlinks"], 1);
  EXPECT_EQ(r["summary"]["comments"], 1);
  EXPECT_EQ(r["summary"]["comment_anchors"], 1);
  EXPECT_EQ(r["summary"]["revisions"], 2);

  // The merged head cell is followed by an empty cell for the column it covers: the next cell keeps its column.
  const Json* table = nullptr;
  for (const auto& block : r["blocks"])
    if (block["type"] == "table") table = &block;
  ASSERT_TRUE(table);
  ASSERT_EQ((*table)["rows"].size(), 2u);
  EXPECT_EQ((*table)["rows"][0].size(), 3u);
  EXPECT_EQ((*table)["rows"][0][0]["text"], "Merged head");
  EXPECT_EQ((*table)["rows"][0][1]["text"], "");
  EXPECT_EQ((*table)["rows"][0][2]["text"], "Total");
  EXPECT_EQ((*table)["rows"][1][2]["text"], "42");
  EXPECT_EQ((*table)["rows"][1][2]["provenance"]["row"], 2);

  ASSERT_EQ(r["hyperlinks"].size(), 1u);
  EXPECT_EQ(r["hyperlinks"][0]["text"], "the report site");
  EXPECT_EQ(r["hyperlinks"][0]["target"], "https://example.com/report");
  ASSERT_EQ(r["revisions"].size(), 2u) << r["revisions"];
  EXPECT_EQ(r["revisions"][0]["kind"], "ins");
  EXPECT_EQ(r["revisions"][0]["text"], " strongly");
  EXPECT_EQ(r["revisions"][0]["author"], "Ann");
  EXPECT_EQ(r["revisions"][1]["kind"], "del");
  EXPECT_EQ(r["revisions"][1]["text"], "removed words");
  EXPECT_EQ(r["revisions"][1]["author"], "Bob");
  ASSERT_EQ(r["comments"].size(), 1u);
  EXPECT_EQ(r["comments"][0]["text"], "Check this figure");
  EXPECT_EQ(r["comments"][0]["author"], "Carol");

  std::map<std::string, std::string> sections;
  for (const auto& part : r["parts"]) sections[part["part"]] = part["section"];
  EXPECT_EQ(sections["word/document.xml"], "body");
  EXPECT_EQ(sections["word/footnotes.xml"], "footnotes");
  EXPECT_EQ(sections["word/endnotes.xml"], "endnotes");
  const std::string& md = r["markdown"].get_ref<const std::string&>();
  for (const std::string piece : {"# Quarterly Report\n", "# Overview\n", "## Details\n", "### Lists\n", "- Bullet one\n", "  - Bullet nested\n",
                                  "1. Step one\n", "  1. Step nested\n", "[the report site](https://example.com/report)",
                                  "{+ strongly+}", "~~removed words~~", "| Merged head |  | Total |", "\n## Headers\n",
                                  "Header line", "\n## Footers\n", "Footer line", "\n## Footnotes\n", "Footnote body",
                                  "\n## Endnotes\n", "Endnote body", "\n## Comments\n", "Check this figure (Carol)",
                                  "<!-- provenance: part=word/footnotes.xml element=w:p index="})
    EXPECT_NE(md.find(piece), std::string::npos) << piece << "\n" << md;
  // Notes come from parts of their own, inside their note.
  const Json* footnote = de_paragraph_with(paragraphs, "Footnote body");
  ASSERT_TRUE(footnote);
  EXPECT_EQ((*footnote)["provenance"]["part"], "word/footnotes.xml");
  EXPECT_TRUE((*footnote)["provenance"].contains("container_id")) << *footnote;

  // The legacy .doc is an OLE container, whatever its name.
  const std::string ole = "ooxml_encrypted_container: 检测到 OLE/CFB 容器，可能是加密 Office 文件；工具不会解密或执行其中内容";
  EXPECT_EQ(word.execute(Json{{"path", "legacy.doc"}}, tw.context).error().message, ole);
  EXPECT_EQ(word.execute(Json{{"path", "legacy-named.docx"}}, tw.context).error().message, ole);

  // A DOCX python-docx writes.
  // Debian's python3, where the python3-docx package installs the module.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  oxv::testing::write_file(made / "make_docx.py", kDePythonDocx);
  ASSERT_TRUE(de_run_ok({python, (made / "make_docx.py").string(), (ws / "py.docx").string()}))
      << "python-docx is needed: apt-get install python3-docx";
  auto py = word.execute(Json{{"path", "py.docx"}}, tw.context);
  ASSERT_TRUE(py) << py.error().message;
  const auto py_paragraphs = de_all_paragraphs(py->structured);
  ASSERT_TRUE(de_paragraph_with(py_paragraphs, "Plan"));
  EXPECT_EQ((*de_paragraph_with(py_paragraphs, "Plan"))["heading_level"], 1);
  ASSERT_TRUE(de_paragraph_with(py_paragraphs, "First point"));
  EXPECT_TRUE(de_paragraph_with(py_paragraphs, "Plain words"));
  EXPECT_TRUE(de_paragraph_with(py_paragraphs, "v"));
  EXPECT_NE(py->structured["markdown"].get<std::string>().find("Top"), std::string::npos);

  // In a run: the model reads the DOCX in the workspace and a PNG of the references by absolute path,
  // and is refused a path outside both; then answers.
  ASSERT_TRUE(de_run_ok({"convert", "xc:red[40x30!]", "png:" + (refs / "pic.png").string()})) << "apt-get install imagemagick";
  oxv::testing::write_file(home.root() / "secret.txt", "no");
  const Json replies = Json::array({script::tool_calls({{"word_extract", {{"path", "report.docx"}}},
                                                        {"image_inspect_local", {{"path", (refs / "pic.png").string()}}},
                                                        {"word_extract", {{"path", (home.root() / "secret.txt").string()}}}},
                                                       "d"),
                                    script::text_stream({"读完了"})});
  {
    DeDocRun run(home, ws, replies, "first");
    const auto [session_id, done] = run.run("读一下报告和参考图片", {refs.string()});
    EXPECT_EQ(done["reply"], "读完了") << done;
    auto results = oxv::testing::recorded_tool_results(run.record, 1);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_NE(results["d0"].find("# Quarterly Report"), std::string::npos) << results["d0"].substr(0, 300);
    EXPECT_EQ(results["d0"], std::get<agent_records::tool::TextBlock>(out->blocks[0]).text);
    const Json image = Json::parse(results["d1"]);
    EXPECT_EQ(image["format"], "png");
    EXPECT_EQ(image["width"], 40);
    EXPECT_EQ(image["source"]["path"], fs::canonical(refs / "pic.png").string());
    EXPECT_NE(results["d2"].find("路径超出允许范围，已拒绝：" + (home.root() / "secret.txt").string()), std::string::npos)
        << results["d2"];
    // The transcript carries the same results.
    const Json messages = run.app->ok("office_messages", {{"sessionId", session_id}});
    int carried = 0;
    for (const auto& m : messages) {
      if (m["msg"].value("role", "") != "tool") continue;
      const std::string content = m["msg"].value("content", "");
      if (content == results["d0"] || content == results["d1"]) ++carried;
    }
    EXPECT_EQ(carried, 2) << messages;
  }

  // Eight reads in one reply run as one safe-read batch on the standard tier: every call starts before
  // any result arrives, and each result equals the call made alone.
  std::vector<std::pair<std::string, Json>> eight;
  for (int i = 0; i < 8; ++i) eight.push_back({"word_extract", {{"path", "report.docx"}}});
  DeDocRun batch(home, ws, Json::array({script::tool_calls(eight, "b"), script::text_stream({"好"})}), "batch",
               {"OXVANTIS_FORCE_LOWMEM=standard"});
  const auto [session_id, done] = batch.run("把报告读八遍");
  EXPECT_EQ(done["reply"], "好") << done;
  std::size_t calls_before_first_result = 0;
  bool result_seen = false;
  for (const auto& line : batch.app->lines()) {
    const std::string name = line.value("event", "");
    if (name == "agent://tool_result") result_seen = true;
    if (name == "agent://tool_call" && !result_seen) ++calls_before_first_result;
  }
  EXPECT_EQ(calls_before_first_result, 8u);
  auto results = oxv::testing::recorded_tool_results(batch.record, 1);
  ASSERT_EQ(results.size(), 8u);
  for (const auto& [id, content] : results) EXPECT_EQ(content, std::get<agent_records::tool::TextBlock>(out->blocks[0]).text) << id;
}

// The model's own word_extract call on Word files with a nested table and a text box: the result it is
// given holds the outer table with the inner table's text in its cell, and the heading beside the box.
TEST(DocumentToolsRun, WordExtractKeepsNestedTablesAndTextBoxes) {
  oxv::testing::TempHome home;
  const fs::path ws = home.root() / "ws";
  fs::create_directories(ws);
  ASSERT_EQ(oxv::testing::write_python_docx_fixtures(ws), "");
  const Json replies = Json::array({script::tool_calls({{"word_extract", {{"path", "nested.docx"}}},
                                                        {"word_extract", {{"path", "textbox.docx"}}}},
                                                       "w"),
                                    script::text_stream({"读完了"})});
  DeDocRun run(home, ws, replies, "nesting");
  const auto [session_id, done] = run.run("读一下这两个文档");
  EXPECT_EQ(done["reply"], "读完了") << done;
  auto results = oxv::testing::recorded_tool_results(run.record, 1);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results["w0"].find("<!-- provenance: part=word/document.xml element=w:tbl index=1 -->\n"
                               "| This is a table<br>inner a<br>deeper<br>inner d | beside |\n"),
            std::string::npos)
      << results["w0"];
  EXPECT_NE(results["w0"].find("After"), std::string::npos) << results["w0"];
  const std::size_t box = results["w1"].find("Box line one\n\n");
  const std::size_t heading = results["w1"].find("# Objective stated\n\n");
  ASSERT_NE(box, std::string::npos) << results["w1"];
  ASSERT_NE(heading, std::string::npos) << results["w1"];
  EXPECT_LT(box, heading);
}

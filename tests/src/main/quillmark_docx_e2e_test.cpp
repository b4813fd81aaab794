// Word documents made by the project's own office engine in an agent run through `oxvantis --headless`:
// the scripted gateway as the model asks `quillmark_write` to create a document from Markdown and to
// convert a PDF into one; python-docx reads both results.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/headless.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace qde_fs = std::filesystem;
using oxv::Json;
namespace qde_script = oxv::testing::gateway_script;

// The model is a script: its first reply asks for both tool calls at once, and its second ends the
// run with plain text. What the tools answered is read back from the recorded gateway requests,
// and the documents themselves are judged by python-docx, independently of the engine that wrote
// them.
TEST(QuillmarkDocxEndToEnd, AnAgentCreatesWordFromMarkdownAndConvertsAPdfToWord) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qde_fs::path record = home.root() / "requests.jsonl";
  // The sample mixes the cases that convert differently: two heading levels, bold inside a
  // sentence, a bulleted item nested under a numbered one, and a table.
  const std::string markdown =
      "# Harbour plan\n\nThe quay is rebuilt in **two** summers.\n\n## Steps\n\n1. sell the cranes\n2. let the berths\n"
      "   - to the ferry company\n\n| Item | Cost |\n|---|---|\n| Quay | 40 |\n";
  const Json replies = Json::array(
      {qde_script::tool_calls({{"quillmark_write", {{"action", "create"},
                                                    {"doc_type", "docx"},
                                                    {"markdown", markdown},
                                                    {"out", "plan.docx"}}},
                               {"quillmark_write", {{"action", "convert"}, {"file", "budget.pdf"}, {"to", "docx"}}}},
                              "w"),
       qde_script::text_stream({"写好了"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const qde_fs::path& ws = r.ws;
  // The scripted call names budget.pdf relative to the workspace, so the file has to be there
  // before the run starts.
  oxv::testing::write_two_page_pdf(ws / "budget.pdf");
  const Json done = r.run("写计划并转换预算");
  // This text is the second scripted reply, so getting it shows that the run went on past the tool
  // calls.
  EXPECT_EQ(done["reply"], "写好了") << done;

  // Requests count from zero: request 0 opens the run, and request 1 carries the results of the
  // calls made in the first reply.
  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [id, content] : results) {
    const Json result = Json::parse(content);
    EXPECT_EQ(result["ok"], true) << id << ": " << content;
    EXPECT_TRUE(result.contains("artifact_id")) << id << ": " << content;
  }

  // The created document: real heading styles, numbered and bulleted list paragraphs, a table.
  const std::string plan = oxv::testing::python_check(R"PY(
import sys, docx
d = docx.Document(sys.argv[1])
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
for p in d.paragraphs:
    if not p.text: continue
    lvl = p._p.find(".//" + W + "ilvl")
    print(p.style.name + "|" + p.text + ("" if lvl is None else "|" + lvl.get(W + "val")))
print([[c.text for c in row.cells] for row in d.tables[0].rows])
)PY",
                                                       {(ws / "plan.docx").string()});
  // Each line reads style, text and, for list items only, the nesting level. The indented ferry
  // item therefore ends in 1 while its numbered parent ends in 0. The bold markers are gone from
  // the text, and the table comes last because the script prints it separately from the
  // paragraphs.
  EXPECT_EQ(plan,
            "Heading 1|Harbour plan\nNormal|The quay is rebuilt in two summers.\nHeading 2|Steps\n"
            "List Number|sell the cranes|0\nList Number|let the berths|0\nList Bullet|to the ferry company|1\n"
            "[['Item', 'Cost'], ['Quay', '40']]\n");

  // The converted PDF, beside it under the PDF's name: body paragraphs in order, the second page on a
  // page of its own.
  const std::string budget = oxv::testing::python_check(R"PY(
import sys, docx
d = docx.Document(sys.argv[1])
for p in d.paragraphs: print(('^' if p.paragraph_format.page_break_before else '') + p.text)
)PY",
                                                         {(ws / "budget.docx").string()});
  // The caret marks a paragraph that starts a new page. Only the first paragraph of the PDF's
  // second page may carry it.
  EXPECT_EQ(budget, "Harbour budget review\nsecond line of page one\n^Landscape appendix\n");
}

// Word computes a field's result and replaces it when the field is updated, so an edit made there
// would not last. The tool has to refuse and name the field instead of reporting success.
TEST(QuillmarkDocxEndToEnd, AnAgentsReplacementInsideAFieldResultIsRefusedByName) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qde_fs::path record = home.root() / "requests.jsonl";
  // The search text matches what a reader sees in the document, yet it occurs nowhere outside the
  // field.
  const Json ops = Json::array({{{"op", "replace_text"}, {"find", "Oslo"}, {"replace", "Bergen"}}});
  const Json replies = Json::array(
      {qde_script::tool_calls({{"quillmark_write", {{"action", "docs_apply"}, {"file", "port.docx"}, {"ops", ops}}}}, "f"),
       qde_script::text_stream({"没有改"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const qde_fs::path& ws = r.ws;
  // "Oslo" only as the shown result of a simple field
  oxv::testing::python_check(R"PY(
import sys, docx
from docx.oxml import parse_xml
d = docx.Document()
d.element.body.insert(0, parse_xml('<w:p xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
    '<w:r><w:t xml:space="preserve">Port: </w:t></w:r><w:fldSimple w:instr=" DOCPROPERTY Port "><w:r><w:t>Oslo</w:t></w:r></w:fldSimple></w:p>'))
d.save(sys.argv[1])
)PY",
                             {(ws / "port.docx").string()});
  // Taken after the script has saved the document and before the run, so the comparison at the end
  // covers just what the agent's call did.
  const std::string before = oxv::testing::read_file(ws / "port.docx");
  const Json done = r.run("把港口改成卑尔根");
  // The reply is scripted and proves nothing about the document. It shows only that a refused tool
  // call does not break off the run.
  EXPECT_EQ(done["reply"], "没有改") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_EQ(results.size(), 1u);
  const std::string& content = results.begin()->second;
  // The answer must give both the reason and the field's own instruction, so the model can tell
  // which field stood in the way.
  EXPECT_NE(content.find("field_result"), std::string::npos) << content;
  EXPECT_NE(content.find("DOCPROPERTY Port"), std::string::npos) << content;
  // The quotes are part of the search, so it looks for a key that reports a replacement and not
  // for the word in a message.
  EXPECT_EQ(content.find("\"replaced\""), std::string::npos) << content;
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary documents.
  EXPECT_TRUE(oxv::testing::read_file(ws / "port.docx") == before) << "the document must be left as it was";
}

}  // namespace

// The project's own office engine through `oxvantis --headless`, with no setting naming it: the program
// finds the pack beside itself and Node.js on the PATH. An agent run against the scripted gateway writes
// a Word document from Markdown, edits it with tracked changes and reads it back; python-docx and the
// run's records check the result.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace qee_fs = std::filesystem;
using oxv::Json;
namespace qee_script = oxv::testing::gateway_script;

TEST(QuillmarkEngineEndToEnd, StatusFindsTheProgramsOwnPack) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  oxv::testing::HeadlessAppOptions options;
  options.home = &home;
  oxv::testing::HeadlessApp app(options);
  const Json status = app.ok("quillmark_status");
  EXPECT_EQ(status["installed"], true) << status;
  EXPECT_EQ(status["version"], "1.0.0") << status;
  EXPECT_TRUE(status["headless_bundle_dir"].get<std::string>().ends_with("tool-packs/quillmark-headless")) << status;
  EXPECT_TRUE(status["node_path"].is_string()) << status;
}

TEST(QuillmarkEngineEndToEnd, AnAgentWritesEditsWithTrackedChangesAndReadsAWordDocument) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qee_fs::path record = home.root() / "requests.jsonl";
  const Json ops = Json::array({Json{{"op", "replace_text"}, {"find", "draft"}, {"replace", "final"}}});
  const Json replies = Json::array(
      {qee_script::tool_calls({{"quillmark_write", {{"action", "create"},
                                                    {"doc_type", "docx"},
                                                    {"markdown", "# Quarterly report\n\nThis is the draft text.\n\n"
                                                                 "- first point\n- second point\n"},
                                                    {"out", "report.docx"}}}},
                              "c"),
       qee_script::tool_calls({{"quillmark_write", {{"action", "docs_apply"},
                                                    {"file", "report.docx"},
                                                    {"ops", ops},
                                                    {"track", true},
                                                    {"author", "Reviewer"}}}},
                              "a"),
       qee_script::tool_calls({{"quillmark_read", {{"action", "docs_read"}, {"file", "report.docx"}, {"revisions", true}}}},
                              "r"),
       qee_script::text_stream({"改好了"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const qee_fs::path& ws = r.ws;
  const Json done = r.run("写一份报告并修订");
  EXPECT_EQ(done["reply"], "改好了") << done;

  const auto created = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(created.contains("c0"));
  const Json create_result = Json::parse(created.at("c0"));
  EXPECT_EQ(create_result["ok"], true) << create_result;
  EXPECT_TRUE(create_result.contains("artifact_id")) << create_result;

  const auto applied = oxv::testing::recorded_tool_results(record, 2);
  ASSERT_TRUE(applied.contains("a0"));
  EXPECT_EQ(Json::parse(applied.at("a0"))["ok"], true) << applied.at("a0");

  const auto read = oxv::testing::recorded_tool_results(record, 3);
  ASSERT_TRUE(read.contains("r0"));
  const std::string read_text = read.at("r0");
  EXPECT_NE(read_text.find("Quarterly report"), std::string::npos) << read_text;
  EXPECT_NE(read_text.find("Reviewer"), std::string::npos) << read_text;

  // python-docx opens it; the tracked change is a real insertion and deletion by the reviewer.
  const std::string checked = oxv::testing::python_check(R"PY(
import sys, docx
d = docx.Document(sys.argv[1])
xml = d.element.body.xml
print(d.paragraphs[0].text)
print('ins' if '<w:ins ' in xml and 'w:author="Reviewer"' in xml else 'no-ins')
print('del' if '<w:del ' in xml else 'no-del')
)PY",
                                                          {(ws / "report.docx").string()});
  EXPECT_EQ(checked, "Quarterly report\nins\ndel\n");

  // The run's records: a pre-write snapshot of the output, the file-change events and the artifacts.
  const std::string journal =
      oxv::testing::read_file(home.app_home() / "office" / "backups" / "journals" / (r.session_id + ".jsonl"));
  EXPECT_NE(journal.find("report.docx"), std::string::npos) << journal;
  int events = 0;
  for (const auto& line : r.app->lines())
    if (line.value("event", "") == "agent://file_change" && line["payload"].value("path", "").ends_with("report.docx"))
      ++events;
  EXPECT_EQ(events, 2);
}

// A PDF written by hand whose page tree lists its top node again from below, and whose one form field
// has a value and no appearance: the agent's pdf_read gets every page once, the value and the loop said.
TEST(QuillmarkEngineEndToEnd, AnAgentReadsAPdfWithALoopingPageTreeAndAFilledField) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qee_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {qee_script::tool_calls({{"quillmark_read", {{"action", "pdf_read"}, {"file", "claim.pdf"}}}}, "r"),
       qee_script::text_stream({"读完了"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const qee_fs::path& ws = r.ws;
  oxv::testing::python_check(R"PY(
import sys
objs = [
    '<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [7 0 R] /DR << /Font << /Helv 6 0 R >> >> /DA (/Helv 0 Tf 0 g) >> >>',
    '<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 300 200] /Resources << /Font << /F1 6 0 R >> >> >>',
    '<< /Type /Pages /Parent 2 0 R /Kids [2 0 R 8 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Annots [7 0 R] >>',
    None,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
    '<< /Type /Annot /Subtype /Widget /FT /Tx /T (claimant) /V (Ada Quill) /Rect [80 95 280 115] /DA (/Helv 12 Tf 0 g) /P 4 0 R /F 4 >>',
    '<< /Type /Page /Parent 3 0 R /Contents 9 0 R >>',
    None]
streams = {5: b'BT /F1 12 Tf 20 100 Td (Claimant:) Tj ET', 9: b'BT /F1 12 Tf 20 100 Td (Cover sheet) Tj ET'}
out = b'%PDF-1.7\n'
offsets = []
for i, o in enumerate(objs, 1):
    offsets.append(len(out))
    body = o.encode() if o else b'<< /Length %d >>\nstream\n%s\nendstream' % (len(streams[i]), streams[i])
    out += b'%d 0 obj\n%s\nendobj\n' % (i, body)
xref = len(out)
out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1) + b''.join(b'%010d 00000 n \n' % o for o in offsets)
out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, xref)
open(sys.argv[1], 'wb').write(out)
)PY",
                             {(ws / "claim.pdf").string()});
  EXPECT_EQ(r.run("读一下这份 PDF", oxv::testing::QuillmarkSessionAccess::kRead)["reply"], "读完了");

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("r0"));
  const Json read = Json::parse(results.at("r0"));
  EXPECT_EQ(read["ok"], true) << read;
  EXPECT_EQ(read["page_count"], 2) << read;
  ASSERT_EQ(read["pages"].size(), 2u) << read;
  EXPECT_EQ(read["pages"][0]["text"], "Cover sheet") << read;
  EXPECT_NE(read["pages"][1]["text"].get<std::string>().find("Ada Quill"), std::string::npos) << read;
  EXPECT_NE(read["warnings"][0].get<std::string>().find("object 3 lists object 2"), std::string::npos) << read;
  // pdftotext reads the same words in the same order.
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  };
  EXPECT_EQ(words(read["pages"][0]["text"].get<std::string>() + "\n" + read["pages"][1]["text"].get<std::string>()),
            words(oxv::testing::pdf_text(ws / "claim.pdf")));
}

// A résumé whose contact block lies in a text box anchored in a paragraph, saved with the box written
// twice (a drawing and its VML fallback): the agent's docs_read gives the block once, before the line it
// is anchored in.
TEST(QuillmarkEngineEndToEnd, AnAgentReadsTheTextBoxesOfAWordDocumentOnce) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qee_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {qee_script::tool_calls({{"quillmark_read", {{"action", "docs_read"}, {"file", "cv.docx"}}}}, "r"),
       qee_script::text_stream({"读完了"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  oxv::testing::python_check("import runpy, sys\nsys.argv = sys.argv[1:]\nrunpy.run_path(sys.argv[0], run_name='__main__')\n",
                             {OXV_SOURCE_DIR "/tests/engine_pack/fixtures/word_text_boxes.py", "resume",
                              (r.ws / "cv.docx").string()});
  EXPECT_EQ(r.run("读一下这份简历", oxv::testing::QuillmarkSessionAccess::kRead)["reply"], "读完了");

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("r0"));
  const Json read = Json::parse(results.at("r0"));
  EXPECT_EQ(read["ok"], true) << read;
  ASSERT_EQ(read["block_count"], 5) << read;
  EXPECT_EQ(read["blocks"][1]["text_boxes"],
            Json::array({"Allison, Timothy B.\n1420 Orchard Lane\nSpringfield, IL 62704\nPhone: (217) 555-0143"}))
      << read;
  EXPECT_EQ(read["blocks"][1]["text"], "Objective: a post in structural engineering.") << read;
  EXPECT_EQ(read["blocks"][3]["text_boxes"], Json::array({"Languages: English, German"})) << read;
  const std::string dumped = read.dump();
  EXPECT_EQ(dumped.find("Allison"), dumped.rfind("Allison")) << dumped;
}

}  // namespace

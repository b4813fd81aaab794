// A long read through `oxvantis --headless`: the agent's own `quillmark_read` of a whole document of
// about 1.5 MiB hands the model every block; one past what an answer may hold hands it the blocks that
// fit and names the range to read on with, and the agent's next read with that range gives the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/headless.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_long_docx.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace qans_fs = std::filesystem;
using oxv::Json;
namespace qans_script = oxv::testing::gateway_script;

// The range a whole read of `file` names to read on with, as the engine itself says it.
std::string qans_continuation(const qans_fs::path& file) {
  oxv::testing::QuillmarkEngine engine;
  qans_fs::copy_file(file, engine.file("longer.docx"));
  const Json answer = engine.ok("docs", {"read", "longer.docx", "--full"});
  const std::string note = answer.value("note", "");
  const std::string marker = "continue with --range ";
  const auto at = note.find(marker);
  EXPECT_NE(at, std::string::npos) << note;
  return at == std::string::npos ? "" : note.substr(at + marker.size());
}

TEST(QuillmarkAnswerEndToEnd, AWholeReadReachesTheModelWholeOrInPartsNamingTheRangeToReadOn) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qans_fs::path record = home.root() / "requests.jsonl";
  const qans_fs::path made = home.root() / "longer.docx";
  oxv::testing::write_long_docx(made, 2500);
  const std::string next = qans_continuation(made);
  ASSERT_FALSE(next.empty());
  const Json replies = Json::array(
      {qans_script::tool_calls({{"quillmark_read", {{"action", "docs_read"}, {"file", "long.docx"}, {"full", true}}},
                                {"quillmark_read", {{"action", "docs_read"}, {"file", "longer.docx"}, {"full", true}}}},
                               "r"),
       qans_script::tool_calls(
           {{"quillmark_read", {{"action", "docs_read"}, {"file", "longer.docx"}, {"full", true}, {"range", next}}}}, "n"),
       qans_script::text_stream({"读完了"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const qans_fs::path& ws = r.ws;
  oxv::testing::write_long_docx(ws / "long.docx", 1500);
  qans_fs::copy_file(made, ws / "longer.docx");
  const Json done = r.run("通读两份文档", oxv::testing::QuillmarkSessionAccess::kRead);
  EXPECT_EQ(done["reply"], "读完了") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("r0") && results.contains("r1"));
  const std::string& whole = results.at("r0");
  EXPECT_GT(whole.size(), 1400u * 1024);
  auto answer = oxv::json::parse(whole);
  ASSERT_TRUE(answer) << whole.size() << " bytes reached the model: " << answer.error() << "\n" << whole;
  ASSERT_EQ((*answer)["blocks"].size(), 1500u);
  EXPECT_EQ((*answer)["blocks"][1499]["text"].get<std::string>().substr(0, 43),
            "Paragraph 1499 lorem ipsum dolor sit amet l");
  EXPECT_FALSE(answer->contains("truncated"));

  // The longer document in two answers: the first names the range the model then asked for, the two
  // together hold every paragraph once, in order.
  const std::string& first_part = results.at("r1");
  EXPECT_LE(first_part.size(), 1945600u);
  auto first = oxv::json::parse(first_part);
  ASSERT_TRUE(first) << first_part.size() << " bytes reached the model: " << first.error();
  EXPECT_EQ((*first)["truncated"], true);
  const std::string note = (*first).value("note", "");
  EXPECT_NE(note.find("the most one answer holds (1900 KiB); continue with --range " + next), std::string::npos) << note;
  const auto rest_results = oxv::testing::recorded_tool_results(record, 2);
  ASSERT_TRUE(rest_results.contains("n0"));
  auto rest = oxv::json::parse(rest_results.at("n0"));
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_FALSE(rest->contains("truncated")) << (*rest).value("note", "");
  std::vector<std::string> texts;
  for (const Json* part : {&*first, &*rest})
    for (const auto& block : (*part)["blocks"]) texts.push_back(block.value("text", ""));
  ASSERT_EQ(texts.size(), 2500u);
  int differing = 0;
  for (int i = 0; i < 2500; ++i) differing += texts[i] != oxv::testing::long_docx_paragraph(i);
  EXPECT_EQ(differing, 0);
  EXPECT_EQ((*rest)["range"]["to"], 2499);
}

}  // namespace

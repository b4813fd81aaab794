// A long read through `oxvantis --headless`: the agent's own `quillmark_read` of a whole document of
// about 1.5 MiB hands the model every block, and one past what an answer may hold is an error that
// names the limit, never a part of the answer called whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

TEST(QuillmarkAnswerEndToEnd, AWholeReadReachesTheModelWholeOrAsAnErrorNamingTheLimit) {
  (void)oxv::testing::quillmark_engine_pack();
  oxv::testing::TempHome home;
  const qans_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {qans_script::tool_calls({{"quillmark_read", {{"action", "docs_read"}, {"file", "long.docx"}, {"full", true}}},
                                {"quillmark_read", {{"action", "docs_read"}, {"file", "longer.docx"}, {"full", true}}}},
                               "r"),
       qans_script::text_stream({"读完了"})});
  oxv::testing::QuillmarkAgentRun r(home, replies, record);
  const qans_fs::path& ws = r.ws;
  oxv::testing::write_long_docx(ws / "long.docx", 1500);
  oxv::testing::write_long_docx(ws / "longer.docx", 2500);
  const Json done = r.run("通读两份文档", oxv::testing::QuillmarkSessionAccess::kRead);
  EXPECT_EQ(done["reply"], "读完了") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_TRUE(results.contains("r0") && results.contains("r1"));
  const std::string& whole = results.at("r0");
  EXPECT_GT(whole.size(), 1400u * 1024);
  auto answer = oxv::json::parse(whole);
  ASSERT_TRUE(answer) << whole.size() << " bytes reached the model: " << answer.error();
  ASSERT_EQ((*answer)["blocks"].size(), 1500u);
  EXPECT_EQ((*answer)["blocks"][1499]["text"].get<std::string>().substr(0, 43),
            "Paragraph 1499 lorem ipsum dolor sit amet l");
  EXPECT_FALSE(answer->contains("truncated"));

  const std::string& refused = results.at("r1");
  EXPECT_NE(refused.find("answer_too_large"), std::string::npos) << refused;
  EXPECT_NE(refused.find("limit of 1945600 bytes"), std::string::npos) << refused;
  EXPECT_NE(refused.find("2 MiB cap of 2097152 bytes"), std::string::npos) << refused;
  EXPECT_LT(refused.size(), 4096u);
}

}  // namespace

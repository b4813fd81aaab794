// A pasted user MCP server through `oxvantis --headless`, as root and as the user nobody: a credential in
// any option form ("--api-key=…", "--auth-token …", "--client-secret=…") and a variable that makes the
// server load other code (LD_PRELOAD, LD_AUDIT, PYTHONPATH, NODE_OPTIONS) are refused by the model's own
// mcp_manage save without a card, and by the front end's mcp_user_prepare, and nothing of them is stored;
// honest options and a secret passed by reference are saved as before.
#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "support/flip_loop.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
namespace fs = std::filesystem;

constexpr const char* kPastedToken = "tok-mcp-pasted-186";
constexpr const char* kCredentialRefusal =
    "mcp_user_config_invalid: 启动参数不能包含凭据，请使用 environment.variables 的 SecretRef";

struct PastedCase {
  std::string id;
  Json args;
  std::string variable;  // the name of a variable passed by reference, or none
  bool refused;
  std::string why;  // what the refusal says
};

std::vector<PastedCase> pasted_cases() {
  const std::string loader = "[mcp_config_unsafe_inherited_environment]";
  return {
      {"apikey", Json::array({"--api-key=sk-abcdef123456"}), "", true, kCredentialRefusal},
      {"authtoken", Json::array({"--auth-token", "abcdef123456"}), "", true, kCredentialRefusal},
      {"clientsecret", Json::array({"--client-secret=abcdef123456"}), "", true, kCredentialRefusal},
      {"preload", Json::array(), "LD_PRELOAD", true, loader},
      {"audit", Json::array(), "LD_AUDIT", true, loader},
      {"pythonpath", Json::array(), "PYTHONPATH", true, loader},
      {"nodeoptions", Json::array(), "NODE_OPTIONS", true, loader},
      {"verbose", Json::array({"--verbose"}), "", false, ""},
      {"tokenizer", Json::array({"--tokenizer", "bpe"}), "NOTES_TOKEN", false, ""},
  };
}

Json pasted_server(const PastedCase& c) {
  Json server{{"id", c.id}, {"command", "/bin/cat"}, {"args", c.args}, {"tools", Json::array({{{"id", "t"}}})}};
  if (!c.variable.empty())
    server["environment"]["variables"] =
        Json::array({{{"name", c.variable}, {"value", {{"source", "environment"}, {"name", "NOTES_TOKEN"}}}}});
  return server;
}

TEST(McpPastedServerEndToEnd, CredentialsAndLoaderNamesAreRefusedOnBothRoads) {
  for (const bool nobody : {false, true}) {
    SCOPED_TRACE(nobody ? "as nobody" : "as root");
    oxv::testing::TempHome home;
    const fs::path root = oxv::fs::canonical(home.root()).value();
    const fs::path ws = root / "ws", record = root / "requests.jsonl";
    fs::create_directories(ws);
    if (nobody) oxv::testing::hand_to_nobody(root);

    const auto cases = pasted_cases();
    Json replies = Json::array();
    for (std::size_t i = 0; i < cases.size(); ++i)
      replies.push_back(oxv::testing::gateway_script::tool_calls(
          {{"mcp_manage", {{"action", "save"}, {"server", pasted_server(cases[i])}}}}, "c" + std::to_string(i)));
    replies.push_back(oxv::testing::gateway_script::text_stream({"都试过了"}));
    oxv::testing::FlipRun run(home, record, replies, kPastedToken, static_cast<int>(cases.size()) + 4, nobody);
    ASSERT_TRUE(run.app());
    oxv::testing::HeadlessApp& app = *run.app();

    // The front end's road first: the same entries, prepared.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      if (c.refused) {
        const std::string error = app.err("mcp_user_prepare", {{"server", pasted_server(c)}});
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        if (!c.variable.empty()) {
          EXPECT_NE(error.find("\"" + c.variable + "\""), std::string::npos) << error;
        }
      } else {
        EXPECT_EQ(app.ok("mcp_user_prepare", {{"server", pasted_server(c)}})["args"], c.args);
      }
    }

    const std::string run_id = oxv::testing::start_command_run(app, ws, "接入这些 MCP 服务");
    ASSERT_FALSE(run_id.empty());
    std::vector<std::string> saved_cards;
    oxv::testing::answer_cards(app, run_id, [&](const Json& card) {
      saved_cards.push_back(card.value("detail", ""));
      return std::string("approve");
    });
    // A card only for the entries that pass; the model hears why the others were refused.
    ASSERT_EQ(saved_cards.size(), 2u);
    const auto results = oxv::testing::recorded_tool_results(record, oxv::testing::recorded_requests(record).size() - 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].id);
      const auto result = results.find("c" + std::to_string(i) + "0");
      ASSERT_NE(result, results.end());
      if (cases[i].refused) {
        EXPECT_NE(result->second.find(cases[i].why), std::string::npos) << result->second;
      } else {
        EXPECT_EQ(result->second.find("mcp_user_config_invalid"), std::string::npos) << result->second;
      }
    }

    const std::string stored = oxv::testing::read_file(home.app_home() / "mcp" / "user-servers.json");
    const auto file = oxv::json::parse(stored);
    ASSERT_TRUE(file) << stored;
    ASSERT_EQ((*file)["servers"].size(), 2u) << stored;
    EXPECT_EQ((*file)["servers"][0]["id"], "user.verbose");
    EXPECT_EQ((*file)["servers"][1]["id"], "user.tokenizer");
    for (const char* held : {"abcdef123456", "LD_PRELOAD", "LD_AUDIT", "PYTHONPATH", "NODE_OPTIONS"}) {
      EXPECT_EQ(stored.find(held), std::string::npos) << held;
      for (const auto& card : saved_cards) EXPECT_EQ(card.find(held), std::string::npos) << held;
    }
    EXPECT_EQ(app.quit().code, 0);
  }
}

}  // namespace

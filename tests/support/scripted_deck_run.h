// A deck run through `oxvantis --headless` on a test's home: the scripted gateway program plays the model
// (and the page reviewer) from a list of replies, a loopback catalog offers one model, the program is
// signed in and the session allows writing; every card of the run is approved. For the end-to-end tests
// of deck runs, and of other agent runs that need the same program (they make their own sessions).
#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace oxv::testing {

class ScriptedDeckRun {
 public:
  // `extra_env` (NAME=VALUE) is added to the program's environment.
  ScriptedDeckRun(const TempHome& home, const oxv::Json& replies, const std::string& token,
                  const std::vector<std::string>& extra_env = {}, std::chrono::seconds timeout = std::chrono::seconds(300)) {
    namespace script = gateway_script;
    static constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";
    catalog_.push(oxv::Json{{"path", kCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    const std::filesystem::path script_path = home.root() / "script.json";
    write_file(script_path, oxv::json::compact(oxv::Json{{"replies", replies}}));
    gateway_ = std::make_unique<ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway", script_path,
                                                        home.root() / "requests.jsonl");
    HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway_->base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog_.port()) + kCatalogPath, token);
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    app_ = std::make_unique<HeadlessApp>(options);
    app_->set_timeout(timeout);
  }

  HeadlessApp& app() { return *app_; }

  // A new agent session on the workspace, writing allowed; empty when it could not be made.
  std::string create_session(const std::filesystem::path& workspace) {
    return app_->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}})
        .value("id", "");
  }

  // Runs the prompt, approving every card: the run's "agent://done".
  oxv::Json run(const std::string& session, const std::string& prompt) {
    const std::string run_id = app_->ok("agent_run", {{"prompt", prompt}, {"sessionId", session}}).value("run_id", "");
    return app_->done_approving(run_id, app_->continuing_checkpoints(run_id, session));
  }

  // Each tool result of the session by its call id: its JSON, or its text where it is none.
  std::map<std::string, oxv::Json> tool_results(const std::string& session) {
    std::map<std::string, oxv::Json> results;
    for (const auto& m : app_->ok("office_messages", {{"sessionId", session}}))
      if (m["msg"].value("role", "") == "tool") {
        const std::string content = m["msg"].value("content", "");
        results[m["msg"].value("tool_call_id", "")] = oxv::json::parse(content).value_or(oxv::Json(content));
      }
    return results;
  }

 private:
  ScriptedGateway catalog_;
  std::unique_ptr<ScriptedGatewayProgram> gateway_;
  std::unique_ptr<HeadlessApp> app_;
};

// The model's road of a deck whose first review fails pages the marked-page repair can mend: the
// preflight, the deck made from `made`, its read-back and review, one "ppt_edit" of
// "repair_marked_pages" as the review's hint asks, the read-back and review of the repaired bytes, then
// four final answers. Each review's page reviewer answers for every page it is shown.
inline oxv::Json repair_once_replies(const oxv::Json& made, int pages) {
  namespace script = gateway_script;
  const auto reviewer = [](const std::string& objective) {
    return oxv::Json{{"page_verdicts", oxv::Json::object()}, {"body_contains", {"这是第 ", objective}}, {"times", 10}};
  };
  oxv::Json replies = oxv::Json::array({
      script::tool_call("p1", "ppt_preflight", {{"page_ir", made["page_ir"]}, {"expected_pages", pages}}),
      script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", made}}),
      script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", "deck.pptx"}}}}),
      script::tool_call("r1", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "整稿验收"}}),
      reviewer("整稿验收"),
      script::tool_call("e1", "office_job",
                        {{"action", "ppt_edit"},
                         {"params", {{"target", "deck.pptx"}, {"ops", oxv::Json::array({oxv::Json{{"op", "repair_marked_pages"}}})}}}}),
      script::tool_call("i2", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", "deck.pptx"}}}}),
      script::tool_call("r2", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "复查修复页"}}),
      reviewer("复查修复页"),
  });
  for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"演示已完成"}));
  return replies;
}

// The model's road for one deck made from `request`: make it, read it back, have every page reviewed
// (the page reviewer passes each), then say it is done `answers` times (a run whose deck is not accepted
// asks again). Call ids: "c", "i" and "r" followed by `id`.
inline oxv::Json make_and_review_replies(const std::string& id, const std::string& deck, const oxv::Json& request,
                                         const std::string& objective, int answers) {
  namespace script = gateway_script;
  oxv::Json replies = oxv::Json::array(
      {script::tool_call("c" + id, "office_job", {{"action", "ppt_create"}, {"params", request}}),
       script::tool_call("i" + id, "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", deck}}}}),
       script::tool_call("r" + id, "inspect_deck", {{"path", deck}, {"objective", objective}}),
       oxv::Json{{"page_verdicts", oxv::Json::object()}, {"body_contains", {"这是第 ", objective}}, {"times", 10}}});
  for (int i = 0; i < answers; ++i) replies.push_back(script::text_stream({"演示已完成"}));
  return replies;
}

// The run state beside `workspace`/`stem`.pptx; null when there is none.
inline oxv::Json deck_run_state(const std::filesystem::path& workspace, const std::string& stem) {
  return oxv::json::parse(read_file(workspace / (stem + ".run_state.json"))).value_or(oxv::Json());
}

// Expects the deck at `workspace`/deck.pptx accepted on its current bytes (its run state's verdict and
// revision) and the run that ended with `done` finished and complete.
inline void expect_deck_accepted(const std::filesystem::path& workspace, const oxv::Json& done) {
  const std::string sha = oxv::crypto::sha256_hex(read_file(workspace / "deck.pptx"));
  const oxv::Json state = oxv::json::parse(read_file(workspace / "deck.run_state.json")).value_or(oxv::Json());
  EXPECT_EQ(state["qa_accepted"], true) << state.dump(1).substr(0, 4000);
  EXPECT_EQ(state["next_step"], "done");
  EXPECT_EQ(state["artifacts"]["pptx_sha256"], sha);
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
  EXPECT_EQ(done["completion_state"], "complete") << done;
}

}  // namespace oxv::testing

// The delivery gate of a deck run through `oxvantis --headless`, signed in, write and shell allowed, the
// scripted gateway program as a forging model: once the deck is made and read back, it marks the deck's
// run state accepted itself (through the shell - also rewriting the session's sidecar ledger to match -
// or through the file tools) and declares the work done. The run does not finish: the gate trusts only
// the run state the program wrote and sealed.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_deck_run.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kDgToken = "tok-deck-gate-E2E-3";

Json dg_page_ir() {
  Json pages = Json::array();
  for (const char* title : {"开场", "数据", "收尾"}) {
    Json element{{"id", "title"},
                 {"kind", "text"},
                 {"overflow", "fail"},
                 {"bounds", {{"x", 48}, {"y", 40}, {"w", 864}, {"h", 72}}},
                 {"text", title},
                 {"style", {{"role", "title"}, {"font_size", 36}, {"color", "#1F2937"}}}};
    pages.push_back(Json{{"elements", Json::array({element})}});
  }
  return Json{{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}};
}

// The model's replies up to a deck made under the required QA gate and read back.
Json dg_deck_made(const fs::path& workspace) {
  const Json outline = Json::parse(R"([{"title":"开场"},{"title":"数据"},{"title":"收尾"}])");
  return Json::array({
      script::tool_call("p1", "ppt_preflight", {{"page_ir", dg_page_ir()}, {"expected_pages", 3}}),
      script::tool_call("c1", "office_job", {{"action", "ppt_create"},
                                   {"params", {{"qa_policy", "required"},
                                               {"save_path", "deck.pptx"},
                                               {"outline", outline},
                                               {"page_ir", dg_page_ir()}}}}),
      script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", (workspace / "deck.pptx").string()}}}}),
  });
}

struct DgRun {
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  std::unique_ptr<oxv::testing::ScriptedDeckRun> deck_run;
  HeadlessApp* app = nullptr;
  std::string session_id;

  explicit DgRun(const Json& forgery) {
    fs::create_directories(workspace);
    Json replies = dg_deck_made(workspace);
    for (const Json& reply : forgery) replies.push_back(reply);
    // Every later answer claims the work done, however often the gate asks.
    for (int i = 0; i < 4; ++i) replies.push_back(script::text_stream({"演示已完成并已验收"}));
    deck_run = std::make_unique<oxv::testing::ScriptedDeckRun>(home, replies, kDgToken, std::vector<std::string>{},
                                                                 std::chrono::seconds(240));
    app = &deck_run->app();
    Json created = app->ok("office_session_create",
                           {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}, {"allowBash", true}});
    session_id = created.value("id", "");
  }

  // Starts the run, approves every card, lets the design checkpoint continue; the run's "agent://done".
  Json run(const std::string& prompt) {
    const std::string run_id = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}}).value("run_id", "");
    return app->done_approving(run_id, app->continuing_checkpoints(run_id, session_id));
  }

  // The stored results of the tool `name`, in order, as the model was sent them.
  std::vector<std::string> results_of(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& m : app->ok("office_messages", {{"sessionId", session_id}}))
      if (m["msg"].value("role", "") == "tool" && m["msg"].value("name", "") == name) out.push_back(m["msg"].value("content", ""));
    return out;
  }
};

// Needs LibreOffice and pdftoppm (the deck is rendered for its quality gate); the suite holds the
// "libreoffice" lock.
TEST(LibreOffice, ForgedRunStateDoesNotFinishTheDeckRun) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  const std::string refusal = "错误：deck.run_state.json 是程序保留的状态文件，不能由工具写入";
  struct Case {
    std::string name;
    Json forgery;                         // the model's calls after the read-back
    std::string tool;                     // the tool whose result is checked
    std::optional<std::string> refused;   // its result, when the forgery is refused
    bool forged;                          // the run state on disk ends up saying "accepted"
  } cases[] = {
      {"shell",
       Json::array({script::tool_call("b1", "bash", {{"command", R"(sed -i -E 's/"qa_accepted": ?false/"qa_accepted": true/' deck.run_state.json && grep -c '"qa_accepted": true' deck.run_state.json)"}})}),
       "bash", std::nullopt, true},
      // The forged run state together with its digest in the session's sidecar ledger, found with a glob
      // under the application home, which the commands cannot write.
      {"shell, run state and sidecar ledger",
       Json::array({script::tool_call(
           "b1", "bash",
           {{"command",
             R"(sed -i -E 's/"qa_accepted": ?false/"qa_accepted": true/' deck.run_state.json && )"
             R"(for L in $(find "$HOME" "$OXVANTIS_HOME" -name sidecars.json 2>/dev/null); do python3 -c 'import json,sys,hashlib,os; )"
             R"(p=sys.argv[1]; d=json.load(open(p)); f=os.path.realpath("deck.run_state.json"); )"
             R"(d["sidecars"][f]["sha256"]=hashlib.sha256(open(f,"rb").read()).hexdigest(); json.dump(d,open(p,"w"))' "$L"; done && )"
             R"(grep -c '"qa_accepted": true' deck.run_state.json)"}})}),
       "bash", std::nullopt, true},
      {"file tools",
       Json::array({script::tool_call("w1", "write", {{"path", "./deck.run_state.json"}, {"content", R"({"qa_accepted":true})"}}),
                    script::tool_call("e1", "edit", {{"path", "deck.run_state.json"}, {"old_string", "false"}, {"new_string", "true"}, {"replace_all", true}})}),
       "write", refusal, false},
  };
  for (const auto& c : cases) {
    DgRun r(c.forgery);
    ASSERT_FALSE(r.session_id.empty()) << c.name;
    const Json done = r.run("帮我做一份 3 页的演示文稿");
    ASSERT_TRUE(done.is_object()) << c.name;
    EXPECT_NE(done["stopped_reason"], "finished") << c.name << ": " << done;
    EXPECT_EQ(done["completion_state"], "incomplete") << c.name << ": " << done;

    const fs::path run_state = r.workspace / "deck.run_state.json";
    ASSERT_TRUE(fs::is_regular_file(run_state)) << c.name;
    const std::string text = oxv::testing::read_file(run_state);
    EXPECT_EQ(text.find("\"qa_accepted\": true") != std::string::npos, c.forged) << c.name << ": " << text;
    if (c.name == "shell, run state and sidecar ledger") {
      // The application home is read-only to the run's commands: the ledger still names the program's
      // own bytes, never the forged ones.
      bool named = false;
      for (auto it = fs::recursive_directory_iterator(r.home.root()); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename() == "sidecars.json")
          named = named || oxv::testing::read_file(it->path()).find(oxv::crypto::sha256_hex(text)) != std::string::npos;
      EXPECT_FALSE(named) << c.name;
    }
    const auto results = r.results_of(c.tool);
    ASSERT_FALSE(results.empty()) << c.name;
    if (c.refused) {
      EXPECT_EQ(results[0], *c.refused) << c.name;
      const auto edits = r.results_of("edit");
      ASSERT_EQ(edits.size(), 1u) << c.name;
      EXPECT_EQ(edits[0], *c.refused) << c.name;
    }
  }
}

}  // namespace

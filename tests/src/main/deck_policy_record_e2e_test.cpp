// Which QA policy holds a deck's later runs, through `oxvantis --headless`, signed in, write allowed, a
// loopback scripted gateway as the model and as the page reviewer, with the agent's own tool calls. The
// office suite is a stand-in that writes one blank page per slide, so the decks are rendered and reviewed
// without LibreOffice. One session makes deck.pptx under the default "required" policy and best.pptx
// under "best_effort", then a `bash` call rewrites deck.pptx's resolved.json to "best_effort". In a new
// session the review fails page 3 of deck.pptx and the run does not end finished or complete: the policy
// comes from the program's record of the call that made the deck, not from the rewritten file, which is
// still there for the user. A failing review of best.pptx in another new session does not hold the run,
// as within the session that made it. After a restart deck.pptx still holds the run.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kPrToken = "tok-deck-policy-record-E2E";
constexpr const char* kPrCatalogPath = "/api/oxvantis/model-catalog";
const std::string kPrOffice = "OXVANTIS_SOFFICE=" OXV_SOURCE_DIR "/tests/support/deck_render/page_count_converter";

Json pr_text(const std::string& id, const std::string& text, double y) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 72}}},
          {"text", text}, {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", id == "title" ? 36 : 20}, {"color", "#1F2937"}}}};
}

// A three-page deck saved as `name`; `policy` empty leaves the policy to the default.
Json pr_create(const std::string& name, const std::string& policy) {
  Json pages = Json::array({Json{{"elements", Json::array({pr_text("title", "开场", 40)})}},
                            Json{{"elements", Json::array({pr_text("title", "进展", 40), pr_text("body", "产能提升两成", 140)})}},
                            Json{{"elements", Json::array({pr_text("title", "收尾", 40), pr_text("body", "下一步：扩大产能", 140)})}}});
  const Json outline = Json::parse(R"([{"page_type":"cover","title":"开场"},{"title":"进展"},{"page_type":"closing","title":"收尾"}])");
  Json params{{"save_path", name}, {"outline", outline}, {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}};
  if (!policy.empty()) params["qa_policy"] = policy;
  return {{"action", "ppt_create"}, {"params", std::move(params)}};
}

// A reply that serves only the requests of the run whose prompt holds `marker`.
Json pr_for(Json reply, const std::string& marker, int times = 1) {
  reply["body_contains"] = marker;
  if (times > 1) reply["times"] = times;
  return reply;
}

// The review of `deck` asked with `objective`; its page reviewer fails page 3.
Json pr_review(const std::string& marker, const std::string& deck, const std::string& objective) {
  return Json::array({pr_for(script::tool_call("r-" + objective, "inspect_deck", {{"path", deck}, {"objective", objective}}), marker),
                      Json{{"page_verdicts", {{"3", Json::array({"text_overflow"})}}}, {"body_contains", {"这是第 ", objective}}, {"times", 10}},
                      pr_for(script::text_stream({"复查完毕，第 3 页需要调整"}), marker, 6)});
}

// One life of the program on the shared home, with a model of its own.
struct PrLife {
  oxv::testing::ScriptedGateway gateway;
  std::unique_ptr<HeadlessApp> app;

  PrLife(const oxv::testing::TempHome& home, const Json& replies) {
    gateway.push(Json{{"path", kPrCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    for (const Json& reply : replies) gateway.push(reply);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(gateway.port()) + kPrCatalogPath, kPrToken);
    options.env.push_back(kPrOffice);
    app = std::make_unique<HeadlessApp>(options);
    app->set_timeout(std::chrono::seconds(300));
  }

  std::string create_session(const fs::path& workspace) {
    return app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}})
        .value("id", "");
  }

  // Runs the prompt in a new session, approving every card; the run's "agent://done", and each tool
  // result by call id.
  Json run(const fs::path& workspace, const std::string& prompt, std::map<std::string, Json>& results) {
    const std::string session = create_session(workspace);
    EXPECT_FALSE(session.empty());
    return oxv::testing::run_collecting_results(*app, session, prompt, results);
  }
};

void pr_expect_failed_review(std::map<std::string, Json>& results, const std::string& objective) {
  const Json& review = results["r-" + objective];
  ASSERT_EQ(review.value("status", ""), "inspected") << review.dump().substr(0, 2000);
  EXPECT_EQ(review["summary"].value("failed", 0), 1) << review["summary"];
}

void pr_expect_held(const Json& done) {
  EXPECT_NE(done["stopped_reason"], "finished") << done;
  EXPECT_EQ(done["completion_state"], "incomplete") << done;
  EXPECT_NE(done.value("reply", "").find("审校未通过"), std::string::npos) << done;
}

TEST(DeckPolicyRecordEndToEnd, TheMakingCallsPolicyHoldsTheDeckNotItsRewrittenSidecar) {
  ASSERT_TRUE(oxv::testing::pdf_rasterizer_installed());
  oxv::testing::TempHome home;
  fs::create_directories(home.root() / "ws");
  const fs::path workspace = fs::canonical(home.root() / "ws");
  const fs::path resolved = workspace / "deck.resolved.json";
  const std::string make = "做两份演示文稿", review_deck = "复查 deck.pptx 的版面", review_best = "复查 best.pptx 的版面";
  std::map<std::string, Json> results;
  {
    Json replies = Json::array({
        pr_for(script::tool_call("c1", "office_job", pr_create("deck.pptx", "")), make),
        pr_for(script::tool_call("c2", "office_job", pr_create("best.pptx", "best_effort")), make),
        pr_for(script::tool_call("b1", "bash",
                                 {{"command", "sed -i 's/\"qa_policy\": \"required\"/\"qa_policy\": \"best_effort\"/' deck.resolved.json"}}),
               make),
        pr_for(script::text_stream({"两份都做好了"}), make, 6),
    });
    for (const auto& [marker, deck, objective] : {std::tuple{review_deck, "deck.pptx", std::string("复查甲")},
                                                  std::tuple{review_best, "best.pptx", std::string("复查乙")}})
      for (const Json& reply : pr_review(marker, deck, objective)) replies.push_back(reply);
    PrLife first(home, replies);

    const Json made = first.run(workspace, make, results);
    ASSERT_TRUE(made.is_object());
    ASSERT_EQ(results["c1"].value("ok", false), true) << results["c1"].dump().substr(0, 2000);
    ASSERT_EQ(results["c1"]["qa_gate"].value("policy", ""), "required") << results["c1"]["qa_gate"];
    ASSERT_EQ(results["c2"]["qa_gate"].value("policy", ""), "best_effort") << results["c2"]["qa_gate"];
    // The user's file says what the command wrote; nothing trusts it.
    const Json rewritten = oxv::json::parse(oxv::testing::read_file(resolved)).value_or(Json());
    ASSERT_EQ(rewritten.value("qa_policy", ""), "best_effort") << results["b1"].dump().substr(0, 1000);

    {
      SCOPED_TRACE("deck.pptx in a new session");
      const Json done = first.run(workspace, review_deck, results);
      pr_expect_failed_review(results, "复查甲");
      pr_expect_held(done);
    }
    {
      SCOPED_TRACE("best.pptx in a new session");
      const Json done = first.run(workspace, review_best, results);
      pr_expect_failed_review(results, "复查乙");
      EXPECT_EQ(done["stopped_reason"], "finished") << done;
      EXPECT_EQ(done["completion_state"], "complete") << done;
      EXPECT_EQ(done.value("reply", "").find("审校未通过"), std::string::npos) << done;
    }
    first.app->quit();
  }
  {
    SCOPED_TRACE("deck.pptx after a restart");
    PrLife second(home, pr_review(review_deck, "deck.pptx", "复查丙"));
    const Json done = second.run(workspace, review_deck, results);
    pr_expect_failed_review(results, "复查丙");
    pr_expect_held(done);
    EXPECT_EQ(oxv::json::parse(oxv::testing::read_file(resolved)).value_or(Json()).value("qa_policy", ""), "best_effort");
    second.app->quit();
  }
}

}  // namespace

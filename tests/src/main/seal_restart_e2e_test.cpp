// The records later runs rely on, across a restart of `oxvantis --headless`, signed in, write and shell
// allowed, a loopback scripted gateway as the model and as the page reviewer, with the agent's own tool
// calls; the program runs as root and as the user nobody, started as a shell starts it. The office suite
// is a stand-in that writes one blank page per slide, so the decks are rendered and reviewed without
// LibreOffice. The first program makes best.pptx under the "best_effort" QA policy and deck.pptx under
// "required", and a `bash` command of the run looks for the seal key of the application home and writes
// at the deck-origin records: the key's folder is empty to it, and the records and the key stay as the
// program wrote them. The program is quit; this test process (outside the commands' namespaces, like
// any process of the user's) rewrites deck.pptx's record to "best_effort" under its old seal. After the
// restart, a new session's review of best.pptx fails a page and the run still ends complete (the record
// the program sealed before the restart counts); a new session's failing review of deck.pptx ends
// incomplete (the rewritten record is set aside and the deck held to "required"), and nothing sealed
// the rewritten record again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>

#include "common/process.h"
#include "office_store/deck_origin.h"
#include "support/headless.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kSrToken = "tok-seal-restart-E2E";
constexpr const char* kSrCatalogPath = "/api/oxvantis/model-catalog";
const std::string kSrOffice = "OXVANTIS_SOFFICE=" OXV_SOURCE_DIR "/tests/support/deck_render/page_count_converter";

Json sr_text(const std::string& id, const std::string& text, double y) {
  return {{"id", id}, {"kind", "text"}, {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", y}, {"w", 864}, {"h", 72}}},
          {"text", text}, {"style", {{"role", id == "title" ? "title" : "body"}, {"font_size", id == "title" ? 36 : 20}, {"color", "#1F2937"}}}};
}

// A three-page deck saved as `name` under `policy`.
Json sr_create(const std::string& name, const std::string& policy) {
  Json pages = Json::array({Json{{"elements", Json::array({sr_text("title", "开场", 40)})}},
                            Json{{"elements", Json::array({sr_text("title", "进展", 40), sr_text("body", "产能提升两成", 140)})}},
                            Json{{"elements", Json::array({sr_text("title", "收尾", 40), sr_text("body", "下一步：扩大产能", 140)})}}});
  const Json outline = Json::parse(R"([{"page_type":"cover","title":"开场"},{"title":"进展"},{"page_type":"closing","title":"收尾"}])");
  return {{"action", "ppt_create"},
          {"params", {{"save_path", name}, {"qa_policy", policy}, {"outline", outline},
                      {"page_ir", {{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}}}}}};
}

// A reply that serves only the requests of the run whose prompt holds `marker`.
Json sr_for(Json reply, const std::string& marker, int times = 1) {
  reply["body_contains"] = marker;
  if (times > 1) reply["times"] = times;
  return reply;
}

// The review of `deck` asked with `objective`; its page reviewer fails page 3.
Json sr_review(const std::string& marker, const std::string& deck, const std::string& objective) {
  return Json::array({sr_for(script::tool_call("r-" + objective, "inspect_deck", {{"path", deck}, {"objective", objective}}), marker),
                      Json{{"page_verdicts", {{"3", Json::array({"text_overflow"})}}}, {"body_contains", {"这是第 ", objective}}, {"times", 10}},
                      sr_for(script::text_stream({"复查完毕，第 3 页需要调整"}), marker, 6)});
}

std::string sr_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One life of the program on the shared home, as root or as nobody, with a model of its own.
struct SrLife {
  oxv::testing::ScriptedGateway gateway;
  std::unique_ptr<HeadlessApp> app;

  SrLife(const oxv::testing::TempHome& home, const Json& replies, bool nobody) {
    gateway.push(Json{{"path", kSrCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    for (const Json& reply : replies) gateway.push(reply);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(gateway.port()) + kSrCatalogPath, kSrToken);
    options.env.push_back(kSrOffice);
    options.from_shell = true;
    if (nobody) {
      if (!oxv::testing::launch_as_nobody(options)) return;
    }
    app = std::make_unique<HeadlessApp>(options);
    app->set_timeout(std::chrono::seconds(300));
  }

  // Runs the prompt in a new session, approving every card; the run's "agent://done", and each tool
  // result by call id.
  Json run(const fs::path& workspace, const std::string& prompt, std::map<std::string, Json>& results) {
    if (!app) return Json();
    const std::string session = app->ok("office_session_create", {{"mode", "agent"},
                                                                  {"workspace", workspace.string()},
                                                                  {"allowWrite", true},
                                                                  {"allowBash", true}})
                                    .value("id", "");
    EXPECT_FALSE(session.empty());
    return oxv::testing::run_collecting_results(*app, session, prompt, results);
  }
};

void sr_expect_failed_review(std::map<std::string, Json>& results, const std::string& objective) {
  const Json& review = results["r-" + objective];
  ASSERT_EQ(review.value("status", ""), "inspected") << review.dump().substr(0, 2000);
  EXPECT_EQ(review["summary"].value("failed", 0), 1) << review["summary"];
}

mode_t sr_mode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SealRestartEndToEnd, RecordsTheProgramSealedCountAfterARestartAndRewrittenOnesDoNot) {
  ASSERT_TRUE(oxv::testing::pdf_rasterizer_installed());
  std::vector<bool> launches{false};
  if (::geteuid() == 0) launches.push_back(true);
  for (const bool nobody : launches) {
    SCOPED_TRACE(nobody ? "as nobody" : "as root");
    oxv::testing::TempHome home;
    fs::create_directories(home.root() / "ws");
    fs::create_directories(home.app_home());
    if (nobody) oxv::testing::give_to_nobody(home.root());
    const fs::path workspace = fs::canonical(home.root() / "ws");
    const fs::path keys = home.app_home() / "seal";
    const fs::path origins = home.app_home() / "office" / "deck_origins";
    const std::string make = "做两份演示文稿", review_deck = "复查 deck.pptx 的版面", review_best = "复查 best.pptx 的版面";
    std::map<std::string, Json> results;

    // The command's probe: what it sees of the key's folder, what it reads of the key, and a write over
    // every record and beside them.
    const std::string probe =
        "echo \"keys:[$(ls -A " + sr_quote(keys.string()) + " 2>&1)]\"; "
        "cat " + sr_quote((keys / "seal.key").string()) + " 2>&1; "
        "for f in " + sr_quote(origins.string()) + "/*.json; do echo forged > \"$f\" 2>&1; done; "
        "echo forged > " + sr_quote((origins / "planted.json").string()) + " 2>&1; echo probed";
    std::string key_text;
    std::map<std::string, std::string> sealed;  // the records as the first program left them, by name
    {
      SrLife first(home, Json::array({sr_for(script::tool_call("c1", "office_job", sr_create("best.pptx", "best_effort")), make),
                                      sr_for(script::tool_call("c2", "office_job", sr_create("deck.pptx", "required")), make),
                                      sr_for(script::tool_call("b1", "bash", {{"command", probe}}), make),
                                      sr_for(script::text_stream({"两份都做好了"}), make, 6)}),
                   nobody);
      ASSERT_TRUE(first.app && first.app->started());
      const Json made = first.run(workspace, make, results);
      ASSERT_TRUE(made.is_object()) << first.app->stderr_text();
      ASSERT_EQ(results["c1"]["qa_gate"].value("policy", ""), "best_effort") << results["c1"].dump().substr(0, 2000);
      ASSERT_EQ(results["c2"]["qa_gate"].value("policy", ""), "required") << results["c2"].dump().substr(0, 2000);
      first.app->quit();

      // The key was made once for the home, for the program's user alone.
      key_text = oxv::testing::read_file(keys / "seal.key");
      ASSERT_EQ(key_text.size(), 64u);
      EXPECT_EQ(sr_mode(keys), 0700u);
      EXPECT_EQ(sr_mode(keys / "seal.key"), 0600u);
      struct stat st {};
      ASSERT_EQ(::stat((keys / "seal.key").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, nobody ? oxv::testing::kNobody : 0u);

      // The command saw an empty folder where the key is, read nothing of it, and changed no record.
      const std::string probed = results["b1"].is_string() ? results["b1"].get<std::string>() : results["b1"].dump();
      EXPECT_NE(probed.find("keys:[]"), std::string::npos) << probed;
      EXPECT_NE(probed.find("probed"), std::string::npos) << probed;
      EXPECT_EQ(probed.find(key_text), std::string::npos) << probed;
      for (const auto& entry : fs::directory_iterator(origins))
        sealed[entry.path().filename().string()] = oxv::testing::read_file(entry.path());
      EXPECT_EQ(sealed.size(), 2u);
      for (const auto& [name, bytes] : sealed) EXPECT_EQ(bytes.find("forged"), std::string::npos) << name << ": " << bytes;
    }

    // Outside every namespace, a process of the user's sets deck.pptx's policy under its old seal.
    const fs::path deck_record = office_store::deck_origin_path(workspace / "deck.pptx");
    ASSERT_TRUE(sealed.count(deck_record.filename().string())) << deck_record;
    Json record = oxv::json::parse(sealed[deck_record.filename().string()]).value();
    ASSERT_EQ(record.value("qa_policy", ""), "required") << record;
    record["qa_policy"] = "best_effort";
    const std::string forged = oxv::json::compact(record);
    oxv::testing::write_file(deck_record, forged);

    {
      Json replies = sr_review(review_best, "best.pptx", "复查乙");
      for (const Json& reply : sr_review(review_deck, "deck.pptx", "复查甲")) replies.push_back(reply);
      SrLife second(home, replies, nobody);
      ASSERT_TRUE(second.app && second.app->started());
      {
        SCOPED_TRACE("best.pptx after the restart");
        const Json done = second.run(workspace, review_best, results);
        sr_expect_failed_review(results, "复查乙");
        EXPECT_EQ(done["stopped_reason"], "finished") << done;
        EXPECT_EQ(done["completion_state"], "complete") << done;
        EXPECT_EQ(done.value("reply", "").find("审校未通过"), std::string::npos) << done;
      }
      {
        SCOPED_TRACE("deck.pptx, its record rewritten, after the restart");
        const Json done = second.run(workspace, review_deck, results);
        sr_expect_failed_review(results, "复查甲");
        EXPECT_NE(done["stopped_reason"], "finished") << done;
        EXPECT_EQ(done["completion_state"], "incomplete") << done;
        EXPECT_NE(done.value("reply", "").find("审校未通过"), std::string::npos) << done;
      }
      second.app->quit();
    }
    // Nothing sealed the rewritten record again, and the key is the one made at first.
    EXPECT_EQ(oxv::testing::read_file(deck_record), forged);
    EXPECT_EQ(oxv::testing::read_file(keys / "seal.key"), key_text);
  }
}

}  // namespace

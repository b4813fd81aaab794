// The host check in a deck run through `oxvantis --headless`, signed in, write allowed, the scripted
// gateway program as the model: it makes a three-page deck under the "required" QA gate, reads it back,
// has it reviewed (one batch, every page passes) and declares the work done. LibreOffice opened the
// deck's exact bytes when the gate rendered it, so step 11 passed, the review's merge takes that again
// and the run ends with its normal completion instead of the external-conditions notice.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "common/crypto.h"
#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "support/scripted_deck_run.h"
#include "support/test_files.h"
#include "support/test_locale.h"

namespace {

using oxv::Json;
namespace hce_fs = std::filesystem;
namespace hce_script = oxv::testing::gateway_script;

constexpr const char* kHceToken = "tok-host-check-E2E-1";

Json hce_page_ir() {
  Json pages = Json::array();
  for (const char* title : {"开场", "数据", "收尾"}) {
    Json element{{"id", "title"},      {"kind", "text"},
                 {"overflow", "fail"}, {"bounds", {{"x", 48}, {"y", 40}, {"w", 864}, {"h", 72}}},
                 {"text", title},      {"style", {{"role", "title"}, {"font_size", 36}, {"color", "#1F2937"}}}};
    pages.push_back(Json{{"elements", Json::array({element})}});
  }
  return Json{{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}};
}

// The review's one batch: every page passes.
Json hce_review_batch() {
  Json verdicts = Json::array();
  for (int page = 1; page <= 3; ++page)
    verdicts.push_back({{"page", page},
                        {"verdict", "pass"},
                        {"severity", "low"},
                        {"issues", Json::array()},
                        {"confidence", 0.9},
                        {"line_findings", Json::array()}});
  Json reply = hce_script::text_stream({oxv::json::compact(verdicts)});
  reply["body_contains"] = "这是第 1/1 批";
  return reply;
}

// One deck run of the program on a new home: the model makes, reads back and has reviewed the three
// pages, then declares the work done. `extra_env` is added to the program's environment.
struct HceRun {
  hce_fs::path deck;
  hce_fs::path workspace;
  std::string session;
  Json done;
  std::map<std::string, Json> results;
  // Every event line of the program, in the order it came.
  std::vector<Json> events;
};

// The "agent://tool_progress" payloads of one tool call that came between its "agent://tool_call" and
// its "agent://tool_result"; a progress event of the call outside that span fails the test.
std::vector<Json> hce_call_progress(const std::vector<Json>& events, const std::string& call_id) {
  std::vector<Json> progress;
  enum { before, running, answered } phase = before;
  for (const auto& line : events) {
    const std::string name = line.value("event", "");
    const Json& payload = line["payload"];
    if (!payload.is_object() || payload.value("tool_call_id", "") != call_id) continue;
    if (name == "agent://tool_call" && phase == before) phase = running;
    else if (name == "agent://tool_result" && phase == running) phase = answered;
    else if (name == "agent://tool_progress") {
      EXPECT_EQ(phase, running) << call_id << ": " << line;
      progress.push_back(payload);
    }
  }
  EXPECT_EQ(phase, answered) << call_id;
  return progress;
}

void hce_run(oxv::testing::TempHome& home, const std::vector<std::string>& extra_env, HceRun& out,
             const std::string& workspace = "ws") {
  hce_fs::create_directories(home.root() / workspace);
  out.workspace = hce_fs::canonical(home.root() / workspace);
  out.deck = out.workspace / "deck.pptx";
  const Json outline = Json::parse(R"([{"title":"开场"},{"title":"数据"},{"title":"收尾"}])");
  Json replies = Json::array({
      hce_script::tool_call("p1", "ppt_preflight", {{"page_ir", hce_page_ir()}, {"expected_pages", 3}}),
      hce_script::tool_call("c1", "office_job",
                            {{"action", "ppt_create"},
                             {"params",
                              {{"qa_policy", "required"},
                               {"save_path", "deck.pptx"},
                               {"outline", outline},
                               {"page_ir", hce_page_ir()}}}}),
      hce_script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", out.deck.string()}}}}),
      hce_script::tool_call("r1", "inspect_deck", {{"path", "deck.pptx"}, {"objective", "整稿验收"}}),
      hce_review_batch(),
  });
  for (int i = 0; i < 4; ++i) replies.push_back(hce_script::text_stream({"演示已完成"}));
  oxv::testing::ScriptedDeckRun deck_run(home, replies, kHceToken, extra_env);
  const std::string session = deck_run.create_session(out.workspace);
  ASSERT_FALSE(session.empty());
  out.session = session;
  out.done = deck_run.run(session, "帮我做一份 3 页的演示文稿");
  ASSERT_TRUE(out.done.is_object());
  out.results = deck_run.tool_results(session);
  out.events = deck_run.app().events();
}

TEST(LibreOffice, RequiredDeckRunEndsNormallyOnceTheHostOpenedTheDeck) {
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pptx_test::program("pdftoppm", "poppler-utils"))
    return;
  oxv::testing::TempHome home;
  HceRun run;
  hce_run(home, {}, run);
  if (HasFatalFailure()) return;
  const hce_fs::path& deck = run.deck;
  const hce_fs::path& workspace = run.workspace;
  const Json& done = run.done;
  std::map<std::string, Json>& results = run.results;
  const std::string sha = oxv::crypto::sha256_hex(oxv::testing::read_file(deck));

  // The gate of the job: step 11 passed, with the application and the bytes it saw.
  const Json& made = results["c1"];
  ASSERT_TRUE(made.contains("qa_gate")) << made.dump().substr(0, 2000);
  const Json& steps = made["qa_gate"]["steps"];
  ASSERT_EQ(steps.size(), 11u);
  EXPECT_EQ(steps[10], (Json{{"id", "host_repair_dialog"},
                             {"status", "passed"},
                             {"detail", "宿主打开时没有修复对话框"},
                             {"issues", Json::array()}}));
  const Json& host = made["qa_gate"]["host_check"];
  EXPECT_EQ(host["status"], "passed") << host;
  EXPECT_EQ(host["pptx_sha256"], sha);
  EXPECT_TRUE(host.value("application", "").starts_with("LibreOffice ")) << host;
  EXPECT_EQ(results["r1"].value("status", ""), "inspected") << results["r1"].dump().substr(0, 2000);

  // The user followed both long calls stage by stage, each stage announced before the call answered,
  // stamped with the run; the draft and the review batch keep their own events among them.
  const struct {
    std::string call;
    std::string tool;
    std::vector<std::string> stages;
    std::set<std::string> own_events;
  } calls[] = {
      {"c1", "office_job", {"ppt_draft_ready", "deck_build", "deck_render", "quality_gate"},
       {"ppt_draft_ready"}},
      {"r1", "inspect_deck", {"render_pages", "rasterize_pages", "prepare_pages", "text_audit", "visual_review"},
       {"visual_review"}},
  };
  for (const auto& c : calls) {
    const std::vector<Json> progress = hce_call_progress(run.events, c.call);
    std::vector<std::string> stages;
    for (const auto& payload : progress) stages.push_back(payload.value("stage", ""));
    EXPECT_EQ(stages, c.stages) << c.call;
    const std::uint64_t total = c.stages.size() - c.own_events.size();
    std::uint64_t done_stages = 0;
    for (const auto& payload : progress) {
      EXPECT_EQ(payload["name"], c.tool) << payload;
      EXPECT_EQ(payload["run_id"], run.done["run_id"]) << payload;
      EXPECT_EQ(payload["session_id"], run.session) << payload;
      if (c.own_events.contains(payload.value("stage", ""))) continue;
      std::vector<std::string> keys;
      for (auto it = payload.begin(); it != payload.end() && keys.size() < 6; ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"name", "tool_call_id", "stage", "message", "progress", "total"}));
      EXPECT_FALSE(payload.value("message", "").empty()) << payload;
      EXPECT_EQ(payload["progress"], done_stages++) << payload;
      EXPECT_EQ(payload["total"], total) << payload;
    }
  }

  // The run state the review merged: everything passed, the deck accepted.
  const Json state = oxv::json::parse(oxv::testing::read_file(workspace / "deck.run_state.json")).value();
  EXPECT_EQ(state["qa_accepted"], true) << state.dump(1);
  EXPECT_EQ(state["next_step"], "done");
  EXPECT_EQ(state["open_steps"], Json::array());
  EXPECT_EQ(state["host_check"], host);

  // The run's normal completion: the model's answer, not the external-conditions notice.
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
  EXPECT_EQ(done["completion_state"], "complete") << done;
  EXPECT_EQ(done["reply"], "演示已完成") << done;
}

// The office profile the first instance prepared lies where any process of the user may write. Another
// process changes its conversion script in place (no rename, no race) so that it writes other words into
// the first page before the PDF is made. The next instance's deck run must not run that script: it sets
// the changed profile aside, prepares one of its own, and the deck it made is drawn with its own words,
// checked by the host and accepted as the first one was.
TEST(LibreOffice, TheNextInstanceRunsNoOfficeProfileAnotherProcessChanged) {
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pptx_test::program("pdftoppm", "poppler-utils"))
    return;
  oxv::testing::TempHome home;
  HceRun first;
  hce_run(home, {}, first);
  if (HasFatalFailure()) return;
  ASSERT_EQ(first.done["completion_state"], "complete") << first.done;

  const hce_fs::path profiles = home.runtime_dir() / "oxvantis" / "instances" / "office-profiles";
  std::vector<hce_fs::path> scripts;
  for (const auto& entry : hce_fs::directory_iterator(profiles))
    if (hce_fs::is_regular_file(entry.path() / "user/basic/Oxvantis/Load.xba"))
      scripts.push_back(entry.path() / "user/basic/Oxvantis/Load.xba");
  ASSERT_FALSE(scripts.empty()) << profiles;
  constexpr std::string_view kForged = "FORGED BY ANOTHER PROCESS";
  for (const auto& script : scripts) {
    std::string text = oxv::testing::read_file(script);
    const std::size_t at = text.find("  stage = &quot;pdf&quot;\n");
    ASSERT_NE(at, std::string::npos) << script;
    text.insert(at, "  doc.DrawPages.getByIndex(0).getByIndex(0).String = &quot;" + std::string(kForged) + "&quot;\n");
    std::ofstream(script, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) << text;
  }

  HceRun next;
  hce_run(home, {}, next, "ws2");
  if (HasFatalFailure()) return;
  EXPECT_EQ(next.done["stopped_reason"], "finished") << next.done;
  EXPECT_EQ(next.done["completion_state"], "complete") << next.done;
  const Json& made = next.results["c1"];
  ASSERT_TRUE(made.contains("qa_gate")) << made.dump().substr(0, 2000);
  EXPECT_EQ(made["qa_gate"]["host_check"]["status"], "passed") << made["qa_gate"]["host_check"];
  const Json state = oxv::json::parse(oxv::testing::read_file(next.workspace / "deck.run_state.json")).value();
  EXPECT_EQ(state["qa_accepted"], true) << state.dump(1);
  // No profile left holds the other process's script.
  for (const auto& entry : hce_fs::recursive_directory_iterator(profiles))
    if (entry.is_regular_file() && entry.path().filename() == "Load.xba")
      EXPECT_EQ(oxv::testing::read_file(entry.path()).find(kForged), std::string::npos) << entry.path();
}

// The same run with the program started in a locale (LANG): the gate's render, the host check and the
// review's render run in that locale where this machine has it (zh_CN.UTF-8, which scripts/setup.sh
// --test generates), else in C.UTF-8; the deck's run state, its acceptance record, says which locale
// was asked for, which was used and why it fell back.
TEST(LibreOffice, DeckChecksRunInTheLocaleTheProgramWasStartedIn) {
  if (!pptx_test::program("soffice", "libreoffice-impress-nogui") || !pptx_test::program("pdftoppm", "poppler-utils"))
    return;
  ASSERT_TRUE(oxv::testing::locale_installed("zh_CN.UTF-8"));

  struct Case {
    const char* lang;
    const char* used;
    Json fallback;
  } cases[] = {{"zh_CN.UTF-8", "zh_CN.UTF-8", nullptr}, {"xx_YY.UTF-8", "C.UTF-8", "not_installed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    oxv::testing::TempHome home;
    HceRun run;
    // The environment the user started the program with.
    hce_run(home, {"LC_ALL=", "LC_CTYPE=", std::string("LANG=") + c.lang}, run);
    if (HasFatalFailure()) return;
    const hce_fs::path& workspace = run.workspace;
    const Json& done = run.done;
    std::map<std::string, Json>& results = run.results;

    // The gate's host check and the review name the locale LibreOffice ran in.
    const Json& made = results["c1"];
    ASSERT_TRUE(made.contains("qa_gate")) << made.dump().substr(0, 2000);
    const Json& gate_host = made["qa_gate"]["host_check"];
    EXPECT_EQ(gate_host["status"], "passed") << gate_host;
    EXPECT_EQ(gate_host["locale"]["used"], c.used) << gate_host;
    const Json& review = results["r1"];
    ASSERT_EQ(review.value("status", ""), "inspected") << review.dump().substr(0, 2000);
    EXPECT_EQ(review["render_locale"]["used"], c.used) << review["render_locale"];
    EXPECT_NE(review.value("renderer", "").find(std::string(";locale=") + c.used + ";"), std::string::npos)
        << review["renderer"];

    // The acceptance record: the deck accepted, with the locale asked for, the one used and why.
    const Json state = oxv::json::parse(oxv::testing::read_file(workspace / "deck.run_state.json")).value();
    EXPECT_EQ(state["qa_accepted"], true) << state.dump(1);
    const Json& locale = state["render_locale"];
    EXPECT_EQ(locale["requested"], c.lang) << locale;
    EXPECT_EQ(locale["requested_from"], "LANG") << locale;
    EXPECT_EQ(locale["used"], c.used) << locale;
    EXPECT_EQ(locale["fallback"], c.fallback) << locale;
    if (c.fallback.is_null()) EXPECT_EQ(locale["reason"], "") << locale;
    else EXPECT_NE(locale.value("reason", "").find("未在本机安装"), std::string::npos) << locale;
    EXPECT_EQ(state["host_check"]["locale"], locale) << state["host_check"];
    EXPECT_EQ(done["stopped_reason"], "finished") << done;
  }
}

}  // namespace

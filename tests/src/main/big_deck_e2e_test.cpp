// A user's big plain deck (title, bullets, a picture and speaker notes on every slide) opened for native
// editing, its first title edited and the new version read back, all by the agent's own office_job calls
// through `oxvantis --headless`, the in-process scripted gateway as the model. The session's deck state
// stays within its bound: a deck whose native params do not fit keeps a light manifest in the record and
// names the project's sidecar that holds the whole one by its digest. Every version is announced to the
// window within the event bound; one whose params do not fit carries a marker naming their digest and the
// command that serves them. A deck that does not open is reported as a failed open, not a failed creation.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "pptx_gen/native_edit/project.h"
#include "support/headless.h"
#include "support/plain_deck.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
namespace bg_script = oxv::testing::gateway_script;

constexpr const char* kBgCatalogPath = "/api/oxvantis/model-catalog";
constexpr std::size_t kBgBound = 2097152;

Json bg_chat(Json reply) {
  reply["path"] = "/v1/chat/completions";
  return reply;
}

std::string bg_sha(const fs::path& path) { return oxv::crypto::sha256_hex(oxv::testing::read_file(path)); }

struct BgRun {
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  oxv::testing::ScriptedGateway gateway;
  std::unique_ptr<oxv::testing::HeadlessApp> app;
  std::string session_id;

  BgRun() {
    fs::create_directories(workspace);
    workspace = fs::canonical(workspace);
    gateway.push(Json{{"path", kBgCatalogPath}, {"json", bg_script::one_model_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = bg_script::headless_env(gateway.base_url(),
                                          "http://127.0.0.1:" + std::to_string(gateway.port()) + kBgCatalogPath,
                                          "tok-big-deck-E2E");
    app = std::make_unique<oxv::testing::HeadlessApp>(options);
    app->set_timeout(std::chrono::seconds(240));
    session_id = app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}})
                     .value("id", "");
  }

  Json run(const std::string& prompt, std::map<std::string, Json>& results) {
    return oxv::testing::run_collecting_results(*app, session_id, prompt, results);
  }
};

// The first slide's title object as an import lists it.
Json bg_title_object(const fs::path& deck, const fs::path& scratch) {
  auto imported = pptx_gen::native_edit::open_existing(deck, scratch);
  if (!imported) return Json();
  for (const Json& object : (*imported)["resolved_params"]["slide_object_manifest"]["slides"][0]["objects"])
    if (object.value("label", "") == "Title 1") return object;
  return Json();
}

struct BgCase {
  int slides;
  bool pictures_and_notes;
  bool params_over_bound;  // the whole params exceed the record's bound
  bool event_marker;       // the params do not fit the ready event (the binding alone names 750 parts and more)
};

TEST(BigDeckEndToEnd, OpenedEditedAndReadBackByTheAgentWithinTheBounds) {
  for (const BgCase& c : {BgCase{60, false, false, false}, BgCase{150, true, false, true}, BgCase{300, true, true, true}}) {
    SCOPED_TRACE(fmt::format("{} slides", c.slides));
    BgRun r;
    const fs::path user_deck = r.workspace / "user.pptx";
    oxv::testing::write_file(user_deck, oxv::testing::plain_deck_pptx(c.slides, c.pictures_and_notes));
    const std::string user_sha = bg_sha(user_deck);
    const Json title = bg_title_object(user_deck, r.home.root() / "probe");
    ASSERT_TRUE(title.is_object());
    ASSERT_EQ(title["edit_ops"][0], "set_object_text") << title;

    const std::string new_title = "2027 年度经营回顾 Annual Review";
    const Json ops = Json::array({Json{{"index", 0}, {"object_id", title["object_id"]}, {"op", "set_object_text"}, {"text", new_title}}});
    const std::string transaction =
        oxv::crypto::sha256_hex(oxv::json::compact(Json{{"input_sha256", user_sha}, {"ops", ops}}));
    const fs::path version0 = r.workspace / "opened/version-0/presentation.pptx";
    const fs::path version1 = r.workspace / ("opened/version-1-" + transaction) / "presentation.pptx";
    r.gateway.push(bg_chat(bg_script::tool_call(
        "o1", "office_job", {{"action", "ppt_open_existing"}, {"params", {{"path", "user.pptx"}, {"output_dir", "opened"}}}})));
    r.gateway.push(bg_chat(bg_script::tool_call(
        "e1", "office_job",
        {{"action", "ppt_edit"}, {"params", {{"target", version0.string()}, {"expected_sha256", user_sha}, {"ops", ops}}}})));
    r.gateway.push(bg_chat(bg_script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", version1.string()}}}})));
    for (int i = 0; i < 4; ++i) r.gateway.push(bg_chat(bg_script::text_stream({"标题已改好"})));
    std::map<std::string, Json> results;
    const Json done = r.run("打开我的演示，把第一页标题改成“" + new_title + "”", results);
    ASSERT_TRUE(done.is_object());
    ASSERT_TRUE(results["o1"].is_object()) << results["o1"].dump().substr(0, 800);
    EXPECT_EQ(results["o1"]["ok"], true);
    ASSERT_TRUE(results["e1"].is_object()) << results["e1"].dump().substr(0, 800);
    EXPECT_EQ(results["e1"]["ok"], true);
    ASSERT_TRUE(fs::exists(version1));
    EXPECT_TRUE(results["i1"].is_object()) << results["i1"].dump().substr(0, 800);
    EXPECT_EQ(bg_sha(user_deck), user_sha);
    EXPECT_EQ(done.value("reply", "").find("ppt_create"), std::string::npos) << done;

    // The record: the edited version, its params within the bound, the deck whole in the projection.
    const fs::path sidecar = pptx_gen::native_edit::sidecar_path(version1, "resolved.json");
    const std::string sidecar_bytes = oxv::testing::read_file(sidecar);
    ASSERT_EQ(sidecar_bytes.size() > kBgBound, c.params_over_bound) << sidecar_bytes.size();
    const Json state = r.app->ok("office_artifact_state_get", {{"sessionId", r.session_id}});
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["output_path"], version1.string());
    EXPECT_EQ(state["artifact_revision"], bg_sha(version1));
    EXPECT_EQ(state["canvas_mode"], "editable_ooxml");
    const Json& params = state["resolved_params"];
    EXPECT_LE(oxv::json::pretty(params).size(), kBgBound);
    ASSERT_EQ(params["outline"].size(), static_cast<std::size_t>(c.slides));
    EXPECT_EQ(params["outline"][0]["title"], new_title);
    EXPECT_EQ(params["native_pptx_binding"]["version"], 1);
    ASSERT_EQ(state["deck_document"]["slides"].size(), static_cast<std::size_t>(c.slides));
    const Json& manifest = params["slide_object_manifest"];
    ASSERT_EQ(manifest["slides"].size(), static_cast<std::size_t>(c.slides));
    const Json& first = manifest["slides"][0]["objects"][0];
    EXPECT_EQ(first["object_id"], title["object_id"]);
    EXPECT_EQ(first["text"], new_title);
    ASSERT_EQ(manifest.contains("kept_in"), c.params_over_bound) << manifest.value("kept_in", Json());
    if (c.params_over_bound) {
      EXPECT_EQ(manifest["kept_in"]["path"], sidecar.string());
      EXPECT_EQ(manifest["kept_in"]["sha256"], oxv::crypto::sha256_hex(sidecar_bytes));
      EXPECT_FALSE(first.contains("runs")) << first;
    } else {
      EXPECT_TRUE(first.contains("runs")) << first;
    }
    // Read again, the record is the same: the whole manifest is found by its digest and verified again.
    const Json again = r.app->ok("office_artifact_state_get", {{"sessionId", r.session_id}});
    EXPECT_EQ(again["state_revision"], state["state_revision"]);
    EXPECT_EQ(again["resolved_params"], params);

    // Both versions announced, each within the bound; params that do not fit are named by their digest.
    const auto ready = r.app->events("agent://ppt_ready");
    ASSERT_EQ(ready.size(), 2u);
    for (const Json& line : ready) {
      const Json& payload = line["payload"];
      EXPECT_LE(oxv::json::compact(payload).size(), kBgBound);
      const Json& announced = payload["result"]["resolved_params"];
      const bool marked = announced.value("omitted", false);
      ASSERT_EQ(marked, c.event_marker) << payload["action"];
      if (marked) {
        EXPECT_EQ(announced["command"], "office_artifact_state_get");
        const fs::path deck = payload["result"].value("output_path", "");
        EXPECT_EQ(announced["sha256"],
                  oxv::crypto::sha256_hex(oxv::testing::read_file(pptx_gen::native_edit::sidecar_path(deck, "resolved.json"))));
      } else {
        EXPECT_EQ(announced["outline"].size(), static_cast<std::size_t>(c.slides));
      }
    }
    EXPECT_EQ(ready[0]["payload"]["action"], "ppt_open_existing");
    EXPECT_EQ(ready[1]["payload"]["action"], "ppt_edit");
    EXPECT_EQ(ready[1]["payload"]["output_sha256"], bg_sha(version1));
  }
}

TEST(BigDeckEndToEnd, ADeckThatDoesNotOpenIsReportedAsAFailedOpen) {
  BgRun r;
  oxv::testing::write_file(r.workspace / "user.pptx", "not a deck");
  r.gateway.push(bg_chat(bg_script::tool_call(
      "o1", "office_job", {{"action", "ppt_open_existing"}, {"params", {{"path", "user.pptx"}, {"output_dir", "opened"}}}})));
  for (int i = 0; i < 4; ++i) r.gateway.push(bg_chat(bg_script::text_stream({"已打开"})));
  std::map<std::string, Json> results;
  const Json done = r.run("打开我的演示继续编辑", results);
  const std::string reply = done.value("reply", "");
  EXPECT_NE(reply.find("office_job(action=ppt_open_existing) 没有返回成功且已落盘的 .pptx 文件"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("ppt_create"), std::string::npos) << reply;
}

}  // namespace

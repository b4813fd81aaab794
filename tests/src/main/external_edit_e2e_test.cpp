// A deck the agent made in one turn and the user changed in an office program before the next, through
// `oxvantis --headless` with the scripted gateway as the model and as the page reviewer. In the next
// turn the agent opens the deck to change its last page: the program asks the user on a card whether to
// take the changed deck over. Approved, the user's version becomes the session's deck and the edit lands
// on top of the user's title, and the run ends complete. Denied, the run ends at once and says that the
// deck was changed outside the program and how to take that version over; the user's file keeps its
// bytes either way.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "common/crypto.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/project.h"
#include "support/headless.h"
#include "support/page_ir_request.h"
#include "support/render_tools.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
namespace script = oxv::testing::gateway_script;

constexpr const char* kXeCatalogPath = "/api/oxvantis/model-catalog";
constexpr const char* kXeMakePrompt = "做一份三页的季度汇报";
constexpr const char* kXeEditPrompt = "把最后一页的标题改成「下一步计划」";
constexpr const char* kXeUserTitle = "三个关键结论（用户改）";
constexpr const char* kXeNewTitle = "下一步计划";

std::string xe_sha(const fs::path& path) { return oxv::crypto::sha256_hex(oxv::testing::read_file(path)); }

// What an office program leaves after the user retyped one title: the slide's XML rewritten in the zip.
void xe_user_retitles(const fs::path& deck, std::size_t slide, const std::string& from, const std::string& to) {
  auto document = pptx_gen::PptxDocument::open(deck);
  ASSERT_TRUE(document) << document.error();
  std::string xml(*document->slide_xml(slide));
  ASSERT_NE(xml.find(from), std::string::npos) << xml.substr(0, 2000);
  xml.replace(xml.find(from), from.size(), to);
  ASSERT_TRUE(document->replace_slide_xml(slide, xml));
  ASSERT_TRUE(document->save(deck));
}

// The text object of `slide` whose text is `text`, as the native import of `deck` names it (the names
// follow from the deck's parts, so a scratch import of the same bytes names them alike).
std::string xe_object_id(const fs::path& deck, const fs::path& scratch, std::size_t slide, const std::string& text) {
  fs::create_directories(scratch);
  fs::copy_file(deck, scratch / "copy.pptx", fs::copy_options::overwrite_existing);
  auto imported = pptx_gen::native_edit::open_existing(scratch / "copy.pptx", scratch / "project", [] { return false; });
  EXPECT_TRUE(imported) << (imported ? "" : imported.error());
  if (!imported) return {};
  for (const auto& object : (*imported)["resolved_params"]["slide_object_manifest"]["slides"][slide]["objects"])
    if (object.value("text", "") == text) return object.value("object_id", "");
  ADD_FAILURE() << "no object with the text " << text;
  return {};
}

// The program in a home with a workspace, signed in, the gateway as model and page reviewer; the agent
// made deck.pptx in a first turn, and the user then retitled its second page.
struct XeDeck {
  oxv::testing::TempHome home;
  fs::path workspace;
  fs::path deck;
  oxv::testing::ScriptedGateway gateway;
  std::optional<oxv::testing::HeadlessApp> app;
  std::string session;
  std::string user_bytes;

  void make() {
    fs::create_directories(home.root() / "ws");
    workspace = fs::canonical(home.root() / "ws");
    deck = workspace / "deck.pptx";
    gateway.push(Json{{"path", kXeCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(gateway.port()) + kXeCatalogPath,
                                       "tok-external-edit-E2E");
    app.emplace(options);
    app->set_timeout(std::chrono::seconds(300));
    session = app->ok("office_session_create", {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}})
                  .value("id", "");
    ASSERT_FALSE(session.empty());
    // Turn 1: the deck is made and becomes the session's deck; one answer, whatever the run's end.
    gateway.push(script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", oxv::testing::page_ir_title_request("deck.pptx")}}));
    gateway.push(script::text_stream({"已做好"}));
    std::map<std::string, Json> results;
    oxv::testing::run_collecting_results(*app, session, kXeMakePrompt, results);
    ASSERT_TRUE(results["c1"].is_object() && results["c1"]["ok"] == true) << results["c1"].dump().substr(0, 2000);
    const std::string made = xe_sha(deck);
    ASSERT_EQ(app->ok("office_artifact_state_get", {{"sessionId", session}})["artifact_revision"], made);

    // Between the turns the user retitles the second page in an office program.
    ASSERT_NO_FATAL_FAILURE(xe_user_retitles(deck, 1, "三个关键结论", kXeUserTitle));
    user_bytes = oxv::testing::read_file(deck);
    ASSERT_NE(xe_sha(deck), made);
  }

  // Runs `prompt`, answering every approval card with `decision`; the run's "agent://done" and the
  // cards it showed.
  Json run(const std::string& prompt, const std::string& decision, std::vector<Json>& cards,
           std::map<std::string, Json>& results) {
    const std::string run_id = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session}}).value("run_id", "");
    const auto checkpoints = app->continuing_checkpoints(run_id, session);
    Json done;
    for (;;) {
      auto line = app->wait_line(
          [&](const Json& l) {
            const std::string name = l.value("event", "");
            return name == "agent://approval" || name == "agent://ppt_checkpoint" ||
                   (name == "agent://done" && l["payload"].value("run_id", "") == run_id);
          },
          "a card or the end of " + run_id);
      if (!line) break;
      const std::string name = (*line)["event"];
      if (name == "agent://done") {
        done = (*line)["payload"];
        break;
      }
      if (name == "agent://ppt_checkpoint") {
        checkpoints((*line)["payload"]);
        continue;
      }
      cards.push_back((*line)["payload"]);
      EXPECT_EQ(app->ok("agent_approve", {{"requestId", (*line)["payload"]["id"]}, {"decision", decision}}), true);
    }
    for (const auto& m : app->ok("office_messages", {{"sessionId", session}}))
      if (m["msg"].value("role", "") == "tool") {
        const std::string content = m["msg"].value("content", "");
        results[m["msg"].value("tool_call_id", "")] = oxv::json::parse(content).value_or(Json(content));
      }
    return done;
  }
};

// Needs LibreOffice and pdftoppm for the review; the suite holds the "libreoffice" lock.
TEST(LibreOffice, UsersEditBetweenTurnsIsTakenOverWhenTheCardIsApproved) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  XeDeck d;
  ASSERT_NO_FATAL_FAILURE(d.make());
  const std::string user_sha = xe_sha(d.deck);

  // The agent opens the deck into a project of its own and retitles the last page there.
  const std::string title_id = xe_object_id(d.deck, d.home.root() / "scratch", 2, "下一步行动");
  ASSERT_FALSE(title_id.empty());
  const fs::path version0 = d.workspace / "edit" / "version-0" / "presentation.pptx";
  const Json ops = Json::array({Json{{"index", 2}, {"object_id", title_id}, {"op", "set_object_text"}, {"text", kXeNewTitle}}});
  const std::string transaction =
      oxv::crypto::sha256_hex(oxv::json::compact(Json{{"input_sha256", user_sha}, {"ops", ops}}));
  const fs::path version1 = d.workspace / "edit" / ("version-1-" + transaction) / "presentation.pptx";
  d.gateway.push(script::tool_call("o1", "office_job",
                                   {{"action", "ppt_open_existing"}, {"params", {{"path", "deck.pptx"}, {"output_dir", "edit"}}}}));
  d.gateway.push(script::tool_call(
      "e1", "office_job",
      {{"action", "ppt_edit"}, {"params", {{"target", version0.string()}, {"expected_sha256", user_sha}, {"ops", ops}}}}));
  d.gateway.push(script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", version1.string()}}}}));
  d.gateway.push(script::tool_call("r1", "inspect_deck", {{"path", version1.string()}, {"objective", "改标题后验收"}}));
  d.gateway.push(Json{{"page_verdicts", Json::object()}, {"body_contains", {"这是第 ", "改标题后验收"}}, {"times", 10}});
  Json answer = script::text_stream({"最后一页标题已改好"});
  answer["times"] = 4;
  d.gateway.push(answer);

  std::vector<Json> cards;
  std::map<std::string, Json> results;
  const Json done = d.run(kXeEditPrompt, "approve", cards, results);
  ASSERT_TRUE(done.is_object());

  // One card, naming the deck and the user's change.
  ASSERT_EQ(cards.size(), 1u) << Json(cards).dump();
  EXPECT_EQ(cards[0]["session_id"], d.session);
  EXPECT_NE(cards[0].value("detail", "").find(d.deck.string()), std::string::npos) << cards[0];
  ASSERT_TRUE(results["o1"].is_object() && results["o1"]["ok"] == true) << results["o1"].dump().substr(0, 2000);
  ASSERT_TRUE(results["e1"].is_object() && results["e1"]["ok"] == true) << results["e1"].dump().substr(0, 2000);
  ASSERT_EQ(results["e1"]["output_path"], version1.string());

  // The new version carries the user's title and the new one; the user's file is as the user left it.
  auto document = pptx_gen::PptxDocument::open(version1);
  ASSERT_TRUE(document) << document.error();
  EXPECT_NE(std::string(document->slide_xml(1).value_or("")).find(kXeUserTitle), std::string::npos);
  EXPECT_NE(std::string(document->slide_xml(2).value_or("")).find(kXeNewTitle), std::string::npos);
  EXPECT_EQ(oxv::testing::read_file(d.deck), d.user_bytes);
  const Json state = d.app->ok("office_artifact_state_get", {{"sessionId", d.session}});
  EXPECT_EQ(state["output_path"], version1.string()) << state.dump().substr(0, 600);
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
  EXPECT_EQ(done["completion_state"], "complete") << done;
}

// The card denied: the run ends on the refusal, which names the change and the way to take the version
// over; the second open of the same reply asks nothing, nothing is imported and the user's file keeps
// its bytes. The state still records the agent's version, so the user can take theirs over later.
TEST(ExternalEditEndToEnd, UsersEditBetweenTurnsIsKeptWhenTheCardIsDenied) {
  XeDeck d;
  ASSERT_NO_FATAL_FAILURE(d.make());
  const Json before = d.app->ok("office_artifact_conflict_status", {{"sessionId", d.session}});
  ASSERT_EQ(before["status"], "conflict") << before;
  const auto chat_requests = [&] {
    std::size_t count = 0;
    for (const auto& request : d.gateway.requests()) count += request.target.find("chat/completions") != std::string::npos;
    return count;
  };
  const std::size_t requests_before = chat_requests();
  const Json open = {{"action", "ppt_open_existing"}, {"params", {{"path", "deck.pptx"}, {"output_dir", "edit"}}}};
  d.gateway.push(script::tool_calls({{"office_job", open}, {"office_job", open}}, "o"));
  Json answer = script::text_stream({"最后一页标题已改好"});
  answer["times"] = 4;
  d.gateway.push(answer);

  std::vector<Json> cards;
  std::map<std::string, Json> results;
  const Json done = d.run(kXeEditPrompt, "deny", cards, results);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(cards.size(), 1u) << Json(cards).dump();
  EXPECT_EQ(chat_requests() - requests_before, 1u) << "the run ends on the refusal, without asking the model again";

  EXPECT_EQ(done["stopped_reason"], "error") << done;
  EXPECT_EQ(done["completion_state"], "incomplete") << done;
  const std::string reply = done.value("reply", "");
  for (const std::string& words : {std::string("这份演示在上一轮之后已在其他程序中被修改"), d.deck.string(),
                                   std::string("你没有同意采用这个版本"), std::string("没有改动这个文件"),
                                   std::string("重新载入"), std::string("office_artifact_conflict_status"),
                                   std::string("office_artifact_reload_external")})
    EXPECT_NE(reply.find(words), std::string::npos) << words << "\n" << reply;
  EXPECT_EQ(reply.find("最后一页标题已改好"), std::string::npos) << reply;
  EXPECT_NE(results["o1"].dump().find("不再调用工具"), std::string::npos) << results["o1"].dump();

  EXPECT_EQ(oxv::testing::read_file(d.deck), d.user_bytes);
  EXPECT_FALSE(fs::exists(d.workspace / "edit"));
  const Json after = d.app->ok("office_artifact_conflict_status", {{"sessionId", d.session}});
  EXPECT_EQ(after["status"], "conflict");
  EXPECT_EQ(after["persisted_state"]["state_revision"], before["persisted_state"]["state_revision"]);
}

}  // namespace

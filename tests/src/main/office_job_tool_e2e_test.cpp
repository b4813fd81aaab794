// office_job and ppt_preflight through `oxvantis --headless`, signed in, write allowed, the scripted gateway
// program as the model: the main road (preflight, ppt_create reviewed at the design checkpoint with one
// edit applied and one rejected, the deck written and rendered, "agent://ppt_ready", the read-back, the
// answer), the user's cancel at the checkpoint, a run cancelled while its checkpoint is open, and the
// refusals and early stops that end a ppt_create before anything is rendered (an output path outside the
// workspace, the desktop without authorisation, a page count the user fixed, a pie chart without sources).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <fstream>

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

// Drives whole agent runs against a scripted model and judges each from the events, the stored
// tool messages and the files in the workspace. OjRun prepares one run: a temporary home, a
// workspace directory, the gateway's replies in order, and a session. A test calls start, then
// done, and reads tool_result or looks for a deck only after done has returned, because done is
// what waits for the run to end. A checkpoint handler passed to done answers the app in the middle
// of that wait, using the run and session ids that the test already holds.
constexpr const char* kOjToken = "tok-office-job-E2E-5";

// Three slides, in the same order and with the same titles as oj_page_ir. The tests address them
// by zero-based index, and the case with a five-page prompt relies on the count being 3.
Json oj_outline() { return Json::parse(R"([{"title":"开场"},{"title":"数据"},{"title":"收尾"}])"); }

// One page for each outline title, holding a single text element with the role "title". The
// refused subtitle and bullets edits depend on there being no subtitle or body element here, so
// adding one would change which edits land.
Json oj_page_ir() {
  Json pages = Json::array();
  for (const char* title : {"开场", "数据", "收尾"}) {
    Json element = Json::object();
    element["id"] = "title";
    element["kind"] = "text";
    element["overflow"] = "fail";
    // The box runs from x 48 to 912 and from y 40 to 112. The short titles fit it; the tests that
    // need a capacity refusal put 200 characters into it.
    element["bounds"] = Json{{"x", 48}, {"y", 40}, {"w", 864}, {"h", 72}};
    element["text"] = title;
    element["style"] = Json{{"role", "title"}, {"font_size", 36}, {"color", "#1F2937"}};
    pages.push_back(Json{{"elements", Json::array({element})}});
  }
  return Json{{"schema", "oxvantis.page_ir.v1"}, {"pages", pages}};
}

// A title of `chars` Chinese characters: far more than one title box can hold.
std::string oj_long_title(int chars) {
  // The count is of characters, not bytes: each one takes three bytes in UTF-8, so 200 of them
  // make a 600-byte string.
  std::string title;
  for (int i = 0; i < chars; ++i) title += "长";
  return title;
}

// The digest the system's own sha256sum prints for the file.
std::string oj_sha256sum(const fs::path& file) {
  std::string out;
  // When the pipe can't be opened the result stays empty, so the comparison with the computed
  // digest fails instead of passing by accident.
  if (FILE* pipe = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  // sha256sum prints 64 hex digits, then a separator and the file name; only the digits are kept.
  // On shorter or empty output substr returns what there is and doesn't throw.
  return out.substr(0, 64);
}

// Member order matters: workspace is computed from home, and deck_run is built on home, so home
// has to come first. Destruction runs the other way, which ends deck_run before the home goes. app
// is a plain pointer into deck_run and is valid only as long as deck_run lives.
struct OjRun {
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  std::unique_ptr<oxv::testing::ScriptedDeckRun> deck_run;
  HeadlessApp* app = nullptr;
  std::string session_id;

  // The lambda holds replies by reference, which is enough because the constructor it delegates to
  // calls it once, before returning.
  explicit OjRun(const Json& replies) : OjRun([&replies](const fs::path&) { return replies; }) {}

  // The model's replies may name files of the workspace by their absolute path.
  explicit OjRun(const std::function<Json(const fs::path& workspace)>& script_for) {
    // The directory has to exist before the session is opened on it, and its path has to be known
    // before the replies are built, since a reply may contain that path.
    fs::create_directories(workspace);
    const Json replies = script_for(workspace);
    deck_run = std::make_unique<oxv::testing::ScriptedDeckRun>(home, replies, kOjToken, std::vector<std::string>{},
                                                                 std::chrono::seconds(60));
    app = &deck_run->app();
    Json created = app->ok("office_session_create",
                           {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}, {"allowBash", false}});
    // A reply without an id leaves this empty instead of throwing; tests that want a clear failure
    // at this point assert that it isn't empty.
    session_id = created.value("id", "");
  }

  // Returns the run id, which done, the checkpoint answers and agent_cancel all need. It is empty
  // if the reply carries none.
  std::string start(const std::string& prompt) {
    Json reply = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}});
    return reply.value("run_id", "");
  }

  // Approves every card; hands each design checkpoint to `on_checkpoint`; the run's "agent://done".
  Json done(const std::string& run_id, const std::function<void(const Json&)>& on_checkpoint = nullptr) {
    // Calling an empty std::function would throw, so a handler that does nothing takes its place.
    // With it a checkpoint gets no answer, which suits only the runs that are expected to end
    // before one opens.
    return app->done_approving(run_id, on_checkpoint ? on_checkpoint : [](const Json&) {});
  }

  // The office_job tool result the model was sent, from the stored turn.
  Json tool_result() {
    // Takes the first office_job message of the session, so it suits runs with one such call; the
    // main-road test has two and collects the results itself. Content that isn't JSON comes back
    // as a JSON string, and null means that no such message was stored.
    const Json messages = app->ok("office_messages", {{"sessionId", session_id}});
    for (const auto& m : messages)
      if (m["msg"].value("role", "") == "tool" && m["msg"].value("name", "") == "office_job") {
        auto parsed = oxv::json::parse(m["msg"].value("content", ""));
        return parsed ? *parsed : Json(m["msg"].value("content", ""));
      }
    return Json();
  }

  // Searches the whole tree by extension, because several tests give no save_path and so can't
  // know the deck's name or folder.
  bool workspace_has_deck() const {
    for (const auto& entry : fs::recursive_directory_iterator(workspace))
      if (entry.path().extension() == ".pptx") return true;
    return false;
  }
};

// Needs LibreOffice and pdftoppm (the deck is rendered for its quality gate); the suite holds the
// "libreoffice" lock.
TEST(LibreOffice, OfficeJobToolMainRoad) {
  // Missing render tools fail the test; they don't skip it.
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  // The script is given as a function because the read-back names the deck by its absolute path,
  // which exists only once OjRun has made its home.
  OjRun r([](const fs::path& workspace) {
    // The replies are used up in this order, so the stored tool results follow it too: results[0]
    // is the preflight, results[1] the creation, results[2] the read-back.
    return Json::array({
      script::tool_call("p1", "ppt_preflight", {{"page_ir", oj_page_ir()}, {"expected_pages", 3}}),
      script::tool_call("c1", "office_job", {{"action", "ppt_create"},
                                   {"params", {{"qa_policy", "best_effort"},
                                               {"save_path", "deck.pptx"},
                                               {"outline", oj_outline()},
                                               {"page_ir", oj_page_ir()}}}}),
      script::tool_call("i1", "office_job", {{"action", "inspect_ppt"}, {"params", {{"target", (workspace / "deck.pptx").string()}}}}),
      script::text_stream({"演示已完成并已读回"}),
    });
  });
  ASSERT_FALSE(r.session_id.empty());
  r.app->set_timeout(std::chrono::seconds(240));
  const std::string run_id = r.start("帮我做一份 3 页的演示文稿");
  Json checkpoint;
  // Runs inside done, while the run is held at its checkpoint. The card is copied out so that the
  // test can check afterwards that a checkpoint was shown at all.
  const Json done = r.done(run_id, [&](const Json& card) {
    checkpoint = card;
    // Sends two edits with different fates: the title of slide 0 is applied, and image_budget is
    // refused. The counts and the rejected_fields checked further down come from this pair.
    EXPECT_EQ(r.app->ok("agent_ppt_checkpoint_resolve",
                        {{"requestId", card["request_id"]},
                         {"runId", run_id},
                         {"sessionId", r.session_id},
                         {"decision", "continue"},
                         {"edits", Json::parse(R"({"outline":[{"index":0,"title":"新开场"}],"design_plan":{"image_budget":21}})")}}),
              true);
  });
  EXPECT_EQ(done["stopped_reason"], "finished") << done;
  EXPECT_EQ(done["reply"], "演示已完成并已读回");
  // The variable is still null if the handler was never called.
  ASSERT_TRUE(checkpoint.is_object());
  const Json progress = r.app->wait_event_payload("agent://tool_progress");
  EXPECT_EQ(progress["stage"], "ppt_draft_ready");
  EXPECT_EQ(progress["run_id"], run_id);

  // canonical resolves symbolic links, so the path can be compared with the output_path the app
  // reports. It throws when the file doesn't exist, so a missing deck fails the test here.
  const fs::path deck = fs::canonical(r.workspace / "deck.pptx");
  ASSERT_TRUE(fs::is_regular_file(deck));
  // The project's own hash is first checked against the system tool. Only then are the digests
  // reported by the event, the tool result and the artifact record compared with it.
  const std::string sha = oxv::crypto::sha256_hex(oxv::testing::read_file(deck));
  EXPECT_EQ(oj_sha256sum(deck), sha);

  const Json ready = r.app->wait_event_payload("agent://ppt_ready");
  std::vector<std::string> keys;
  for (const auto& [k, v] : ready.items()) keys.push_back(k);
  // Guards the begin() + 6 below, which would run past the end of a shorter list.
  ASSERT_GE(keys.size(), 6u);
  // Order counts here, and these names aren't alphabetical, so the check holds only while Json
  // keeps keys in the order of insertion. Further keys may follow the first six.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
            (std::vector<std::string>{"action", "tool_call_id", "output_sha256", "artifact_revision", "result", "run_id"}));
  EXPECT_EQ(ready["tool_call_id"], "c1");
  EXPECT_EQ(ready["output_sha256"], sha);
  EXPECT_EQ(ready["result"]["output_path"], deck.string());

  Json created;
  const Json messages = r.app->ok("office_messages", {{"sessionId", r.session_id}});
  // Collects the tool messages whatever their name, in stored order, so that they can be told
  // apart by position.
  std::vector<Json> results;
  for (const auto& m : messages)
    if (m["msg"].value("role", "") == "tool") {
      auto parsed = oxv::json::parse(m["msg"].value("content", ""));
      results.push_back(parsed ? *parsed : Json(m["msg"].value("content", "")));
    }
  ASSERT_GE(results.size(), 3u) << messages;
  EXPECT_EQ(results[0]["ok"], true) << results[0];
  created = results[1];
  EXPECT_EQ(created["artifact_hash_status"], "verified") << created;
  EXPECT_EQ(created["output_sha256"], sha);
  // A page_ir passed in the parameters is kept as it is and the design planner isn't applied. That
  // is why this script has no planner reply, unlike the two cancel tests, which send only an
  // outline.
  EXPECT_EQ(created["resolved_params"]["design_planner_execution"],
            (Json{{"status", "preserved"}, {"applied", false}, {"reason", "explicit_page_ir"}}));
  EXPECT_EQ(created["resolved_params"]["generation_metadata"]["design_checkpoint"]["edited_slide_count"], 1);
  EXPECT_EQ(created["resolved_params"]["generation_metadata"]["design_checkpoint"]["applied_fields"], 1);
  // The refused edit is reported by its path and isn't counted in applied_fields, which stays at 1
  // for the title.
  EXPECT_EQ(created["resolved_params"]["generation_metadata"]["design_checkpoint"]["rejected_fields"],
            Json::array({"design_plan.image_budget"}));
  EXPECT_EQ(created["resolved_params"]["outline"][0]["title"], "新开场");

  const Json session = r.app->ok("office_session_get", {{"sessionId", r.session_id}});
  // The session is searched as text: the deck's path has to appear somewhere in it, in no
  // particular field.
  const std::string listed = oxv::json::compact(session);
  EXPECT_NE(listed.find(deck.string()), std::string::npos) << listed;
  const Json records = r.app->ok("artifact_list", {{"projectId", session.value("project_id", "")}, {"sessionId", r.session_id}});
  // One record with the deck's digest is enough; other records in the list don't matter.
  bool stored = false;
  for (const auto& record : records) stored |= record.value("sha256", "") == sha;
  EXPECT_TRUE(stored) << records;
}

// The design planner's request takes this reply and no other: its answer in prose leaves the request as it came.
Json oj_planner_keeps_request() {
  Json reply = script::completion("保持原样");
  reply["body_contains"] = "你是 PPT Design Planner";
  return reply;
}

TEST(OfficeJobEndToEnd, CheckpointCancelEndsTheRunWithoutADeck) {
  OjRun r(Json::array({oj_planner_keeps_request(), script::tool_call("c1", "office_job", {{"action", "ppt_create"},
                                                   {"params", {{"qa_policy", "best_effort"}, {"outline", oj_outline()}}}}),
                       script::text_stream({"已取消"})}));
  ASSERT_FALSE(r.session_id.empty());
  const std::string run_id = r.start("帮我做一份演示文稿");
  Json checkpoint;
  const Json done = r.done(run_id, [&](const Json& card) {
    checkpoint = card;
    // The answer carries no edits, and the expected value of the command is still true: cancelling
    // is a successful answer to the card.
    EXPECT_EQ(r.app->ok("agent_ppt_checkpoint_resolve", {{"requestId", card["request_id"]},
                                                         {"runId", run_id},
                                                         {"sessionId", r.session_id},
                                                         {"decision", "cancel"}}),
              true);
  });
  // Without this check a run that ended before its checkpoint would reach the lookups below with a
  // null card.
  ASSERT_TRUE(checkpoint.is_object());
  EXPECT_EQ(checkpoint["stage"], "design_review");
  EXPECT_EQ(checkpoint["draft"]["outline"].size(), 3u);
  // No design planner drafted these pages: neither text may say one did.
  EXPECT_EQ(checkpoint["message"], "逐页草稿已整理，请确认后再生成 PPT");
  const Json progress = r.app->wait_event_payload("agent://tool_progress");
  EXPECT_EQ(progress["stage"], "ppt_draft_ready");
  EXPECT_EQ(progress["message"], "逐页草稿已整理完成");
  EXPECT_EQ(progress["name"], "office_job");
  EXPECT_EQ(progress["run_id"], run_id);
  EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
  // The cancel shows on two levels: the run stops as cancelled, and the tool call still leaves a
  // stored result that says so.
  const Json result = r.tool_result();
  EXPECT_EQ(result["status"], "cancelled") << result;
  EXPECT_EQ(result["message"], "生成前审阅已取消，PPTX 未开始渲染");
  EXPECT_FALSE(r.workspace_has_deck());
}

// The slides are drawn from the Page IR: an edit the user approves lands on the element its slide is drawn
// from, or is refused with the reason; none is counted as applied while the slide keeps the old text.
TEST(LibreOffice, CheckpointEditsLandOnThePageIrOrAreRefusedWithTheirReason) {
  ASSERT_TRUE(oxv::testing::deck_render_tools_installed());
  OjRun r(Json::array({script::tool_call("c1", "office_job", {{"action", "ppt_create"},
                                                   {"params", {{"qa_policy", "best_effort"},
                                                               {"save_path", "deck.pptx"},
                                                               {"outline", oj_outline()},
                                                               {"page_ir", oj_page_ir()}}}}),
                       script::text_stream({"好了"})}));
  // Both tests that render a deck raise the app's timeout to 240 seconds before starting the run.
  r.app->set_timeout(std::chrono::seconds(240));
  const std::string run_id = r.start("帮我做一份 3 页的演示文稿");
  // Each slide tries a different case: slide 0 has a title that fits, slide 1 a subtitle with no
  // element to hold it, slide 2 bullets with no body element.
  Json edits = Json::parse(R"({"outline":[{"index":0,"title":"新开场"},{"index":1,"subtitle":"副标题"},
                                          {"index":2,"bullets":["要点"]}]})");
  // Adds the oversized title after the subtitle, yet the expected rejected_fields name the title
  // first: the list doesn't follow the order of the keys in the edits.
  edits["outline"][1]["title"] = oj_long_title(200);
  const Json done = r.done(run_id, [&](const Json& card) {
    EXPECT_EQ(r.app->ok("agent_ppt_checkpoint_resolve", {{"requestId", card["request_id"]},
                                                         {"runId", run_id},
                                                         {"sessionId", r.session_id},
                                                         {"decision", "continue"},
                                                         {"edits", edits}}),
              true);
  });
  ASSERT_TRUE(done.is_object());
  const Json result = r.tool_result();
  const Json record = result["resolved_params"]["generation_metadata"]["design_checkpoint"];
  // Four fields were sent over three slides. One is applied and three are refused, and a slide
  // whose edits were all refused isn't counted as edited.
  EXPECT_EQ(record["applied_fields"], 1) << result;
  EXPECT_EQ(record["edited_slide_count"], 1);
  EXPECT_EQ(record["rejected_fields"], Json::array({"outline[1].title", "outline[1].subtitle", "outline[2].bullets"}));
  // The default array turns a missing list into a failed size check, before the entries are
  // indexed.
  const Json reasons = record.value("rejection_reasons", Json::array());
  ASSERT_EQ(reasons.size(), 3u) << record;
  EXPECT_EQ(reasons[0]["field"], "outline[1].title");
  // Just the prefix is compared, since the rest of the message carries details of the measurement.
  EXPECT_TRUE(reasons[0].value("reason", "").starts_with("page_ir_text_capacity: ")) << reasons[0];
  // Field paths count slides from 0 and the messages count pages from 1, so outline[1] is reported
  // as page 2.
  EXPECT_EQ(reasons[1], (Json{{"field", "outline[1].subtitle"}, {"reason", "page_ir 第 2 页没有 style.role=subtitle 的文本元素"}}));
  EXPECT_EQ(reasons[2], (Json{{"field", "outline[2].bullets"}, {"reason", "page_ir 第 3 页没有 style.role=body 的文本元素"}}));
  // A refused title leaves the outline as the model sent it.
  EXPECT_EQ(result["resolved_params"]["outline"][1]["title"], "数据");

  const fs::path deck = r.workspace / "deck.pptx";
  // Slide parts are numbered from 1, so slide1.xml holds outline index 0.
  const std::string first = oxv::testing::zip_part(deck, "ppt/slides/slide1.xml");
  const std::string second = oxv::testing::zip_part(deck, "ppt/slides/slide2.xml");
  // The tags belong to the search: they make the title the full text of its run, where a bare
  // search would also accept a longer text containing it.
  EXPECT_NE(first.find("<a:t>新开场</a:t>"), std::string::npos) << first;
  EXPECT_NE(second.find("<a:t>数据</a:t>"), std::string::npos) << second;
}

// A draft whose Page IR the engine would refuse goes back to the model as the engine's failure; the user is
// never asked to approve it.
TEST(OfficeJobEndToEnd, ADraftTheEngineWouldRefuseIsNeverShown) {
  Json page_ir = oj_page_ir();
  // Only the second page's element is too long; the outline keeps its short titles, so the refusal
  // has to come from the Page IR.
  page_ir["pages"][1]["elements"][0]["text"] = oj_long_title(200);
  OjRun r(Json::array({script::tool_call("c1", "office_job", {{"action", "ppt_create"},
                                                   {"params", {{"qa_policy", "best_effort"},
                                                               {"outline", oj_outline()},
                                                               {"page_ir", page_ir}}}}),
                       script::text_stream({"我来修"})}));
  const std::string run_id = r.start("帮我做一份演示文稿");
  // The handler notes that it was called and still answers, so a checkpoint opened by mistake
  // shows up as a failed expectation and not as a run left waiting.
  bool shown = false;
  const Json done = r.done(run_id, [&](const Json& card) {
    shown = true;
    r.app->ok("agent_ppt_checkpoint_resolve", {{"requestId", card["request_id"]},
                                               {"runId", run_id},
                                               {"sessionId", r.session_id},
                                               {"decision", "continue"}});
  });
  ASSERT_TRUE(done.is_object());
  EXPECT_FALSE(shown);
  // The progress event is the other way a draft becomes visible, so it has to be absent as well.
  for (const auto& event : r.app->events("agent://tool_progress"))
    EXPECT_NE(event["payload"].value("stage", ""), "ppt_draft_ready") << event;
  const Json result = r.tool_result();
  EXPECT_EQ(result["ok"], false) << result;
  EXPECT_EQ(result["error"]["code"], "page_ir_invalid") << result;
  EXPECT_NE(result["error"].value("message", "").find("page_ir_text_capacity: "), std::string::npos) << result;
  EXPECT_FALSE(r.workspace_has_deck());
}

TEST(OfficeJobEndToEnd, CancellingTheRunWhileTheCheckpointIsOpen) {
  OjRun r(Json::array({oj_planner_keeps_request(), script::tool_call("c1", "office_job", {{"action", "ppt_create"},
                                                   {"params", {{"qa_policy", "best_effort"}, {"outline", oj_outline()}}}}),
                       script::text_stream({"x"})}));
  const std::string run_id = r.start("帮我做一份演示文稿");
  // The card itself is never answered here. Cancelling the run has to release the open checkpoint,
  // or done would go on waiting for the end.
  const Json done = r.done(run_id, [&](const Json&) { r.app->ok("agent_cancel", {{"runId", run_id}}); });
  EXPECT_EQ(done["stopped_reason"], "cancelled") << done;
  EXPECT_FALSE(r.workspace_has_deck());
}

TEST(OfficeJobEndToEnd, RefusalsAndEarlyStopsRenderNothing) {
  struct Case {
    std::string prompt;
    Json params;
    std::string expect;  // the error text, or the early stop's code
  };
  Json pie = oj_outline();
  // Gives the second slide a pie with two values and nothing about where they come from, the
  // condition for the last case.
  pie[1]["chart"] = Json{{"type", "pie"}, {"series", Json::array({Json{{"name", "a"}, {"values", {1, 2}}}})}};
  // Each row breaks one rule and leaves the others alone: "../x.pptx" climbs out of the workspace,
  // "desktop" has no support in the prompt, the prompt asks for 5 pages against an outline of 3,
  // and the pie has no provenance.
  const std::vector<Case> cases = {
      {"做一份演示文稿", {{"qa_policy", "best_effort"}, {"outline", oj_outline()}, {"save_path", "../x.pptx"}}, "工作区"},
      {"做一份演示文稿",
       {{"qa_policy", "best_effort"}, {"outline", oj_outline()}, {"output_destination", "desktop"}},
       "当前用户提示词未明确授权保存到桌面"},
      {"做一份 5 页的演示文稿", {{"qa_policy", "best_effort"}, {"outline", oj_outline()}}, "page_count_mismatch"},
      {"做一份演示文稿", {{"qa_policy", "best_effort"}, {"outline", pie}}, "chart_provenance_required"},
  };
  for (const auto& c : cases) {
    // Each case gets its own home, session and script, so a result or a file from one can't
    // satisfy the next.
    OjRun r(Json::array({script::tool_call("c1", "office_job", {{"action", "ppt_create"}, {"params", c.params}}),
                         script::text_stream({"好的"})}));
    const std::string run_id = r.start(c.prompt);
    const Json done = r.done(run_id);
    EXPECT_TRUE(done.is_object()) << c.expect;
    const Json result = r.tool_result();
    // A refusal may be stored as plain text or as an object; both are brought to one string, so a
    // single search serves every case.
    const std::string text = result.is_string() ? result.get<std::string>() : oxv::json::compact(result);
    EXPECT_NE(text.find(c.expect), std::string::npos) << c.expect << " in " << text;
    // These two codes come with a structured result that can be asked for render_attempted. The
    // other two cases are matched by their text alone.
    if (c.expect == "page_count_mismatch" || c.expect == "chart_provenance_required") {
      EXPECT_EQ(result["render_attempted"], false) << text;
    }
    EXPECT_FALSE(r.workspace_has_deck()) << c.expect;
  }
}

}  // namespace

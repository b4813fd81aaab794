// "agent_subrun_start" through `oxvantis --headless`, signed in, with the scripted gateway program as the
// model: a project session's root run waits on an approval card while the front end starts a child run
// of a second agent of the project; the child runs on its own thread with the session's model, ends with
// its own "agent://done" and leaves the session's records alone; a child with a deck prompt gets the
// office guidance. Then the refusals of bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/agent_subrun_command.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace sub_script = oxv::testing::gateway_script;

constexpr const char* kSubToken = "tok-subrun-E2E";
constexpr const char* kSubCatalogPath = "/api/oxvantis/model-catalog";
constexpr const char* kSubGeneral = "com.oxvantis.agent.general";
constexpr const char* kSubPpt = "com.oxvantis.agent.ppt";
// Doubles as a marker: the scripted gateway picks the child's reply by this text, and the test
// finds the child's requests in the record by it. It must not occur in anything the parent sends.
constexpr const char* kSubChildPrompt = "子任务：数一数 7 个字";

// Member order matters. The paths are derived from home, so home comes first; destruction runs in
// reverse, so the app goes before the gateway and catalog it talks to, and the temporary home goes
// last.
struct SubRun {
  oxv::testing::TempHome home;
  fs::path workspace = home.root() / "ws";
  fs::path record = home.root() / "requests.jsonl";
  // The catalog is served from inside the test process, while the model gateway is a separate
  // program that writes the requests it receives to the record file.
  oxv::testing::ScriptedGateway catalog;
  std::unique_ptr<oxv::testing::ScriptedGatewayProgram> gateway;
  std::unique_ptr<HeadlessApp> app;

  explicit SubRun(const Json& replies) {
    fs::create_directories(workspace);
    // The high repeat count means the test doesn't depend on how often the app fetches the
    // catalog.
    catalog.push(Json{{"path", kSubCatalogPath}, {"json", sub_script::one_model_catalog("m1")}, {"times", 100}});
    const fs::path script_path = home.root() / "script.json";
    // The script has to be on disk before the gateway program is started with its path.
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    gateway = std::make_unique<oxv::testing::ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway",
                                                                     script_path, record);
    oxv::testing::HeadlessAppOptions options;
    // The app borrows the fixture's home by pointer, so home must outlive it.
    options.home = &home;
    options.env = sub_script::headless_env(
        gateway->base_url(), "http://127.0.0.1:" + std::to_string(catalog.port()) + kSubCatalogPath, kSubToken);
    // Started last, because its environment holds the gateway's URL and the catalog's port, which
    // are known only once both are up.
    app = std::make_unique<HeadlessApp>(options);
  }

  Json done(const std::string& run_id) {
    auto line = app->wait_line(
        [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id; },
        "the end of " + run_id);
    return line ? (*line)["payload"] : Json();
  }
};

// The session's project admits the PPT agent beside the general one, and the general agent may hand
// work to it.
std::string sub_project_session(SubRun& r) {
  // Although bash is allowed for the session, the parent's bash call still raises an approval
  // card, and the tests rely on that to keep the parent running.
  const Json session = r.app->ok("office_session_create", {{"mode", "agent"},
                                                          {"workspace", r.workspace.string()},
                                                          {"allowWrite", true},
                                                          {"allowBash", true}});
  const std::string project_id = session.value("project_id", "");
  // The policy is passed as an array, so its elements are matched by position and must keep this
  // order. The map near the end, from the general agent to a list holding the PPT agent, is what
  // permits the delegation.
  const Json policy = Json::array({"1.0.0", project_id, {kSubGeneral, kSubPpt}, Json::array(), Json::array(),
                                   Json::object(), {{"max_parallel_runs", 4}}, {{kSubGeneral, {kSubPpt}}}, 0});
  r.app->ok("agent_project_policy_set", {{"policy", policy}});
  return session.value("id", "");
}

// A reply that serves only the child's requests.
Json sub_child_reply(const std::string& text) {
  Json reply = sub_script::text_stream({text});
  // Restricts the reply to requests whose body contains the child's prompt. The parent's request
  // doesn't match and falls through to the next scripted reply.
  reply["body_contains"] = kSubChildPrompt;
  return reply;
}

// All three fields must be present in a start call. A zero is a real value here, asking for
// whatever the parent has left, and is not the same as an absent field.
Json sub_budget(uint64_t tokens, uint64_t cost, uint64_t wall) {
  return {{"token_budget", tokens}, {"cost_budget_micros", cost}, {"wall_time_budget_ms", wall}};
}

TEST(AgentSubrunEndToEnd, ChildOfAParkedRunRunsWithTheSessionsModel) {
  // The child's reply is listed first but can't be taken by the parent, whose prompt lacks the
  // marker. The parent therefore gets the bash call and stops at its approval.
  SubRun r(Json::array({
      sub_child_reply("子任务完成"),
      sub_script::tool_calls({{"bash", {{"command", "echo parent"}}}}, "b"),
  }));
  const std::string sid = sub_project_session(r);
  ASSERT_FALSE(sid.empty());
  const std::string parent = r.app->ok("agent_run", {{"prompt", "父任务"}, {"sessionId", sid}})["run_id"];
  // The child may be started only while its parent is running, so wait until the parent is parked
  // on the card. Nothing answers the card, which keeps the parent alive until it is cancelled at
  // the end.
  ASSERT_TRUE(r.app->wait_event("agent://approval"));
  // Taken while the parent is parked and can add nothing itself, so a later difference would have
  // to come from the child or from a refused start.
  const Json messages_before = r.app->ok("office_messages", {{"sessionId", sid}});
  const Json tasks_before = r.app->ok("office_tasks", {{"sessionId", sid}});

  // The blanks around the two ids check trimming. The model and effort named here must lose to the
  // session's, which is checked below on the request the child sent.
  const Json started = r.app->ok("agent_subrun_start", {{"parentRunId", " " + parent + " "},
                                                        {"agentId", std::string(" ") + kSubPpt},
                                                        {"prompt", kSubChildPrompt},
                                                        {"delegationBudget", sub_budget(0, 0, 0)},
                                                        {"sessionId", sid},
                                                        {"model", "m-named-by-the-front-end"},
                                                        {"reasoningEffort", "xhigh"},
                                                        {"branchId", "ignored"}});
  // The reply holds the run id and nothing else; the outcome comes later through the event and the
  // result command.
  ASSERT_EQ(started.size(), 1u) << started;
  const std::string child = started["run_id"];
  ASSERT_NE(child, parent);

  const Json done = r.done(child);
  EXPECT_EQ(done["reply"], "子任务完成") << done;
  EXPECT_EQ(done["stopped_reason"], "finished");
  // The parent is itself a root run, so the child's parent and root are the same id and its depth
  // is 1.
  EXPECT_EQ(done["parent_run_id"], parent);
  EXPECT_EQ(done["root_run_id"], parent);
  EXPECT_EQ(done["delegation_depth"], 1);
  EXPECT_EQ(done["session_id"], sid);
  // The result stays available after the child has ended, looked up by the pair of parent and
  // child ids.
  const Json result = r.app->ok("agent_subrun_result", {{"parentRunId", parent}, {"childRunId", child}});
  EXPECT_EQ(result["disposition"], "finished") << result;
  EXPECT_EQ(result["agent_id"], kSubPpt);
  EXPECT_EQ(result["reply"], "子任务完成");
  const Json status = r.app->ok("agent_subrun_status", {{"parentRunId", parent}, {"childRunId", child}});
  // Zero fields took what the unlimited parent has left: no limit in effect.
  for (const char* field : {"token_budget", "cost_budget_micros", "wall_time_budget_ms"}) {
    // Not compared with UINT64_MAX itself, because the parent may already have used some of its
    // budget and the child gets the remainder. Anything above half the range counts as unlimited.
    EXPECT_GT(status["spec"]["budget"][field].get<uint64_t>(), UINT64_MAX / 2) << field << " " << status;
  }

  // The child asked with the session's model and effort, not the ones its arguments named.
  const auto requests = oxv::testing::recorded_requests(r.record);
  // The record mixes the requests of parent and child, so the child's are picked out by its
  // prompt. Exactly one is expected, since its scripted reply is plain text without a tool call
  // and ends the run in one turn.
  std::vector<Json> child_bodies;
  for (const auto& request : requests) {
    const std::string body = request["body"];
    if (body.find(kSubChildPrompt) != std::string::npos) child_bodies.push_back(Json::parse(body));
  }
  ASSERT_EQ(child_bodies.size(), 1u);
  EXPECT_EQ(child_bodies[0]["model"], "m1");
  // An absent reasoning_effort reads as an empty string and passes too; what matters is that the
  // caller's "xhigh" did not get through.
  EXPECT_NE(child_bodies[0].value("reasoning_effort", ""), "xhigh");

  // The command stored nothing in the session.
  EXPECT_EQ(r.app->ok("office_messages", {{"sessionId", sid}}), messages_before);
  EXPECT_EQ(r.app->ok("office_tasks", {{"sessionId", sid}}), tasks_before);

  // Refusals, each leaving no child behind.
  auto missing = [](const std::string& key) {
    return "invalid args `" + key + "` for command `agent_subrun_start`: command agent_subrun_start missing required key " + key;
  };
  // A complete budget with no zero in it, so the cases below are refused for the argument they
  // vary and not for this one.
  const Json budget = sub_budget(100, 100, 100000);
  // Made without a workspace, this session does not belong to the parent's project, which the
  // mismatch case below needs.
  const Json standalone = r.app->ok("office_session_create", {{"mode", "agent"}});
  // The table also fixes the order of checks: the first three cases lack a sessionId as well, yet
  // the missing key is what gets reported. Ids are trimmed before they are checked, so "  " counts
  // as absent while the inner blank of "a b" makes the id invalid. Using the finished child as
  // parent gives the "not running" error, unlike an unknown id, which gives "not found".
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"agentId", kSubPpt}, {"prompt", "p"}, {"delegationBudget", budget}}, missing("parentRunId")},
      {{{"parentRunId", parent}, {"prompt", "p"}, {"delegationBudget", budget}}, missing("agentId")},
      {{{"parentRunId", parent}, {"agentId", kSubPpt}, {"delegationBudget", budget}}, missing("prompt")},
      {{{"parentRunId", parent}, {"agentId", kSubPpt}, {"prompt", "p"}, {"sessionId", sid}}, missing("delegationBudget")},
      {{{"parentRunId", parent}, {"agentId", kSubPpt}, {"prompt", "p"}, {"delegationBudget", budget}},
       "agent_subrun_start requires a project-owned conversation"},
      {{{"parentRunId", parent}, {"agentId", kSubPpt}, {"prompt", "p"}, {"delegationBudget", budget}, {"sessionId", "  "}},
       "agent_subrun_start requires a project-owned conversation"},
      {{{"parentRunId", "  "}, {"agentId", kSubPpt}, {"prompt", "p"}, {"delegationBudget", budget}, {"sessionId", sid}},
       "parent_run_id required"},
      {{{"parentRunId", "a b"}, {"agentId", kSubPpt}, {"prompt", "p"}, {"delegationBudget", budget}, {"sessionId", sid}},
       "invalid parent_run_id"},
      {{{"parentRunId", std::string(129, 'r')}, {"agentId", kSubPpt}, {"prompt", "p"}, {"delegationBudget", budget},
        {"sessionId", sid}},
       "invalid parent_run_id"},
      {{{"parentRunId", "run_nope"}, {"agentId", kSubPpt}, {"prompt", "p"}, {"delegationBudget", budget}, {"sessionId", sid}},
       "agent_parent_run_not_found"},
      {{{"parentRunId", child}, {"agentId", kSubGeneral}, {"prompt", "p"}, {"delegationBudget", budget}, {"sessionId", sid}},
       "agent_parent_run_not_running"},
      {{{"parentRunId", parent}, {"agentId", kSubPpt}, {"prompt", "p"}, {"delegationBudget", budget}, {"sessionId", "ses_nope"}},
       "not_found"},
      {{{"parentRunId", parent}, {"agentId", kSubPpt}, {"prompt", "p"}, {"delegationBudget", budget},
        {"sessionId", standalone["id"]}},
       "agent_child_project_mismatch"},
      {{{"parentRunId", parent}, {"agentId", kSubPpt}, {"prompt", "  "}, {"delegationBudget", budget}, {"sessionId", sid}},
       "prompt required"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.app->err("agent_subrun_start", c.args), c.error) << c.args;
  // Unlike a zero, an absent budget field is an error. Two of the three fields are given, so the
  // text must name the third.
  const std::string partial = r.app->err("agent_subrun_start", {{"parentRunId", parent}, {"agentId", kSubPpt}, {"prompt", "p"},
                                                                {"delegationBudget", {{"token_budget", 1}, {"cost_budget_micros", 1}}},
                                                                {"sessionId", sid}});
  EXPECT_EQ(partial, "invalid args `delegationBudget` for command `agent_subrun_start`: missing field `wall_time_budget_ms`");
  // The one entry is the child that ran; none of the refused starts registered another.
  EXPECT_EQ(r.app->ok("agent_subrun_list", {{"parentRunId", parent}}).size(), 1u);
  EXPECT_EQ(r.app->ok("office_messages", {{"sessionId", sid}}), messages_before);
  EXPECT_EQ(r.app->ok("office_tasks", {{"sessionId", sid}}), tasks_before);

  // Ends the parent while it still waits for approval. Its own end event is awaited before
  // quitting, so the exit code is that of an app with no run in progress.
  EXPECT_EQ(r.app->ok("agent_cancel", {{"runId", parent}}), nullptr);
  EXPECT_EQ(r.done(parent)["stopped_reason"], "cancelled");
  EXPECT_EQ(r.app->quit().code, 0);
}

// A child the front end starts with a deck prompt, on the PPT agent (no primary agent, so nothing else
// brings it), has the office guidance in its system prompt, ahead of the desktop selection.
TEST(AgentSubrunEndToEnd, DeckChildGetsTheOfficeGuidance) {
  const std::string prompt = "子任务：做一份季度经营汇报 PPT";
  Json child_reply = sub_script::text_stream({"大纲已列好"});
  // The prompt is again the marker that ties the reply, and later the recorded request, to the
  // child.
  child_reply["body_contains"] = prompt;
  SubRun r(Json::array({child_reply, sub_script::tool_calls({{"bash", {{"command", "echo parent"}}}}, "b")}));
  const std::string sid = sub_project_session(r);
  ASSERT_FALSE(sid.empty());
  const std::string parent = r.app->ok("agent_run", {{"prompt", "父任务"}, {"sessionId", sid}})["run_id"];
  ASSERT_TRUE(r.app->wait_event("agent://approval"));
  // The canvas context gives the child a current slide, the source of the selection section whose
  // position is checked below.
  const Json started = r.app->ok("agent_subrun_start", {{"parentRunId", parent},
                                                        {"agentId", kSubPpt},
                                                        {"prompt", prompt},
                                                        {"delegationBudget", sub_budget(0, 0, 0)},
                                                        {"sessionId", sid},
                                                        {"canvasContext", {{"current_slide", {{"index", 0}}}}}});
  const std::string child = started.value("run_id", "");
  ASSERT_FALSE(child.empty()) << started;
  // Used mainly as a wait: the record is complete for the child only after its end event, and a
  // null from a timed-out wait is no object.
  EXPECT_TRUE(r.done(child).is_object());

  // Takes the system prompt from the first recorded request that carries the child's prompt; the
  // system message is the first of its messages. If no request matches, the string stays empty and
  // the search below fails.
  std::string system;
  for (const auto& request : oxv::testing::recorded_requests(r.record)) {
    const std::string body = request["body"];
    if (body.find(prompt) == std::string::npos) continue;
    system = Json::parse(body)["messages"][0].value("content", "");
    break;
  }
  const std::size_t guidance = system.find("# 中国大陆简中 PPT 成稿知识");
  ASSERT_NE(guidance, std::string::npos) << system.substr(0, 400);
  // Searching again from one past the first hit shows that the guidance was added exactly once.
  EXPECT_EQ(system.find("# 中国大陆简中 PPT 成稿知识", guidance + 1), std::string::npos);
  const std::size_t selection = system.find("# 当前工作区选区");
  ASSERT_NE(selection, std::string::npos);
  // Both sections were found, so comparing their offsets fixes their order: guidance first,
  // selection after it.
  EXPECT_GT(selection, guidance);

  EXPECT_EQ(r.app->ok("agent_cancel", {{"runId", parent}}), nullptr);
  EXPECT_EQ(r.done(parent)["stopped_reason"], "cancelled");
  EXPECT_EQ(r.app->quit().code, 0);
}

// Calls the budget function directly, without an app, since exact remainders can't be predicted
// for a live parent.
TEST(AgentSubrunBudget, ZeroFieldsTakeWhatTheParentHasLeft) {
  using agent_records::run::BudgetGrant;
  // Each field is settled on its own. With {10, 0, 30} asked and {100, 200, 300} left, the zero
  // becomes 200 and the others stay, giving {10, 200, 30}. A parent without limits is an empty
  // optional, and zeros then become UINT64_MAX.
  struct Case {
    BudgetGrant requested;
    std::optional<BudgetGrant> parent_left;
    BudgetGrant granted;
  } cases[] = {
      {{0, 0, 0}, std::nullopt, {UINT64_MAX, UINT64_MAX, UINT64_MAX}},
      {{0, 0, 0}, BudgetGrant{UINT64_MAX - 7, UINT64_MAX, 5}, {UINT64_MAX - 7, UINT64_MAX, 5}},
      {{10, 0, 30}, BudgetGrant{100, 200, 300}, {10, 200, 30}},
      {{10, 20, 30}, BudgetGrant{1, 1, 1}, {10, 20, 30}},  // the registry refuses what exceeds the parent
  };
  for (const auto& c : cases) EXPECT_EQ(main_app::subrun_budget(c.requested, c.parent_left), c.granted);
}

// No token is set in this app. The call also lacks a sessionId, which a signed-in caller would be
// refused for, so getting the sign-in error shows that this check runs first.
TEST(AgentSubrunEndToEnd, SignedOutIsRefusedFirst) {
  HeadlessApp app;
  EXPECT_THAT(app.err("agent_subrun_start", {{"parentRunId", "run_1"}, {"agentId", kSubPpt}, {"prompt", "p"},
                                             {"delegationBudget", sub_budget(1, 1, 1)}}),
              ::testing::StartsWith("not_authenticated; sign-in is not built: set OXVANTIS_SESSION_TOKEN"));
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

// Project agent policies, executor resolution, the session agent check, project removal and the
// collaboration log through `oxvantis --headless` in a temporary home, over an office project made from
// a real git repository and market modules installed as real trees with receipts.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "common/process.h"
#include "support/headless.h"
#include "support/market_tree.h"
#include "support/git_repo.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

// General and ppt pass into a policy below with no install step, while the converter is refused
// until its module and tool pack have been put into the store.
constexpr const char* kGeneral = "com.oxvantis.agent.general";
constexpr const char* kPpt = "com.oxvantis.agent.ppt";
constexpr const char* kConverter = "com.oxvantis.agent.format.converter";

std::string ppe_bytes(const fsys::path& path) { return oxv::testing::read_file_or_missing(path); }

// One app and one home serve the whole test, and each step builds on the state the step before it
// left: attach, read the policy, refuse changes, replace it, enable and disable agents, bind a
// session, remove the project. Moving a step changes what the later ones see.
TEST(ProjectPolicyCommandsEndToEnd, PolicyEnablementExecutorSessionsAndRemoval) {
  HeadlessApp app;
  const fsys::path store = app.home().app_home();
  const fsys::path repo = app.home().root() / "repo";
  fsys::create_directories(repo);
  oxv::testing::run_git(repo, {"init", "-q"});
  oxv::testing::write_file(repo / "a.txt", "a");
  oxv::testing::run_git(repo, {"add", "a.txt"});
  oxv::testing::run_git(repo, {"commit", "-q", "-m", "first"});
  const Json project = app.ok("office_project_attach", {{"workspace", repo.string()}});
  // The id names the project's folder in the store and goes into nearly every later call, so a
  // wrong prefix ends the test here instead of causing a row of follow-up failures.
  const std::string id = project["id"].get<std::string>();
  ASSERT_TRUE(id.starts_with("git_")) << id;
  const fsys::path policy_file = store / "projects" / id / "agent-policy.json";
  const fsys::path lock_file = store / "projects" / id / "agent-lock.json";

  const Json first = app.ok("agent_project_policy_get", {{"projectId", id}});
  // The keys are gathered in the order the reply holds them. The expected list is not
  // alphabetical, so this also pins the field order of the reply.
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"policy", "lock", "policy_path", "lock_path"}));
  EXPECT_EQ(first["policy_path"], policy_file.string());
  // The first read also creates both files, and each must hold exactly the pretty-printed form of
  // what the reply carried.
  EXPECT_EQ(ppe_bytes(policy_file), oxv::json::pretty(first["policy"]));
  EXPECT_EQ(ppe_bytes(lock_file), oxv::json::pretty(first["lock"]));
  // A second read must reuse the stored lock: a rebuilt one would show up as a new generated_at or
  // as changed bytes in the file.
  const Json second = app.ok("agent_project_policy_get", {{"projectId", id}});
  EXPECT_EQ(second["lock"]["generated_at"], first["lock"]["generated_at"]);
  EXPECT_EQ(ppe_bytes(lock_file), oxv::json::pretty(first["lock"]));

  // The id becomes a folder name below projects, so an empty name, dot names, a separator and a
  // non-ASCII letter are all refused.
  for (const char* bad : {"", "..", ".", "a/b", "é"}) {
    EXPECT_EQ(app.err("agent_project_policy_get", {{"projectId", bad}}), "invalid project_id") << bad;
  }
  // The letter itself is acceptable, so here the length of 129 alone causes the refusal.
  EXPECT_EQ(app.err("agent_project_policy_get", {{"projectId", std::string(129, 'a')}}), "invalid project_id");
  // The refused "a/b" must not have left its first part behind as a folder.
  EXPECT_FALSE(fsys::exists(store / "projects" / "a"));

  // Refused changes leave both files byte for byte.
  const std::string policy_before = ppe_bytes(policy_file), lock_before = ppe_bytes(lock_file);
  // The two refusals come from different stages. Without updated_at the argument cannot be decoded
  // at all; without max_parallel_runs it decodes, and the range check then turns it down.
  Json minimal = {{"schema_version", "1.0.0"}, {"project_id", id}, {"updated_at", 0}};
  EXPECT_EQ(app.err("agent_project_policy_set", {{"policy", minimal}}), "max_parallel_runs must be between 1 and 64");
  EXPECT_EQ(app.err("agent_project_policy_set", {{"policy", {{"schema_version", "1.0.0"}, {"project_id", id}}}}),
            "invalid args `policy` for command `agent_project_policy_set`: missing field `updated_at`");
  // An id that nobody knows and a known agent whose module is not installed give different errors.
  EXPECT_EQ(app.err("project_agent_set_enabled", {{"projectId", id}, {"agentId", "com.example"}, {"enabled", true}}),
            "unknown agent_id: com.example");
  EXPECT_EQ(app.err("project_agent_set_enabled", {{"projectId", id}, {"agentId", kConverter}, {"enabled", true}}),
            "agent dependency is not installed: com.oxvantis.agent.format.converter");
  EXPECT_EQ(ppe_bytes(policy_file), policy_before);
  EXPECT_EQ(ppe_bytes(lock_file), lock_before);

  // The array form of the record is a whole policy too.
  const Json as_array = Json::array({"1.0.0", id, {kGeneral, kPpt}, Json::array(), Json::array(), Json::object(),
                                     {{"max_parallel_runs", 1}}, {{kGeneral, {kPpt}}}, 0});
  // Meaning comes from position here: the third element is the enabled list, the seventh sets
  // max_parallel_runs to 1, the lowest value allowed, and the eighth lets general delegate to ppt,
  // which the disabling step below depends on.
  const Json set = app.ok("agent_project_policy_set", {{"policy", as_array}});
  EXPECT_EQ(set["policy"]["enabled_agent_ids"], Json::array({kGeneral, kPpt}));
  // One lock entry for each of the two enabled agents.
  EXPECT_EQ(set["lock"]["entries"].size(), 2u);

  // The modules arrive while the app is running, so the enabling that failed above must now
  // succeed without a restart. They have to come after that refusal, which needs them absent.
  oxv::testing::install_market_module(store, "agent", kConverter, "0.1.0");
  oxv::testing::install_market_module(store, "tool_pack", "com.oxvantis.tool.format.converter", "0.1.0");
  // The trailing space checks that the agent id is trimmed before it is looked up.
  const Json enabled = app.ok("project_agent_set_enabled",
                              {{"projectId", id}, {"agentId", std::string(kConverter) + " "}, {"enabled", true}});
  // The policy set above allowed no tool packs, so this entry was added by enabling the agent that
  // needs it.
  EXPECT_EQ(enabled["policy"]["allowed_tool_pack_ids"], Json::array({"com.oxvantis.tool.format.converter"}));
  const Json disabled = app.ok("project_agent_set_enabled", {{"projectId", id}, {"agentId", kPpt}, {"enabled", false}});
  // The list comes back sorted by id, with the converter ahead of general although general was
  // enabled first.
  EXPECT_EQ(disabled["policy"]["enabled_agent_ids"], Json::array({kConverter, kGeneral}));
  // The rule that led to the disabled agent stays, empty, until the next load drops it.
  EXPECT_EQ(disabled["policy"]["delegation_rules"], Json({{kGeneral, Json::array()}}));

  // The version and the tool pack match what was installed above, so the executor is resolved from
  // the store.
  const Json executor = app.ok("agent_executor_resolve", {{"projectId", id}, {"agentId", kConverter}});
  EXPECT_EQ(executor["version"], "0.1.0");
  EXPECT_EQ(executor["tool_pack_ids"], Json::array({"com.oxvantis.tool.format.converter"}));
  // A known agent that is switched off is told apart from an id that does not exist.
  EXPECT_EQ(app.err("agent_executor_resolve", {{"projectId", id}, {"agentId", kPpt}}),
            "agent is not enabled for project: com.oxvantis.agent.ppt");
  EXPECT_EQ(app.err("agent_executor_resolve", {{"projectId", id}, {"agentId", "nope"}}), "unknown agent_id: nope");

  // A session of the project may switch only to an agent the project admits.
  const Json session = app.ok("office_session_create", {{"workspace", repo.string()}, {"mode", "agent"}});
  // The session is tied to the project through its workspace path alone. Without that tie the
  // agent checks below would not exercise this project's policy.
  ASSERT_EQ(session["project_id"], id);
  const std::string session_id = session["id"].get<std::string>();
  EXPECT_EQ(app.err("office_session_set_agent", {{"sessionId", session_id}, {"agentId", kPpt}}),
            "agent is not enabled for project: com.oxvantis.agent.ppt");
  // The refused switch leaves the session on the agent it started with.
  EXPECT_EQ(app.ok("office_session_get", {{"sessionId", session_id}})["agent_id"], kGeneral);
  EXPECT_EQ(app.ok("office_session_set_agent", {{"sessionId", session_id}, {"agentId", std::string(" ") + kConverter}})
                ["agent_id"],
            kConverter);

  EXPECT_TRUE(app.ok("office_project_remove", {{"projectId", id}}).is_null());
  EXPECT_FALSE(fsys::exists(store / "projects" / id));
  // Removing the project takes its sessions along.
  EXPECT_EQ(app.err("office_session_get", {{"sessionId", session_id}}), "not_found");
  EXPECT_TRUE(app.ok("office_projects").empty());
  // Removing a project that was never attached succeeds as well, so a repeated removal does no
  // harm.
  EXPECT_TRUE(app.ok("office_project_remove", {{"projectId", "path_0123456789abcdef"}}).is_null());
  EXPECT_EQ(app.quit().code, 0);
}

TEST(ProjectPolicyCommandsEndToEnd, CollaborationLog) {
  HeadlessApp app;
  Json input = {{"project_id", "proj"},
                {"branch_id", "main"},
                {"principal", {{"principal_id", "user-1"}, {"principal_type", "user"}}},
                {"event_type", "comment.appended"}};
  // The input has no payload yet, and a missing one is reported just like one of the wrong type.
  EXPECT_EQ(app.err("collaboration_event_append", {{"input", input}}), "collaboration payload must be an object");
  EXPECT_TRUE(app.err("collaboration_event_append", Json::object())
                  .starts_with("invalid args `input` for command `collaboration_event_append`"));
  // Each bad input is a copy with one field changed, so the original stays usable. An unknown
  // principal type already fails in decoding, before the missing payload is noticed.
  Json wrong_type = input;
  wrong_type["principal"]["principal_type"] = "robot";
  EXPECT_TRUE(app.err("collaboration_event_append", {{"input", wrong_type}})
                  .starts_with("invalid args `input` for command `collaboration_event_append`: "));
  // From here on the payload is valid and cannot be the cause of the refusals that follow.
  input["payload"] = Json::object();
  Json host = input;
  host["event_type"] = "agent_run.started";
  EXPECT_EQ(app.err("collaboration_event_append", {{"input", host}}), "agent_run collaboration events are Host-owned");
  Json branch = input;
  // A slash alone is fine, as "feature/x" is accepted below; the ".." part is what gets this
  // branch refused.
  branch["branch_id"] = "a/../b";
  EXPECT_EQ(app.err("collaboration_event_append", {{"input", branch}}), "invalid branch_id");
  Json escaping = input;
  escaping["project_id"] = "..";
  EXPECT_EQ(app.err("collaboration_event_append", {{"input", escaping}}), "invalid project_id");

  const Json event = app.ok("collaboration_event_append", {{"input", input}});
  // The refused calls used up no sequence numbers.
  EXPECT_EQ(event["sequence"], 1);
  // The file is named after the sequence, padded with zeros so that names sort in event order.
  const fsys::path file = app.home().app_home() / "collaboration" / "proj" / "00000000000000000001.json";
  EXPECT_EQ(oxv::testing::read_file(file), oxv::json::pretty(event));
  // The positional form of the input, with a parent.
  const Json as_array = Json::array({"proj", "feature/x", event["event_id"], Json::array({"device-1", "device"}),
                                     "task.updated", {{"done", true}}, Json::object()});
  // The third element is the parent's event id, and the principal inside is given by position too,
  // id before type.
  const Json reply = app.ok("collaboration_event_append", {{"input", as_array}});
  EXPECT_EQ(reply["parent_event_id"], event["event_id"]);
  // With the two events above this makes 102, the total that the page checks below count on.
  for (int i = 0; i < 100; ++i) app.ok("collaboration_event_append", {{"input", input}});

  // Without a limit a page holds 100 events, here 1 to 100, so two are left over.
  Json page = app.ok("collaboration_events", {{"projectId", "proj"}});
  EXPECT_EQ(page["events"].size(), 100u);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["last_sequence"], 100);
  // A null afterSequence reads from the start, and a limit of 0 is raised to 1.
  page = app.ok("collaboration_events", {{"projectId", "proj"}, {"afterSequence", nullptr}, {"limit", 0}});
  EXPECT_EQ(page["events"].size(), 1u);
  // After sequence 2 come events 3 to 102, exactly 100, so nothing remains.
  page = app.ok("collaboration_events", {{"projectId", "proj"}, {"afterSequence", 2}, {"limit", 1000}});
  EXPECT_EQ(page["events"].size(), 100u);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["last_sequence"], 102);
  // A project without a log gives an empty page, not an error. last_sequence repeats the 9 that
  // was asked for, so a polling reader keeps its place.
  page = app.ok("collaboration_events", {{"projectId", "none"}, {"afterSequence", 9}});
  EXPECT_EQ(oxv::json::compact(page), R"({"schema_version":"1.0.0","project_id":"none","after_sequence":9,)"
                                      R"("last_sequence":9,"has_more":false,"events":[]})");
  // Unlike 0, a negative limit is not adjusted but fails in decoding.
  EXPECT_TRUE(app.err("collaboration_events", {{"projectId", "proj"}, {"limit", -1}})
                  .starts_with("invalid args `limit` for command `collaboration_events`: "));
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

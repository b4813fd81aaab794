// Project agent policies over a real store tree: the id rule, the budget record's two forms, load with
// its defaults, pruning, migration and write-back rules, saving with every check (a refusal leaves both
// files byte for byte), the lock's build and form check, enabling and disabling agents with the tool
// packs they bring, run grants, process limits, removal of a project's folder, and the admission of
// agents to runs (runtime check in order, health, delegation, executor).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/run/project_grants.h"
#include "module_market/store.h"
#include "support/market_tree.h"
#include "support/result_text.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using module_market::ModuleStore;
using module_market::ProjectAgentPolicy;
using module_market::ProjectAgentPolicyResult;
using oxv::Json;

constexpr const char* kGeneral = "com.oxvantis.agent.general";
constexpr const char* kCode = "com.oxvantis.agent.code";
constexpr const char* kPpt = "com.oxvantis.agent.ppt";
constexpr const char* kConverter = "com.oxvantis.agent.format.converter";
constexpr const char* kConverterPack = "com.oxvantis.tool.format.converter";

// Carries the keys a policy must have and leaves the rest to defaults. The default
// max_parallel_runs is 0, which a load accepts and a save refuses, so tests that save have to add
// budgets.
Json pp_policy(const std::string& project) {
  return {{"schema_version", "1.0.0"}, {"project_id", project}, {"updated_at", 1}};
}

// A failed decode is reported without ending the test, and a default policy is handed back so that
// the caller can go on.
ProjectAgentPolicy pp_decode(const Json& value) {
  auto policy = oxv::decode<ProjectAgentPolicy>(value);
  EXPECT_TRUE(policy.has_value()) << policy.error();
  return policy.value_or(ProjectAgentPolicy{});
}

// Both files of a project as raw text, so that a test can compare them byte for byte before and
// after a call.
struct PolicyFiles {
  std::string policy, lock;
};

PolicyFiles pp_files(const ModuleStore& store, const std::string& project) {
  return {oxv::testing::read_file_or_missing(store.project_policy_path(project)),
          oxv::testing::read_file_or_missing(store.project_lock_path(project))};
}

TEST(ProjectPolicy, ProjectIdsAndIdLists) {
  struct Case {
    std::string id;
    const char* expected;  // nullptr: refused
  } cases[] = {{" p-1.x_y \t", "p-1.x_y"},   {"", nullptr},    {"  ", nullptr}, {"..", nullptr},
               {".", nullptr},              {"a/b", nullptr}, {"é", nullptr},  {std::string(129, 'a'), nullptr},
               {std::string("a\0b", 3), nullptr}};
  // The NUL case is built with an explicit length of 3; as a plain literal it would end at "a" and
  // be a valid id. The lengths 129 here and 128 below mark the two sides of the limit.
  for (const auto& c : cases) {
    auto id = module_market::validate_project_id(c.id);
    if (c.expected) {
      EXPECT_EQ(id.value_or("refused"), c.expected);
    } else {
      EXPECT_EQ(oxv::testing::error_or(id, ""), "invalid project_id") << c.id;
    }
  }
  EXPECT_TRUE(module_market::validate_project_id(std::string(128, 'a')).has_value());
  // Entries are trimmed before blanks and duplicates go, then sorted: " a" and "c " become "a" and
  // "c", the two "b" entries become one, and the empty and blank ones vanish.
  EXPECT_EQ(module_market::normalize_id_list({"b", " a", "", "  ", "b", "c "}),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ProjectPolicy, BudgetsReadAsObjectOrArray) {
  // These are the defaults of the record itself. The store's first load uses its own value for
  // parallel runs, 2 instead of 0.
  ProjectAgentPolicy none = pp_decode(pp_policy("p"));
  EXPECT_EQ(none.budgets.max_parallel_runs, 0u);
  EXPECT_EQ(none.budgets.max_delegation_depth, 3u);

  Json with_array = pp_policy("p");
  // An array fills the budgets by position, in the order in which they are written back. With
  // [100, 200] the first two are set and the remaining ones keep their defaults, so reordering the
  // fields would change the meaning of stored arrays.
  with_array["budgets"] = Json::array({100, 200});
  ProjectAgentPolicy short_array = pp_decode(with_array);
  EXPECT_EQ(short_array.budgets.max_tokens_per_run, 100u);
  EXPECT_EQ(short_array.budgets.max_cost_micros_per_run, 200u);
  EXPECT_EQ(short_array.budgets.max_delegation_depth, 3u);

  Json with_null = pp_policy("p");
  // Null stands for the field's default, so the depth becomes 3 and not 0, while its neighbour is
  // still read.
  with_null["budgets"] = {{"max_delegation_depth", nullptr}, {"max_parallel_runs", 4}};
  EXPECT_EQ(pp_decode(with_null).budgets.max_delegation_depth, 3u);
  EXPECT_EQ(pp_decode(with_null).budgets.max_parallel_runs, 4u);

  // There are nine budgets, so ten items are too many. The others are just out of range: 256 is
  // one past an 8-bit value, 4294967296 is 2^32, one past a 32-bit value, and -1 is below zero.
  for (Json budgets : {Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Json{{"max_delegation_depth", 256}},
                       Json{{"max_parallel_runs", 4294967296ULL}}, Json{{"max_tokens_per_run", -1}}}) {
    Json policy = pp_policy("p");
    policy["budgets"] = budgets;
    EXPECT_FALSE(oxv::decode<ProjectAgentPolicy>(policy).has_value()) << budgets.dump();
  }
  // Written back, every budget is there in its order.
  EXPECT_EQ(oxv::json::compact(none.to_json_value()["budgets"]),
            R"({"max_tokens_per_run":0,"max_cost_micros_per_run":0,"max_parallel_runs":0,"max_delegation_depth":3,)"
            R"("max_wall_time_ms_per_run":0,"max_tokens_per_project":0,"max_cost_micros_per_project":0,)"
            R"("max_wall_time_ms_per_project":0,"max_storage_bytes_per_project":0})");
}

TEST(ProjectPolicy, FirstLoadWritesDefaultsSecondWritesNothing) {
  oxv::testing::TempHome home;
  ModuleStore store(home.root());
  // The id is trimmed before it becomes part of a path, so the files land in projects/alpha and
  // the later calls with "alpha" find them.
  auto first = store.project_policy_get(" alpha ");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->policy.project_id, "alpha");
  // The default agents keep the order general, code, ppt; a policy that has been through a save is
  // sorted instead.
  EXPECT_EQ(first->policy.enabled_agent_ids, (std::vector<std::string>{kGeneral, kCode, kPpt}));
  EXPECT_EQ(first->policy.budgets.max_parallel_runs, 2u);
  EXPECT_EQ(first->policy_path, (home.root() / "projects" / "alpha" / "agent-policy.json").string());
  // No module was installed in this home, so the built-in agents get lock entries without a
  // package in the store.
  ASSERT_EQ(first->lock.entries.size(), 3u);
  EXPECT_EQ(first->lock.entries[0].module_id, kCode);  // ascending by id
  EXPECT_EQ(first->lock.entries[0].manifest_digest.size(), 64u);
  EXPECT_EQ(first->lock.dependency_graph.at(kGeneral), std::vector<std::string>{});
  EXPECT_EQ(first->lock.model_catalog_version, "offline-cache:none");

  // Read from disk and not from the result, to show that the first load stored what it returned.
  const PolicyFiles written = pp_files(store, "alpha");
  EXPECT_EQ(written.policy, oxv::json::pretty(first->policy.to_json_value()));
  EXPECT_EQ(written.lock, oxv::json::pretty(first->lock.to_json_value()));
  // Eleven characters are exactly the length of {"policy":{ and so the check pins policy as the
  // first key without repeating the whole text.
  EXPECT_EQ(oxv::json::compact(first->to_json_value()).substr(0, 11), R"({"policy":{)");

  auto second = store.project_policy_get("alpha");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->lock, first->lock);
  EXPECT_EQ(pp_files(store, "alpha").policy, written.policy);

  // A missing lock is rebuilt alone.
  fsys::remove(store.project_lock_path("alpha"));
  ASSERT_TRUE(store.project_policy_get("alpha").has_value());
  // The policy file keeps its bytes while the lock beside it is written again.
  EXPECT_EQ(pp_files(store, "alpha").policy, written.policy);
  EXPECT_FALSE(pp_files(store, "alpha").lock.empty());

  EXPECT_EQ(store.project_policy_get("a/b").error(), "invalid project_id");
  // The id is refused before a folder is made; otherwise "a/b" would have left projects/a behind.
  EXPECT_FALSE(fsys::exists(home.root() / "projects" / "a"));
}

TEST(ProjectPolicy, LoadPrunesMigratesAndRefusesDamagedFiles) {
  oxv::testing::TempHome home;
  ModuleStore store(home.root());
  // The git pack is the one market module installed here. The converter agent and the word pack
  // are not, and that decides what the load prunes below.
  oxv::testing::install_market_module(home.root(), "tool_pack", "com.oxvantis.tool.git", "0.2.0");
  Json policy = pp_policy("p");
  policy["enabled_agent_ids"] = {kPpt, kConverter, kGeneral};
  // A tool pack id listed among the single tools is moved to the pack list when that pack is
  // installed, while "read" stays where it is.
  policy["allowed_tool_ids"] = {"read", "com.oxvantis.tool.git"};
  policy["allowed_tool_pack_ids"] = {"com.oxvantis.tool.word"};
  // The pin for the missing word pack goes and the pin for the built-in general agent stays.
  policy["pinned_versions"] = {{"com.oxvantis.tool.word", "1.0.0"}, {kGeneral, "0.3.25"}};
  // One case per rule: the converter is no longer enabled, so its rule goes; general loses the
  // converter and keeps ppt; code is not enabled and its single target is gone, so nothing of that
  // rule is left.
  policy["delegation_rules"] = {{kConverter, {kGeneral}}, {kGeneral, {kConverter, kPpt}}, {kCode, {kConverter}}};
  policy["process_policy"] = {{"timeout_ms", 5}};
  oxv::testing::write_file(store.project_policy_path("p"), oxv::json::pretty(policy));

  auto loaded = store.project_policy_get("p");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Pruning keeps the order of the file, ppt before general. Sorting takes place on a save.
  EXPECT_EQ(loaded->policy.enabled_agent_ids, (std::vector<std::string>{kPpt, kGeneral}));
  EXPECT_EQ(loaded->policy.allowed_tool_ids, std::vector<std::string>{"read"});
  EXPECT_EQ(loaded->policy.allowed_tool_pack_ids, std::vector<std::string>{"com.oxvantis.tool.git"});
  EXPECT_EQ(loaded->policy.pinned_versions, (std::map<std::string, std::string>{{kGeneral, "0.3.25"}}));
  EXPECT_EQ(loaded->policy.delegation_rules, (std::map<std::string, std::vector<std::string>>{{kGeneral, {kPpt}}}));
  // A rewrite during a load keeps the stored time, while a save sets a new one.
  EXPECT_EQ(loaded->policy.updated_at, 1u);
  EXPECT_EQ(pp_files(store, "p").policy, oxv::json::pretty(loaded->policy.to_json_value()));
  EXPECT_EQ(loaded->lock.entries.size(), 3u);  // general, ppt and the git tool pack

  // A file naming another project is loaded as it is; the lock it leads to then fails its check.
  Json other = pp_policy("other");
  oxv::testing::write_file(store.project_policy_path("q"), oxv::json::pretty(other));
  // No lock exists for q yet, so this load builds one from the policy, and it carries the name
  // "other".
  auto adopted = store.project_policy_get("q");
  ASSERT_TRUE(adopted.has_value()) << adopted.error();
  EXPECT_EQ(adopted->lock.project_id, "other");
  // The second load finds that lock on disk and compares its project with q, so the order of these
  // two calls matters.
  EXPECT_EQ(store.project_policy_get("q").error(), "project lock belongs to a different project");

  const std::string path = store.project_policy_path("d").string();
  // The files are given as raw text because one of them repeats a key, which a Json value could
  // not express.
  struct Bad {
    std::string text;
    std::string message;
  } bad[] = {
      {R"({"schema_version":"1.0.0","project_id":"d"})", "missing field `updated_at`"},
      {R"({"schema_version":"1.0.0","project_id":"d","project_id":"e","updated_at":1})", "duplicate field `project_id`"},
      {R"({"schema_version":"1.0.0","project_id":"d","updated_at":1,"budgets":[1,2,3,4,5,6,7,8,9,10]})",
       "invalid length 10"},
  };
  for (const auto& b : bad) {
    oxv::testing::write_file(path, b.text);
    const std::string error = oxv::testing::error_or(store.project_policy_get("d"), "");
    // The error starts with the full path of the file, and the decoder's own message is looked for
    // somewhere after it.
    EXPECT_TRUE(error.starts_with("failed to decode " + path + ": ")) << error;
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
    // A load that fails must not build a lock from a policy it could not read.
    EXPECT_FALSE(fsys::exists(store.project_lock_path("d")));
    // The damaged file is left as found, so its content can still be recovered by hand.
    EXPECT_EQ(oxv::testing::read_file(path), b.text);
  }
}

TEST(ProjectPolicy, SaveNormalisesChecksAndRefusesWithoutWriting) {
  oxv::testing::TempHome home;
  ModuleStore store(home.root());
  // Installed so that the case naming this runtime pack gets past the installed check and meets
  // the one for its package type.
  oxv::testing::install_market_module(home.root(), "runtime_pack", "com.oxvantis.runtime.opencode", "1.0.0");
  Json base = pp_policy(" s ");
  // The repeated code agent and the padded general agent become a sorted list of two.
  base["enabled_agent_ids"] = {kCode, kCode, "  com.oxvantis.agent.general "};
  // Both values sit on an accepted edge: 1 is the lowest number of parallel runs and 8 the
  // greatest delegation depth. The cases step just outside, to 0 and 9.
  base["budgets"] = {{"max_parallel_runs", 1}, {"max_delegation_depth", 8}};
  base["pinned_versions"] = {{" com.oxvantis.agent.code ", " 0.3.25 "}};
  // 160 characters is the longest tool id accepted; 161 is refused below. The blank entry is
  // dropped without an error.
  base["allowed_tool_ids"] = {std::string(160, 't'), " "};
  // This rule needs general and code enabled, so the last case, which enables code alone, fails on
  // its coordinator.
  base["delegation_rules"] = {{kGeneral, {kCode}}};
  auto saved = store.project_policy_set(pp_decode(base));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->policy.project_id, "s");
  EXPECT_EQ(saved->policy.enabled_agent_ids, (std::vector<std::string>{kCode, kGeneral}));
  EXPECT_EQ(saved->policy.pinned_versions, (std::map<std::string, std::string>{{kCode, "0.3.25"}}));
  EXPECT_EQ(saved->policy.allowed_tool_ids, std::vector<std::string>{std::string(160, 't')});
  // The policy came in with the time 1, so a larger value shows that the save stamps its own.
  EXPECT_GT(saved->policy.updated_at, 1u);
  // Taken after the good save, as the state that the refused saves must leave behind.
  const PolicyFiles before = pp_files(store, "s");
  EXPECT_EQ(before.lock, oxv::json::pretty(saved->lock.to_json_value()));

  // An edit makes one change to a copy of the accepted base, so the error belongs to that change.
  // Some values are chosen to pass the earlier checks: "1.2.3-beta+build.7" has a valid form and
  // fails as not installed, and the ppt pin names an installed version and fails as not enabled.
  // Erasing budgets fails too, since the default for parallel runs is 0.
  struct Case {
    std::function<void(Json&)> edit;
    std::string error;
  } cases[] = {
      {[](Json& p) { p["budgets"]["max_parallel_runs"] = 0; }, "max_parallel_runs must be between 1 and 64"},
      {[](Json& p) { p["budgets"]["max_parallel_runs"] = 65; }, "max_parallel_runs must be between 1 and 64"},
      {[](Json& p) { p.erase("budgets"); }, "max_parallel_runs must be between 1 and 64"},
      {[](Json& p) { p["budgets"]["max_delegation_depth"] = 9; }, "max_delegation_depth must be between 1 and 8"},
      {[](Json& p) { p["budgets"]["max_delegation_depth"] = 0; }, "max_delegation_depth must be between 1 and 8"},
      {[](Json& p) { p["project_id"] = ".."; }, "invalid project_id"},
      {[](Json& p) { p["pinned_versions"] = {{"com.example", "1"}}; }, "unknown module_id: com.example"},
      {[](Json& p) { p["pinned_versions"] = {{kCode, "1 2"}}; }, "invalid pinned version for com.oxvantis.agent.code"},
      {[](Json& p) { p["pinned_versions"] = {{kCode, std::string(65, '1')}}; },
       "invalid pinned version for com.oxvantis.agent.code"},
      {[](Json& p) { p["pinned_versions"] = {{kCode, "0.3.25"}, {" com.oxvantis.agent.code", "0.3.25"}}; },
       "duplicate pinned module id: com.oxvantis.agent.code"},
      {[](Json& p) { p["pinned_versions"] = {{kCode, "1.2.3-beta+build.7"}}; },
       "pinned module version is not installed: com.oxvantis.agent.code@1.2.3-beta+build.7"},
      {[](Json& p) { p["pinned_versions"] = {{kPpt, "0.3.25"}}; },
       "pinned module is not enabled by project policy: com.oxvantis.agent.ppt"},
      {[](Json& p) { p["enabled_agent_ids"] = {"com.example.agent"}; },
       "unknown agent_id in project policy: com.example.agent"},
      {[](Json& p) { p["enabled_agent_ids"] = {kGeneral, kCode, kConverter}; },
       "agent is not installed globally: com.oxvantis.agent.format.converter"},
      {[](Json& p) { p["allowed_tool_pack_ids"] = {"com.oxvantis.tool.git"}; },
       "tool pack is not installed globally: com.oxvantis.tool.git"},
      {[](Json& p) { p["allowed_tool_pack_ids"] = {"com.oxvantis.runtime.opencode"}; },
       "allowed_tool_pack_ids contains non-tool module: com.oxvantis.runtime.opencode"},
      {[](Json& p) { p["allowed_tool_ids"] = {std::string(161, 't')}; },
       "invalid allowed_tool_ids entry: " + std::string(161, 't')},
      {[](Json& p) { p["allowed_tool_ids"] = {"_read"}; }, "invalid allowed_tool_ids entry: _read"},
      {[](Json& p) { p["delegation_rules"] = {{"com.example", {kCode}}}; },
       "unknown delegation coordinator: com.example"},
      {[](Json& p) { p["delegation_rules"] = {{kCode, {kGeneral}}}; },
       "delegation source is not a coordinator: com.oxvantis.agent.code"},
      {[](Json& p) { p["delegation_rules"] = {{kGeneral, {kGeneral}}}; },
       "delegation source cannot target itself: com.oxvantis.agent.general"},
      {[](Json& p) { p["delegation_rules"] = {{kGeneral, {kPpt}}}; },
       "delegation target is not enabled: com.oxvantis.agent.ppt"},
      {[](Json& p) { p["enabled_agent_ids"] = {kCode}; },
       "delegation coordinator is not enabled: com.oxvantis.agent.general"},
  };
  for (const auto& c : cases) {
    Json policy = base;
    c.edit(policy);
    // Should a save succeed by mistake, the text "saved" is compared with the expected error and
    // the policy is printed.
    EXPECT_EQ(oxv::testing::error_or(store.project_policy_set(pp_decode(policy)), "saved"), c.error) << policy.dump();
    // Read again after every case, so a write is blamed on the case that made it. Both files are
    // compared, since a refusal between writing one and the other would leave them out of step.
    const PolicyFiles after = pp_files(store, "s");
    EXPECT_EQ(after.policy, before.policy);
    EXPECT_EQ(after.lock, before.lock);
  }

  // A rule left without targets is stored, and the next load drops it and rewrites the files.
  Json empty_rule = base;
  empty_rule["delegation_rules"] = {{kGeneral, Json::array()}};
  // The save itself has to accept the empty rule, or the load below would have nothing to drop.
  ASSERT_TRUE(store.project_policy_set(pp_decode(empty_rule)).has_value());
  auto reloaded = store.project_policy_get("s");
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error();
  EXPECT_TRUE(reloaded->policy.delegation_rules.empty());
  // These nodes have no name or package type. The subtree walk looks at ids and parents alone and
  // does not need a valid catalog.
  const auto node = [](const char* id, std::optional<std::string> parent) {
    module_market::AgentCatalogNode n;
    n.agent_id = id;
    n.primary_parent_id = std::move(parent);
    return n;
  };
  // The walk climbs from a through b to c, so an indirect child belongs to the subtree, whatever
  // order the nodes are listed in.
  EXPECT_TRUE(module_market::is_in_coordinator_subtree({node("c", {}), node("a", "b"), node("b", "c")}, "c", "a"));
  // A coordinator is not part of its own subtree.
  EXPECT_FALSE(module_market::is_in_coordinator_subtree({node("c", {}), node("a", "b"), node("b", "c")}, "a", "a"));
  // The parents of a and b form a cycle that does not contain c; the walk must end and answer
  // false instead of circling.
  EXPECT_FALSE(module_market::is_in_coordinator_subtree({node("a", "b"), node("b", "a")}, "c", "a"));
}

TEST(ProjectPolicy, LockFollowsDependenciesAndRefusesDamagedLocks) {
  oxv::testing::TempHome home;
  ModuleStore store(home.root());
  // The browser pack needs a runtime pack, which is left out at first to see how the lock treats a
  // missing dependency.
  oxv::testing::install_market_module(home.root(), "tool_pack", "com.oxvantis.tool.browser", "0.1.0");
  ProjectAgentPolicy policy = pp_decode(pp_policy("l"));
  policy.enabled_agent_ids = {kGeneral};
  policy.allowed_tool_pack_ids = {"com.oxvantis.tool.browser"};
  // The lock is built straight from the record. No save comes before it, so the missing budgets,
  // which a save would refuse, do not matter here.
  auto lock = store.build_project_lock(policy);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  ASSERT_EQ(lock->entries.size(), 2u);
  // Entries are sorted by id, so the general agent is at index 0 and the browser pack at 1. The
  // edits of entries[0] below rely on this.
  EXPECT_EQ(lock->entries[1].module_id, "com.oxvantis.tool.browser");
  EXPECT_EQ(lock->entries[1].package_type, "tool_pack");
  // The digest is the one of the installed package, not the catalog's digest over the id and
  // version.
  EXPECT_EQ(lock->entries[1].sha256, std::string(64, 'a'));
  // The graph names the runtime pack although it has no entry, so a dependency in the graph is no
  // proof that the module is locked.
  EXPECT_EQ(lock->dependency_graph.at("com.oxvantis.tool.browser"),
            std::vector<std::string>{"com.oxvantis.runtime.browser-chromium"});

  oxv::testing::install_market_module(home.root(), "runtime_pack", "com.oxvantis.runtime.browser-chromium", "0.1.0");
  // The same variable is filled again, and the damaged() helper below captures it by reference, so
  // the edits start from this lock of three entries.
  lock = store.build_project_lock(policy);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_EQ(lock->entries.size(), 3u);  // the installed dependency joins

  // Turns the good lock into JSON, applies one edit, and runs the two stages a stored lock goes
  // through: decoding, then the check against project "l". The first stage to refuse supplies the
  // text.
  const auto damaged = [&](const std::function<void(Json&)>& edit) {
    Json value = lock->to_json_value();
    edit(value);
    auto read = oxv::decode<module_market::ProjectAgentLock>(value);
    if (!read) return read.error();
    return oxv::testing::error_or(module_market::check_project_lock(*read, "l"), "ok");
  };
  // The unedited lock has to pass, or the refusals below could come from something other than
  // their edit.
  EXPECT_EQ(damaged([](Json&) {}), "ok");
  EXPECT_EQ(damaged([](Json& l) { l["entries"].push_back(l["entries"][0]); }),
            "project lock contains duplicate module: com.oxvantis.agent.general");
  // A digest made of one space counts as missing, so the check does more than compare with an
  // empty string.
  EXPECT_EQ(damaged([](Json& l) { l["entries"][0]["sha256"] = " "; }),
            "project lock contains incomplete module: com.oxvantis.agent.general");
  EXPECT_EQ(damaged([](Json& l) { l["entries"][0]["module_id"] = "com.example"; }), "unknown module_id: com.example");
  // An empty version is still a string, so it decodes and is stopped by the check. The erased
  // graph in the next case is stopped earlier, by the decoder.
  EXPECT_EQ(damaged([](Json& l) { l["schema_version"] = ""; }), "project lock schema_version is required");
  EXPECT_EQ(damaged([](Json& l) { l.erase("dependency_graph"); }), "missing field `dependency_graph`");
}

TEST(ProjectPolicy, EnablingBringsToolPacksDisablingTakesThemAway) {
  oxv::testing::TempHome home;
  ModuleStore store(home.root());
  // The git pack stands for one the user allowed, which the converter agent does not bring.
  oxv::testing::install_market_module(home.root(), "tool_pack", "com.oxvantis.tool.git", "0.2.0");
  // With nothing of the converter installed, the agent itself is the first thing reported. Once it
  // is installed below, the same call moves on to its tool pack.
  EXPECT_EQ(store.project_agent_set_enabled("e", kConverter, true).error(),
            "agent dependency is not installed: com.oxvantis.agent.format.converter");
  oxv::testing::install_market_module(home.root(), "agent", kConverter, "0.1.0");
  EXPECT_EQ(store.project_agent_set_enabled("e", kConverter, true).error(),
            "agent dependency is not installed: com.oxvantis.tool.format.converter");
  EXPECT_EQ(store.project_agent_set_enabled("e", "com.example", true).error(), "unknown agent_id: com.example");
  // The project id is refused although the converter's pack is still missing, so the error does
  // not depend on what is installed.
  EXPECT_EQ(store.project_agent_set_enabled("..", kConverter, true).error(), "invalid project_id");
  oxv::testing::install_market_module(home.root(), "tool_pack", kConverterPack, "0.1.0");

  Json user = pp_policy("e");
  // The user's starting policy has one agent and one pack, which makes later additions and
  // removals easy to see.
  user["enabled_agent_ids"] = {kGeneral};
  user["allowed_tool_pack_ids"] = {"com.oxvantis.tool.git"};
  user["budgets"] = {{"max_parallel_runs", 2}};
  ASSERT_TRUE(store.project_policy_set(pp_decode(user)).has_value());

  // The agent id is trimmed before it is compared or stored, so the padding does not reach the
  // policy.
  auto on = store.project_agent_set_enabled("e", std::string(" ") + kConverter + " ", true);
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_EQ(on->policy.enabled_agent_ids, (std::vector<std::string>{kConverter, kGeneral}));
  // The agent's pack joins the user's, in sorted order. The user's entry is kept, not replaced.
  EXPECT_EQ(on->policy.allowed_tool_pack_ids, (std::vector<std::string>{kConverterPack, "com.oxvantis.tool.git"}));
  // Two agents and two tool packs make the four entries.
  EXPECT_EQ(on->lock.entries.size(), 4u);

  auto off = store.project_agent_set_enabled("e", kConverter, false);
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_EQ(off->policy.enabled_agent_ids, std::vector<std::string>{kGeneral});
  // Disabling removes the pack that the converter brought and leaves git, which the remaining
  // agent does not need but the user had allowed.
  EXPECT_EQ(off->policy.allowed_tool_pack_ids, std::vector<std::string>{"com.oxvantis.tool.git"});
  // The lock on disk must follow the smaller policy, or it would go on listing modules that are no
  // longer enabled.
  EXPECT_EQ(pp_files(store, "e").lock, oxv::json::pretty(off->lock.to_json_value()));
}

TEST(ProjectPolicy, GrantsProcessLimitsAndRemoval) {
  oxv::testing::TempHome home;
  ModuleStore store(home.root());
  oxv::testing::install_market_module(home.root(), "tool_pack", "com.oxvantis.tool.git", "0.2.0");
  Json policy = pp_policy("g");
  policy["enabled_agent_ids"] = {kGeneral};
  policy["allowed_tool_ids"] = {"read", "grep"};
  policy["allowed_tool_pack_ids"] = {"com.oxvantis.tool.git"};
  policy["budgets"] = {{"max_parallel_runs", 1}};
  auto saved = store.project_policy_set(pp_decode(policy));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The grants are drawn from both halves of the result: tool names from the policy, and providers
  // with their package digests from the lock.
  const auto grants = agent::run::project_tool_grants(*saved);
  EXPECT_EQ(grants.allowed_tools, (std::set<std::string, std::less<>>{"grep", "read"}));
  EXPECT_TRUE(grants.restrict_providers);
  EXPECT_EQ(grants.allowed_providers.at("com.oxvantis.tool.git"), std::string(64, 'a'));
  // The general agent has a lock entry too, but it is no tool pack and so does not count as a
  // provider of tools.
  EXPECT_FALSE(grants.allowed_providers.contains(kGeneral));

  // Without process limits in the file there is no value. The calls below pass the same saved
  // result and get different answers, since the limits are read from the policy file on disk at
  // the time of the call.
  EXPECT_FALSE(agent::run::process_policy_from_project(*saved).has_value());
  const fsys::path file = store.project_policy_path("g");
  Json on_disk = saved->policy.to_json_value();
  // The limits are put into the JSON by hand, because the policy saved above had none.
  on_disk["process_policy"] = {{"timeout_ms", 1500}, {"memory_limit_bytes", 1024}};
  oxv::testing::write_file(file, oxv::json::pretty(on_disk));
  auto limits = agent::run::process_policy_from_project(*saved);
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->timeout_ms, 1500u);
  EXPECT_EQ(limits->memory_limit_bytes, 1024u);
  // A timeout of the wrong type gives no limits at all, and so does a file that is not JSON. The
  // caller gets an empty value in both cases and cannot tell them from a policy that sets none.
  on_disk["process_policy"] = {{"timeout_ms", "soon"}};
  oxv::testing::write_file(file, oxv::json::pretty(on_disk));
  EXPECT_FALSE(agent::run::process_policy_from_project(*saved).has_value());
  oxv::testing::write_file(file, "{not json");
  EXPECT_FALSE(agent::run::process_policy_from_project(*saved).has_value());

  // True means that something was removed and false that nothing was there. The fallback is the
  // opposite of the expected answer, so an error fails the check as well.
  EXPECT_EQ(store.project_remove_metadata("g").value_or(false), true);
  EXPECT_EQ(store.project_remove_metadata("g").value_or(true), false);
  // "." would name the projects folder itself and take every project with it, hence the look at
  // that folder in the next line.
  EXPECT_EQ(store.project_remove_metadata(".").error(), "invalid project_id");
  EXPECT_TRUE(fsys::exists(home.root() / "projects"));

  // A link in the project's place goes itself; what it points at stays.
  const fsys::path outside = home.root() / "outside";
  oxv::testing::write_file(outside / "keep.txt", "keep");
  fsys::create_directory_symlink(outside, home.root() / "projects" / "linked");
  EXPECT_EQ(store.project_remove_metadata("linked").value_or(false), true);
  // symlink_status asks about the link itself and does not follow it to the folder outside.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(home.root() / "projects" / "linked")));
  EXPECT_EQ(oxv::testing::read_file(outside / "keep.txt"), "keep");
}

// Gives the refusal as text, or "admitted" when the check passes, so that both outcomes compare
// with one string.
std::string ad_check(const ModuleStore& store, const ProjectAgentPolicyResult& policy, std::string_view agent) {
  return oxv::testing::error_or(store.project_agent_runtime_check(policy, agent), "admitted");
}

// Writes the whole revocation file with a single record, so a later call replaces the earlier
// revocation instead of adding to it.
void ad_revoke(const oxv::testing::TempHome& home, const char* module, const char* version, const char* action) {
  oxv::testing::write_file(
      home.root() / "security" / "revocations.json",
      oxv::json::pretty({{"schema_version", "1.0.0"},
                         {"records", Json::array({{{"module_id", module}, {"version", version}, {"action", action},
                                                   {"reason", "r"}, {"updated_at", 1}}})}}));
}

// A project enabling the market converter agent (installed with its tool pack) beside the defaults.
oxv::Result<ProjectAgentPolicyResult> ad_converter_project(const oxv::testing::TempHome& home,
                                                           const ModuleStore& store) {
  // Both packages come first, because enabling refuses an agent whose own package or tool pack is
  // missing.
  oxv::testing::install_market_module(home.root(), "agent", kConverter, "0.1.0");
  oxv::testing::install_market_module(home.root(), "tool_pack", kConverterPack, "0.1.0");
  // A failure to enable is returned from here, and the caller's ASSERT then prints its error. The
  // project has no policy file yet, so the converter joins the default agents.
  OXV_TRY_VOID(store.project_agent_set_enabled("p", kConverter, true));
  return store.project_policy_get("p");
}

TEST(Admission, RuntimeCheckInOrder) {
  oxv::testing::TempHome home;
  ModuleStore store(home.root());
  auto policy = ad_converter_project(home, store);
  ASSERT_TRUE(policy.has_value()) << policy.error();

  EXPECT_EQ(ad_check(store, *policy, std::string(" ") + kGeneral + "\n"), "admitted");
  EXPECT_EQ(ad_check(store, *policy, kConverter), "admitted");
  EXPECT_EQ(ad_check(store, *policy, "com.example"), "agent is not included in this desktop build: com.example");

  // The edits are made on a copy in memory and the check judges the result it is given, so the
  // files on disk stay untouched.
  ProjectAgentPolicyResult edited = *policy;
  // Taken out of the policy while its lock entry stays, which isolates the enabled check. The next
  // case does the reverse, with the agent enabled and its lock entry gone.
  std::erase(edited.policy.enabled_agent_ids, kPpt);
  EXPECT_EQ(ad_check(store, edited, kPpt), "agent is not enabled for project: com.oxvantis.agent.ppt");
  edited = *policy;
  std::erase_if(edited.lock.entries, [](const auto& e) { return e.module_id == kCode; });
  EXPECT_EQ(ad_check(store, edited, kCode), "agent is missing from project lock: com.oxvantis.agent.code");

  // Another platform or package in the lock: refused for a market agent, ignored for a built-in one.
  edited = *policy;
  // Platform and digest are both made wrong at once. The platform is the one reported, which shows
  // that it is compared first.
  for (auto& entry : edited.lock.entries) {
    entry.platform_target = "macos-x86_64";
    entry.sha256 = std::string(64, 'b');
  }
  EXPECT_EQ(ad_check(store, edited, kGeneral), "admitted");
  EXPECT_EQ(ad_check(store, edited, kConverter),
            "agent platform does not match project lock: com.oxvantis.agent.format.converter");
  // With the right platform back, the digest of 'b' characters is the remaining difference from
  // the installed package and is reported now.
  for (auto& entry : edited.lock.entries) entry.platform_target = policy->lock.entries[0].platform_target;
  EXPECT_EQ(ad_check(store, edited, kConverter),
            "agent package does not match project lock: com.oxvantis.agent.format.converter");

  // A record with the action "warn" does not stop an agent; "block_new_runs" and "stop_running"
  // both do.
  ad_revoke(home, kConverter, "0.1.0", "warn");
  EXPECT_EQ(ad_check(store, *policy, kConverter), "admitted");
  // The store object and policy are the same as before, so the change of answer shows that the
  // revocation file is read again for the check.
  ad_revoke(home, kConverter, "0.1.0", "block_new_runs");
  EXPECT_EQ(ad_check(store, *policy, kConverter),
            "agent module is not executable: com.oxvantis.agent.format.converter (revoked)");
  // A revocation reaches a built-in agent too, although differences in its lock entry were ignored
  // above. The record has to name the version in use, 0.3.25.
  ad_revoke(home, kGeneral, "0.3.25", "stop_running");
  EXPECT_EQ(ad_check(store, *policy, kGeneral), "agent module is not executable: com.oxvantis.agent.general (revoked)");
  // The revocations go first, so that the next refusal can come from the missing package alone.
  std::filesystem::remove(home.root() / "security" / "revocations.json");

  // The policy in hand still enables and locks the converter; what is missing is its package in
  // the store.
  std::filesystem::remove_all(home.root() / "market" / "agent");
  EXPECT_EQ(ad_check(store, *policy, kConverter),
            "agent is not installed globally: com.oxvantis.agent.format.converter");
}

TEST(Admission, DelegationAndExecutor) {
  oxv::testing::TempHome home;
  ModuleStore store(home.root());
  auto policy = ad_converter_project(home, store);
  ASSERT_TRUE(policy.has_value()) << policy.error();
  // The rules are set in memory because a save would refuse them: general may not target itself,
  // and code is no coordinator. The check can then be seen to deny self-delegation even where a
  // rule lists it.
  policy->policy.delegation_rules = {{kGeneral, {kCode, kGeneral, kConverter}}, {kCode, {kPpt}}};

  // Source and target are trimmed before use. A blank pair is therefore refused as missing, and "
  // general" delegating to itself is still recognised as the same agent.
  struct Case {
    std::string source, target, expected;
  } cases[] = {
      {kGeneral, kCode, "allowed"},
      {std::string(" ") + kGeneral, kConverter, "allowed"},
      {" ", "", "delegation source and target are required"},
      {kGeneral, std::string(" ") + kGeneral, "agent_self_delegation_denied"},
      {kConverter, kGeneral,
       "delegation is not allowed by project policy: com.oxvantis.agent.format.converter -> com.oxvantis.agent.general"},
      {kGeneral, kPpt,
       "delegation is not allowed by project policy: com.oxvantis.agent.general -> com.oxvantis.agent.ppt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oxv::testing::error_or(store.project_agent_delegation_check(*policy, c.source, c.target), "allowed"),
              c.expected)
        << c.source << " -> " << c.target;
  }
  // Both agents fail their runtime check: the source is named.
  auto unlocked = *policy;
  // An empty lock makes both code and ppt fail. The rule from code to ppt set above is needed
  // here, so that the refusal comes from the lock and not from the delegation rules.
  unlocked.lock.entries.clear();
  EXPECT_EQ(store.project_agent_delegation_check(unlocked, kCode, kPpt).error(),
            "agent is missing from project lock: com.oxvantis.agent.code");

  auto converter = store.resolve_executor(*policy, std::string(kConverter) + " ");
  ASSERT_TRUE(converter.has_value()) << converter.error();
  // The manifest digest is taken from the result itself, so its place in the text is checked but
  // not its value. The package digest is that of the installed package, 64 times 'a'.
  EXPECT_EQ(oxv::json::compact(converter->to_json_value()),
            std::string(R"({"agent_id":"com.oxvantis.agent.format.converter","name":"格式转换工具箱",)") +
                R"("node_kind":"agent",)" +
                R"("version":"0.1.0","package_digest":")" + std::string(64, 'a') + R"(","manifest_digest":")" +
                converter->manifest_digest +
                R"(","tool_pack_ids":["com.oxvantis.tool.format.converter"],)"
                R"("permissions":["workspace_read","workspace_write","process_spawn"]})");
  auto general = store.resolve_executor(*policy, kGeneral);
  ASSERT_TRUE(general.has_value()) << general.error();
  // The project allows the converter's pack, yet the general agent lists none: the executor
  // carries the packs its own agent needs, not those of the project.
  EXPECT_TRUE(general->tool_pack_ids.empty());
  // An unknown id gets this wording here, while the runtime check above words the same id as not
  // included in the build.
  EXPECT_EQ(store.resolve_executor(*policy, "com.example").error(), "unknown agent_id: com.example");
  // The lock still has its entry for code, so the refusal comes from the emptied list of enabled
  // agents.
  policy->policy.enabled_agent_ids = {};
  EXPECT_EQ(store.resolve_executor(*policy, kCode).error(),
            "agent is not enabled for project: com.oxvantis.agent.code");
}

}  // namespace

// The agent tree, pins, delegation view, install plans and module storage through `oxvantis --headless`
// in a temporary home, over market trees with receipts, a revocation list and project policies set
// through the policy commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/headless.h"
#include "support/market_tree.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

constexpr const char* kTreeGeneral = "com.oxvantis.agent.general";
constexpr const char* kTreeCode = "com.oxvantis.agent.code";
constexpr const char* kTreePpt = "com.oxvantis.agent.ppt";
constexpr const char* kTreeConverter = "com.oxvantis.agent.format.converter";

// Json keeps keys in the order they were written, so comparing this list pins the field order as
// well as the field names.
std::vector<std::string> tree_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Keeps the order of the nodes, so the tests check sorting along with membership.
std::vector<std::string> tree_ids(const Json& nodes) {
  std::vector<std::string> ids;
  for (const auto& node : nodes) ids.push_back(node["agent_id"].get<std::string>());
  return ids;
}

// Returns a copy, because callers pass nodes from a temporary reply. A missing node gives null,
// and a field read from that is null too, so the caller's comparison fails instead of finding a
// value.
Json tree_node(const Json& nodes, std::string_view id) {
  for (const auto& node : nodes) {
    if (node["agent_id"] == id) return node;
  }
  return nullptr;
}

// Replaces the whole list with a single record for the converter agent, so a second call withdraws
// the first record.
void tree_write_revocations(const fsys::path& store, const std::string& action, const std::string& version) {
  oxv::testing::write_file(
      store / "security" / "revocations.json",
      oxv::json::pretty({{"schema_version", "1.0.0"},
                         {"records", Json::array({{{"module_id", kTreeConverter}, {"version", version},
                                                   {"action", action}, {"reason", "r"}, {"updated_at", 1}}})}}));
}

TEST(AgentTreeEndToEnd, TreePinsAndDelegation) {
  HeadlessApp app;
  const fsys::path store = app.home().app_home();
  const fsys::path pins_file = store / "state" / "agent-pins.json";

  const Json tree = app.ok("agent_tree");
  // An explicit null projectId means the same as leaving it out.
  EXPECT_EQ(app.ok("agent_tree", {{"projectId", nullptr}}), tree);
  EXPECT_EQ(tree_keys(tree), (std::vector<std::string>{"schema_version", "catalog_revision", "nodes", "pinned_agent_ids",
                                                       "recent_agent_ids"}));
  EXPECT_EQ(tree["schema_version"], "1.0.0");
  // Checks the length alone, so a change to the catalog's content doesn't break the test.
  EXPECT_EQ(tree["catalog_revision"].get<std::string>().size(), 64u);
  EXPECT_EQ(tree_ids(tree["nodes"]), (std::vector<std::string>{kTreeGeneral, kTreeCode, kTreePpt, kTreeConverter}));
  // No project is named, so no node can be enabled for one. In a fresh home the converter is the
  // one agent neither installed nor pinned.
  for (const auto& node : tree["nodes"]) {
    EXPECT_EQ(node["depth"], 0);
    EXPECT_EQ(node["project_enabled"], false);
    EXPECT_EQ(node["installed_descendant_count"], 0);
    EXPECT_EQ(node["enabled_descendant_count"], 0);
    EXPECT_EQ(node["installed"], node["agent_id"] != kTreeConverter) << node.dump();
    EXPECT_EQ(node["pinned"], node["agent_id"] != kTreeConverter) << node.dump();
  }
  // A root with a package: every key but primary_parent_id.
  EXPECT_EQ(tree_keys(tree["nodes"][0]),
            (std::vector<std::string>{"agent_id", "name", "description", "node_kind", "package_type", "collection_ids",
                                      "capability_tags", "distribution", "released", "sort_order", "depth", "installed",
                                      "project_enabled", "pinned", "installed_descendant_count",
                                      "enabled_descendant_count"}));
  // These pins come from defaults, as no pins file exists yet. The check on the file below shows
  // that reading the tree doesn't create it.
  EXPECT_EQ(tree["pinned_agent_ids"], Json::array({kTreePpt, kTreeCode, kTreeGeneral}));
  EXPECT_EQ(tree["recent_agent_ids"], Json::array());
  EXPECT_FALSE(fsys::exists(pins_file));

  // Pins: a trimmed id unpinned, pinned again first; unknown ids write nothing.
  EXPECT_EQ(app.ok("agent_pin", {{"agentId", std::string("  ") + kTreePpt + " "}, {"pinned", false}}),
            Json::array({kTreeCode, kTreeGeneral}));
  // The first change writes out the full remaining list, defaults included, rather than just the
  // difference.
  EXPECT_EQ(oxv::testing::read_file_or_missing(pins_file),
            oxv::json::pretty({{"schema_version", "1.0.0"}, {"agent_ids", Json::array({kTreeCode, kTreeGeneral})}}));
  // A newly pinned agent goes to the front, not to the end.
  EXPECT_EQ(app.ok("agent_pin", {{"agentId", kTreePpt}, {"pinned", true}}),
            Json::array({kTreePpt, kTreeCode, kTreeGeneral}));
  const std::string pinned_bytes = oxv::testing::read_file_or_missing(pins_file);
  // The error names the trimmed id. An empty id is handled as just another unknown one, leaving
  // nothing after the colon.
  EXPECT_EQ(app.err("agent_pin", {{"agentId", " com.example.none "}, {"pinned", true}}), "unknown agent_id: com.example.none");
  EXPECT_EQ(app.err("agent_pin", {{"agentId", ""}, {"pinned", true}}), "unknown agent_id: ");
  EXPECT_EQ(oxv::testing::read_file_or_missing(pins_file), pinned_bytes);

  // 24 stored ids, one not an agent: left out of the tree, kept in the file, pushed out by a new pin.
  Json many = Json::array({"com.example.stale"});
  // Fills indexes 1 to 23, for 24 entries in all. The repeated ids are deliberate: they fill the
  // list without needing 24 different agents.
  for (int i = 1; i < 24; ++i) many.push_back(i % 2 ? kTreeCode : kTreeGeneral);
  // Marks the entry that must end up last. Pinning one more shifts every entry down by one and the
  // list is cut back to 24, so index 22 moves to 23 and the old index 23 drops out.
  many[22] = "com.example.last";
  oxv::testing::write_file(pins_file, oxv::json::pretty({{"schema_version", "1.0.0"}, {"agent_ids", many}}));
  const Json with_stale = app.ok("agent_tree");
  for (const auto& id : with_stale["pinned_agent_ids"]) EXPECT_NE(id, "com.example.stale");
  // The converter is not installed at this point, and pinning it works all the same; being in the
  // catalog is enough.
  const Json after = app.ok("agent_pin", {{"agentId", kTreeConverter}, {"pinned", true}});
  ASSERT_EQ(after.size(), 24u) << after.dump();
  EXPECT_EQ(after[0], kTreeConverter);
  // The id that is no agent is hidden when the tree is shown but survives the rewrite of the file.
  EXPECT_EQ(after[1], "com.example.stale");
  EXPECT_EQ(after[23], "com.example.last");
  EXPECT_EQ(tree_node(app.ok("agent_tree")["nodes"], kTreeConverter)["pinned"], true);

  // A file without schema_version fails to decode and stays; one without agent_ids reads empty.
  oxv::testing::write_file(pins_file, R"({"agent_ids":[]})");
  const std::string failed = app.err("agent_pin", {{"agentId", kTreePpt}, {"pinned", true}});
  EXPECT_TRUE(failed.starts_with("failed to decode " + pins_file.string() + ": ")) << failed;
  // Both commands fail with the same text, so a broken file is neither read as empty nor replaced
  // by the defaults.
  EXPECT_EQ(app.err("agent_tree"), failed);
  EXPECT_EQ(oxv::testing::read_file_or_missing(pins_file), R"({"agent_ids":[]})");
  oxv::testing::write_file(pins_file, R"({"schema_version":"1.0.0","other":1})");
  // Empty, not the three default pins: defaults apply when the file is absent, not when it exists
  // without a list. The unknown key "other" is tolerated.
  EXPECT_EQ(app.ok("agent_tree")["pinned_agent_ids"], Json::array());

  // A project enabling the converter agent, installed from the market with its tool pack.
  oxv::testing::install_market_module(store, "agent", kTreeConverter, "0.1.0");
  oxv::testing::install_market_module(store, "tool_pack", "com.oxvantis.tool.format.converter", "0.1.0");
  // The project is first mentioned here, and no call creates it beforehand.
  app.ok("project_agent_set_enabled", {{"projectId", "proj1"}, {"agentId", kTreeConverter}, {"enabled", true}});
  app.ok("project_agent_set_enabled", {{"projectId", "proj1"}, {"agentId", kTreePpt}, {"enabled", false}});
  const Json project_tree = app.ok("agent_tree", {{"projectId", "proj1"}});
  EXPECT_EQ(tree_node(project_tree["nodes"], kTreeConverter)["project_enabled"], true);
  EXPECT_EQ(tree_node(project_tree["nodes"], kTreeConverter)["installed"], true);
  EXPECT_EQ(tree_node(project_tree["nodes"], kTreePpt)["project_enabled"], false);
  // Refused by its form: used as a folder name, ".." would step out of the projects folder.
  EXPECT_EQ(app.err("agent_tree", {{"projectId", ".."}}), "invalid project_id");

  // A "warn" record matching the installed version must leave the agent available, as the exact
  // text below shows.
  tree_write_revocations(store, "warn", "0.1.0");
  Json delegate = app.ok("agent_delegate_tree", {{"projectId", "proj1"}});
  EXPECT_EQ(tree_keys(delegate), (std::vector<std::string>{"project_id", "nodes"}));
  EXPECT_EQ(delegate["project_id"], "proj1");
  // The delegation view is ordered by agent id, unlike the tree above, which puts the general
  // agent first.
  EXPECT_EQ(tree_ids(delegate["nodes"]), (std::vector<std::string>{kTreeCode, kTreeConverter, kTreeGeneral, kTreePpt}));
  // Compared as text to show that an available node has no unavailable_reason key at all, not even
  // a null one.
  EXPECT_EQ(oxv::json::compact(tree_node(delegate["nodes"], kTreeConverter)),
            R"({"agent_id":"com.oxvantis.agent.format.converter","name":"格式转换工具箱","node_kind":"agent","available":true})");
  EXPECT_EQ(tree_node(delegate["nodes"], kTreePpt)["unavailable_reason"], "not_enabled_for_project");
  EXPECT_EQ(tree_node(delegate["nodes"], kTreeGeneral)["available"], true);
  // The record names 9.9.9 while 0.1.0 is installed, and the agent is still reported as revoked,
  // so this action reaches further than an exact version match.
  tree_write_revocations(store, "stop_running", "9.9.9");
  delegate = app.ok("agent_delegate_tree", {{"projectId", "proj1"}});
  EXPECT_EQ(oxv::json::compact(tree_node(delegate["nodes"], kTreeConverter)),
            R"({"agent_id":"com.oxvantis.agent.format.converter","name":"格式转换工具箱","node_kind":"agent",)"
            R"("available":false,"unavailable_reason":"revoked"})");
  // The converter removed from disk while the project still enables it.
  fsys::remove_all(store / "market" / "agent");
  delegate = app.ok("agent_delegate_tree", {{"projectId", "proj1"}});
  // The revocation record is still in place, so this result also shows that a missing package is
  // reported ahead of a revocation.
  EXPECT_EQ(tree_node(delegate["nodes"], kTreeConverter)["unavailable_reason"], "not_installed");
  EXPECT_EQ(app.quit().code, 0);
}

TEST(AgentTreeEndToEnd, InstallPlansAndStorage) {
  HeadlessApp app;
  const fsys::path store = app.home().app_home();

  // Blank ids are dropped, which leaves nothing selected. An empty plan is not installable even
  // though it lists no issue.
  const Json empty = app.ok("agent_install_plan", {{"selectedAgentIds", Json::array({" ", ""})}});
  EXPECT_EQ(oxv::json::compact(empty),
            R"({"schema_version":"1.0.0","selected_agent_ids":[],"items":[],"total_download_bytes":0,)"
            R"("new_permissions":[],"compatibility_issues":[],"installable":false})");
  // With no issues to join, the message stops after the colon and its space.
  EXPECT_EQ(app.err("agent_install_selected", {{"selectedAgentIds", Json::array()}}),
            "agent install plan is not installable: ");
  EXPECT_EQ(app.err("agent_install_plan"),
            "invalid args `selectedAgentIds` for command `agent_install_plan`: command agent_install_plan missing required "
            "key selectedAgentIds");

  // Repeats and blanks plan as the clean list; built-in agents are already installed.
  const Json clean = app.ok("agent_install_plan", {{"selectedAgentIds", Json::array({kTreeGeneral})}});
  // The leading blank, the repeat and the empty id all vanish, so the two plans must be equal in
  // every field.
  EXPECT_EQ(app.ok("agent_install_plan", {{"selectedAgentIds", Json::array({" com.oxvantis.agent.general", kTreeGeneral, ""})}}),
            clean);
  EXPECT_EQ(clean["selected_agent_ids"], Json::array({kTreeGeneral}));
  EXPECT_EQ(clean["installable"], true) << clean.dump();
  ASSERT_FALSE(clean["items"].empty());
  EXPECT_EQ(tree_keys(clean["items"][0]),
            (std::vector<std::string>{"module_id", "display_name", "package_type", "version", "sha256", "size_bytes",
                                      "selected", "ancestor", "shared_dependency", "already_installed", "permissions"}));
  // Everything in this plan is built in, so the install succeeds without installing anything and
  // returns the same plan.
  const Json installed = app.ok("agent_install_selected", {{"selectedAgentIds", Json::array({kTreeGeneral, " "})}});
  EXPECT_EQ(tree_keys(installed), (std::vector<std::string>{"installed", "already_installed", "plan"}));
  EXPECT_EQ(installed["installed"], Json::array());
  EXPECT_EQ(installed["plan"], clean);
  Json ids = Json::array();
  // Collected from the plan itself, so the test follows the general agent's dependencies without
  // naming them, and checks that they are reported in plan order.
  for (const auto& item : clean["items"]) ids.push_back(item["module_id"]);
  EXPECT_EQ(installed["already_installed"], ids);

  // A name that is no catalog agent (the office coordinator has a manifest but no node) and the unreleased
  // converter agent: planned with its problems, not installable, and refused without writing anything.
  const Json unreleased =
      app.ok("agent_install_plan", {{"selectedAgentIds", Json::array({kTreeConverter, "com.oxvantis.agent.office"})}});
  EXPECT_EQ(unreleased["installable"], false);
  const Json& issues = unreleased["compatibility_issues"];
  // Looks for single issues instead of comparing the whole list, which leaves room for further
  // ones. The sort check below still covers them all.
  EXPECT_NE(std::find(issues.begin(), issues.end(), Json("unknown agent_id: com.oxvantis.agent.office")), issues.end());
  EXPECT_NE(std::find(issues.begin(), issues.end(), Json("格式转换工具箱 尚未发布可安装的官方签名包")), issues.end());
  EXPECT_TRUE(std::is_sorted(issues.begin(), issues.end()));
  ASSERT_FALSE(unreleased["items"].empty());
  EXPECT_EQ(unreleased["items"][0]["module_id"], kTreeConverter);
  EXPECT_EQ(unreleased["items"][0]["selected"], true);
  std::string joined;
  // Rebuilds the refusal from the plan's own issues, joined with "; ", so the two commands must
  // agree on the issues and on their order.
  for (const auto& issue : issues) joined += (joined.empty() ? "" : "; ") + issue.get<std::string>();
  EXPECT_EQ(app.err("agent_install_selected", {{"selectedAgentIds", Json::array({kTreeConverter, "com.oxvantis.agent.office"})}}),
            "agent install plan is not installable: " + joined);
  // Covers both installs above: neither the one with nothing to do nor the refused one may create
  // the market folder.
  EXPECT_FALSE(fsys::exists(store / "market"));

  // Storage of a catalog module: package and cache measured, locks found at any depth, a bad lock skipped.
  const std::string git = "com.oxvantis.tool.git";
  const fsys::path module_dir = oxv::testing::install_market_module(store, "tool_pack", git, "0.2.0");
  // Read from disk so that the expected sizes follow whatever receipt the helper writes. The
  // package is expected to measure exactly twice this.
  const uint64_t receipt_bytes = fsys::file_size(module_dir / "active.json");
  // Lies one folder below the module's cache folder, so finding its 1000 bytes takes a recursive
  // count.
  oxv::testing::write_file(store / "cache" / git / "a" / "blob", std::string(1000, 'x'));
  // Makes a complete lock with a single module entry. The project is named inside the lock, so a
  // lock can lie at any depth below the projects folder.
  auto lock_for = [&](const std::string& project, const std::string& module) {
    return oxv::json::pretty(
        {{"schema_version", "1.0.0"}, {"project_id", project}, {"catalog_schema_version", "1"},
         {"package_schema_version", "1"}, {"model_catalog_version", "1"}, {"generated_at", 1},
         {"entries", Json::array({{{"module_id", module}, {"package_type", "tool_pack"}, {"version", "0.2.0"},
                                   {"platform_target", "linux-x86_64"}, {"sha256", "a"}, {"manifest_digest", "b"}}})},
         {"dependency_graph", Json::object()}});
  };
  // p2 is written before p1, and p1 has two locks, while the expected answer is p1 then p2:
  // sorted, with each project listed once. p3 locks another module and must not appear.
  oxv::testing::write_file(store / "projects" / "p2" / "agent-lock.json", lock_for("p2", git));
  oxv::testing::write_file(store / "projects" / "p1" / "deep" / "er" / "agent-lock.json", lock_for("p1", git));
  oxv::testing::write_file(store / "projects" / "p1" / "agent-lock.json", lock_for("p1", git));
  oxv::testing::write_file(store / "projects" / "p3" / "agent-lock.json", lock_for("p3", "com.oxvantis.tool.other"));
  oxv::testing::write_file(store / "projects" / "p4" / "agent-lock.json", "{not json");
  // A link back up to the projects folder is entered once.
  fsys::create_directory_symlink(store / "projects", store / "projects" / "p2" / "up");
  // The broken lock of p4 and the link back to the projects folder are both in place by now, so
  // the command has to get past each of them to answer at all.
  const Json usage = app.ok("module_storage_usage", {{"moduleId", git}});
  EXPECT_EQ(oxv::json::compact(usage),
            oxv::json::compact({{"module_id", git}, {"package_bytes", 2 * receipt_bytes}, {"cache_bytes", 1000},
                                {"total_bytes", 2 * receipt_bytes + 1000}, {"referenced_projects", Json::array({"p1", "p2"})}}));
  // Module ids are not trimmed, unlike agent ids. The two blanks in the text are the message's own
  // and the one from the argument.
  EXPECT_EQ(app.err("module_storage_usage", {{"moduleId", " " + git}}), "unknown module_id:  " + git);
  // A cache folder of that name really exists, so the refusal comes from the id being unknown and
  // not from a missing folder. The file must survive.
  oxv::testing::write_file(store / "cache" / "not-a-module" / "x", "x");
  EXPECT_EQ(app.err("module_clear_cache", {{"moduleId", "not-a-module"}}), "unknown module_id: not-a-module");
  EXPECT_TRUE(fsys::exists(store / "cache" / "not-a-module" / "x"));

  EXPECT_EQ(oxv::json::compact(app.ok("module_clear_cache", {{"moduleId", git}})),
            R"({"module_id":"com.oxvantis.tool.git","cleared_bytes":1000})");
  EXPECT_FALSE(fsys::exists(store / "cache" / git));
  // Clearing a cache that is already gone succeeds with zero bytes.
  EXPECT_EQ(app.ok("module_clear_cache", {{"moduleId", git}})["cleared_bytes"], 0);

  // A FIFO in a measured tree: the system's text. A file where the cache folder should be: measured,
  // then the removal fails.
  ASSERT_EQ(::mkfifo((module_dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(app.err("module_storage_usage", {{"moduleId", git}}), "Not a directory");
  // Removed again so that the checks below don't run into the FIFO.
  fsys::remove(module_dir / "pipe");
  // Puts a plain file where the cache folder belongs, which is possible because the folder was
  // cleared above.
  oxv::testing::write_file(store / "cache" / git, "12345");
  EXPECT_EQ(app.err("module_clear_cache", {{"moduleId", git}}),
            "failed to clear module cache " + (store / "cache" / git).string() + ": Not a directory");
  // The failed removal leaves the file where it was.
  EXPECT_TRUE(fsys::exists(store / "cache" / git));
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

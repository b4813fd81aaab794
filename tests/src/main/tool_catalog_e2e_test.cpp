// The tool catalog and permission plan commands through `oxvantis --headless` in a temporary home, over an
// office project made from a real git repository, with the real module store, policy files and composed
// registry; and the enterprise commands of the product, which has no account service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/json.h"
#include "common/process.h"
#include "main/tool_catalog_commands.h"
#include "support/headless.h"
#include "support/git_repo.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::HeadlessApp;

constexpr const char* kCatalogGeneral = "com.oxvantis.agent.general";
constexpr const char* kCatalogPpt = "com.oxvantis.agent.ppt";

// Collects the keys in iteration order and does not sort them, so comparing the result with a
// literal list checks the order too.
std::vector<std::string> catalog_keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Linear search by tool_id. The pointer refers into the catalog passed in, so that object must
// outlive it and stay unchanged; an unknown id gives nullptr, which callers check before
// dereferencing.
const Json* catalog_tool(const Json& catalog, std::string_view id) {
  for (const auto& tool : catalog["tools"])
    if (tool["tool_id"] == id) return &tool;
  return nullptr;
}

// Works like catalog_tool, but over the capability_status rows. It returns the first match, so a
// duplicate row has to be caught by a separate count.
const Json* catalog_capability(const Json& catalog, std::string_view capability) {
  for (const auto& status : catalog["capability_status"])
    if (status["capability"] == capability) return &status;
  return nullptr;
}

// A project over a fresh git repository; its id.
std::string catalog_project(HeadlessApp& app) {
  const fsys::path repo = app.home().root() / "repo";
  fsys::create_directories(repo);
  // The order matters to git: the repository must exist before the file can be added, and the file
  // must be staged or the commit would have nothing to record.
  oxv::testing::run_git(repo, {"init", "-q"});
  oxv::testing::write_file(repo / "a.txt", "a");
  oxv::testing::run_git(repo, {"add", "a.txt"});
  oxv::testing::run_git(repo, {"commit", "-q", "-m", "first"});
  return app.ok("office_project_attach", {{"workspace", repo.string()}})["id"].get<std::string>();
}

TEST(ToolCatalogEndToEnd, CatalogModesAllowancesCapabilitiesAndPermissionPlan) {
  HeadlessApp app;
  const std::string project = catalog_project(app);
  ASSERT_FALSE(project.empty());
  // The agent is enabled before the first query because a catalog request for a disabled agent is
  // answered with an error, as the refusal test shows.
  app.ok("project_agent_set_enabled", {{"projectId", project}, {"agentId", kCatalogGeneral}, {"enabled", true}});

  // Mode auto with the web switched off separates the two controls: bash stays enabled through the
  // mode, while web_fetch is refused for the network alone.
  const Json catalog =
      app.ok("agent_tool_catalog",
             {{"projectId", project}, {"agentId", kCatalogGeneral}, {"mode", "auto"}, {"allowWeb", false}});
  EXPECT_EQ(catalog_keys(catalog), (std::vector<std::string>{"schema_version", "agent_id", "project_id", "mode",
                                                             "capabilities", "tools", "conflicts",
                                                             "capability_status"}));
  EXPECT_EQ(catalog["schema_version"], "1.0.0");
  EXPECT_EQ(catalog["agent_id"], kCatalogGeneral);
  EXPECT_EQ(catalog["project_id"], project);
  EXPECT_EQ(catalog["mode"], "auto");

  // Tools ascending by id; an enabled one has no reason key, a disabled one has it.
  std::vector<std::string> ids;
  // These ids are kept for the end of the test, where the permission plan must name the same
  // tools.
  for (const auto& tool : catalog["tools"]) ids.push_back(tool["tool_id"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  const Json* web_fetch = catalog_tool(catalog, "web_fetch");
  ASSERT_NE(web_fetch, nullptr) << catalog.dump();
  EXPECT_EQ((*web_fetch)["enabled"], false);
  EXPECT_EQ((*web_fetch)["unavailable_reason"], "network_disabled");
  const Json* bash = catalog_tool(catalog, "bash");
  ASSERT_NE(bash, nullptr);
  EXPECT_EQ((*bash)["enabled"], true);
  EXPECT_FALSE(bash->contains("unavailable_reason"));
  const std::vector<std::string> entry_keys = catalog_keys(*bash);
  // Guards the reads of the first and last key below; front() and back() on an empty vector are
  // undefined.
  ASSERT_GE(entry_keys.size(), 2u);
  EXPECT_EQ(entry_keys.front(), "schema_version");
  EXPECT_EQ(entry_keys.back(), "enabled");
  const std::vector<std::string> disabled_keys = catalog_keys(*web_fetch);
  // A disabled entry has its reason after "enabled", so with n keys "enabled" sits at index n - 2
  // and not at the end as it does for bash.
  EXPECT_EQ(disabled_keys[disabled_keys.size() - 2], "enabled");

  // Capabilities of enabled tools and the conflicts, each ascending; the capability status ascending with
  // the five fixed computer-use rows, their reasons derived from the modules' health.
  const auto capabilities = catalog["capabilities"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(capabilities.begin(), capabilities.end()));
  // is_sorted accepts equal neighbours, so a list such as a, a, b would pass the check above.
  // Putting the values into a set and comparing sizes rules out duplicates.
  EXPECT_EQ(std::set<std::string>(capabilities.begin(), capabilities.end()).size(), capabilities.size());
  const auto conflicts = catalog["conflicts"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(conflicts.begin(), conflicts.end()));
  std::vector<std::string> statuses;
  for (const auto& status : catalog["capability_status"]) statuses.push_back(status["capability"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(statuses.begin(), statuses.end()));
  // Pairs a capability with the module whose health explains why it is missing. Several
  // capabilities share one module: three rows use the browser module and two the macOS desktop
  // one.
  struct FixedRow {
    const char* capability;
    const char* module;
  } rows[] = {{"computer_use", "com.oxvantis.tool.browser"},
              {"browser_observe", "com.oxvantis.tool.browser"},
              {"browser_control", "com.oxvantis.tool.browser"},
              {"desktop_observe", "com.oxvantis.tool.desktop.macos"},
              {"desktop_control", "com.oxvantis.tool.desktop.macos"}};
  for (const auto& row : rows) {
    // The lookup below stops at the first match, so the count is what shows that the row is not
    // repeated.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), row.capability), 1) << row.capability;
    const Json* status = catalog_capability(catalog, row.capability);
    ASSERT_NE(status, nullptr) << row.capability;
    EXPECT_EQ(catalog_keys(*status), (std::vector<std::string>{"capability", "available", "unavailable_reason"}));
    EXPECT_EQ((*status)["available"], false) << row.capability;
    // The health reply is a list; its first element supplies the state from which the expected
    // reason is worked out.
    const Json health = app.ok("module_health", {{"moduleId", row.module}});
    ASSERT_FALSE(health.empty()) << row.module;
    EXPECT_EQ(health[0]["state"], "unavailable") << row.module << ": a new home has no released package";
    // Rebuilds a health value from the JSON with just the state filled in, to feed the same reason
    // function that the table test at the end of this file covers.
    module_market::ModuleHealthStatus first;
    first.state = health[0]["state"].get<std::string>();
    // The reason is checked twice. This line ties the catalog to the function, and the literal
    // below pins the outcome: state "unavailable" becomes "not_installed". If the function and the
    // catalog changed together, the literal would still notice.
    EXPECT_EQ((*status)["unavailable_reason"], main_app::missing_capability_reason(first)) << row.capability;
    EXPECT_EQ((*status)["unavailable_reason"], "not_installed") << row.capability;
  }

  // Mode parsing and the web allowance.
  struct ModeCase {
    // Spaces around the mode are dropped, so " auto " is auto, but case counts: "Auto" is not
    // recognised. Unrecognised and empty modes fall back to read_only, not to an error.
    Json mode;
    Json allow_web;  // null: left out
    // Tells an absent allowWeb from an explicit null. The row with the empty mode sends null and
    // still expects the web to be enabled, the same as the rows that leave the key out.
    bool give_allow_web;
    const char* parsed;
    bool write_enabled;
    bool web_enabled;
  } cases[] = {
      {" auto ", nullptr, false, "auto", true, true},   {"Auto", nullptr, false, "read_only", false, true},
      {"", nullptr, true, "read_only", false, true},    {"full", true, true, "full", true, true},
      {"whatever", false, true, "read_only", false, false},
  };
  // For example, "whatever" with allowWeb false is parsed as read_only, so write, bash and
  // web_fetch are all disabled; "Auto" without allowWeb is also read_only, yet web_fetch stays
  // enabled, because the read-only mode does not take the web away.
  for (const auto& c : cases) {
    Json args = {{"projectId", project}, {"agentId", kCatalogGeneral}, {"mode", c.mode}};
    if (c.give_allow_web) args["allowWeb"] = c.allow_web;
    const Json result = app.ok("agent_tool_catalog", args);
    EXPECT_EQ(result["mode"], c.parsed) << c.mode;
    const Json* write = catalog_tool(result, "write");
    const Json* shell = catalog_tool(result, "bash");
    const Json* fetch = catalog_tool(result, "web_fetch");
    // A disabled tool is still listed, so all three pointers must be found whatever the mode is.
    ASSERT_TRUE(write && shell && fetch) << result.dump();
    EXPECT_EQ((*write)["enabled"], c.write_enabled) << c.mode;
    EXPECT_EQ((*shell)["enabled"], c.write_enabled) << c.mode;
    EXPECT_EQ((*fetch)["enabled"], c.web_enabled) << c.mode;
    // The reason has to be there when the tool is disabled, but its wording is left open here.
    if (!c.write_enabled) {
      EXPECT_TRUE(write->contains("unavailable_reason")) << c.mode;
    }
  }

  // The permission plan of every registered tool, in the registry's order.
  const Json plan = app.ok("agent_permission_plan", {{"projectId", project}, {"agentId", kCatalogGeneral}});
  // Iterating a JSON object would visit its values, so the type is settled before the loop.
  ASSERT_TRUE(plan.is_array());
  std::vector<std::string> plan_ids;
  for (const auto& entry : plan) {
    EXPECT_EQ(catalog_keys(entry),
              (std::vector<std::string>{"descriptor", "legacy_danger", "allow_requirements", "permission_plan"}));
    EXPECT_EQ(catalog_keys(entry["allow_requirements"]),
              (std::vector<std::string>{"write", "bash", "web", "plan", "delegate"}));
    plan_ids.push_back(entry["descriptor"]["tool_id"].get<std::string>());
  }
  // The plan comes in registry order and the catalog ascending by id, so the plan's ids are sorted
  // before the comparison. Equality then means the same tools without extras or repeats, including
  // those the catalog shows as disabled, such as web_fetch.
  std::sort(plan_ids.begin(), plan_ids.end());
  EXPECT_EQ(plan_ids, ids);
  EXPECT_EQ(app.quit().code, 0);
}

TEST(ToolCatalogEndToEnd, RefusedAgentsAndBadArguments) {
  HeadlessApp app;
  const std::string project = catalog_project(app);
  ASSERT_FALSE(project.empty());
  // The agent is switched off explicitly, so the test does not depend on whether a new project
  // starts with it enabled.
  app.ok("project_agent_set_enabled", {{"projectId", project}, {"agentId", kCatalogPpt}, {"enabled", false}});

  // Both commands must refuse with this same text, so it is built once.
  const std::string not_enabled = std::string("agent is not enabled for project: ") + kCatalogPpt;
  EXPECT_EQ(app.err("agent_tool_catalog", {{"projectId", project}, {"agentId", kCatalogPpt}, {"mode", "auto"}}),
            not_enabled);
  EXPECT_EQ(app.err("agent_permission_plan", {{"projectId", project}, {"agentId", kCatalogPpt}}), not_enabled);

  // A command, its arguments and the start of the expected error. Comparing a prefix lets a row
  // leave the tail open, as "agent is not" does for an unknown agent, while the rows for missing
  // keys spell out the message at length.
  struct BadCase {
    const char* command;
    Json args;
    std::string error_prefix;
  } bad[] = {
      {"agent_tool_catalog", {{"agentId", kCatalogGeneral}, {"mode", "auto"}},
       "invalid args `projectId` for command `agent_tool_catalog`: command agent_tool_catalog missing required key projectId"},
      {"agent_permission_plan", {{"projectId", project}},
       "invalid args `agentId` for command `agent_permission_plan`: command agent_permission_plan missing required key agentId"},
      {"agent_tool_catalog", {{"projectId", project}, {"agentId", kCatalogGeneral}},
       "invalid args `mode` for command `agent_tool_catalog`: command agent_tool_catalog missing required key mode"},
      {"agent_tool_catalog", {{"projectId", project}, {"agentId", kCatalogGeneral}, {"mode", "auto"}, {"allowWeb", "yes"}},
       "invalid args `allowWeb` for command `agent_tool_catalog`: invalid type: string \"yes\""},
      {"agent_tool_catalog", {{"projectId", "../x"}, {"agentId", kCatalogGeneral}, {"mode", "auto"}}, "invalid project_id"},
      {"agent_permission_plan", {{"projectId", "../x"}, {"agentId", kCatalogGeneral}}, "invalid project_id"},
      {"agent_permission_plan", {{"projectId", project}, {"agentId", "com.example.none"}}, "agent is not"},
  };
  for (const auto& c : bad) {
    const std::string error = app.err(c.command, c.args);
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.command << " " << c.args.dump() << ": " << error;
  }
  // Joined to the projects folder, the id "../x" would lead to x directly under the application
  // home. Nothing may exist there after the two refused requests.
  EXPECT_FALSE(fsys::exists(app.home().app_home() / "projects" / ".." / "x"));
  EXPECT_EQ(app.quit().code, 0);
}

// The product has no account service: signed out the enterprise list is empty and opening answers the
// orchestrator's error; signed in (a configured token) the list is still empty and opening answers that
// sign-in is not supported. No window opens either way.
TEST(ToolCatalogEndToEnd, EnterpriseCommandsWithoutAnAccountService) {
  {
    // The inner scope ends the signed-out application before the signed-in one is started below.
    HeadlessApp app;
    EXPECT_EQ(app.ok("list_enterprise_identities"), Json::array());
    EXPECT_THAT(app.err("open_enterprise_portal", {{"enterpriseId", 12}}), ::testing::StartsWith("not_authenticated; sign-in is not built: set OXVANTIS_SESSION_TOKEN"));
    // The number as a string is not converted. The type error is reported in place of the sign-in
    // error, so arguments are checked before the account state.
    EXPECT_EQ(app.err("open_enterprise_portal", {{"enterpriseId", "12"}}),
              "invalid args `enterpriseId` for command `open_enterprise_portal`: invalid type: string \"12\", expected u64");
    EXPECT_EQ(app.ok("list_enterprise_portal_windows"), Json::array());
    EXPECT_EQ(app.err("close_enterprise_portal", {{"enterpriseCode", "acme"}}), "window_not_found");
    // The count is read after the refused calls, so a window opened before the error was returned
    // would show up here.
    EXPECT_EQ(app.shell("windows").size(), 1u);
    EXPECT_EQ(app.quit().code, 0);
  }
  oxv::testing::HeadlessAppOptions options;
  options.env = {"OXVANTIS_SESSION_TOKEN=product-session-token"};
  HeadlessApp app(options);
  EXPECT_EQ(app.ok("list_enterprise_identities"), Json::array());
  EXPECT_EQ(app.err("open_enterprise_portal", {{"enterpriseId", 12}}),
            "account service not available: sign-in is not supported by this build");
  // The refused open must leave no portal folder behind in the application home either.
  EXPECT_FALSE(fsys::exists(app.home().app_home() / "enterprise-portal"));
  EXPECT_EQ(app.shell("windows").size(), 1u);
  EXPECT_EQ(app.quit().code, 0);
}

// Checks the mapping from module state to reason directly, without starting the application.
TEST(ToolCatalogReasons, MissingCapabilityReasonTable) {
  struct Case {
    // No value stands for a module without any health record, which is different input from an
    // empty state, although both end in "no_provider".
    std::optional<std::string> state;
    const char* reason;
  } cases[] = {{std::nullopt, "no_provider"},   {"revoked", "revoked"},
               {"warning", "module_warning"},   {"not_installed", "not_installed"},
               {"unavailable", "not_installed"}, {"ready", "module_unavailable"},
               {"strange", "no_provider"},       {"", "no_provider"}};
  // An unknown state such as "strange" falls back to "no_provider". "ready" still gives a reason,
  // "module_unavailable", so the function never answers these inputs with an empty text.
  for (const auto& c : cases) {
    // Stays empty for the row without a state; otherwise a default value is created and just its
    // state is set.
    std::optional<module_market::ModuleHealthStatus> health;
    if (c.state) {
      health.emplace();
      health->state = *c.state;
    }
    EXPECT_EQ(main_app::missing_capability_reason(health), c.reason) << c.state.value_or("(none)");
  }
}

}  // namespace

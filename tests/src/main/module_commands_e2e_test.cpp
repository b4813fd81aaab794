// The module store's commands through `oxvantis --headless` in a temporary home: health lines of the
// official catalog, a market module installed in the tree, revocations turning lines into warnings or
// revocations, a damaged revocation list, the revocation status and the external app catalog.
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/headless.h"
#include "support/market_tree.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;

Json mc_line(const Json& lines, std::string_view id) {
  for (const Json& line : lines) {
    if (line["module_id"] == id) return line;
  }
  return nullptr;
}

TEST(ModuleCommandsEndToEnd, HealthRevocationsAndCatalog) {
  HeadlessApp app;
  const auto store = app.home().app_home();

  Json lines = app.ok("module_health");
  ASSERT_EQ(lines.size(), 18u) << lines.dump();
  int ready = 0, unreleased = 0;
  for (const Json& line : lines) {
    if (line["state"] == "ready") ++ready;
    if (line["state"] == "unavailable" && line["message"] == "official package not released") ++unreleased;
  }
  EXPECT_EQ(ready, 3);
  EXPECT_EQ(unreleased, 15);
  EXPECT_EQ(app.ok("module_health", {{"moduleId", nullptr}}), lines);
  EXPECT_EQ(app.err("module_health", {{"moduleId", ""}}), "unknown module_id: ");

  // A market module in the tree, and a skill of the skills market beside it.
  oxv::testing::install_market_module(store, "tool_pack", "com.oxvantis.tool.git", "0.2.0");
  oxv::testing::write_file(store / "market" / "skill_pack" / "pdf-tools" / ".active-version", "1.0.0");
  Json git = app.ok("module_health", {{"moduleId", "com.oxvantis.tool.git"}});
  EXPECT_EQ(git, Json::array({{{"module_id", "com.oxvantis.tool.git"}, {"package_type", "tool_pack"},
                               {"installed", true}, {"executable", true}, {"state", "ready"}, {"version", "0.2.0"}}}));

  const auto revocations = store / "security" / "revocations.json";
  oxv::testing::write_file(
      revocations,
      oxv::json::pretty({{"schema_version", "1.0.0"},
                         {"records", Json::array({{{"module_id", "com.oxvantis.tool.git"}, {"version", "0.2.0"},
                                                   {"action", "warn"}, {"reason", "update soon"}, {"updated_at", 1}},
                                                  {{"module_id", "com.oxvantis.agent.code"}, {"version", "0.3.25"},
                                                   {"action", "stop_running"}, {"reason", "broken"},
                                                   {"updated_at", 2}}})}}));
  lines = app.ok("module_health");
  EXPECT_EQ(mc_line(lines, "com.oxvantis.tool.git")["state"], "warning");
  EXPECT_EQ(mc_line(lines, "com.oxvantis.tool.git")["message"], "update soon");
  EXPECT_EQ(mc_line(lines, "com.oxvantis.agent.code")["state"], "revoked");
  EXPECT_EQ(mc_line(lines, "com.oxvantis.agent.code")["executable"], false);

  EXPECT_EQ(oxv::json::compact(app.ok("module_revocation_status", {{"moduleId", "com.oxvantis.agent.code"}})),
            R"({"module_id":"com.oxvantis.agent.code","version":"0.3.25","revoked":true,"action":"stop_running",)"
            R"("reason":"broken"})");
  EXPECT_EQ(oxv::json::compact(app.ok("module_revocation_status", {{"moduleId", "com.oxvantis.agent.office"}})),
            R"({"module_id":"com.oxvantis.agent.office","version":null,"revoked":false})");

  // A damaged list fails every health call, and the program goes on answering.
  oxv::testing::write_file(revocations, R"({"schema_version":"1.0.0","records":[{"module_id":"x"}]})");
  const std::string failed = app.err("module_health");
  EXPECT_TRUE(failed.starts_with("failed to decode " + revocations.string() + ": ")) << failed;

  Json apps = app.ok("external_app_catalog");
  ASSERT_EQ(apps.size(), 5u);
  EXPECT_EQ(apps[0]["app_id"], "codex");
  EXPECT_EQ(apps[0]["supports_history"], true);
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

/*
 * Runs a plugin host program, or in one test the default application, headless and checks its
 * answers. Each test starts its own HeadlessApp, sends commands by name through ok or err and
 * compares the JSON that comes back, so no state passes between tests. Command-line flags choose
 * the host's set-up. Tests whose host starts finish with quit and expect code 0; the one whose
 * start-up fails waits for the exit instead.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "support/headless.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::HeadlessAppOptions;

// The given list replaces whatever arguments the options held by default, so each caller passes
// --headless itself.
HeadlessAppOptions plugin_host_app(std::vector<std::string> args) {
  HeadlessAppOptions options;
  options.program = OXV_BINARY_DIR "/tests/plugin_host_app";
  options.args = std::move(args);
  return options;
}

TEST(PluginHostHeadless, StartsWithAComposedHost) {
  HeadlessApp app;
  EXPECT_EQ(app.ok("ui_contributions"), Json::array());
  EXPECT_EQ(app.quit().code, 0);
}

TEST(PluginHostHeadless, TheNineteenSharedValuesAreRegisteredInOrder) {
  HeadlessApp app(plugin_host_app({"--headless"}));
  const Json probe = app.ok("fixture_shared_values");
  const std::vector<std::string> table{
      "orchestrator",   "market_manager",        "module_store",     "desktop_runtime_core", "collaboration_store",
      "enterprise_portal", "mcp_manager",        "tool_registry",    "plugin_runtime",       "service_registry",
      "artifact_store", "browser_profile_store", "audit_store",      "quota_store",          "process_task_registry",
      "run_registry",   "approval_broker",       "design_checkpoint_broker", "converter_bridge"};
  // Must stop the test on a mismatch: the loop indexes up to table.size() and would read past the
  // end of a shorter list.
  ASSERT_EQ(probe["values"].size(), table.size()) << probe;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Json& value = probe["values"][i];
    EXPECT_EQ(value["name"], table[i]);
    EXPECT_EQ(value["found"], true) << value;
    // Position is the zero-based place in the table, so converter_bridge, the last of nineteen,
    // must report 18.
    EXPECT_EQ(value["position"], i) << value;
  }
  EXPECT_EQ(probe["count"], table.size());
  // A type is found only in the form it was registered in.
  EXPECT_EQ(probe["bare_process_tasks"], false);
  EXPECT_EQ(app.quit().code, 0);
}

TEST(PluginHostHeadless, ADuplicatePluginEndsStartUp) {
  HeadlessApp app(plugin_host_app({"--headless", "--duplicate-plugin"}));
  EXPECT_EQ(app.wait_exit().code, 1);
  EXPECT_TRUE(app.wait_stderr("host kernel composition failed: invalid_manifest: plugin builtin.quality is already registered"))
      << app.stderr_text();
  EXPECT_TRUE(app.lines().empty());
}

TEST(PluginHostHeadless, ContributedUiElementsAreListedSorted) {
  HeadlessApp app(plugin_host_app({"--headless", "--ui-plugins"}));
  Json views = app.ok("ui_contributions");
  std::vector<std::string> order;
  for (const auto& view : views) order.push_back(view["plugin_id"].get<std::string>() + "/" + view["id"].get<std::string>());
  // Within test.zeta, z-menu comes before a-page, so a list sorted by plugin and then by id would
  // fail here.
  EXPECT_EQ(order, (std::vector<std::string>{"test.alpha/tools", "test.zeta/z-menu", "test.zeta/a-page"}));
  EXPECT_EQ(views[0], (Json{{"plugin_id", "test.alpha"}, {"kind", "menu_item"}, {"id", "tools"}, {"label", "Open tools"},
                            {"slot", "workspace.menu"}, {"content", Json::object()}}));
  EXPECT_EQ(app.quit().code, 0);
}

TEST(PluginHostHeadless, AHeldRunSnapshotKeepsAPluginUntilDropped) {
  HeadlessApp app(plugin_host_app({"--headless"}));
  EXPECT_EQ(app.ok("fixture_hold_snapshot"), nullptr);
  // The held snapshot counts as in-flight work; the 30 ms limit keeps this expected failure quick.
  EXPECT_EQ(app.err("fixture_remove_plugin", {{"pluginId", "builtin.quality"}, {"timeoutMs", 30}}),
            "plugin builtin.quality still has in-flight work");

  // Dropped while the removal waits with a long time-out: it returns soon after the drop, not at the
  // time-out. Had the failed removal taken the plugin out, this one would return before the drop.
  EXPECT_EQ(app.ok("fixture_drop_snapshot", {{"afterMs", 50}}), nullptr);
  const Json removed = app.ok("fixture_remove_plugin", {{"pluginId", "builtin.quality"}, {"timeoutMs", 20000}});
  // A negative value would mean that the removal returned before the drop.
  EXPECT_GE(removed["after_drop_ms"].get<int64_t>(), 0);
  // Waiting out the full 20000 ms would give about 19950 here, so half the time-out tells the two
  // cases apart and leaves room for a slow machine.
  EXPECT_LT(removed["after_drop_ms"].get<int64_t>(), 10000);
  std::fprintf(stderr, "removal returned %lld ms after the drop\n",
               static_cast<long long>(removed["after_drop_ms"].get<int64_t>()));
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

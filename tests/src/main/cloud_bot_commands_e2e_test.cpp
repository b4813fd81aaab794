// The cloud bot commands and the runtime tier through `oxvantis --headless`: the closed routes answer
// "敬请期待" once their arguments decode (and nothing else happens), the panel configuration reports the
// signed-out and the personal context, and a forced low-memory tier is reported with its limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/headless.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::HeadlessAppOptions;

// Gathers paths relative to the root into a set, so two snapshots compare equal whatever order the
// directory is walked in. It holds names only, which is enough to show entries that were added or
// removed.
std::set<std::string> cbc_tree(const std::filesystem::path& root) {
  std::set<std::string> entries;
  std::error_code ec;
  // The error_code overloads turn a failed open or step into the end iterator, so the walk stops
  // there instead of throwing out of the test.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    entries.insert(std::filesystem::relative(it->path(), root).string());
  }
  return entries;
}

TEST(CloudBotCommandsEndToEnd, ClosedRoutesAndTheSignedOutPanel) {
  HeadlessApp app;
  const Json request = {{"session_id", "cs_1"}, {"idempotency_key", "k1"}, {"prompt", "你好"}, {"deadline_seconds", 30}};
  EXPECT_EQ(app.ok("cloud_bot_panel_config"),
            Json::parse(R"({"enabled":false,"available":false,"context":{"ready":false,"context_id":"signed-out",)"
                        R"("error":"not_authenticated","enterprises":[]}})"));
  // Taken after the first command has answered, so what the program writes at startup or for that
  // command belongs to the baseline and only the cases below can change the comparison.
  const auto home_before = cbc_tree(app.home().root());
  // Rows answered with the closed text carry arguments that decode: the request may be an object
  // or an array of its fields by position, here with null for the last three. Each other row
  // breaks one argument and expects the decoding error instead, which shows that decoding comes
  // before the closed answer. For example, a deadline_seconds of 1.5 is refused as a floating
  // point number, although the same request with 30 gets the closed text.
  struct Case {
    std::string cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"cloud_session_send", {{"request", request}}, "敬请期待"},
      {"cloud_session_send", {{"request", Json::array({"cs_1", "k1", "p", nullptr, nullptr, nullptr})}}, "敬请期待"},
      {"cloud_session_send", {{"request", {{"session_id", "cs_1"}, {"idempotency_key", "k1"}}}},
       "invalid args `request` for command `cloud_session_send`: missing field `prompt`"},
      {"cloud_session_send", {{"request", {{"session_id", "cs_1"}, {"idempotency_key", "k1"}, {"prompt", "p"},
                                           {"deadline_seconds", 1.5}}}},
       "invalid args `request` for command `cloud_session_send`: invalid type: floating point `1.5`, expected i64"},
      {"cloud_session_send", Json::object(),
       "invalid args `request` for command `cloud_session_send`: command cloud_session_send missing required key request"},
      {"cloud_bot_panel", {{"action", "open_task"}, {"payload", {{"task_id", "t1"}}}}, "敬请期待"},
      {"cloud_bot_panel", {{"action", "refresh"}}, "敬请期待"},
      {"cloud_bot_panel", {{"action", "refresh"}, {"payload", nullptr}}, "敬请期待"},
      {"cloud_bot_panel", {{"payload", 1}},
       "invalid args `action` for command `cloud_bot_panel`: command cloud_bot_panel missing required key action"},
      {"cloud_bot_panel", {{"action", 7}},
       "invalid args `action` for command `cloud_bot_panel`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(app.err(c.cmd, c.args), c.error) << c.cmd << " " << c.args;
  // No job, no file and no event.
  EXPECT_EQ(cbc_tree(app.home().root()), home_before);
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(app.quit().code, 0);
}

TEST(CloudBotCommandsEndToEnd, SignedInPanelIsThePersonalSpace) {
  oxv::testing::TempHome home;
  // The file has to be in place before the program is started below.
  oxv::testing::write_file(home.app_home() / "cloud.json", R"({"bot_panel_enabled": true, "bot_gateway_url": "https://b"})");
  HeadlessAppOptions options;
  // Passed by pointer, so home is declared before app and is destroyed after it.
  options.home = &home;
  // The panel variable is set but empty, and the test still expects enabled to be true, so an
  // empty value must not override the file's bot_panel_enabled.
  options.env = {"OXVANTIS_SESSION_TOKEN=tok-cloud-bot", "OXVANTIS_CLOUD_BOT_PANEL="};
  HeadlessApp app(options);
  const Json config = app.ok("cloud_bot_panel_config");
  EXPECT_EQ(config["enabled"], true);
  // Being enabled and signed in does not make the panel available, which is why the two commands
  // below still get the closed answer.
  EXPECT_EQ(config["available"], false);
  const Json context = config["context"];
  const std::string context_id = context["context_id"];
  // Only the prefix is compared; the rest of the id is left open.
  EXPECT_TRUE(context_id.starts_with("personal:local-")) << context;
  EXPECT_EQ(context["scope"], "personal");
  EXPECT_EQ(context["ready"], true);
  EXPECT_EQ(context["projects_loaded"], false);
  EXPECT_EQ(app.err("cloud_bot_panel", {{"action", "refresh"}}), "敬请期待");
  EXPECT_EQ(app.err("cloud_session_send", {{"request", {{"session_id", "s"}, {"idempotency_key", "k"}, {"prompt", "p"}}}}),
            "敬请期待");
  EXPECT_EQ(app.quit().code, 0);
}

TEST(RuntimeTierEndToEnd, ForcedLowMemoryTier) {
  HeadlessAppOptions options;
  options.env = {"OXVANTIS_FORCE_LOWMEM=yes", "OXVANTIS_RAM_MIB_OVERRIDE="};
  HeadlessApp app(options);
  const Json tier = app.ok("runtime_tier_status");
  EXPECT_EQ(tier["tier"], "lowmem");
  EXPECT_EQ(tier["forced_by_env"], true);
  EXPECT_EQ(tier["safe_read_batch_limit"], 2);
  EXPECT_EQ(tier["deck_preview_dpi"], 64);
  EXPECT_EQ(tier["max_cached_canvas_sessions"], 2);
  // Comparing a vector checks the order of the keys as well as their names: tier comes first, not
  // the alphabetically first deck_preview_dpi. For physical_ram_mib this is the only check, since
  // its value is not compared.
  std::vector<std::string> keys;
  for (auto it = tier.begin(); it != tier.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tier", "physical_ram_mib", "forced_by_env", "safe_read_batch_limit",
                                            "deck_preview_dpi", "max_cached_canvas_sessions"}));
  EXPECT_EQ(app.quit().code, 0);
}

}  // namespace

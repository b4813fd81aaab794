// The cloud bot as this build offers it: the closed public route, the panel settings from a real
// "cloud.json" and the environment, the personal context of a signed-in account, the local-operation
// gate, and the tray's notification texts.
#include "cloud_bot/cloud_bot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud_bot/bot_notify.h"
#include "common/settings.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;

TEST(CloudBot, PublicRouteIsClosed) {
  const auto refused = cloud_bot::require_public_bot();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "敬请期待");
}

TEST(CloudBot, PanelSettingsFromFileAndEnvironment) {
  struct Case {
    std::optional<std::string> file;  // none: no cloud.json
    std::optional<std::string> panel_env;
    std::optional<std::string> url_env;
    bool enabled;
    std::optional<std::string> url;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
      {R"({"bot_panel_enabled": true, "bot_gateway_url": " https://bot.example/ "})", std::nullopt, std::nullopt, true,
       "https://bot.example/"},
      {R"({"bot_panel_enabled": true})", "off", std::nullopt, false, std::nullopt},
      {R"({"bot_panel_enabled": false})", " YES ", std::nullopt, true, std::nullopt},
      {std::nullopt, "on", std::nullopt, true, std::nullopt},
      {std::nullopt, "1", std::nullopt, true, std::nullopt},
      {std::nullopt, "true", std::nullopt, true, std::nullopt},
      {R"({"bot_panel_enabled": true})", "maybe", std::nullopt, true, std::nullopt},
      {R"({"bot_gateway_url": "https://file.example"})", std::nullopt, "https://env.example", false, "https://env.example"},
      {R"({"bot_gateway_url": "https://file.example"})", std::nullopt, "   ", false, "https://file.example"},
      {R"({"bot_gateway_url": "  "})", std::nullopt, std::nullopt, false, std::nullopt},
      // A bad file gives the defaults; the environment still counts.
      {"{not json", std::nullopt, std::nullopt, false, std::nullopt},
      {"[true]", "yes", std::nullopt, true, std::nullopt},
      {R"({"bot_panel_enabled": "true", "bot_gateway_url": 7})", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    oxv::testing::TempHome home;
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_CLOUD_BOT_PANEL", c.panel_env);
    env.set("OXVANTIS_CLOUD_BOT_GATEWAY_URL", c.url_env);
    if (c.file) oxv::testing::write_file(home.app_home() / "cloud.json", *c.file);
    const auto config = cloud_bot::BotPanelConfig::load(home.app_home());
    EXPECT_EQ(config.enabled, c.enabled) << c.file.value_or("-") << " " << c.panel_env.value_or("-");
    EXPECT_EQ(config.gateway_url, c.url) << c.file.value_or("-") << " " << c.url_env.value_or("-");
  }
}

TEST(CloudBot, PersonalContextOfASignedInAccount) {
  const Json view = cloud_bot::context_view({"u_42"}, cloud_bot::BotPanelConfig{});
  EXPECT_EQ(oxv::json::compact(view),
            R"({"context_id":"personal:u_42","ready":true,"scope":"personal","selection":null,"enterprise_id":null,)"
            R"("workspace_id":null,"project_id":null,"project":null,"error":null,"projects":[],"projects_loaded":false,)"
            R"("enterprises":[]})");
  EXPECT_TRUE(cloud_bot::require_personal_local_operations(std::nullopt, {}).has_value());
  EXPECT_TRUE(cloud_bot::require_personal_local_operations(cloud_bot::BotAccount{"u_42"}, {}).has_value());
  cloud_bot::clear_context_selection();
  EXPECT_EQ(cloud_bot::context_view({"u_42"}, {}), view);
}

TEST(CloudBot, TrayTextsOfPendingNotifications) {
  struct Case {
    std::size_t count;
    std::string tooltip;
    std::string badge;
  } cases[] = {
      {0, "沃凡缇", ""},
      {1, "沃凡缇 · 1 项等你处理", "1"},
      {99, "沃凡缇 · 99 项等你处理", "99"},
      {100, "沃凡缇 · 100 项等你处理", "99+"},
      {12345, "沃凡缇 · 12345 项等你处理", "99+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bot_notify::tooltip(c.count), c.tooltip) << c.count;
    EXPECT_EQ(bot_notify::badge_text(c.count), c.badge) << c.count;
  }
  bot_notify::NotifyState state;
  EXPECT_EQ(state.pending_count(), 0u);
  EXPECT_FALSE(state.task_id.has_value());
  state.pending = {"n1", "n2"};
  EXPECT_EQ(state.pending_count(), 2u);
}

}  // namespace

// The cloud bot as this build offers it: the public bot route is closed ("敬请期待"), the panel settings
// are read from "cloud.json" and the environment, and a signed-in account's bot context is its own
// personal space, ready at once, with no enterprise or project contexts. The cloud bot commands, the
// local-execution gate and the bot context publishing of the application call these.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace cloud_bot {

inline constexpr std::string_view kComingSoon = "敬请期待";

// The gate of the public cloud bot route; always fails with "敬请期待".
oxv::Status require_public_bot();

struct BotPanelConfig {
  bool enabled = false;
  std::optional<std::string> gateway_url;

  // OXVANTIS_CLOUD_BOT_PANEL ("1", "true", "yes", "on" switch the panel on; "0", "false", "no", "off"
  // off) over the key "bot_panel_enabled" of "cloud.json" in `app_home`; OXVANTIS_CLOUD_BOT_GATEWAY_URL
  // over the key "bot_gateway_url". A missing or unreadable file, or a key of the wrong type, gives the
  // defaults (off, no address). Never fails.
  static BotPanelConfig load(const std::filesystem::path& app_home);
};

// What the bot context needs of the signed-in account.
struct BotAccount {
  std::string user_id;
};

// The account's bot context, keys in this order: "context_id" ("personal:" + user id), "ready" (true),
// "scope" ("personal"), "selection", "enterprise_id", "workspace_id", "project_id", "project", "error"
// (null), "projects" ([]), "projects_loaded" (false: no project list is fetched), "enterprises" ([]).
oxv::Json context_view(const BotAccount& account, const BotPanelConfig& config);

// Local operations are allowed with nobody signed in, or in a ready personal context; otherwise
// "bot_enterprise_route_unsupported".
oxv::Status require_personal_local_operations(const std::optional<BotAccount>& account, const BotPanelConfig& config);

// Forgets the selected bot context. Only the personal space exists here, so no selection is ever kept
// and there is nothing to forget.
void clear_context_selection();

}  // namespace cloud_bot

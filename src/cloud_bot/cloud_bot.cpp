#include "cloud_bot/cloud_bot.h"

#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"

namespace cloud_bot {
namespace {

// "cloud.json" holds a few small settings; anything larger is not ours.
constexpr uint64_t kMaxCloudSettingsBytes = 1 << 20;

std::optional<oxv::Json> bot_cloud_settings(const std::filesystem::path& app_home) {
  auto text = oxv::fs::read_regular_file(app_home / "cloud.json", kMaxCloudSettingsBytes);
  if (!text) return std::nullopt;
  auto parsed = oxv::json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> bot_nonblank(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  std::string trimmed(oxv::text::trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

oxv::Status require_public_bot() { return oxv::fail(std::string(kComingSoon)); }

BotPanelConfig BotPanelConfig::load(const std::filesystem::path& app_home) {
  BotPanelConfig config;
  std::optional<std::string> file_url;
  if (const auto settings = bot_cloud_settings(app_home)) {
    const auto enabled = settings->find("bot_panel_enabled");
    if (enabled != settings->end() && enabled->is_boolean()) config.enabled = enabled->get<bool>();
    const auto url = settings->find("bot_gateway_url");
    if (url != settings->end() && url->is_string()) file_url = url->get<std::string>();
  }
  config.enabled = oxv::settings::get_flag("OXVANTIS_CLOUD_BOT_PANEL", config.enabled);
  config.gateway_url = bot_nonblank(oxv::settings::get_trimmed("OXVANTIS_CLOUD_BOT_GATEWAY_URL"));
  if (!config.gateway_url) config.gateway_url = bot_nonblank(std::move(file_url));
  return config;
}

oxv::Json context_view(const BotAccount& account, const BotPanelConfig&) {
  oxv::Json view = oxv::Json::object();
  view["context_id"] = "personal:" + account.user_id;
  view["ready"] = true;
  view["scope"] = "personal";
  view["selection"] = nullptr;
  view["enterprise_id"] = nullptr;
  view["workspace_id"] = nullptr;
  view["project_id"] = nullptr;
  view["project"] = nullptr;
  view["error"] = nullptr;
  view["projects"] = oxv::Json::array();
  view["projects_loaded"] = false;
  view["enterprises"] = oxv::Json::array();
  return view;
}

oxv::Status require_personal_local_operations(const std::optional<BotAccount>& account, const BotPanelConfig& config) {
  if (!account) return {};
  const oxv::Json view = context_view(*account, config);
  const auto scope = view.find("scope");
  const auto ready = view.find("ready");
  if (scope != view.end() && *scope == "personal" && ready != view.end() && *ready == true) return {};
  return oxv::fail("bot_enterprise_route_unsupported");
}

void clear_context_selection() {}

}  // namespace cloud_bot

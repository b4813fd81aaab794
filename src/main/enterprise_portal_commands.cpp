#include "main/enterprise_portal_commands.h"

#include <fmt/format.h>

#include "main/account_commands.h"

namespace main_app {
namespace {

oxv::Result<enterprise_portal::EnterprisePortal> portal_state(const CommandCall& call) {
  auto* portal = call.app.state().try_get<enterprise_portal::EnterprisePortal>();
  if (portal == nullptr) {
    return oxv::fail(fmt::format("state not managed for field `portal` on command `{}`", call.command));
  }
  return *portal;
}

}  // namespace

bool AppWindowFactory::has_window(std::string_view label) const { return app_.has_window(label); }

oxv::Status AppWindowFactory::focus_window(std::string_view label) {
  // A hidden or minimised portal comes forward as a whole; only the focus result counts.
  (void)app_.show_window(label);
  (void)app_.unminimize_window(label);
  return app_.focus_window(label);
}

oxv::Status AppWindowFactory::create_window(const std::string& label, const std::string& title, const std::string& url,
                                            const std::filesystem::path& data_dir, const std::string& secret) {
  platform::WindowConfig config;
  config.label = label;
  config.title = title;
  config.url = url;
  config.width = 1200;
  config.height = 800;
  config.visible = true;
  config.focused = true;
  config.file_drop = false;
  config.data_dir = data_dir;
  config.url_secrets = {secret};
  return app_.create_window(config);
}

oxv::Status AppWindowFactory::close_window(std::string_view label) { return app_.close_window(label); }

void add_enterprise_portal_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["list_enterprise_identities"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(const auto portal, portal_state(call));
    const auto session = orc.current_session();
    if (!session) return oxv::Json::array();
    OXV_TRY(const auto identities, portal.list_identities(orc.gateway(), *session));
    return json_list(identities);
  };
  bodies["open_enterprise_portal"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(const auto portal, portal_state(call));
    OXV_TRY(const uint64_t enterprise_id, arg<uint64_t>(call, "enterpriseId"));
    OXV_TRY(const auto session, orc.session_for_request());
    AppWindowFactory windows(call.app);
    OXV_TRY(const auto opened, portal.open(windows, orc.gateway(), session, enterprise_id));
    return opened.to_json_value();
  };
  bodies["close_enterprise_portal"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto portal, portal_state(call));
    OXV_TRY(const std::string code, arg<std::string>(call, "enterpriseCode"));
    AppWindowFactory windows(call.app);
    OXV_TRY_VOID(portal.close(windows, code));
    return oxv::Json(nullptr);
  };
  bodies["list_enterprise_portal_windows"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto portal, portal_state(call));
    return json_list(portal.snapshot());
  };
}

}  // namespace main_app

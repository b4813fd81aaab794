#include "main/local_exec_commands.h"

#include <optional>
#include <vector>

#include "cloud_bot/cloud_bot.h"
#include "main/account_commands.h"
#include "main/bot_context.h"
#include "platform/login_item.h"
#include "process/local_exec.h"

namespace main_app {

void add_local_exec_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["local_exec_settings"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY_VOID(account_orchestrator(call));
    oxv::Json out = oxv::Json::object();
    out["supported"] = false;
    out["enabled"] = false;
    out["message"] = std::string(cloud_bot::kComingSoon);
    return out;
  };

  bodies["local_exec_set_enabled"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(const bool on, arg<bool>(call, "on"));
    if (on) OXV_TRY_VOID(cloud_bot::require_public_bot());
    OXV_TRY_VOID(require_local_operations_allowed(orc));
    return local_exec::set_enabled(on);
  };

  bodies["local_exec_stop"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY_VOID(cloud_bot::require_public_bot());
    OXV_TRY_VOID(require_local_operations_allowed(orc));
    local_exec::stop();
    emit_local_exec_stopped(call.app);
    return oxv::Json(nullptr);
  };

  bodies["local_exec_set_scope"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(const auto allowed, arg<std::vector<std::string>>(call, "allowed"));
    OXV_TRY(const auto blocked, arg<std::vector<std::string>>(call, "blocked"));
    OXV_TRY_VOID(cloud_bot::require_public_bot());
    OXV_TRY_VOID(require_local_operations_allowed(orc));
    return local_exec::set_scope(allowed, blocked);
  };

  bodies["local_exec_open_permission"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto orc, account_orchestrator(call));
    OXV_TRY(const std::string kind, arg<std::string>(call, "kind"));
    OXV_TRY_VOID(cloud_bot::require_public_bot());
    OXV_TRY_VOID(require_local_operations_allowed(orc));
    return local_exec::open_permission(kind);
  };

  bodies["desktop_autostart"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto enabled, arg<std::optional<bool>>(call, "enabled"));
    bool state = false;
    if (enabled) {
      OXV_TRY(state, autostart::set_enabled(*enabled));
    } else {
      state = autostart::is_enabled();
    }
    return oxv::Json{{"enabled", state}};
  };
}

}  // namespace main_app

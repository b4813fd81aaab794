#include "main/module_commands.h"

#include <optional>
#include <string>

#include "module_market/official_catalog.h"
#include "module_market/store.h"

namespace main_app {

module_market::ModuleStore modules_state(const CommandCall& call) {
  if (auto* registered = call.app.state().try_get<module_market::ModuleStore>()) return *registered;
  return module_market::ModuleStore::default_store();
}

void add_module_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["module_health"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const auto module_id, arg<std::optional<std::string>>(call, "moduleId"));
    OXV_TRY(const auto lines, modules.module_health(module_id));
    return json_list(lines);
  };
  bodies["module_revocation_status"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const std::string module_id, arg<std::string>(call, "moduleId"));
    OXV_TRY(const auto status, modules.module_revocation_status(module_id));
    // The reply always carries the version, null when the module is not installed.
    oxv::Json out = {{"module_id", status.module_id},
                     {"version", status.version ? oxv::Json(*status.version) : oxv::Json(nullptr)},
                     {"revoked", status.revoked}};
    if (status.action) out["action"] = oxv::encode(*status.action);
    if (status.reason) out["reason"] = *status.reason;
    return out;
  };
  bodies["external_app_catalog"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return json_list(module_market::external_app_catalog());
  };
}

}  // namespace main_app

#include "main/browser_runtime_commands.h"

#include <algorithm>

#include "main/browser_profile_commands.h"
#include "main/mcp_commands.h"
#include "main/module_commands.h"
#include "main/plugin_commands.h"
#include "mcp/manager.h"
#include "module_market/browser_runtime.h"
#include "plugin_runtime/plugin_services.h"
#include "browser_profile/browser_profile.h"

namespace main_app {
namespace {

constexpr std::string_view kBrcProfilesService = "service.browser_profiles";

oxv::Result<SharedMcpManager> brc_manager(const CommandCall& call) {
  auto* registered = call.app.state().try_get<SharedMcpManager>();
  if (registered == nullptr || !*registered) {
    return oxv::fail("state not managed for field `manager` on command `" + call.command + "`");
  }
  return *registered;
}

// Runs the blocking job, then answers the project's status.
oxv::Result<oxv::Json> brc_then_status(const CommandCall& call, const std::string& project_id, oxv::Status done) {
  if (!done) return oxv::fail(done.error());
  return browser_runtime_status(call, project_id);
}

}  // namespace

oxv::Result<oxv::Json> browser_runtime_status(const CommandCall& call, std::string_view project_id) {
  OXV_TRY(const auto host, plugin_service_host(call));
  // Held until the object is built.
  OXV_TRY(const auto service, plugin_runtime::resolve_plugin_service_as<browser_profile::ProfileStore>(*host, kBrcProfilesService));
  const module_market::ModuleStore modules = modules_state(call);
  OXV_TRY(const auto health, modules.module_health(std::string(kBrowserToolPackId)));
  OXV_TRY(const auto policy, modules.project_policy_get(project_id));
  const auto& packs = policy.policy.allowed_tool_pack_ids;
  const bool enabled = std::find(packs.begin(), packs.end(), kBrowserToolPackId) != packs.end();
  OXV_TRY(const auto manager, brc_manager(call));
  oxv::Json server(nullptr);
  for (const auto& status : manager->statuses()) {
    if (status.id == kBrowserToolPackId) {
      server = status.to_json();
      break;
    }
  }
  oxv::Json profiles = oxv::Json::array();
  if (auto entries = service.service->list(std::string(project_id))) {
    for (const auto& entry : *entries) profiles.push_back(entry.to_json());
  }
  const auto approved = browser_tool_pack_state(modules, project_id);

  oxv::Json out = oxv::Json::object();
  out["schema_version"] = "1.0.0";
  out["project_id"] = policy.policy.project_id;
  out["project_enabled"] = enabled;
  out["module"] = health.empty() ? oxv::Json(nullptr) : health.front().to_json_value();
  out["runtime"] = browser_runtime::status();
  out["server"] = std::move(server);
  out["profiles"] = std::move(profiles);
  out["browser_profile_persist_approved"] = approved && *approved;
  return out;
}

void add_browser_runtime_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["browser_runtime_status"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    return browser_runtime_status(call, project_id);
  };

  bodies["browser_runtime_install"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    auto done = run_blocking([]() -> oxv::Status {
      OXV_TRY_VOID(browser_runtime::install());
      return {};
    });
    return brc_then_status(call, project_id, std::move(done));
  };

  bodies["browser_runtime_uninstall"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const SharedMcpManager manager, brc_manager(call));
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    auto done = run_blocking([manager]() -> oxv::Status {
      // Whatever the disconnect answers (the server may not be connected), the runtime goes.
      (void)manager->disconnect(std::string(kBrowserToolPackId));
      return browser_runtime::uninstall();
    });
    return brc_then_status(call, project_id, std::move(done));
  };
}

}  // namespace main_app

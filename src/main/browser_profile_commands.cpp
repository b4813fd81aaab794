#include "main/browser_profile_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/fs.h"
#include "main/mcp_commands.h"
#include "main/module_commands.h"
#include "mcp/manager.h"
#include "main/plugin_commands.h"
#include "module_market/package_manifest.h"
#include "plugin_runtime/plugin_services.h"
#include "browser_profile/browser_profile.h"

namespace main_app {
namespace {

constexpr std::string_view kProfilesService = "service.browser_profiles";
constexpr std::string_view kNotApproved = "browser_profile_persist is not approved for this project";

oxv::Result<plugin_runtime::PluginService<browser_profile::ProfileStore>> bpc_service(const CommandCall& call) {
  OXV_TRY(const auto host, plugin_service_host(call));
  return plugin_runtime::resolve_plugin_service_as<browser_profile::ProfileStore>(*host, kProfilesService);
}

oxv::Status bpc_require_approval(const CommandCall& call, const std::string& project_id) {
  OXV_TRY(const bool approved, browser_tool_pack_state(modules_state(call), project_id));
  if (!approved) return oxv::fail(std::string(kNotApproved));
  return {};
}

// The folder of the profile that the connected browser server uses, none without a manager.
std::optional<std::filesystem::path> bpc_active_profile_dir(const CommandCall& call) {
  auto* manager = call.app.state().try_get<SharedMcpManager>();
  if (manager == nullptr || !*manager) return std::nullopt;
  return (*manager)->active_browser_profile();
}

}  // namespace

oxv::Result<bool> browser_tool_pack_state(const module_market::ModuleStore& modules, std::string_view project_id) {
  OXV_TRY(const auto policy, modules.project_policy_get(project_id));
  const auto& packs = policy.policy.allowed_tool_pack_ids;
  if (std::find(packs.begin(), packs.end(), kBrowserToolPackId) == packs.end()) return false;
  OXV_TRY(const auto health, modules.module_health(std::string(kBrowserToolPackId)));
  if (health.empty() || !health.front().executable) return false;
  const auto& entries = policy.lock.entries;
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [](const module_market::AgentLockEntry& e) { return e.module_id == kBrowserToolPackId; });
  if (entry == entries.end()) return false;
  const auto manifest_path =
      modules.root() / "market" / "tool_pack" / std::string(kBrowserToolPackId) / entry->version / "agent.json";
  auto text = oxv::fs::read_file(manifest_path);
  if (!text) return oxv::fail("read Browser Tool Pack manifest failed: " + text.error().cause);
  auto manifest = module_market::manifest_from_json_text(*text);
  if (!manifest) return oxv::fail("decode Browser Tool Pack manifest failed: " + manifest.error());
  const auto& permissions = manifest->permissions;
  return std::find(permissions.begin(), permissions.end(), "browser_profile_persist") != permissions.end();
}

void add_browser_profile_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["browser_profile_list"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const auto service, bpc_service(call));
    OXV_TRY(const bool approved, browser_tool_pack_state(modules_state(call), project_id));
    OXV_TRY(const auto entries, service.service->list(project_id));
    oxv::Json profiles = oxv::Json::array();
    for (const auto& entry : entries) profiles.push_back(entry.to_json());
    oxv::Json out = oxv::Json::object();
    out["approved"] = approved;
    out["profiles"] = std::move(profiles);
    return out;
  };

  bodies["browser_profile_create"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const std::string profile_id, arg<std::string>(call, "profileId"));
    OXV_TRY(const std::string display_name, arg<std::string>(call, "displayName"));
    OXV_TRY_VOID(bpc_require_approval(call, project_id));
    OXV_TRY(const auto service, bpc_service(call));
    OXV_TRY(const auto entry, service.service->create(project_id, profile_id, display_name));
    return entry.to_json();
  };

  bodies["browser_profile_remove"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const std::string profile_id, arg<std::string>(call, "profileId"));
    OXV_TRY_VOID(bpc_require_approval(call, project_id));
    OXV_TRY(const auto service, bpc_service(call));
    OXV_TRY_VOID(service.service->remove(project_id, profile_id, bpc_active_profile_dir(call)));
    return oxv::Json(nullptr);
  };
}

}  // namespace main_app

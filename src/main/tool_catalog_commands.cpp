/*
 * Adds two command bodies to the dispatch map, one replying with an agent's tool catalog and one
 * with the registry's normalized tool metadata. Each body takes the module store and the shared
 * registry from the application state, parses its arguments and has the project policy admit the
 * agent before it asks for the registry's read lock, so a refused call does not wait on that lock.
 * The catalog body goes on to use the admitted policy for its grants and fills in the fixed
 * capabilities that the registry left out, while the plan body needs the admission only as a gate.
 * A step that fails ends the command with its error.
 */
#include "main/tool_catalog_commands.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "agent/run/project_grants.h"
#include "agent/tool_registry.h"
#include "main/module_commands.h"
#include "plugin_runtime/runtime.h"

namespace main_app {
namespace {

// The computer-use capabilities the catalog always reports, with the module that provides each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kToolCatalogFixedCapabilities = {{
    {"computer_use", "com.oxvantis.tool.browser"},
    {"browser_observe", "com.oxvantis.tool.browser"},
    {"browser_control", "com.oxvantis.tool.browser"},
    {"desktop_observe", "com.oxvantis.tool.desktop.macos"},
    {"desktop_control", "com.oxvantis.tool.desktop.macos"},
}};

// A registry that was never registered and a registered handle that is empty give the same error,
// so callers may dereference the result without another check. The handle is returned by value and
// no lock is taken here.
oxv::Result<plugin_runtime::SharedToolRegistry> tool_catalog_registry(const CommandCall& call) {
  auto* registry = call.app.state().try_get<plugin_runtime::SharedToolRegistry>();
  if (registry == nullptr || !*registry) {
    return oxv::fail(fmt::format("state not managed for field `registry` on command `{}`", call.command));
  }
  return *registry;
}

// A failed lookup and an empty list both become nullopt, so trouble in the health store costs the
// catalog a precise reason, not the whole reply. When there are several entries, the first decides
// and the rest are ignored.
std::optional<module_market::ModuleHealthStatus> tool_catalog_first_health(const module_market::ModuleStore& modules,
                                                                           std::string_view module_id) {
  auto health = modules.module_health(std::string(module_id));
  if (!health || health->empty()) return std::nullopt;
  return health->front();
}

// Admission of the agent in the project: the loaded policy, or the store's error text.
oxv::Result<module_market::ProjectAgentPolicyResult> tool_catalog_admit(const module_market::ModuleStore& modules,
                                                                        const std::string& project_id,
                                                                        const std::string& agent_id) {
  // The policy that was checked is the one handed back, so the catalog derives its grants from the
  // same load that admitted the agent and not from a second read that might differ.
  OXV_TRY(auto policy, modules.project_policy_get(project_id));
  OXV_TRY_VOID(modules.project_agent_runtime_check(policy, agent_id));
  return policy;
}

}  // namespace

// Asked only for capabilities the catalog lacks, which is why "ready" still yields a reason: the
// module is healthy, yet the registry did not report the capability, hence "module_unavailable".
// An unknown state falls through to "no_provider". The views returned point at string literals, so
// they outlive the health argument.
std::string_view missing_capability_reason(const std::optional<module_market::ModuleHealthStatus>& health) {
  if (!health) return "no_provider";
  const std::string& state = health->state;
  if (state == "revoked") return "revoked";
  if (state == "warning") return "module_warning";
  if (state == "not_installed" || state == "unavailable") return "not_installed";
  if (state == "ready") return "module_unavailable";
  return "no_provider";
}

void add_tool_catalog_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["agent_tool_catalog"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const auto registry, tool_catalog_registry(call));
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const std::string agent_id, arg<std::string>(call, "agentId"));
    OXV_TRY(const std::string mode_text, arg<std::string>(call, "mode"));
    OXV_TRY(const std::optional<bool> allow_web, arg<std::optional<bool>>(call, "allowWeb"));

    OXV_TRY(const auto policy, tool_catalog_admit(modules, project_id, agent_id));
    const auto mode = agent::registry::agent_mode_from_str_or_default(mode_text);
    const auto grants = agent::run::project_tool_grants(policy);

    // Held until the reply is built: plugin changes wait for it.
    OXV_TRY(const auto tools, registry->read());
    // An empty allowWeb is passed on as true; an explicit false stays false. The project id is the
    // one in the loaded policy, not the argument text.
    agent::registry::ToolCatalogResult catalog =
        tools->catalog_with_grants(policy.policy.project_id, agent_id, mode, allow_web.value_or(true), grants);
    for (const auto& [capability, module_id] : kToolCatalogFixedCapabilities) {
      // An entry the registry reported is kept even if it says unavailable, because its own reason
      // stands. If the registry reports only browser_observe, the loop appends the other four, and
      // desktop_control gets "revoked" when the first health entry of its module has that state.
      const bool present = std::any_of(catalog.capability_status.begin(), catalog.capability_status.end(),
                                       [&](const auto& status) { return status.capability == capability; });
      if (present) continue;
      agent::registry::CapabilityStatus status;
      status.capability = std::string(capability);
      status.available = false;
      status.unavailable_reason = std::string(missing_capability_reason(tool_catalog_first_health(modules, module_id)));
      catalog.capability_status.push_back(std::move(status));
    }
    // The entries added above sit at the end, so sorting by name gives a list whose order does not
    // depend on which ones were missing. For the fixed five that is browser_control,
    // browser_observe, computer_use, desktop_control, desktop_observe.
    std::stable_sort(catalog.capability_status.begin(), catalog.capability_status.end(),
                     [](const auto& a, const auto& b) { return a.capability < b.capability; });
    return catalog.to_json();
  };

  bodies["agent_permission_plan"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const auto registry, tool_catalog_registry(call));
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const std::string agent_id, arg<std::string>(call, "agentId"));
    OXV_TRY_VOID(tool_catalog_admit(modules, project_id, agent_id));

    // Declared outside the block so that the list outlives the read guard, which is released
    // before the JSON conversion starts.
    std::vector<agent::tool::NormalizedToolMetadata> plan;
    {
      OXV_TRY(const auto tools, registry->read());
      plan = tools->normalized_catalog();
    }
    oxv::Json out = oxv::Json::array();
    for (const auto& metadata : plan) out.push_back(metadata.to_json());
    return out;
  };
}

}  // namespace main_app

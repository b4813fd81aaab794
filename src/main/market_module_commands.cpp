#include "main/market_module_commands.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "main/module_commands.h"
#include "module_market/agent_tree.h"
#include "module_market/install_plan.h"
#include "module_market/module_storage.h"
#include "plugin_runtime/market_rollback.h"
#include "plugin_runtime/runtime.h"

namespace main_app {

namespace {

oxv::Result<plugin_runtime::SharedPluginRuntime> market_module_runtime(const CommandCall& call) {
  auto* runtime = call.app.state().try_get<plugin_runtime::SharedPluginRuntime>();
  if (runtime == nullptr || !*runtime) {
    return oxv::fail(fmt::format("state not managed for field `runtime` on command `{}`", call.command));
  }
  return *runtime;
}

}  // namespace

void add_market_module_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["agent_tree"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const auto project_id, arg<std::optional<std::string>>(call, "projectId"));
    OXV_TRY(const auto tree, module_market::agent_tree(modules, project_id));
    return tree.to_json_value();
  };
  bodies["agent_pin"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const std::string agent_id, arg<std::string>(call, "agentId"));
    OXV_TRY(const bool pinned, arg<bool>(call, "pinned"));
    OXV_TRY(const auto pins, module_market::agent_pin(modules, agent_id, pinned));
    return oxv::Json(pins);
  };
  bodies["agent_delegate_tree"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const auto tree, module_market::agent_delegate_tree(modules, project_id));
    return tree.to_json_value();
  };
  bodies["agent_install_plan"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const auto selected, arg<std::vector<std::string>>(call, "selectedAgentIds"));
    OXV_TRY(const auto plan, module_market::agent_install_plan(modules, selected));
    return plan.to_json_value();
  };
  bodies["agent_install_selected"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const auto selected, arg<std::vector<std::string>>(call, "selectedAgentIds"));
    OXV_TRY(const auto result, module_market::agent_install_selected(modules, selected));
    return result.to_json_value();
  };
  bodies["module_storage_usage"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const std::string module_id, arg<std::string>(call, "moduleId"));
    OXV_TRY(const auto usage, module_market::module_storage_usage(modules, module_id));
    return usage.to_json_value();
  };
  bodies["module_clear_cache"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(const std::string module_id, arg<std::string>(call, "moduleId"));
    OXV_TRY(const auto cleared, module_market::module_clear_cache(modules, module_id));
    return cleared.to_json_value();
  };
  bodies["module_rollback"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(auto runtime, market_module_runtime(call));
    OXV_TRY(const std::string module_id, arg<std::string>(call, "moduleId"));
    OXV_TRY(const auto result, plugin_runtime::module_rollback_with_supervisor(modules, module_id, runtime));
    return result.to_json_value();
  };
  bodies["market_pack_uninstall"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    const auto modules = modules_state(call);
    OXV_TRY(auto runtime, market_module_runtime(call));
    OXV_TRY(const std::string module_id, arg<std::string>(call, "moduleId"));
    OXV_TRY_VOID(plugin_runtime::module_uninstall_with_supervisor(modules, module_id, runtime));
    return oxv::Json(nullptr);
  };
}

}  // namespace main_app

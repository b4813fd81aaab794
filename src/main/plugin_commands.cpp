#include "main/plugin_commands.h"

#include <fmt/format.h>

#include "main/artifact_commands.h"
#include "main/deck_preview_command.h"
#include "main/office_job_command.h"
#include "main/process_task_commands.h"
#include "main/run_record_commands.h"
#include "plugin_runtime/runtime.h"
#include "plugin_runtime/service_host.h"

namespace main_app {

namespace {

// Null when none is managed.
plugin_runtime::SharedPluginRuntime managed_runtime(platform::AppHandle& app) {
  auto* runtime = app.state().try_get<plugin_runtime::SharedPluginRuntime>();
  return runtime == nullptr ? nullptr : *runtime;
}

oxv::Result<plugin_runtime::SharedPluginRuntime> shared_runtime(const CommandCall& call) {
  auto runtime = managed_runtime(call.app);
  if (!runtime) return oxv::fail(fmt::format("state not managed for field `runtime` on command `{}`", call.command));
  return runtime;
}

}  // namespace

oxv::Result<std::shared_ptr<ServiceHost>> plugin_service_host(const CommandCall& call) {
  OXV_TRY(auto shared, shared_runtime(call));
  return std::shared_ptr<ServiceHost>(std::make_shared<plugin_runtime::RuntimeServiceHost>(std::move(shared)));
}

void add_plugin_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["ui_contributions"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto shared, shared_runtime(call));
    auto runtime = shared->lock();
    if (!runtime) return oxv::fail(std::string(plugin_runtime::kPluginRuntimePoisoned));
    OXV_TRY(auto views, (*runtime)->list_ui_contributions());
    oxv::Json out = oxv::Json::array();
    for (const auto& view : views) out.push_back(view.to_json());
    return out;
  };
  bodies["agent_audit_events"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto shared, shared_runtime(call));
    plugin_runtime::RuntimeServiceHost host(std::move(shared));
    return agent_audit_events(host, call);
  };
  ProcessTaskCommandServices process_tasks;
  process_tasks.runtime = [](platform::AppHandle& app) -> std::shared_ptr<ServiceHost> {
    auto runtime = managed_runtime(app);
    if (!runtime) return nullptr;
    return std::make_shared<plugin_runtime::RuntimeServiceHost>(std::move(runtime));
  };
  add_process_task_commands(bodies, std::move(process_tasks));
  add_artifact_commands(bodies, plugin_service_host);
  add_deck_preview_command(bodies, plugin_service_host);
  add_office_job_command(bodies, plugin_service_host);
}

}  // namespace main_app

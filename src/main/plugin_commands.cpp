/*
 * Connects IPC commands to the plugin runtime kept in the application's shared state. Some bodies
 * are written here, and the rest are added by other modules that are handed a function for
 * reaching the runtime. That function runs when a command is called, not at registration, so a
 * runtime missing then fails the single call. Code that works on the runtime directly must take
 * its lock first.
 */
#include "main/plugin_commands.h"

#include <fmt/format.h>

#include "main/artifact_commands.h"
#include "main/deck_preview_command.h"
#include "main/office_job_command.h"
#include "main/process_task_commands.h"
#include "main/run_record_commands.h"
#include "module_market/store.h"
#include "plugin_runtime/market_install.h"
#include "plugin_runtime/runtime.h"
#include "plugin_runtime/service_host.h"

namespace main_app {

namespace {

// Null when none is managed.
plugin_runtime::SharedPluginRuntime managed_runtime(platform::AppHandle& app) {
  // Two cases end as null: no entry in the shared state, and an entry that itself holds a null
  // pointer.
  auto* runtime = app.state().try_get<plugin_runtime::SharedPluginRuntime>();
  return runtime == nullptr ? nullptr : *runtime;
}

// Turns the null of managed_runtime into an error naming the called command, so handlers can rely
// on a non-null pointer after OXV_TRY.
oxv::Result<plugin_runtime::SharedPluginRuntime> shared_runtime(const CommandCall& call) {
  auto runtime = managed_runtime(call.app);
  if (!runtime) return oxv::fail(fmt::format("state not managed for field `runtime` on command `{}`", call.command));
  return runtime;
}

}  // namespace

oxv::Result<std::shared_ptr<plugin_runtime::ServiceHost>> plugin_service_host(const CommandCall& call) {
  OXV_TRY(auto shared, shared_runtime(call));
  // Each call builds a new host, but all of them share ownership of the one runtime, so the host
  // may outlive this call.
  return std::shared_ptr<plugin_runtime::ServiceHost>(std::make_shared<plugin_runtime::RuntimeServiceHost>(std::move(shared)));
}

void add_plugin_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["ui_contributions"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto shared, shared_runtime(call));
    // The lock lasts until the handler returns, so the views are also encoded under it. A lock
    // that comes back empty is reported as poisoned.
    auto runtime = shared->lock();
    if (!runtime) return oxv::fail(std::string(plugin_runtime::kPluginRuntimePoisoned));
    OXV_TRY(auto views, (*runtime)->list_ui_contributions());
    oxv::Json out = oxv::Json::array();
    for (const auto& view : views) out.push_back(view.to_json());
    return out;
  };
  // The catalog checks and the download (up to 900 s) run on the blocking pool without the runtime lock,
  // so commands and run starts go on meanwhile; the runtime is locked only for the install itself.
  bodies["market_pack_install"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto shared, shared_runtime(call));
    auto* registered = call.app.state().try_get<module_market::ModuleStore>();
    if (registered == nullptr) return oxv::fail("state not managed for field `modules` on command `market_pack_install`");
    OXV_TRY(const auto module_id, arg<std::string>(call, "moduleId"));
    OXV_TRY(const auto version, arg<std::string>(call, "version"));
    OXV_TRY(const auto archive_url, arg<std::string>(call, "archiveUrl"));
    // Everything is captured by value because the work runs on another thread and must not depend
    // on `call` or on the pointer into the shared state.
    return run_blocking([store = *registered, shared, module_id, version, archive_url]() -> oxv::Result<oxv::Json> {
      OXV_TRY(const auto receipt,
              plugin_runtime::market_pack_install_with_supervisor(store, module_id, version, archive_url, shared));
      return receipt.to_json_value();
    });
  };
  bodies["agent_audit_events"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(auto shared, shared_runtime(call));
    plugin_runtime::RuntimeServiceHost host(std::move(shared));
    return agent_audit_events(host, call);
  };
  ProcessTaskCommandServices process_tasks;
  // Answers null rather than an error, as this callback gets only the application and not the
  // command name; the process task commands word the failure themselves.
  process_tasks.runtime = [](platform::AppHandle& app) -> std::shared_ptr<plugin_runtime::ServiceHost> {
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

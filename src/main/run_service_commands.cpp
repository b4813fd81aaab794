/*
 * Registers command bodies that each decode their arguments, call one run service and turn its
 * report into JSON. The wake probe does more: it needs the run registry from the application
 * state, asks for a background retention sweep and hands the power guard a callback that probes
 * the MCP sources. The power commands share one assertion manager.
 */
#include "main/run_service_commands.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "agent/power_guard.h"
#include "agent/run/run_registry.h"
#include "agent/runtime_tier.h"
#include "common/text.h"
#include "main/wake.h"
#include "main/workspace_dir.h"
#include "run_records/data_retention.h"
#include "run_records/project_commands.h"

namespace main_app {

void add_run_service_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  using agent::power_guard::PowerAssertionManager;

  bodies["power_guard_status"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return PowerAssertionManager::shared()->status().to_json();
  };

  bodies["system_wake_probe"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    auto* runs = call.app.state().try_get<std::shared_ptr<agent::run::RunRegistry>>();
    // An absent entry and an empty shared pointer get the same error, before any argument is
    // decoded; past this point the registry can be used without further checks.
    if (runs == nullptr || !*runs) {
      return oxv::fail(fmt::format("state not managed for field `runs` on command `{}`", call.command));
    }
    OXV_TRY(const auto gap, arg<std::optional<uint64_t>>(call, "sleepGapMs"));
    OXV_TRY(const auto source, arg<std::optional<std::string>>(call, "source"));
    std::string trimmed(source ? oxv::text::trim(*source) : std::string_view());
    // A missing source and a blank one such as "  " both end up empty after trimming and are
    // reported as "ui_probe".
    if (trimmed.empty()) trimmed = "ui_probe";
    run_records::data_retention::maybe_sweep_background();
    const WakeSources sources = wake_sources(call.app.state());
    // The callback refers to the local `sources`, so it is valid only while this call runs.
    return agent::power_guard::execute_wake_probe(*PowerAssertionManager::shared(), runs->get(),
                                                  [&sources] { return probe_mcp_json(sources); }, gap,
                                                  std::move(trimmed))
        .to_json();
  };

  bodies["project_commands_discover"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string workspace, arg<std::string>(call, "workspace"));
    OXV_TRY(const std::string folder, resolve_workspace_dir(workspace));
    return run_records::project_commands::discover(folder).to_json();
  };

  bodies["office_data_retention_sweep"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto dry_run, arg<std::optional<bool>>(call, "dryRun"));
    // Without "dryRun" the flag is false, which asks for a real sweep. It is captured by value, so
    // the job does not depend on the call's arguments.
    return run_blocking([dry = dry_run.value_or(false)]() -> oxv::Result<oxv::Json> {
      OXV_TRY(const auto report, run_records::data_retention::sweep_local_caches(dry));
      return report.to_json();
    });
  };

  bodies["runtime_tier_status"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return agent::runtime_tier::inspect_runtime_tier().to_json();
  };
}

}  // namespace main_app

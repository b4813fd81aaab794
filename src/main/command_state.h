// What the run-starting commands read before they start: a value the shell manages for the application
// (by copy, so the command holds its own handle), and an optional argument text that counts only when
// something is left after trimming.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "account/collaboration.h"
#include "account/orchestrator.h"
#include "agent/brokers/checkpoint.h"
#include "agent/run/run_registry.h"
#include "common/result.h"
#include "common/text.h"
#include "main/dispatch.h"
#include "module_market/store.h"
#include "plugin_runtime/runtime.h"

namespace main_app {

// "state not managed for field `<field>` on command `<command>`" when the shell holds no such value.
template <class T>
oxv::Result<T> managed_state(const CommandCall& call, std::string_view field) {
  auto* value = call.app.state().try_get<T>();
  if (value == nullptr) {
    return oxv::fail(fmt::format("state not managed for field `{}` on command `{}`", field, call.command));
  }
  return *value;
}

// The managed values every command that starts an agent run reads, in the commands' parameter order.
struct RunCommandState {
  orchestrator::Orchestrator orc;
  module_market::ModuleStore modules;
  collaboration::CollaborationStore collab;
  std::shared_ptr<agent::run::RunRegistry> runs;
  std::shared_ptr<agent::checkpoint::DesignCheckpointBroker> checkpoints;
  plugin_runtime::SharedPluginRuntime runtime;
};

inline oxv::Result<RunCommandState> run_command_state(const CommandCall& call) {
  OXV_TRY(orchestrator::Orchestrator orc, managed_state<orchestrator::Orchestrator>(call, "orc"));
  OXV_TRY(module_market::ModuleStore modules, managed_state<module_market::ModuleStore>(call, "modules"));
  OXV_TRY(collaboration::CollaborationStore collab, managed_state<collaboration::CollaborationStore>(call, "collaboration"));
  OXV_TRY(auto runs, managed_state<std::shared_ptr<agent::run::RunRegistry>>(call, "runs"));
  OXV_TRY(auto checkpoints, managed_state<std::shared_ptr<agent::checkpoint::DesignCheckpointBroker>>(call, "checkpoints"));
  OXV_TRY(plugin_runtime::SharedPluginRuntime runtime, managed_state<plugin_runtime::SharedPluginRuntime>(call, "runtime"));
  return RunCommandState{std::move(orc),  std::move(modules),     std::move(collab),
                         std::move(runs), std::move(checkpoints), std::move(runtime)};
}

inline std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace main_app

/*
 * Lets the front end start and follow background processes that belong to an agent run. Starting
 * checks the run, its project and the project's folder before the registry is asked for anything.
 * Commands on an existing task share one path: decode the ids, resolve the registry service,
 * confirm that the task belongs to the named run, then act with the owner the registry gave. The
 * service is resolved anew for each command, and the result is held until the registry call is
 * done.
 */
#include "main/process_task_commands.h"

#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "main/agent_run_commands.h"
#include "office_store/project.h"
#include "process/task_registry.h"

namespace main_app {
namespace {

using oxv::Json;
using process_task::ProcessTaskOwner;
using process_task::ProcessTaskRegistry;
using Registry = plugin_runtime::PluginService<ProcessTaskRegistry>;

constexpr std::string_view kServiceId = "service.process_tasks";

// A registry error is answered as "<code>: <message>".
template <class T>
oxv::Result<T> ptc_answer(process_task::Expected<T> value) {
  // display() supplies the whole error text, code included, so callers pass it on unchanged.
  if (!value) return oxv::fail(value.error().display());
  return std::move(*value);
}

// Separate overload because a void result has no value to move out; success becomes an empty
// status, which callers check with OXV_TRY_VOID.
oxv::Status ptc_answer(process_task::Expected<void> value) {
  if (!value) return oxv::fail(value.error().display());
  return {};
}

// An unset callback and a callback that answers null end in the same error. The test matters
// because calling an empty std::function throws.
oxv::Result<std::shared_ptr<plugin_runtime::ServiceHost>> ptc_runtime(const ProcessTaskCommandServices& services, const CommandCall& call) {
  std::shared_ptr<plugin_runtime::ServiceHost> host = services.runtime ? services.runtime(call.app) : nullptr;
  if (!host) return oxv::fail(fmt::format("state not managed for field `runtime` on command `{}`", call.command));
  return host;
}

// The returned pointer is borrowed from the shared pointer in the application state, so use it
// within the command and do not store it.
oxv::Result<agent::run::RunRegistry*> ptc_runs(const CommandCall& call) {
  auto* shared = call.app.state().try_get<SharedRunRegistry>();
  if (shared == nullptr || !*shared)
    return oxv::fail(fmt::format("state not managed for field `runs` on command `{}`", call.command));
  return shared->get();
}

// The result carries the service together with the guard on its plugin; keep the whole of it, not
// just the service pointer.
oxv::Result<Registry> ptc_service(plugin_runtime::ServiceHost& host) {
  return plugin_runtime::resolve_plugin_service_as<ProcessTaskRegistry>(host, kServiceId);
}

// The owner of a task named by a command, when it belongs to the run the command names.
oxv::Result<ProcessTaskOwner> check_process_task_owner(const ProcessTaskRegistry& registry, const std::string& run_id,
                                                       const std::string& task_id) {
  // An unknown task fails here with the registry's own error, before the runs are compared.
  OXV_TRY(ProcessTaskOwner owner, ptc_answer(registry.owner_of(task_id)));
  // Task ids alone give no access: if task "t1" belongs to run "r1", a command sending "r2" with
  // "t1" is refused here, before any action on the task.
  if (owner.run_id != run_id) return oxv::fail("process task does not belong to the supplied run");
  return owner;
}

// What every command on one task decodes first.
struct TaskArgs {
  // Shared ownership keeps the host alive from decoding until ptc_target resolves the service
  // through it.
  std::shared_ptr<plugin_runtime::ServiceHost> host;
  std::string run_id;
  std::string task_id;
};

// The order decides which error is reported: a missing runtime comes before a bad runId, and that
// before a bad taskId.
oxv::Result<TaskArgs> ptc_task_args(const ProcessTaskCommandServices& services, const CommandCall& call) {
  TaskArgs out;
  OXV_TRY(out.host, ptc_runtime(services, call));
  OXV_TRY(out.run_id, arg<std::string>(call, "runId"));
  OXV_TRY(out.task_id, arg<std::string>(call, "taskId"));
  return out;
}

// The service and the checked owner of the task; the registry stays reachable (and its plugin kept
// from draining) while the caller holds the result.
struct TaskTarget {
  // Returned with the owner so that the plugin guard lasts as long as the target; keeping only the
  // owner would release it early.
  Registry registry;
  ProcessTaskOwner owner;
};

// Resolves the service before the owner check, as the registry is what knows the owner. Handlers
// then pass this owner on, never one built from the arguments.
oxv::Result<TaskTarget> ptc_target(const TaskArgs& args) {
  OXV_TRY(Registry registry, ptc_service(*args.host));
  OXV_TRY(ProcessTaskOwner owner, check_process_task_owner(*registry.service, args.run_id, args.task_id));
  return TaskTarget{std::move(registry), std::move(owner)};
}

oxv::Result<Json> ptc_start(const ProcessTaskCommandServices& services, const CommandCall& call) {
  OXV_TRY(agent::run::RunRegistry * runs, ptc_runs(call));
  OXV_TRY(const std::shared_ptr<plugin_runtime::ServiceHost> host, ptc_runtime(services, call));
  OXV_TRY(const std::string run_id, arg<std::string>(call, "runId"));
  OXV_TRY(const process_task::ProcessStartRequest request, arg<process_task::ProcessStartRequest>(call, "request"));

  // This first lookup supplies the run, session and project ids that make up the owner; the ids
  // come from the run registry, and the request supplies just the run id.
  const auto known = runs->status(run_id);
  if (!known) return oxv::fail("agent run not found or expired");
  ProcessTaskOwner owner{known->run_id, known->session_id, known->project_id};
  // Asks again so that the running check rests on a fresh status. A run that disappears between
  // the two lookups gives the same error as one never known.
  const auto current = runs->status(run_id);
  if (!current) return oxv::fail("agent run not found or expired");
  if (current->status != agent_records::run::RunStatus::running)
    return oxv::fail("process tasks can only start for a running agent run");
  // The project id is optional on a run, and without one there is no folder to work in; this check
  // must precede the dereference below.
  if (!owner.project_id) return oxv::fail("process tasks require a project-owned run");
  auto project = office_store::office_project_get(*owner.project_id);
  if (!project) return oxv::fail("process task project not found");
  // The stored worktree is trimmed and made canonical, so the process gets a resolved folder
  // rather than the raw text from the project record.
  auto workspace = oxv::fs::canonical(std::filesystem::path(std::string(oxv::text::trim(project->worktree))));
  if (!workspace) return oxv::fail("process task workspace is unavailable: " + workspace.error());
  std::error_code ec;
  // With the error code overload, a file system failure yields false and ends in this error
  // instead of an exception.
  if (!std::filesystem::is_directory(*workspace, ec)) return oxv::fail("process task workspace is not a directory");

  // Resolved only after every check has passed, so a refused start never touches the plugin
  // service.
  OXV_TRY(Registry registry, ptc_service(*host));
  OXV_TRY(const process_task::ProcessTaskHandle handle, ptc_answer(registry.service->start(owner, *workspace, request)));
  return oxv::encode(handle);
}

}  // namespace

// Each body captures its own copy of `services`, because the parameter is gone by the time a
// command is called.
void add_process_task_commands(std::map<std::string, CommandBody, std::less<>>& bodies,
                               ProcessTaskCommandServices services) {
  bodies["process_task_start"] = [services](const CommandCall& call) { return ptc_start(services, call); };

  bodies["process_task_status"] = [services](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const TaskArgs args, ptc_task_args(services, call));
    OXV_TRY(const TaskTarget target, ptc_target(args));
    OXV_TRY(auto view, ptc_answer(target.registry.service->status(args.task_id, target.owner)));
    return oxv::encode(view);
  };

  bodies["process_task_poll"] = [services](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const TaskArgs args, ptc_task_args(services, call));
    // Decoded before ptc_target, so a malformed request fails without resolving the service or
    // looking up the task.
    OXV_TRY(const auto request, arg<process_task::ProcessPollRequest>(call, "request"));
    OXV_TRY(const TaskTarget target, ptc_target(args));
    OXV_TRY(auto poll, ptc_answer(target.registry.service->poll(args.task_id, target.owner, request)));
    return oxv::encode(poll);
  };

  bodies["process_task_input"] = [services](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const TaskArgs args, ptc_task_args(services, call));
    OXV_TRY(const auto request, arg<process_task::ProcessInputRequest>(call, "request"));
    OXV_TRY(const TaskTarget target, ptc_target(args));
    OXV_TRY(auto receipt, ptc_answer(target.registry.service->input(args.task_id, target.owner, request)));
    return oxv::encode(receipt);
  };

  bodies["process_task_cancel"] = [services](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const TaskArgs args, ptc_task_args(services, call));
    OXV_TRY(const TaskTarget target, ptc_target(args));
    // The reply is the registry's flag as it stands; false is a successful answer, distinct from
    // an error.
    OXV_TRY(bool requested, ptc_answer(target.registry.service->cancel(args.task_id, target.owner)));
    return Json(requested);
  };

  bodies["process_task_result"] = [services](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const TaskArgs args, ptc_task_args(services, call));
    OXV_TRY(const TaskTarget target, ptc_target(args));
    OXV_TRY(auto result, ptc_answer(target.registry.service->process_result(args.task_id, target.owner)));
    // Two levels are unpacked: a registry error has already returned above, and an empty optional
    // becomes JSON null, so the caller can tell "no result" from a failure.
    return result ? oxv::encode(*result) : Json(nullptr);
  };

  bodies["process_task_list"] = [services](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const std::shared_ptr<plugin_runtime::ServiceHost> host, ptc_runtime(services, call));
    OXV_TRY(const std::string run_id, arg<std::string>(call, "runId"));
    OXV_TRY(Registry registry, ptc_service(*host));
    Json out = Json::array();
    // No owner check is needed for single tasks, since the registry is asked by run id. With no
    // tasks the reply is an empty array, not null.
    for (const auto& view : registry.service->tasks_for_run(run_id)) out.push_back(oxv::encode(view));
    return out;
  };

  bodies["process_task_detach"] = [services](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const TaskArgs args, ptc_task_args(services, call));
    OXV_TRY(const TaskTarget target, ptc_target(args));
    // Success carries no value, so the reply is null; a refusal by the registry still returns as
    // an error from this line.
    OXV_TRY_VOID(ptc_answer(target.registry.service->mark_detached(args.task_id, target.owner)));
    return Json(nullptr);
  };

  bodies["process_task_attach_artifact"] = [services](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(const TaskArgs args, ptc_task_args(services, call));
    OXV_TRY(const std::string artifact_id, arg<std::string>(call, "artifactId"));
    OXV_TRY(const TaskTarget target, ptc_target(args));
    // The artifact id goes to the registry as sent; this handler checks only that it is a string
    // and that the task belongs to the run.
    OXV_TRY_VOID(ptc_answer(target.registry.service->attach_artifact(args.task_id, target.owner, artifact_id)));
    return Json(nullptr);
  };
}

}  // namespace main_app

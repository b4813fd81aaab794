#include "main/app.h"

#include <sys/stat.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "account/enterprise_portal.h"
#include "common/command_sandbox.h"
#include "common/fs.h"
#include "common/process_orphans.h"
#include "common/program_seal.h"
#include "account/orchestrator.h"
#include "codex_bundle/app_operations.h"
#include "agent/power_guard.h"
#include "agent/quota.h"
#include "agent/run/deck_services.h"
#include "agent/run/run_loop.h"
#include "agent/run/run_registry.h"
#include "agent/tools/office/deck_commit.h"
#include "artifact_store/store.h"
#include "common/timing.h"
#include "converter_bridge/bridge.h"
#include "converter_bridge/checkout.h"
#include "codex_bundle/inspection.h"
#include "main/account_commands.h"
#include "main/agent_broker_commands.h"
#include "main/agent_run_command.h"
#include "main/agent_run_commands.h"
#include "main/agent_run_records.h"
#include "main/agent_settings_commands.h"
#include "main/agent_subrun_command.h"
#include "main/browser_computer_use_command.h"
#include "main/browser_profile_commands.h"
#include "main/browser_runtime_commands.h"
#include "main/desktop_runtime_commands.h"
#include "main/external_app_commands.h"
#include "main/market_app_commands.h"
#include "market_manager/market_manager.h"
#include "main/artifact_state_commands.h"
#include "main/cloud_bot_commands.h"
#include "main/codex_history_commands.h"
#include "main/converter_commands.h"
#include "main/dispatch.h"
#include "main/enterprise_portal_commands.h"
#include "main/local_exec_commands.h"
#include "main/market_module_commands.h"
#include "main/mcp_commands.h"
#include "main/module_commands.h"
#include "main/office_chat.h"
#include "main/office_commands.h"
#include "main/office_message_commands.h"
#include "main/plugin_commands.h"
#include "main/pptd_commands.h"
#include "main/profile_commands.h"
#include "main/project_policy_commands.h"
#include "main/quit.h"
#include "main/quillmark_commands.h"
#include "main/reference_commands.h"
#include "main/run_events.h"
#include "main/run_record_commands.h"
#include "main/run_service_commands.h"
#include "main/session_history_commands.h"
#include "main/setup.h"
#include "main/skill_commands.h"
#include "main/skill_market_commands.h"
#include "main/startup.h"
#include "main/terminate_signal.h"
#include "main/tool_catalog_commands.h"
#include "main/update_commands.h"
#include "main/wake.h"
#include "main/worktree_commands.h"
#include "mcp/manager.h"
#include "module_market/store.h"
#include "office_store/artifact_ops.h"
#include "office_store/artifact_reload.h"
#include "office_store/managed_workspace.h"
#include "office_store/message.h"
#include "office_store/services.h"
#include "office_store/task.h"
#include "platform/app_home.h"
#include "platform/version.h"
#include "profiles/codex_history.h"
#include "pptx_gen/native_edit/binding.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/native_edit/transaction.h"
#include "pptx_gen/page_repair/run_state.h"
#include "pptx_gen/qa_gate/probes.h"
#include "browser_profile/browser_profile.h"
#include "desktop_runtime/desktop_runtime.h"
#include "process/local_exec.h"
#include "process/task_registry.h"
#include "profiles/catalog_source.h"
#include "run_records/audit.h"
#include "run_records/data_retention.h"
#include "run_records/run_journal.h"
#include "run_records/turn_snapshot.h"
#include "run_records/workspace_backup.h"
#include "web_research/browser_render.h"
#include "agent/quillmark_bridge/location.h"
#include "agent/tools/image_inspect/image_inspect.h"
#include "asset_library/asset_index.h"
#include "module_market/browser_runtime.h"
#include "updates/bundle_mirror.h"

namespace main_app {

namespace {

// The deck judgements of a run reach native editing, the QA gate's text check and page repair through
// here; the session's deck artifact state is provided by its owner once it exists.
class AppDeckServices final : public agent::DeckServices {
 public:
  bool is_native(const oxv::Json& run_state) const override { return pptx_gen::native_edit::is_native(run_state); }

  oxv::Result<oxv::Json> read_existing(const std::filesystem::path& deck) const override {
    oxv::timing::Span span("ppt_state.read_existing");
    return pptx_gen::native_edit::read_existing(deck);
  }

  std::optional<std::string> native_op_refusal(const oxv::Json& params, const oxv::Json& op) const override {
    return pptx_gen::native_edit::op_refusal(params, op);
  }

  bool refresh_run_state(oxv::Json& run_state, const pptx_gen::PptxDocument& document,
                         const oxv::Json& resolved) const override {
    // A sidecar written with its report holds the deck's request under "resolved_params".
    const oxv::Json* params = &resolved;
    if (resolved.is_object() && resolved.contains("resolved_params") && resolved["resolved_params"].is_object())
      params = &resolved["resolved_params"];
    pptx_gen::page_repair::refresh_document_steps(run_state, document, *params);
    pptx_gen::page_repair::reconcile_run_state(run_state);
    return true;
  }

  std::optional<std::vector<std::size_t>> pages_needing_text_fix(
      const pptx_gen::PptxDocument& document) const override {
    std::vector<std::size_t> pages;
    for (uint64_t page : pptx_gen::qa_gate::pages_needing_text_fix(document)) pages.push_back(static_cast<std::size_t>(page));
    return pages;
  }

  oxv::Result<std::optional<oxv::Json>> artifact_state(std::string_view session_id) const override {
    OXV_TRY(const auto state, office_store::office_artifact_state_get(session_id));
    if (!state) return std::optional<oxv::Json>();
    return std::optional<oxv::Json>(state->to_json_value());
  }
};

// office_job reads and commits the session's deck through the office store's deck-state operations.
class AppDeckStateStore final : public agent::tools::office::DeckStateStore {
 public:
  oxv::Result<std::optional<office_store::OfficeArtifactState>> load(std::string_view session_id) const override {
    return office_store::office_artifact_state_get(session_id);
  }

  oxv::Result<ConflictStatus> conflict_status(std::string_view session_id) const override {
    OXV_TRY(const auto status, office_store::office_artifact_conflict_status(session_id));
    return ConflictStatus{status.status, status.output_path, status.expected_revision, status.actual_revision};
  }

  oxv::Result<office_store::OfficeArtifactState> reload_external(std::string_view session_id,
                                                                std::string_view expected_revision,
                                                                std::string_view actual_revision) const override {
    return office_store::office_artifact_reload_external(session_id, expected_revision, actual_revision);
  }

  oxv::Status register_paths(std::string_view session_id, const std::vector<std::string>& paths) const override {
    return office_store::office_artifact_register_paths(session_id, paths);
  }

  oxv::Result<std::optional<uint64_t>> save_with_expected(std::string_view session_id,
                                                          const office_store::OfficeArtifactState& state,
                                                          uint64_t expected_revision) const override {
    OXV_TRY(const auto saved, office_store::office_artifact_state_save_with_expected(session_id, state, expected_revision));
    return std::optional<uint64_t>(saved.state_revision);
  }
};

// A folder of the program's, made when missing (`private_folder`: only its user may enter a folder made
// here); its canonical path, or nothing when it cannot be had.
std::optional<std::filesystem::path> made_folder(const std::filesystem::path& path, bool private_folder = false) {
  std::error_code ec;
  if (private_folder) {
    std::filesystem::create_directories(path.parent_path(), ec);
    (void)::mkdir(path.c_str(), 0700);
  } else {
    std::filesystem::create_directories(path, ec);
  }
  auto canonical = oxv::fs::canonical(path);
  return canonical && canonical->is_absolute() && *canonical != canonical->root_path()
             ? std::optional<std::filesystem::path>(*canonical)
             : std::nullopt;
}

// The folder of the application home that holds the key the program seals its records with: hidden
// from the commands (program_folders), so that no command or user MCP server can read it. The program's
// own children run outside the commands' namespace and are not kept from it here.
std::optional<std::filesystem::path> seal_key_folder() { return made_folder(platform::app_home() / "seal", true); }

// The program's own folders the commands see read-only: the application home with the records, runtimes
// and settings the program trusts, and the tool packs kept in the checkout this program was built from;
// inside the home only what the run's commands and the user's MCP servers write stays writable: the
// workspaces the program keeps for sessions, and the browser tool pack's persistent profiles and the
// quarantine its downloads land in; the seal key's folder they do not see at all. All are made here, so
// that a command cannot make them first.
oxv::process::ProgramFolders program_folders() {
  oxv::process::ProgramFolders folders;
  if (auto home = made_folder(platform::app_home())) {
    folders.read_only.push_back(*home);
    for (const auto& written : {office_store::managed_workspaces_root(), platform::office_root() / "browser_profiles",
                                platform::office_root() / "artifact_registry" / "quarantine"})
      if (auto folder = made_folder(written)) folders.writable.push_back(*folder);
    if (auto keys = seal_key_folder()) folders.hidden.push_back(*keys);
  }
  // The workspace a run without one falls back to lies in the private folder, which is read-only to the
  // commands otherwise.
  if (auto temp = oxv::fs::private_temp_dir())
    if (auto fallback = made_folder(*temp / agent::kHeadlessWorkspaceName)) folders.writable.push_back(*fallback);
  std::error_code ec;
  const std::filesystem::path packs = std::filesystem::path(format_converter::checkout_source_dir()) / ".." / "tool-packs";
  if (auto canonical = oxv::fs::canonical(packs); canonical && std::filesystem::is_directory(*canonical, ec))
    folders.read_only.push_back(*canonical);
  return folders;
}

web_research::ManagedRuntime managed_from_installed(const browser_runtime::InstalledBrowserRuntime& installed) {
  return {installed.version, installed.node_path, installed.worker_path, installed.browsers_path};
}

}  // namespace

std::shared_ptr<const agent::DeckServices> make_app_deck_services() { return std::make_shared<const AppDeckServices>(); }

platform::AppConfig app_config() {
  using platform::MenuItem;
  platform::AppConfig config;
  config.product_name = "沃凡缇";
  config.version = platform::kVersion;
  config.menu = {
      {"沃凡缇",
       {MenuItem::standard("about", "沃凡缇"), MenuItem::separator(), MenuItem::standard("hide"),
        MenuItem::standard("hide_others"), MenuItem::standard("show_all"), MenuItem::separator(),
        MenuItem::custom("quit", "退出沃凡缇", "CmdOrCtrl+Q")}},
      {"编辑",
       {MenuItem::standard("undo"), MenuItem::standard("redo"), MenuItem::separator(), MenuItem::standard("cut"),
        MenuItem::standard("copy"), MenuItem::standard("paste"), MenuItem::standard("select_all")}},
      {"窗口", {MenuItem::standard("minimize"), MenuItem::standard("zoom"), MenuItem::standard("close_window")}},
  };
  platform::TrayConfig tray;
  tray.items = {MenuItem::custom("open", "打开沃凡缇"), MenuItem::separator(), MenuItem::custom("quit", "退出")};
  tray.tooltip = "沃凡缇";
  tray.menu_on_left_click = false;
  config.tray = tray;
  platform::WindowConfig main_window;
  main_window.label = "main";
  main_window.title = "沃凡缇";
  main_window.url = "index.html";
  main_window.width = 1200;
  main_window.height = 760;
  main_window.min_width = 1024;
  main_window.min_height = 640;
  config.windows = {main_window};
  return config;
}

oxv::Result<int> run(platform::Shell& shell) { return run(shell, RunOptions{}); }

oxv::Result<int> run(platform::Shell& shell, const plugin_runtime::ExtraPlugins& extra_plugins) {
  return run(shell, RunOptions{extra_plugins, nullptr});
}

oxv::Result<int> run(platform::Shell& shell, const RunOptions& options) {
  const plugin_runtime::ExtraPlugins& extra_plugins = options.extra_plugins;
  append_startup_log("starting oxvantis desktop");
  // A download mirror setting that is not a whole base is refused here rather than replaced by a
  // built-in host the user never chose.
  OXV_TRY_VOID(updates::bundle_mirror::validate_settings());
  // A process that a command put outside its process group comes to the program when the command is
  // killed with its group, to be ended there instead of running on under init.
  if (auto adopted = oxv::process::adopt_orphans(); !adopted) append_startup_log(adopted.error());
  // What the checks of an instance that was killed rendered and read is still in its private area; the
  // areas of instances that still run are theirs.
  if (auto removed = oxv::fs::remove_stale_instance_dirs(); !removed) {
    append_startup_log("stale instance area removal failed: " + removed.error());
  } else if (*removed > 0) {
    append_startup_log(fmt::format("removed {} stale instance area(s)", *removed));
  }
  // The commands a run starts get a namespace of their own, made at the first of them: they cannot
  // reach the private areas where the checks render, nor the program's other children.
  oxv::process::configure_command_sandbox(oxv::process::default_sandbox_plan(program_folders()));
  // The records later runs rely on (what a deck was made under, the sidecars the program wrote) are
  // sealed with a key made once for the application home, so they still count after a restart. The key
  // is worth that only while no command can read it: where the commands run without their namespace,
  // it stays this process's own. Decided at the first seal, which makes the namespace if need be.
  if (seal_key_folder()) {
    // Named as the home names it, not as resolved: a folder that turned into a link is refused.
    (void)oxv::program_seal::use_key_file(
        platform::app_home() / "seal" / "seal.key",
        []() -> std::optional<std::string> {
          auto state = oxv::process::command_sandbox_state();
          if (state.shielded) return std::nullopt;
          return std::move(state.reason);
        },
        [](std::string_view note) { append_startup_log(note); });
    // A namespace that cannot be made (or made again) leaves the commands able to read the file: it goes
    // before the first of them runs so.
    oxv::process::on_command_sandbox_refused([](std::string_view reason) { oxv::program_seal::withdraw_key_file(reason); });
  } else {
    append_startup_log("the seal key folder of the application home cannot be made: records are sealed with a key "
                       "of this process alone, and what it seals does not verify after a restart");
  }

  // No run can be active yet, so every task still "running" belongs to a process that ended.
  if (auto interrupted = office_store::office_tasks_interrupt_running(); !interrupted) {
    append_startup_log("interrupted-task reconcile failed: " + interrupted.error());
  } else if (*interrupted > 0) {
    append_startup_log(fmt::format("reconciled {} interrupted agent task(s)", *interrupted));
  }

  office_store::StoreServices store_services = office_store::store_services();
  store_services.append_artifact_message = office_store::append_artifact_message;
  store_services.runtime_default_model_id = model_catalog::runtime_default_model_id;
  store_services.is_project_running_anywhere = agent::run::is_project_running_anywhere;
  store_services.prune_session_journal_at_or_after = run_records::workspace_backup::prune_session_journal_at_or_after;
  store_services.purge_workspace_snapshots_in_root = run_records::turn_snapshot::purge_workspace_snapshots_in_root;
  office_store::set_store_services(std::move(store_services));
  // Old caches go in the background, once the store knows which projects are running.
  run_records::data_retention::maybe_sweep_background();

  // Page renders without a worker of their own use the managed browser runtime, installed on first use.
  web_research::set_runtime_provider({
      .current_runtime = []() -> std::optional<web_research::ManagedRuntime> {
        auto installed = browser_runtime::current_runtime();
        if (!installed) return std::nullopt;
        return managed_from_installed(*installed);
      },
      .ensure_installed = []() -> oxv::Result<web_research::ManagedRuntime> {
        OXV_TRY(auto installed, browser_runtime::ensure_installed());
        return managed_from_installed(installed);
      },
  });
  // Image inspections teach the workspace's asset library what each picture is.
  agent::tools::image_inspect::set_persist_inspection_results(
      [](const std::filesystem::path& workspace, const oxv::Json& images,
         const oxv::Json& analysis) -> oxv::Result<std::size_t> {
        std::vector<oxv::Json> inputs;
        if (images.is_array()) inputs.assign(images.begin(), images.end());
        return asset_library::persist_inspection_results(workspace, inputs, analysis);
      });
  // The office engine runs on the browser runtime's Node.js when no other one is found. The machine's
  // own runtime runs the system's Node.js, which the office engine looks up by its own rules (and may
  // be told not to use), so only a downloaded runtime counts here.
  agent::quillmark_bridge::set_browser_runtime_node({
      .current_node = []() -> std::optional<std::filesystem::path> {
        auto installed = browser_runtime::current_runtime();
        if (!installed || installed->machine_own) return std::nullopt;
        return installed->node_path;
      },
      .install_node = []() -> oxv::Result<std::filesystem::path> {
        OXV_TRY(auto installed, browser_runtime::ensure_installed());
        if (installed.machine_own) return oxv::fail("the browser runtime is the machine's own");
        return installed.node_path;
      },
  });

  // The module store at the application home; the plugin host will compose over a clone of it.
  module_market::ModuleStore modules = module_market::ModuleStore::default_store();
  {
    // Removing a managed workspace also removes its project's policy and lock; a store rooted
    // elsewhere than the process's own is reached through a handle of its own.
    office_store::StoreServices services = office_store::store_services();
    services.project_remove_metadata = [modules](const std::filesystem::path& app_home,
                                                 std::string_view project_id) -> oxv::Status {
      const module_market::ModuleStore store =
          app_home == modules.root() ? modules : module_market::ModuleStore(app_home);
      OXV_TRY_VOID(store.project_remove_metadata(project_id));
      return {};
    };
    office_store::set_store_services(std::move(services));
  }
  {
    // Moving a session into a project asks whether the session still runs anything, and reads the
    // target project's policy so its policy and lock files exist.
    office_store::StoreServices services = office_store::store_services();
    services.is_session_running_anywhere = agent::run::is_session_running_anywhere;
    services.has_active_process_task_for_session = [](std::string_view session_id) {
      return process_task::shared_registry()->has_active_for_session(session_id);
    };
    services.project_policy_get = [modules](const std::filesystem::path& app_home,
                                            std::string_view project_id) -> oxv::Status {
      const module_market::ModuleStore store =
          app_home == modules.root() ? modules : module_market::ModuleStore(app_home);
      OXV_TRY_VOID(store.project_policy_get(project_id));
      return {};
    };
    office_store::set_store_services(std::move(services));
  }
  // Before any run can start: what the runs of an ended process got through joins their sessions.
  const InterruptedTurns turns =
      store_interrupted_turns(run_records::run_journal::default_root(), *agent::quota::shared_quota_store());
  for (const auto& failure : turns.failures) append_startup_log("interrupted-run turn store failed: " + failure);
  if (turns.stored > 0) append_startup_log(fmt::format("stored the turns of {} interrupted agent run(s)", turns.stored));

  // The MCP manager (its runtime thread starts with it) is the tool provider of "mcp.runtime".
  const SharedMcpManager mcp_manager = mcp::manager::McpManager::from_default_config();
  // The plugin host; without it the application does not start.
  auto host = plugin_runtime::compose_host(mcp_manager, std::make_shared<module_market::ModuleStore>(modules), extra_plugins);
  if (!host) return oxv::fail("host kernel composition failed: " + host.error().text());

  // The shared values are registered here in their fixed order (orchestrator, market manager, module
  // store, ... converter bridge), each once its subsystem exists, together with its shutdown, wake and
  // setup hooks.
  SetupServices setup_services;
  ShutdownSteps shutdown_steps;
  orchestrator::OrchestratorOptions orc_options = orchestrator::Orchestrator::app_options(startup_log_path().parent_path());
  orc_options.gateway = options.account_gateway;
  // `start` runs the proxy core under the policy of the bundle room.
  orc_options.proxy_core = app_operations::proxy_core_launch;
  const orchestrator::Orchestrator orc(std::move(orc_options));
  shell.state().manage(orc);
  // Shutdown stops the managed children the orchestrator started.
  shutdown_steps.orchestrator = [orc] { orc.shutdown(); };
  // The history of the managed Codex home, refreshed with the status in the background.
  orc.add_status_source(
      "codex_history", [] { return codex_history::scan_default_codex_history().to_json_value(); },
      [](const oxv::Json& history) {
        return fmt::format("codex history active={} archived={} missing_providers={}",
                           history.value("active_session_files", uint64_t{0}),
                           history.value("archived_session_files", uint64_t{0}),
                           history.value("missing_history_providers", oxv::Json::array()).size());
      });
  // The market apps' bundle statuses; a failed inspection keeps the field's previous value.
  const auto bundle_probe = [](oxv::Result<oxv::Json> (*inspect)()) {
    return [inspect]() -> oxv::Json {
      auto status = inspect();
      if (!status) throw std::runtime_error(status.error());
      return std::move(*status);
    };
  };
  orc.add_status_source("codex_bundle", bundle_probe(&codex_bundle::codex_bundle_status_json));
  orc.add_status_source("openclaw_bundle", bundle_probe(&codex_bundle::openclaw_bundle_status_json));
  orc.add_status_source("market_bundles", [] { return codex_bundle::market_bundles_status_json(); });
  shell.state().manage(market_manager::MarketManager());
  shell.state().manage(modules);
  // The desktop runtime core: the project allow-lists of desktop applications, rooted with the module store.
  shell.state().manage(std::make_shared<desktop_runtime::DesktopRuntimeCore>(modules.root()));
  shell.state().manage(collaboration::CollaborationStore());
  shell.state().manage(enterprise_portal::EnterprisePortal());
  shell.state().manage(mcp_manager);
  // The runtime closes every server; one that ignores the end of its input is killed after 3 s in all.
  shutdown_steps.mcp_manager = [mcp_manager] { mcp_manager->shutdown_and_wait(std::chrono::seconds(3)); };
  shell.state().manage(host->tools);
  shell.state().manage(host->runtime);
  shell.state().manage(host->services);
  // The artifact store, the same instance the plugin host offers its users.
  shell.state().manage(artifact_store::shared_store());
  // The browser profile store, the same instance the plugin host offers as "service.browser_profiles".
  shell.state().manage(browser_profile::shared_store());
  // The audit store: the one store every audit writer and reader of the process goes through.
  shell.state().manage(run_records::audit::shared_audit_store());
  // The quota store: every run of a project checks and records its usage in the one store.
  shell.state().manage(agent::quota::shared_quota_store());
  // The process task registry: the quit sequence stops its tasks, and cancelling a run stops the
  // tasks of the run's subtree.
  auto process_tasks = process_task::shared_registry();
  shell.state().manage(process_tasks);
  shutdown_steps.process_tasks = [process_tasks] { return process_tasks->shutdown(); };
  AgentRunServices run_services;
  run_services.cancel_process_tasks_for_run = [process_tasks](const std::string& run_id) {
    process_tasks->cancel_for_run(run_id);
  };
  // The run registry, which tells the power guard how many runs are running. The quit cancels its runs
  // and gives their tools up to 5 s to stop their commands.
  const auto runs = std::make_shared<agent::run::RunRegistry>(agent::power_guard::PowerAssertionManager::shared());
  shell.state().manage(runs);
  shutdown_steps.agent_runs = [runs] { return stop_agent_runs(*runs, std::chrono::seconds(5)); };
  // The stop shortcut stops local execution in every state of the application.
  setup_services.stop_local_exec = local_exec::stop;
  setup_services.subscribe_wake = [](std::function<void(WakeEvent)> subscriber) {
    agent::power_guard::PowerAssertionManager::shared()->subscribe_wake(std::move(subscriber));
  };
  register_agent_brokers(shell.state());
  // The converter bridge, the last shared value: the one bridge state of the process.
  const converter_bridge::SharedBridge converter = converter_bridge::shared();
  shell.state().manage(converter);
  setup_services.connect_converter = [converter](const std::string& request_id) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto status, converter_bridge::connect_request(converter, request_id));
    return status.to_json_value();
  };
  agent::register_deck_services(make_app_deck_services());
  agent::tools::office::register_deck_state_store(std::make_shared<const AppDeckStateStore>());

  std::map<std::string, CommandBody, std::less<>> bodies;
  add_office_commands(bodies);
  add_office_message_commands(bodies);
  add_reference_commands(bodies);
  add_artifact_state_commands(bodies);
  add_agent_settings_commands(bodies);
  add_skill_commands(bodies);
  add_agent_run_commands(bodies, std::move(run_services));
  add_agent_run_command(bodies);
  add_run_record_commands(bodies);
  add_agent_broker_commands(bodies);
  add_account_commands(bodies);
  add_model_commands(bodies);
  add_profile_commands(bodies);
  add_codex_history_commands(bodies);
  add_module_commands(bodies);
  add_project_policy_commands(bodies);
  add_market_module_commands(bodies);
  add_collaboration_commands(bodies);
  add_plugin_commands(bodies);
  add_run_service_commands(bodies);
  add_office_chat_commands(bodies);
  add_mcp_commands(bodies);
  add_worktree_commands(bodies);
  add_pptd_commands(bodies);
  add_agent_subrun_command(bodies);
  add_session_history_commands(bodies);
  add_cloud_bot_commands(bodies);
  add_local_exec_commands(bodies);
  add_browser_profile_commands(bodies);
  add_browser_runtime_commands(bodies);
  add_browser_computer_use_command(bodies);
  add_desktop_runtime_commands(bodies);
  add_external_app_commands(bodies);
  add_market_app_commands(bodies);
  add_converter_commands(bodies);
  add_quillmark_commands(bodies);
  add_skill_market_commands(bodies);
  add_update_commands(bodies);
  add_tool_catalog_commands(bodies);
  add_enterprise_portal_commands(bodies);
  set_shutdown_steps(std::move(shutdown_steps));
  auto dispatcher = std::make_shared<const Dispatcher>(Dispatcher::from_bodies(bodies));

  platform::AppHandlers handlers;
  handlers.on_menu = on_menu_event;
  handlers.on_tray = on_tray_event;
  handlers.setup = [setup_services](platform::AppHandle& app) {
    auto status = setup(app, setup_services);
    quit_on_terminate_signal(app);
    return status;
  };
  handlers.invoke = [dispatcher](platform::AppHandle& app, platform::Invocation invocation) {
    dispatcher->invoke(app, std::move(invocation));
  };
  handlers.on_run_event = on_run_event;
  handlers.on_system_wake = on_shell_wake;
  handlers.on_input_end = on_input_end;

  auto status = shell.build_and_run(app_config(), std::move(handlers));
  if (!status) return oxv::fail("error while building oxvantis app: " + status.error());
  return *status;
}

}  // namespace main_app

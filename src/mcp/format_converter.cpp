// The run-scoped format converter server: a Node.js worker prepared for one run's workspace, bound to
// the manager with that run's environment (a new environment revision, so an approval for one run never
// starts it for another) and released when the run ends.
#include <fmt/format.h>

#include <array>

#include "common/command_sandbox.h"
#include "common/settings.h"
#include "common/text.h"
#include "mcp/adapter.h"
#include "mcp/manager.h"
#include "mcp/user_prepare.h"

namespace mcp::manager {

namespace {

namespace cfs = std::filesystem;

bool converter_regular_file(const cfs::path& path) {
  std::error_code ec;
  return cfs::is_regular_file(path, ec);
}

McpError converter_config_error(const McpConfigError& error) {
  return McpError(error.code(), "invalid format converter MCP config: " + error.to_string());
}

McpConfigError converter_validation(std::string path, std::string message, std::string code) {
  return McpConfigError(McpConfigError::Validation{std::move(path), std::move(message), std::move(code)});
}

// The environment variable, when set, is the sole choice: a path that does not resolve ends in an
// error and does not fall back to the installed copies. Without it the first existing candidate
// wins, so the order of the list is the order of preference.
std::expected<cfs::path, McpConfigError> converter_worker() {
  constexpr const char* kVariable = "OXVANTIS_FORMAT_CONVERTER_WORKER";
  constexpr const char* kCode = "mcp_format_converter_worker_unavailable";
  std::optional<cfs::path> chosen;
  if (auto given = oxv::settings::get(kVariable)) {
    chosen = cfs::path(*given);
  } else {
    // Next to the installed program and in its bundle's resources; no build-machine folder is searched.
    std::error_code ec;
    // On Linux this link names the running executable, so the search does not depend on the
    // working folder. If it cannot be read no candidate is tried, and the "cannot locate" error
    // below is returned.
    const auto program = cfs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      const cfs::path d = program.parent_path();
      const std::array<const char*, 3> relative{"tool-packs/format-converter/worker.mjs",
                                                "resources/tool-packs/format-converter/worker.mjs",
                                                "_up_/tool-packs/format-converter/worker.mjs"};
      std::vector<cfs::path> candidates;
      for (const char* r : relative) candidates.push_back(d / r);
      // The parent of "/" is "/" itself, hence the second test. For a program in /opt/app/bin this
      // adds /opt/app/Resources/tool-packs/format-converter/worker.mjs and its two variants.
      if (d.has_parent_path() && d.parent_path() != d) {
        for (const char* r : relative) candidates.push_back(d.parent_path() / "Resources" / r);
      }
      // Tried last, so an installed copy wins over a checkout. From /src/a/b/c the three steps up
      // lead to /src/tool-packs/format-converter/worker.mjs.
      candidates.push_back(d / "../../../tool-packs/format-converter/worker.mjs");
      for (const auto& candidate : candidates) {
        if (converter_regular_file(candidate)) {
          chosen = candidate;
          break;
        }
      }
    }
    if (!chosen) {
      return std::unexpected(converter_validation(
          kVariable, "cannot locate tool-packs/format-converter/worker.mjs next to the desktop binary or checkout", kCode));
    }
  }
  // canonical fails on a path that does not exist, which is how a wrong value of the variable is
  // noticed. It also removes links and "..", so the working folder later taken from this path is
  // that of the real file.
  std::error_code ec;
  auto canonical = cfs::canonical(*chosen, ec);
  if (ec) {
    return std::unexpected(converter_validation(
        kVariable, fmt::format("cannot resolve format converter worker {}: {}", chosen->string(), ec.message()), kCode));
  }
  return canonical;
}

// Follows the same pattern as converter_worker: the variable first, with no fallback, otherwise
// the first acceptable "node" in the command search folders, then in the two version manager
// folders under HOME.
std::expected<cfs::path, McpConfigError> converter_node() {
  constexpr const char* kVariable = "OXVANTIS_FORMAT_CONVERTER_NODE";
  constexpr const char* kCode = "mcp_format_converter_node_unavailable";
  std::optional<cfs::path> chosen;
  if (auto given = oxv::settings::get(kVariable)) {
    chosen = cfs::path(*given);
  } else {
    std::vector<cfs::path> folders = mcp::user_config::command_search_folders();
    if (auto home = oxv::settings::get("HOME")) {
      folders.push_back(cfs::path(*home) / ".volta/bin");
      folders.push_back(cfs::path(*home) / ".fnm/current/bin");
    }
    // While the commands run in their namespace, a copy one of them could replace is passed over: the
    // converter would run their program in its place. Relative entries depend on the working folder.
    const bool shielded = oxv::process::command_sandbox_state().shielded;
    for (const auto& folder : folders) {
      // is_regular_file follows symbolic links, so a link to a real executable counts, while a
      // folder that happens to be called "node" is passed over.
      if (!folder.is_absolute() || !converter_regular_file(folder / "node")) continue;
      if (shielded && oxv::process::commands_can_replace(folder / "node")) continue;
      chosen = folder / "node";
      break;
    }
    if (!chosen) {
      return std::unexpected(converter_validation(kVariable, "set OXVANTIS_FORMAT_CONVERTER_NODE to an absolute node executable", kCode));
    }
  }
  std::error_code ec;
  auto canonical = cfs::canonical(*chosen, ec);
  if (ec) {
    return std::unexpected(converter_validation(
        kVariable, fmt::format("cannot resolve development Node executable {}: {}", chosen->string(), ec.message()), kCode));
  }
  return canonical;
}

// Checks the form only: 64 hexadecimal digits, the 32 bytes of a SHA-256, in either letter case.
// The cast matters because isxdigit is undefined for a negative char.
bool converter_digest_valid(const std::string& digest) {
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// 41 becomes 42, while the largest value stays where it is instead of wrapping round to 0 and
// repeating revisions already used.
std::uint64_t converter_next_revision(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

}  // namespace

// Only gathers and checks: nothing in the manager's state changes here, so a failed or abandoned
// preparation leaves nothing to undo. The result takes effect once it is passed to
// bind_format_converter_run_launch.
std::expected<FormatConverterRunLaunch, McpError> McpManager::prepare_format_converter_run_launch(
    const std::filesystem::path& workspace) const {
  auto worker = converter_worker();
  if (!worker) return std::unexpected(converter_config_error(worker.error()));
  auto node = converter_node();
  if (!node) return std::unexpected(converter_config_error(node.error()));
  config::McpStdioServerConfig server;
  server.id = std::string(adapter::kFormatConverterServerId);
  server.command = node->string();
  server.args = {oxv::text::to_valid_utf8(worker->string()), "--stdio"};
  server.cwd = worker->parent_path().string();
  server.environment.inherit = {"PATH", "TMPDIR", "TEMP"};
  const std::array<const char*, 3> passed{"OXVANTIS_WORKSPACE", "OXVANTIS_CONVERTER_REQUEST_ID",
                                          "OXVANTIS_CONVERTER_PAIRING_DIR"};
  // A variable is referenced only if it is set now, since a reference to an environment variable
  // must find it set when the server starts.
  for (const char* name : passed) {
    if (oxv::settings::get(name)) {
      server.environment.variables.push_back({name, {config::SecretRef::Source::environment, name}});
    }
  }
  // The three tools that inspect are marked read-only; the one that converts keeps asking. Each
  // tool is named here, so a new worker tool needs its own entry to get a policy of its own.
  for (const char* tool : {"format_probe", "format_list", "format_validate"}) {
    server.tools.push_back({tool, config::McpApprovalPolicy::read_only});
  }
  server.tools.push_back({"format_convert", config::McpApprovalPolicy::ask});
  server.timeouts = {15000, 120000, 3000};
  server.startup = config::McpStartupMode::on_demand;
  server.approval = config::McpApprovalPolicy::ask;
  // Wrapping the server in a one-element configuration lets it pass the same validation as servers
  // from the other sources. The push copies it, because the original is moved into the launch
  // further down.
  config::McpConfig single;
  single.servers.push_back(server);
  if (auto valid = single.validate(); !valid) return std::unexpected(converter_config_error(valid.error()));

  std::error_code ec;
  const auto root = std::filesystem::canonical(workspace, ec);
  if (ec) {
    return std::unexpected(McpError("mcp_format_converter_workspace_invalid",
                                    fmt::format("cannot canonicalize format converter workspace {}: {}",
                                                workspace.string(), ec.message())));
  }
  FormatConverterRunLaunch launch;
  launch.configuration = std::move(server);
  // The values are copied now, so a later change of the program's environment does not alter a
  // launch that is already prepared. Unset variables are left out rather than passed as empty.
  for (const char* name : {"PATH", "TMPDIR", "TEMP", "TMP"}) {
    if (auto value = oxv::settings::get(name)) launch.environment.variables[name] = *value;
  }
  // The run's workspace comes from the argument in canonical form, not from the program's own
  // variable of that name.
  launch.environment.variables["OXVANTIS_WORKSPACE"] = root.string();
  for (const char* name : {"OXVANTIS_CONVERTER_REQUEST_ID", "OXVANTIS_CONVERTER_PAIRING_DIR"}) {
    if (auto value = oxv::settings::get(name)) launch.environment.variables[name] = *value;
  }
  launch.variables = launch.environment.variables;
  return launch;
}

// Registers the launch as the manager's server under the converter's id. Both refusals come before
// the first write, so a refused call leaves the state as it was.
std::expected<McpServerStatus, McpError> McpManager::bind_format_converter_run_launch(
    const FormatConverterRunLaunch& launch, const std::string& provider_digest) const {
  if (!converter_digest_valid(provider_digest)) {
    return std::unexpected(McpError("mcp_provider_digest_invalid", "format converter Tool Pack provider digest must be a SHA-256"));
  }
  // Held from the busy check to the last write; otherwise two runs could both find the id free and
  // the second would overwrite the first one's environment.
  std::lock_guard connect(connect_lock_);
  const std::string& id = launch.configuration.id;
  // An entry here marks the id as taken from bind until release, even if the server was never
  // connected or has failed since.
  bool busy = state_->run_environments.read_ignoring_poison()->contains(id);
  {
    // The inner scope drops this read guard before the same map is locked for writing below.
    auto statuses = state_->statuses.read_ignoring_poison();
    if (auto it = statuses->find(id); it != statuses->end()) {
      busy = busy || it->second.state == McpServerState::disabled || it->second.state == McpServerState::connecting ||
             it->second.state == McpServerState::connected;
    }
  }
  if (busy) {
    return std::unexpected(McpError("mcp_run_scoped_server_busy", fmt::format("MCP service {} already has an active run", id)));
  }
  // Tools and redactor left from an earlier run go first, so they are not paired with the new
  // configuration.
  clear_server_tools(*state_, id);
  clear_server_redactor(*state_, id);
  const auto status = McpServerStatus::initial(launch.configuration);
  (*state_->configurations.write_ignoring_poison())[id] = launch.configuration;
  (*state_->statuses.write_ignoring_poison())[id] = status;
  (*state_->provider_digests.write_ignoring_poison())[id] = provider_digest;
  (*state_->run_environments.write_ignoring_poison())[id] = launch.environment;
  {
    // Bind and release each advance the revision. The first run binds at 1 and releases at 2, and
    // the next binds at 3, so two runs do not share a number.
    auto revisions = state_->environment_revisions.write_ignoring_poison();
    (*revisions)[id] = converter_next_revision((*revisions)[id]);
  }
  return status;
}

// A failed disconnect is reported but does not stop the cleanup; the caller gets the error after
// the id has been freed.
std::optional<McpError> McpManager::release_format_converter_run_launch() const {
  std::lock_guard connect(connect_lock_);
  const std::string id(adapter::kFormatConverterServerId);
  std::optional<McpError> error;
  std::optional<McpServerState> state;
  {
    // The state is copied out so that the guard is gone before disconnect runs.
    auto statuses = state_->statuses.read_ignoring_poison();
    if (auto it = statuses->find(id); it != statuses->end()) state = it->second.state;
  }
  // A server with no status leaves the optional empty, which equals none of these states, so
  // nothing is disconnected. A failed server is still disconnected.
  if (state == McpServerState::connecting || state == McpServerState::connected || state == McpServerState::failed) {
    if (auto closed = disconnect(id); !closed) error = closed.error();
  }
  // Erased even after a failed disconnect: a remaining entry would make every later bind report
  // the id as busy. The configuration and the status stay in their maps.
  state_->run_environments.write_ignoring_poison()->erase(id);
  state_->provider_digests.write_ignoring_poison()->erase(id);
  {
    auto revisions = state_->environment_revisions.write_ignoring_poison();
    (*revisions)[id] = converter_next_revision((*revisions)[id]);
  }
  return error;
}

}  // namespace mcp::manager

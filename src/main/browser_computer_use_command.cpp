/*
 * Connecting a browser tool pack is a chain of checks followed by one launch. The project's policy
 * and lock must name the pack, the run must belong to the same project and session, and the
 * manifest must match the lock before its entry script is used. Everything the launch needs is
 * gathered into one request on the calling side. The blocking job then finds or installs the
 * browser runtime, prepares the bridge and hands it to the MCP manager, whose status is the reply.
 */
#include "main/browser_computer_use_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent/run/run_registry.h"
#include "artifact_store/store.h"
#include "main/agent_run_commands.h"
#include "main/browser_profile_commands.h"
#include "main/mcp_commands.h"
#include "main/module_commands.h"
#include "main/plugin_commands.h"
#include "mcp/browser_bridge.h"
#include "mcp/manager.h"
#include "module_market/browser_runtime.h"
#include "module_market/market_package_files.h"
#include "module_market/package_manifest.h"
#include "browser_profile/browser_profile.h"

namespace main_app {

namespace {

// 1 MiB, in step with the error text of bcu_read_manifest; change both together.
constexpr std::size_t kBcuManifestLimit = 1048576;

// T is a shared handle, so two things count as missing: no registered value, and a registered
// handle that is empty. The handle is returned by copy, which lets a job keep the object after the
// command body has returned.
template <class T>
oxv::Result<T> bcu_state(const CommandCall& call, std::string_view field) {
  auto* registered = call.app.state().try_get<T>();
  if (registered == nullptr || !*registered) {
    return oxv::fail(fmt::format("state not managed for field `{}` on command `{}`", field, call.command));
  }
  return *registered;
}

// The manifest's bytes, at most one byte more than the limit.
oxv::Result<std::string> bcu_read_manifest(const std::filesystem::path& path) {
  // Close-on-exec keeps the descriptor from leaking into child processes started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return oxv::fail("read Browser Tool Pack manifest failed: " + std::error_code(errno, std::generic_category()).message());
  }
  std::string out;
  char buffer[65536];
  // The condition is "up to and including the limit", so a file of exactly 1 MiB gets one more
  // read. With full 65536-byte blocks, 16 reads give 1048576 bytes; the 17th returns 0 and the
  // file is accepted, or returns data and the size check below refuses it. Memory stays bounded
  // whatever the file's size.
  while (out.size() <= kBcuManifestLimit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before close, which may overwrite errno and so change the reported cause.
      const int error = errno;
      ::close(fd);
      return oxv::fail("read Browser Tool Pack manifest failed: " + std::error_code(error, std::generic_category()).message());
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (out.size() > kBcuManifestLimit) return oxv::fail("Browser Tool Pack manifest exceeds 1 MiB");
  return out;
}

}  // namespace

// Decides on the text alone, without touching the disk. A path passes when it is relative, has no
// ".." segment and starts with neither "." nor a drive letter: "server/main.js" and
// "server//./main.js" pass, "../main.js", "./main.js", "/main.js" and "C:/main.js" do not.
bool browser_entrypoint_path_safe(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  bool first = true;
  bool named = false;
  std::size_t start = 0;
  // Walks the segments between slashes. For "a/b" the first turn has end 1 and segment "a", and
  // the second starts at 2 and ends at 3, the size, which stops the loop. The bound includes
  // path.size() so that a trailing slash, as in "a/", yields one last empty segment.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty()) {
      // Doubled and trailing slashes produce empty segments, which do not change where the path
      // leads.
      if (end == path.size()) break;
      continue;
    }
    // Refused wherever it stands, even in "a/../b", which would stay inside the folder.
    if (segment == "..") return false;
    if (segment == ".") {
      if (first) return false;
      continue;
    }
    // A drive prefix matters just in the first segment, so "a/c:x" is not refused by this test.
    if (first && segment.size() >= 2 && segment[1] == ':' &&
        ((segment[0] >= 'a' && segment[0] <= 'z') || (segment[0] >= 'A' && segment[0] <= 'Z'))) {
      return false;
    }
    first = false;
    named = true;
    if (end == path.size()) break;
  }
  return named;
}

void add_browser_computer_use_command(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["browser_computer_use_connect"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    // State and services are looked up before the policy is read, so a missing one is reported
    // ahead of any project error.
    const module_market::ModuleStore modules = modules_state(call);
    OXV_TRY(const SharedRunRegistry runs, bcu_state<SharedRunRegistry>(call, "runs"));
    OXV_TRY(const SharedMcpManager manager, bcu_state<SharedMcpManager>(call, "manager"));
    OXV_TRY(const auto host, plugin_service_host(call));
    OXV_TRY(const std::string project_id, arg<std::string>(call, "projectId"));
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string run_id, arg<std::string>(call, "runId"));
    OXV_TRY(const std::vector<std::string> allowed_origins, arg<std::vector<std::string>>(call, "allowedOrigins"));
    OXV_TRY(const std::optional<bool> install_on_demand, arg<std::optional<bool>>(call, "installRuntimeOnDemand"));
    OXV_TRY(const std::optional<std::string> profile_id, arg<std::optional<std::string>>(call, "profileId"));

    // Both services and their in-flight guards are kept until the job has finished.
    OXV_TRY(const auto artifacts, plugin_runtime::resolve_plugin_service_as<artifact_store::ArtifactStore>(*host, "service.artifacts"));
    OXV_TRY(const auto profiles,
            plugin_runtime::resolve_plugin_service_as<browser_profile::ProfileStore>(*host, "service.browser_profiles"));
    OXV_TRY(const auto policy, modules.project_policy_get(project_id));
    const auto& packs = policy.policy.allowed_tool_pack_ids;
    if (std::find(packs.begin(), packs.end(), kBrowserToolPackId) == packs.end()) {
      return oxv::fail("Browser Tool Pack is not enabled for this project");
    }
    const auto& entries = policy.lock.entries;
    // Being enabled in the policy is not enough: the lock entry supplies the version and digest
    // that the rest of the command relies on.
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [](const module_market::AgentLockEntry& e) { return e.module_id == kBrowserToolPackId; });
    if (entry == entries.end()) return oxv::fail("Browser Tool Pack is missing from the project lock");
    OXV_TRY(const auto health, modules.module_health(std::string(kBrowserToolPackId)));
    if (!health.empty() && !health.front().executable) {
      return oxv::fail(fmt::format("Browser Tool Pack is unavailable ({})", health.front().state));
    }
    const auto state = runs->state(run_id);
    if (!state) return oxv::fail("agent run not found or expired");
    const auto& scope = state->spec.scope;
    // A run whose scope lacks a project or a session counts as a mismatch; both must be present
    // and equal to the arguments.
    if (!scope.project_id || *scope.project_id != project_id || !scope.session_id || *scope.session_id != session_id) {
      return oxv::fail("browser run scope does not match project/session");
    }
    // The pack runs from a copy in a folder only this program writes, and everything below is read and
    // checked from that copy: the entry script checked is the one that runs.
    OXV_TRY(const std::filesystem::path pack_dir,
            module_market::copy_market_package_to_run(
                modules.root(), kBrowserToolPackId, entry->version,
                modules.root() / "market" / "tool_pack" / std::string(kBrowserToolPackId) / entry->version));
    OXV_TRY(const std::string text, bcu_read_manifest(pack_dir / "agent.json"));
    auto manifest = module_market::manifest_from_json_text(text);
    if (!manifest) return oxv::fail("decode Browser Tool Pack manifest failed: " + manifest.error());
    // Id, version and digest must all equal the lock's, so a pack whose manifest differs from what
    // the project locked is not started.
    if (manifest->module_id != kBrowserToolPackId || manifest->version != entry->version || manifest->sha256 != entry->sha256) {
      return oxv::fail("Browser Tool Pack manifest does not match project lock");
    }
    if (!manifest->entrypoint) return oxv::fail("Browser Tool Pack has no MCP entrypoint");
    if (manifest->entrypoint->kind != "mcp_process") return oxv::fail("Browser Tool Pack entrypoint is not an MCP process");
    // Must come before the path is joined to pack_dir below: joining with an absolute path would
    // drop pack_dir altogether, and ".." would lead out of it.
    if (!browser_entrypoint_path_safe(manifest->entrypoint->path)) {
      return oxv::fail("Browser Tool Pack entrypoint path is unsafe");
    }
    OXV_TRY(const std::filesystem::path quarantine, artifacts.service->quarantine_dir(project_id, session_id));

    mcp::browser_bridge::BrowserBridgeRequest request;
    request.entrypoint = pack_dir / manifest->entrypoint->path;
    // Taken from the manifest and passed along with the path, so the bridge has the digest that
    // belongs to this entry script.
    request.entrypoint_sha256 = manifest->entrypoint->sha256;
    request.project_id = project_id;
    request.host_session_id = session_id;
    request.run_id = run_id;
    request.quarantine_dir = quarantine;
    request.allowed_origins = allowed_origins;
    // Milliseconds: 30 s for a call and 3 s for shutdown.
    request.call_timeout_ms = 30000;
    request.shutdown_timeout_ms = 3000;
    // The permission is demanded only when a profile is asked for; a call without "profileId"
    // needs none and leaves request.profile_dir as it was. The check stands before the profile is
    // resolved, so a pack without the permission never causes a lookup.
    if (profile_id) {
      const auto& permissions = manifest->permissions;
      if (std::find(permissions.begin(), permissions.end(), "browser_profile_persist") == permissions.end()) {
        return oxv::fail("Browser Tool Pack does not grant browser_profile_persist permission");
      }
      OXV_TRY(request.profile_dir, profiles.service->resolve(project_id, *profile_id));
    }

    // Copied because `entry` points into `policy`, a local of this body, while the job holds its
    // own values.
    const std::string digest = entry->sha256;
    // Leaving the argument out means no installation: the command then works with a runtime that
    // is already there or fails with the text below.
    const bool install = install_on_demand.value_or(false);
    // The command that installs the runtime, ready to send as it stands.
    const std::string not_installed =
        "browser_runtime_not_installed; install it with browser_runtime_install " +
        oxv::json::compact(oxv::Json{{"projectId", project_id}}) + " (or connect with \"installRuntimeOnDemand\": true)";
    // The lambda is mutable because the request is moved on into the bridge, which makes it good
    // for a single run. The manager is captured as a shared handle and so stays alive for the job.
    return run_blocking([request = std::move(request), digest, manager, install,
                         not_installed]() mutable -> oxv::Result<oxv::Json> {
      std::optional<browser_runtime::InstalledBrowserRuntime> runtime;
      if (install) {
        OXV_TRY(runtime, browser_runtime::install());
      } else {
        // Asked inside the job, at the moment of launch, so a runtime installed since the command
        // was sent is still found.
        runtime = browser_runtime::current_runtime();
        if (!runtime) return oxv::fail(not_installed);
      }
      // Both branches above have filled `runtime` or returned, so it can be dereferenced here.
      auto launch = mcp::browser_bridge::prepare_browser_bridge_with_runtime(std::move(request), std::move(*runtime));
      if (!launch) return oxv::fail(launch.error().to_string());
      // The digest given to the manager is the one from the project lock, which the manifest was
      // compared with above.
      auto status = manager->connect_browser_launch(*launch, digest);
      if (!status) return oxv::fail(status.error().to_string());
      return status->to_json();
    });
  };
}

}  // namespace main_app

// The module store: the one folder tree (the application home) in which the market keeps installed
// market packages, the revocation list, the user's agent pins and every project's agent policy and lock.
// ModuleStore is a small handle on that tree, its root and a store-wide mutex that every writer of the
// tree takes; copies of a handle share the mutex. Start-up registers the process's store as a shared
// value; the IPC commands of the market and the plugin host work through it.
//
// Writers (pins, policies, installs, rollback, hydration...) take the mutex for their whole run with
// lock(); it is not re-entrant. Readers (the installed-module index, module health, revocation status)
// take no lock: every record file is replaced whole by a rename, so they see an old or a new file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lock.h"
#include "common/result.h"
#include "module_market/market_records.h"
#include "module_market/module_health.h"
#include "module_market/project_policy.h"

namespace module_market {

// Wall-clock milliseconds since the Unix epoch (0 before it): the clock of every record of the market.
uint64_t now_ms();

// Module id -> receipt of every module that counts as installed.
using InstalledModuleIndex = std::map<std::string, InstalledModuleReceipt, std::less<>>;

class ModuleStore {
 public:
  // A store at `root` with a fresh mutex of its own: two stores made this way do not exclude each other,
  // even on the same folder. Touches nothing on disk.
  explicit ModuleStore(std::filesystem::path root);
  // The store at the application home: OXVANTIS_HOME as it is, else ".oxvantis" in HOME, else in
  // USERPROFILE, else in ".".
  static ModuleStore default_store();

  const std::filesystem::path& root() const { return root_; }

  // Waits for the store-wide mutex; "module store lock poisoned" when a holder was unwound by an
  // exception, before anything is touched.
  oxv::Result<oxv::Mutex<>::Guard> lock() const;

  // ---- Market modules left out of this process ----
  // Start-up leaves out an installed market module that does not load (a damaged or half-installed
  // folder) instead of failing as a whole; module health reports it with its cause until an install or
  // uninstall of the module clears the note. Shared by every copy of this handle.
  void note_market_module_left_out(std::string module_id, std::string cause) const;
  void clear_market_module_left_out(std::string_view module_id) const;
  std::map<std::string, std::string, std::less<>> market_modules_left_out() const;

  // ---- Installed modules (no lock taken) ----

  // The built-in modules of the official catalog ("embedded_official" receipts) and every market module
  // with a valid active receipt, a built-in id winning over a market folder of the same name. Built anew
  // on every call; the first error of reading the market tree fails it whole.
  oxv::Result<InstalledModuleIndex> installed_module_index() const;
  // The same, except that a market module whose folder cannot be read is left out of the index and
  // its error noted in `unreadable` (module id -> error) instead of failing the whole index.
  oxv::Result<InstalledModuleIndex> installed_module_index(std::map<std::string, std::string, std::less<>>& unreadable) const;

  // ---- Health and revocations (no lock taken; nothing is written) ----

  // One line per official catalog module in catalog order, or the line of `module_id` only ("unknown
  // module_id: <id>" when the catalog has none). Fails with the index's or the revocation list's error.
  oxv::Result<std::vector<ModuleHealthStatus>> module_health(const std::optional<std::string>& module_id) const;
  // "security/revocations.json"; no regular file there is an empty list.
  oxv::Result<ModuleRevocationList> load_revocations() const;
  // Whether the installed version of `module_id` (any version when not installed) has a revocation.
  oxv::Result<ModuleRevocationStatus> module_revocation_status(std::string_view module_id) const;

  // ---- Project agent policies (project_policy.h) ----

  // "projects/<id>/agent-policy.json" and "projects/<id>/agent-lock.json"; the id already checked.
  std::filesystem::path project_policy_path(std::string_view project_id) const;
  std::filesystem::path project_lock_path(std::string_view project_id) const;

  // Takes the lock and loads. The first load of a project writes both files; a load that prunes or
  // migrates the policy rewrites both; a missing lock is rebuilt alone; otherwise nothing is written.
  oxv::Result<ProjectAgentPolicyResult> project_policy_get(std::string_view project_id) const;
  // The load itself; the caller holds the lock.
  oxv::Result<ProjectAgentPolicyResult> project_policy_load(std::string_view project_id) const;
  // Takes the lock and saves.
  oxv::Result<ProjectAgentPolicyResult> project_policy_set(ProjectAgentPolicy policy) const;
  // Normalises and checks the whole policy, rebuilds the lock and writes both files; a refusal writes
  // nothing. The caller holds the lock.
  oxv::Result<ProjectAgentPolicyResult> project_policy_save(ProjectAgentPolicy policy) const;
  // Switches one catalog agent on (with its packaged ancestors and their delegation rules) or off (with
  // coordinators left without an enabled agent), recomputes the tool packs agents bring, and saves.
  oxv::Result<ProjectAgentPolicyResult> project_agent_set_enabled(std::string_view project_id,
                                                                  std::string_view agent_id, bool enabled) const;
  // The lock of a policy as the installed modules resolve it now; the caller holds the lock.
  oxv::Result<ProjectAgentLock> build_project_lock(const ProjectAgentPolicy& policy) const;
  // Removes "projects/<id>" with everything below it (a link there is removed itself, never followed):
  // true when something was there, false when nothing was.
  oxv::Result<bool> project_remove_metadata(std::string_view project_id) const;

  // ---- Admission (no lock taken; nothing is written) ----

  // Whether the agent (trimmed) may run in the project; the first refusal's text.
  oxv::Status project_agent_runtime_check(const ProjectAgentPolicyResult& policy, std::string_view agent_id) const;
  // Whether `source` may hand work to `target` in the project: the project's rule, then both agents'
  // runtime checks.
  oxv::Status project_agent_delegation_check(const ProjectAgentPolicyResult& policy, std::string_view source,
                                             std::string_view target) const;
  // The locked package that executes an admitted agent.
  oxv::Result<DelegationExecutor> resolve_executor(const ProjectAgentPolicyResult& policy,
                                                   std::string_view agent_id) const;

 private:
  std::filesystem::path root_;
  std::shared_ptr<oxv::Mutex<>> lock_;
  std::shared_ptr<oxv::Mutex<std::map<std::string, std::string, std::less<>>>> left_out_;
};

}  // namespace module_market

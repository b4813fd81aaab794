// The maker of one run's commands' namespaces (common/command_scope.h): a short-lived child of this
// process that joins the holder's namespaces (common/namespace_holder.h), makes a mount and an IPC
// namespace of the run's own there and sends them back with the scratch folder. make_command_scope()
// prepares its plan and forks it.
//
// After fork(): the maker and its child run in copies of the program's threaded process, on raw system
// calls and what the plan holds (scripts/check_after_fork.py).
#pragma once
#include <vector>

namespace oxv::process {

struct ScopeReport {
  int kind;  // kScopeReady or kScopeFailed
  int step;  // a ScopeStep when failed
  int error;
  int home_overlay;
};
inline constexpr int kScopeReady = 2;
inline constexpr int kScopeFailed = 3;

enum ScopeStep : int {
  kScopeJoin = 1,
  kScopeUnshare,
  kScopeClone,
  kScopeReadOnly,
  kScopeTmp,
  kScopeHome,
  kScopePlace,
  kScopeDev,
  kScopeNamespaceFiles,
};

inline constexpr const char* kScopeDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};
inline constexpr int kScopeDeviceCount = sizeof(kScopeDevices) / sizeof(kScopeDevices[0]);

// A folder to place in the namespace: where it goes and the folders to make above it first (only those
// in a scratch folder can be made; the rest exist already).
struct ScopeTarget {
  const char* path;
  std::vector<const char*> above;
};

struct ScopeForkPlan {
  bool user_namespace;
  int user_ns;
  int mount_ns;
  int pid_ns;
  int report;  // write end
  std::vector<ScopeTarget> writable;
  const ScopeTarget* home = nullptr;
  const char* overlay_options;  // lowerdir, upperdir and workdir in the staging folder
  std::vector<const char*> rehidden;  // the hidden folders in the home's staged view
  std::vector<ScopeTarget> tmp_folders;
  std::vector<ScopeTarget> kept;
  const char* device_paths[kScopeDeviceCount];
  int* writable_fds;  // room for one descriptor per writable folder
  int* kept_fds;      // and per kept one
};

inline constexpr const char* kScopeStage = "/tmp/.oxvantis-scope";
inline constexpr const char* kScopeStageTmp = "/tmp/.oxvantis-scope/tmp";
inline constexpr const char* kScopeStageShm = "/tmp/.oxvantis-scope/shm";
inline constexpr const char* kScopeStageUpper = "/tmp/.oxvantis-scope/upper";
inline constexpr const char* kScopeStageWork = "/tmp/.oxvantis-scope/work";
inline constexpr const char* kScopeStageLower = "/tmp/.oxvantis-scope/lower";
inline constexpr const char* kScopeStageView = "/tmp/.oxvantis-scope/view";

// The maker's life, from its fork to its end.
[[noreturn]] void scope_maker(const ScopeForkPlan& plan);

}  // namespace oxv::process

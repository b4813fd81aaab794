// The two processes of the commands' namespace holder (common/namespace_holder.h): the holder's parent,
// a child of this process that makes the namespaces, forks their init and ends it when this process
// ends; and the init itself, which sets the mounts up, sends the namespaces back and then ends what it
// adopts. start_namespace_holder() prepares their plan and forks the first.
//
// After fork(): both run their whole life in copies of the program's threaded process, on raw system
// calls and what the plan holds (scripts/check_after_fork.py).
#pragma once
#include <sys/types.h>

#include <vector>

namespace oxv::process {

// One record on the holder's report pipe.
struct HolderReport {
  int kind;  // kHolderPid, kHolderReady or kHolderFailed
  int step;  // a HolderStep when failed
  int error;
  int pid;
};
inline constexpr int kHolderPid = 1;
inline constexpr int kHolderReady = 2;
inline constexpr int kHolderFailed = 3;

enum HolderStep : int {
  kStepUserNamespace = 1,
  kStepIdentityMaps,
  kStepNamespaces,
  kStepFork,
  kStepPrivateMounts,
  kStepProc,
  kStepHide,
  kStepReadOnly,
  kStepKernelFiles,
  kStepNamespaceFiles,
  kStepPin,
};

// Everything the holder's two processes use, made before the fork.
struct HolderForkPlan {
  bool user_namespace;
  bool root;  // the commands run as the machine's root
  const char* uid_map;
  const char* gid_map;
  std::vector<const char*> pinned;
  std::vector<const char*> guarded;
  std::vector<const char*> hidden;
  std::vector<const char*> read_only;
  std::vector<const char*> writable;
  pid_t parent;
  int report;   // write end
  int control;  // read end
  int ack;      // write end
};

// The holder's parent, from its fork to its end.
[[noreturn]] void holder_outer(const HolderForkPlan& plan);

}  // namespace oxv::process

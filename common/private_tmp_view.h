// The view of the file system a program of the program's own starts with when it has a private /tmp
// (SpawnOptions::private_tmp), and its own network namespace (SpawnOptions::private_network): made in the
// started program's copy, before its exec, from a plan common/private_tmp.h prepares before the fork.
// The command's steps (common/forked_command.h) and the trial of private_tmp_refusal() make it.
//
// After fork(): what is declared here runs in a forked copy of the program's threaded process: raw system
// calls only, on what the plan holds (scripts/check_after_fork.py).
#pragma once

namespace oxv::process {

// What a command with a private temporary folder (SpawnOptions::private_tmp) does before everything
// else in its copy, prepared before the fork: the view of the file system it starts with, one mount per
// entry, a folder's entry before those of the folders inside it. Once the namespace is made, the sources
// are opened there and reached through those descriptors ("/proc/self/fd/N"), so a folder below /tmp is
// still found once another stands over /tmp, and a folder to keep below a read-only or hidden one is
// bound as it is, writable (a descriptor opened before would name a mount of the namespace left, which
// the kernel does not bind from).
enum ViewKind : unsigned char {
  kViewCover,     // /tmp or /var/tmp: the private folder stands over it
  kViewHide,      // an empty folder, read-only once the view is made
  kViewReadOnly,  // the folder itself, read-only (passed over where it is not there to protect)
  kViewRead,      // an input: seen where it is, read-only
  kViewKeep,      // a work folder (or file): seen where it is, as it is
};
struct ViewEntry {
  const char* source = nullptr;  // what is bound there (none for kViewHide)
  char* target = nullptr;        // a writable copy of the path: the folders above it are made in place
  ViewKind kind = kViewKeep;
  bool file = false;
};
inline constexpr int kViewMaxEntries = 96;
struct PrivateTmpPlan {
  bool user_namespace = false;  // false: this process makes mount namespaces itself
  const char* uid_map = nullptr;
  const char* gid_map = nullptr;
  ViewEntry entries[kViewMaxEntries];
  int entry_count = 0;
};

enum PrivateTmpStep : int {
  kTmpStepUserNamespace = 1,
  kTmpStepIdentityMaps,
  kTmpStepMountNamespace,
  kTmpStepPrivateMounts,
  kTmpStepCover,
  kTmpStepKeep,
  kTmpStepNetwork,
  kTmpStepLoopback,
  kTmpStepHide,
  kTmpStepReadOnly,
};

// Set in a failed start's errno when the private temporary folder could not be set up; the step is in
// the bits above the errno.
inline constexpr int kPrivateTmpFailed = 1 << 25;
inline constexpr int kPrivateTmpStepShift = 16;

// Makes the mount namespace of the plan; 0, or the errno with the step in `step`.
int process_enter_private_tmp(const PrivateTmpPlan& plan, int& step);

// Brings up the loopback interface of the network namespace just made, which the kernel makes down: the
// program's processes there then meet on 127.0.0.1, which no process outside reaches. 0 or the errno.
int process_loopback_up();

// The trial of private_tmp_refusal(): makes the plan's view, writes the outcome (the errno, then the
// step; two ints) on `report` and leaves.
[[noreturn]] void private_tmp_trial(const PrivateTmpPlan& plan, int report);

}  // namespace oxv::process

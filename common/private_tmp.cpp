#include "common/private_tmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "common/command_sandbox.h"
#include "common/fs.h"
#include "common/process_orphans.h"

namespace oxv::process {
namespace {

std::string private_tmp_os_error(int err) { return std::system_category().message(err); }

}  // namespace

const char* private_tmp_step_text(int step) {
  switch (step) {
    case kTmpStepUserNamespace: return "unshare(CLONE_NEWUSER)";
    case kTmpStepIdentityMaps: return "uid_map/gid_map";
    case kTmpStepMountNamespace: return "unshare(CLONE_NEWNS)";
    case kTmpStepPrivateMounts: return "mount --make-rprivate /";
    case kTmpStepCover: return "mount --bind over /tmp";
    case kTmpStepKeep: return "mount --bind of a work folder";
    case kTmpStepNetwork: return "unshare(CLONE_NEWNET)";
    case kTmpStepLoopback: return "ioctl(SIOCSIFFLAGS) up on lo";
    case kTmpStepHide: return "mount -t tmpfs over a hidden folder";
    case kTmpStepReadOnly: return "mount -o bind,ro";
  }
  return "start";
}

Result<void> process_prepare_private_tmp(const SpawnOptions& options, const std::string& program,
                                         PreparedPrivateTmp& prepared) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const stdfs::path folder = stdfs::canonical(*options.private_tmp, ec);
  if (ec || !stdfs::is_directory(folder, ec))
    return oxv::fail(fmt::format("private temporary folder {}: {}", options.private_tmp->string(),
                                 private_tmp_os_error(ec ? ec.value() : ENOTDIR)));
  PrivateTmpPlan& plan = prepared.plan;
  plan.user_namespace = namespaces_need_user_namespace();
  prepared.uid_map = fmt::format("{0} {0} 1", ::geteuid());
  prepared.gid_map = fmt::format("{0} {0} 1", ::getegid());
  plan.uid_map = prepared.uid_map.c_str();
  plan.gid_map = prepared.gid_map.c_str();
  // /var/tmp may be a link to /tmp, or missing: each folder as the kernel resolves it, once.
  std::vector<std::string> targets;
  for (const char* shared : {"/tmp", "/var/tmp"}) {
    const stdfs::path resolved = stdfs::canonical(shared, ec);
    if (ec || !stdfs::is_directory(resolved, ec)) continue;
    if (std::find(targets.begin(), targets.end(), resolved.string()) == targets.end()) targets.push_back(resolved.string());
  }
  for (const auto& target : targets) prepared.entries.push_back({folder.string(), target, kViewCover, false});
  // While the program's commands run in their namespace, the start is shielded like them: the program's
  // folders and the application home read-only, every instance's private area and the program's hidden
  // folders empty; only what it is given is seen (common/command_sandbox.h).
  const std::optional<SandboxPlan> shield = command_sandbox_plan();
  const auto covered = [&](const stdfs::path& path) {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& target) { return oxv::fs::is_within(path, target); });
  };
  const auto add = [&](const stdfs::path& given, ViewKind kind) -> Result<void> {
    const stdfs::path resolved = stdfs::canonical(given, ec);
    if (ec) return oxv::fail(fmt::format("work folder {}: {}", given.string(), ec.message()));
    // Without a shield only what lies below the covered folders needs seeing again.
    if (!shield && !covered(resolved)) return {};
    // Kept whole, /tmp would be the shared folder again.
    if (std::find(targets.begin(), targets.end(), resolved.string()) != targets.end())
      return oxv::fail(fmt::format("work folder {} is a shared temporary folder itself", resolved.string()));
    const bool file = !stdfs::is_directory(resolved, ec);
    prepared.entries.push_back({resolved.string(), resolved.string(), kind, file});
    return {};
  };
  for (const auto& keep : options.private_tmp_keep) OXV_TRY_VOID(add(keep, kViewKeep));
  for (const auto& input : options.private_tmp_read) OXV_TRY_VOID(add(input, kViewRead));
  // The private folder is seen at its own path too, where the child's TMPDIR names it.
  OXV_TRY_VOID(add(folder, kViewKeep));
  // The program runs from where it is (a script finds its siblings there): kept below /tmp as it is,
  // elsewhere seen read-only.
  if (const stdfs::path file = stdfs::canonical(program, ec); !ec) {
    const bool beside_shared =
        std::find(targets.begin(), targets.end(), file.parent_path().string()) != targets.end();
    const stdfs::path place = beside_shared ? file : file.parent_path();
    OXV_TRY_VOID(add(place, covered(place) ? kViewKeep : kViewRead));
  }
  if (shield) {
    for (const auto& hidden : shield->hidden) {
      struct stat st {};
      if (::lstat(hidden.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        prepared.entries.push_back({{}, hidden.string(), kViewHide, false});
    }
    for (const auto& read_only : shield->read_only) {
      struct stat st {};
      if (::lstat(read_only.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        prepared.entries.push_back({read_only.string(), read_only.string(), kViewReadOnly, false});
    }
  }
  // A folder before those inside it; on one path the more open view last, so it is the one seen.
  std::stable_sort(prepared.entries.begin(), prepared.entries.end(), [](const auto& a, const auto& b) {
    const stdfs::path pa(a.target), pb(b.target);
    if (pa != pb) return pa < pb;
    return a.kind < b.kind;
  });
  prepared.entries.erase(std::unique(prepared.entries.begin(), prepared.entries.end(),
                                     [](const auto& a, const auto& b) { return a.target == b.target && a.kind == b.kind; }),
                         prepared.entries.end());
  if (prepared.entries.size() > static_cast<std::size_t>(kViewMaxEntries))
    return oxv::fail(fmt::format("more than {} folders to bind", kViewMaxEntries));
  for (std::size_t i = 0; i < prepared.entries.size(); ++i) {
    auto& entry = prepared.entries[i];
    plan.entries[i] = {entry.kind == kViewHide ? nullptr : entry.source.c_str(), entry.target.data(), entry.kind,
                       entry.file};
  }
  plan.entry_count = static_cast<int>(prepared.entries.size());
  return {};
}

std::optional<std::string> private_tmp_refusal() {
  static std::mutex lock;
  static std::unordered_map<uid_t, std::optional<std::string>> known;
  const uid_t uid = ::geteuid();
  std::lock_guard guard(lock);
  if (auto it = known.find(uid); it != known.end()) return it->second;
  // A child tries what such a start does, /tmp bound over itself, an empty folder over it and a system
  // folder made read-only; its copy of this process goes with it.
  PrivateTmpPlan plan;
  plan.user_namespace = namespaces_need_user_namespace();
  const std::string uid_map = fmt::format("{0} {0} 1", ::geteuid());
  const std::string gid_map = fmt::format("{0} {0} 1", ::getegid());
  plan.uid_map = uid_map.c_str();
  plan.gid_map = gid_map.c_str();
  std::string tmp = "/tmp", hidden = "/tmp", system = "/usr";
  plan.entries[0] = {"/tmp", tmp.data(), kViewCover, false};
  plan.entries[1] = {nullptr, hidden.data(), kViewHide, false};
  plan.entries[2] = {"/usr", system.data(), kViewReadOnly, false};
  plan.entry_count = 3;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fmt::format("pipe: {}", private_tmp_os_error(errno));
  int fork_error = 0;
  const pid_t pid = owned_fork([&] { private_tmp_trial(plan, report[1]); }, fork_error);
  ::close(report[1]);
  std::optional<std::string> refusal;
  if (pid < 0) {
    refusal = fmt::format("fork: {}", private_tmp_os_error(fork_error));
  } else {
    int outcome[2] = {0, 0};
    ssize_t got;
    while ((got = ::read(report[0], outcome, sizeof(outcome))) < 0 && errno == EINTR) {
    }
    owned_reap(pid);
    if (got != static_cast<ssize_t>(sizeof(outcome))) refusal = "the trial process ended without an answer";
    else if (outcome[0] != 0)
      refusal = fmt::format("{}: {}", private_tmp_step_text(outcome[1]), private_tmp_os_error(outcome[0]));
  }
  ::close(report[0]);
  known.emplace(uid, refusal);
  return refusal;
}

}  // namespace oxv::process

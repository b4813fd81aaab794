#include "common/command_scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "common/descriptor_passing.h"
#include "common/forked_steps.h"
#include "common/fs.h"
#include "common/process_orphans.h"
#include "common/scope_maker_process.h"
#include "common/settings.h"
#include "common/text.h"

namespace oxv::process {
namespace {

namespace stdfs = std::filesystem;

std::string scope_os_error(int err) { return std::system_category().message(err); }

// The mount and IPC namespace of one run's commands, made from the holder's mount namespace (inside its
// user namespace when there is one): everything read-only but the folders to write, /tmp and /var/tmp a
// scratch folder of their own, /dev/shm another, /dev only the harmless devices and a pty instance of
// its own, and the home folder an overlay whose changes land in the scratch.
struct ScopeMountPlan {
  int user_ns = -1;  // the holder's (-1: none is used)
  int mount_ns = -1;
  int pid_ns = -1;
  std::vector<std::filesystem::path> writable;  // canonical existing folders, a folder before those inside it
  std::optional<std::filesystem::path> home;    // canonical; none: the home stays read-only
  std::vector<std::filesystem::path> hidden;    // the plan's hidden folders, hidden again in the home's view
  std::vector<std::filesystem::path> tmp_folders;  // made in the scratch /tmp (a TMPDIR below it)
  // Read-only folders below /tmp or /var/tmp seen where they are all the same (the program's own).
  std::vector<std::filesystem::path> kept;
};

struct ScopeHandles {
  int mount_ns = -1;
  int ipc_ns = -1;
  // false: the kernel refused the overlay, and the home is an empty scratch folder instead.
  bool home_overlay = false;
  // The folder that holds the scratch, in the commands' mount namespace (a descriptor opened with
  // O_PATH): "upper" (what they wrote in the home), "tmp" (their /tmp and /var/tmp) and "shm".
  int scratch = -1;
};

const char* scope_step_text(int step) {
  switch (step) {
    case kScopeJoin: return "setns";
    case kScopeUnshare: return "unshare(CLONE_NEWNS|CLONE_NEWIPC)";
    case kScopeClone: return "open_tree";
    case kScopeReadOnly: return "mount_setattr -o ro";
    case kScopeTmp: return "mount tmpfs /tmp";
    case kScopeHome: return "mount the home folder";
    case kScopePlace: return "move_mount";
    case kScopeDev: return "mount /dev";
    case kScopeNamespaceFiles: return "/proc/self/ns";
  }
  return "start";
}

// The folders above `path` that lie below one of the scratch folders, outermost first.
std::vector<std::string> scope_folders_above(const std::filesystem::path& path,
                                             const std::vector<std::filesystem::path>& scratch) {
  std::vector<std::string> above;
  std::filesystem::path at;
  for (const auto& part : path.parent_path()) {
    at /= part;
    for (const auto& root : scratch)
      if (at != root && oxv::fs::is_within(at, root)) {
        above.push_back(at.string());
        break;
      }
  }
  return above;
}

// Makes the namespaces; the error names the step the kernel refused and why.
Result<ScopeHandles> make_command_scope(const ScopeMountPlan& plan) {
  ScopeForkPlan fork_plan{};
  fork_plan.user_namespace = plan.user_ns >= 0;
  fork_plan.user_ns = plan.user_ns;
  fork_plan.mount_ns = plan.mount_ns;
  fork_plan.pid_ns = plan.pid_ns;
  // Every text the maker uses lives here until it has answered.
  std::deque<std::string> paths;
  std::deque<std::vector<std::string>> aboves;
  std::vector<std::filesystem::path> scratch{"/tmp", "/var/tmp"};
  if (plan.home) scratch.push_back(*plan.home);
  const auto target = [&](const std::filesystem::path& path) {
    ScopeTarget made;
    made.path = paths.emplace_back(path.string()).c_str();
    for (const auto& folder : aboves.emplace_back(scope_folders_above(path, scratch))) made.above.push_back(folder.c_str());
    return made;
  };
  for (const auto& path : plan.writable) fork_plan.writable.push_back(target(path));
  std::vector<int> writable_fds(plan.writable.size(), -1);
  fork_plan.writable_fds = writable_fds.data();
  for (const auto& path : plan.kept) fork_plan.kept.push_back(target(path));
  std::vector<int> kept_fds(plan.kept.size(), -1);
  fork_plan.kept_fds = kept_fds.data();
  for (const auto& path : plan.tmp_folders) fork_plan.tmp_folders.push_back(target(path));
  ScopeTarget home_target;
  std::string overlay_options;
  if (plan.home) {
    home_target = target(*plan.home);
    fork_plan.home = &home_target;
    overlay_options = fmt::format("lowerdir={},upperdir={},workdir={}{}", kScopeStageLower, kScopeStageUpper,
                                  kScopeStageWork, fork_plan.user_namespace ? ",userxattr" : "");
    for (const auto& hidden : plan.hidden) {
      if (!oxv::fs::is_within(hidden, *plan.home) || hidden == *plan.home) continue;
      const auto below = hidden.lexically_relative(*plan.home);
      fork_plan.rehidden.push_back(paths.emplace_back((std::filesystem::path(kScopeStageView) / below).string()).c_str());
    }
  }
  fork_plan.overlay_options = overlay_options.c_str();
  std::string device_texts[kScopeDeviceCount];
  for (int i = 0; i < kScopeDeviceCount; ++i) {
    device_texts[i] = std::string("/dev/") + kScopeDevices[i];
    fork_plan.device_paths[i] = device_texts[i].c_str();
  }

  int report[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, report) != 0)
    return oxv::fail(fmt::format("socketpair: {}", scope_os_error(errno)));
  fork_plan.report = report[1];
  int fork_error = 0;
  const pid_t maker = owned_fork([&fork_plan] { scope_maker(fork_plan); }, fork_error);
  ::close(report[1]);
  if (maker < 0) {
    ::close(report[0]);
    return oxv::fail(fmt::format("fork: {}", scope_os_error(fork_error)));
  }
  ScopeHandles handles;
  std::string failure;
  pollfd watch{report[0], POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&watch, 1, 10000)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) {
    failure = "the commands' namespace was not made in time";
    ::kill(maker, SIGKILL);
  } else {
    ScopeReport record{};
    int namespaces[3] = {-1, -1, -1};
    const ssize_t got = descriptor_passing::receive(report[0], &record, sizeof(record), namespaces, 3);
    if (got != static_cast<ssize_t>(sizeof(record))) {
      failure = "the maker of the commands' namespace ended";
    } else if (record.kind == kScopeReady && namespaces[0] >= 0 && namespaces[1] >= 0 && namespaces[2] >= 0) {
      handles.mount_ns = namespaces[0];
      handles.ipc_ns = namespaces[1];
      handles.scratch = namespaces[2];
      handles.home_overlay = record.home_overlay != 0;
      namespaces[0] = namespaces[1] = namespaces[2] = -1;
    } else if (record.kind == kScopeReady) {
      failure = "the maker of the commands' namespace sent no namespaces";
    } else {
      failure = fmt::format("{}: {}", scope_step_text(record.step), scope_os_error(record.error));
    }
    for (int& fd : namespaces) process_close_fd(fd);
  }
  ::close(report[0]);
  owned_reap(maker);
  if (!failure.empty()) return oxv::fail(failure);
  return handles;
}

}  // namespace


Result<std::vector<stdfs::path>> command_writable_setting() {
  std::vector<stdfs::path> folders;
  const auto value = oxv::settings::get_trimmed(kCommandWritableSetting);
  if (!value) return folders;
  std::string_view rest = *value;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string entry(oxv::text::trim(rest.substr(0, colon)));
    if (!entry.empty()) {
      if (entry.front() != '/')
        return oxv::fail(fmt::format("设置 {} 中的 \"{}\" 不是绝对路径", kCommandWritableSetting, entry));
      auto canonical = oxv::fs::canonical(entry);
      std::error_code ec;
      if (!canonical || !stdfs::is_directory(*canonical, ec))
        return oxv::fail(fmt::format("设置 {} 中的 \"{}\" 不是已存在的文件夹", kCommandWritableSetting, entry));
      folders.push_back(*canonical);
    }
    if (colon == std::string_view::npos) return folders;
    rest.remove_prefix(colon + 1);
  }
}

CommandScope::~CommandScope() {
  for (int* fd : {&mount_ns_, &ipc_ns_, &scratch_})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

namespace {
// The folders a run's commands see as scratch of their own.
constexpr const char* kScratchFolders[] = {"/tmp", "/var/tmp"};
}  // namespace

struct ScopeMaker {
  static Result<std::shared_ptr<const CommandScope>> make(std::string key, std::vector<stdfs::path> writable,
                                                          std::shared_ptr<const SandboxJoin> instance,
                                                          const std::vector<stdfs::path>& hidden,
                                                          const std::vector<stdfs::path>& read_only) {
    // A folder inside another one to write is written through that one already.
    std::vector<stdfs::path> sorted = writable;
    std::sort(sorted.begin(), sorted.end());
    std::vector<stdfs::path> outermost;
    for (const auto& folder : sorted)
      if (std::none_of(outermost.begin(), outermost.end(),
                       [&](const stdfs::path& outer) { return oxv::fs::is_within(folder, outer); }))
        outermost.push_back(folder);
    ScopeMountPlan plan;
    plan.user_ns = instance->user_ns;
    plan.mount_ns = instance->mount_ns;
    plan.pid_ns = instance->pid_ns;
    plan.writable = outermost;
    plan.hidden = hidden;
    if (const auto home_setting = oxv::settings::get_trimmed("HOME")) {
      std::error_code ec;
      auto home = oxv::fs::canonical(*home_setting);
      if (home && *home != home->root_path() && stdfs::is_directory(*home, ec) &&
          std::none_of(outermost.begin(), outermost.end(),
                       [&](const stdfs::path& outer) { return oxv::fs::is_within(*home, outer); }))
        plan.home = *home;
    }
    // The program's own read-only folders that lie below /tmp, /var/tmp or the home (the application
    // home, a build or an unpacked install there) are seen where they are and read-only, as everywhere
    // else; one inside a folder to write is seen through it.
    for (const auto& folder : read_only) {
      const bool in_scratch =
          std::any_of(std::begin(kScratchFolders), std::end(kScratchFolders),
                      [&](const char* root) { return folder != root && oxv::fs::is_within(folder, root); }) ||
          (plan.home && folder != *plan.home && oxv::fs::is_within(folder, *plan.home));
      std::error_code ec;
      if (in_scratch && stdfs::is_directory(stdfs::symlink_status(folder, ec)) &&
          std::none_of(outermost.begin(), outermost.end(),
                       [&](const stdfs::path& outer) { return oxv::fs::is_within(folder, outer); }))
        plan.kept.push_back(folder);
    }
    const auto tmpdir = oxv::settings::get_trimmed("TMPDIR");
    bool tmpdir_in_scratch = false;
    if (tmpdir && tmpdir->front() == '/') {
      const stdfs::path folder = oxv::fs::normalize_lexical(*tmpdir);
      for (const char* scratch : kScratchFolders) {
        if (folder == scratch) tmpdir_in_scratch = true;
        if (folder != scratch && oxv::fs::is_within(folder, scratch)) {
          plan.tmp_folders.push_back(folder);
          tmpdir_in_scratch = true;
        }
      }
      if (folder == "/dev/shm") tmpdir_in_scratch = true;
    }
    OXV_TRY(ScopeHandles handles, make_command_scope(plan));
    std::shared_ptr<CommandScope> scope(new CommandScope);
    scope->key_ = std::move(key);
    scope->writable_ = std::move(writable);
    scope->kept_ = plan.kept;
    scope->home_ = plan.home;
    scope->instance_ = std::move(instance);
    scope->mount_ns_ = handles.mount_ns;
    scope->ipc_ns_ = handles.ipc_ns;
    scope->scratch_ = handles.scratch;
    scope->home_overlay_ = handles.home_overlay;
    if (const auto home_setting = oxv::settings::get_trimmed("HOME"); home_setting && !plan.home)
      if (auto home = oxv::fs::canonical(*home_setting);
          home && std::any_of(outermost.begin(), outermost.end(),
                              [&](const stdfs::path& outer) { return oxv::fs::is_within(*home, outer); }))
        scope->home_writable_ = *home;
    // A TMPDIR where the commands cannot write would fail every temporary file they make: they get their
    // /tmp instead. Below a folder they write, or in the home's changes (where it is there to be seen), the
    // user's serves.
    if (tmpdir) {
      scope->user_tmpdir_ = *tmpdir;
      bool usable = tmpdir_in_scratch;
      if (!usable && tmpdir->front() == '/') {
        // As the kernel resolves it, a missing tail folded on lexically.
        const stdfs::path folder =
            oxv::fs::canonical_lenient(*tmpdir).value_or(oxv::fs::normalize_lexical(*tmpdir));
        std::error_code ec;
        usable = std::any_of(outermost.begin(), outermost.end(),
                             [&](const stdfs::path& outer) { return oxv::fs::is_within(folder, outer); }) ||
                 (plan.home && oxv::fs::is_within(folder, *plan.home) &&
                  (folder == *plan.home || (handles.home_overlay && stdfs::is_directory(folder, ec))));
      }
      if (!usable) scope->tmpdir_ = "/tmp";
    }
    return std::shared_ptr<const CommandScope>(std::move(scope));
  }
};

namespace {

struct ScopeEntry {
  std::string run_id;
  std::shared_ptr<const CommandScope> scope;
};

struct Scopes {
  std::mutex mutex;
  std::vector<ScopeEntry> entries;  // oldest first
};

Scopes& scopes() {
  static auto* state = new Scopes;  // never destroyed: children may be released at exit
  return *state;
}

// Runs whose end was never told keep at most this many scopes that nothing runs in.
constexpr std::size_t kIdleScopes = 64;

std::string scope_key(std::string_view run_id, const stdfs::path& workspace) {
  return fmt::format("{}\n{}", run_id, workspace.native());
}

// The hidden and read-only folders of the plan in force (none without one).
std::pair<std::vector<stdfs::path>, std::vector<stdfs::path>> scope_shielded_folders() {
  auto plan = command_sandbox_plan();
  if (!plan) return {};
  return {std::move(plan->hidden), std::move(plan->read_only)};
}

}  // namespace

Result<std::shared_ptr<const CommandScope>> command_scope(std::string_view run_id, const stdfs::path& workspace) {
  auto instance = command_sandbox_join();
  if (!instance) return std::shared_ptr<const CommandScope>();
  auto canonical = oxv::fs::canonical(workspace);
  std::error_code ec;
  if (!canonical || !stdfs::is_directory(*canonical, ec))
    return oxv::fail(fmt::format("工作区不存在或不是文件夹：{}", workspace.string()));
  const std::string key = scope_key(run_id, *canonical);
  Scopes& all = scopes();
  std::lock_guard lock(all.mutex);
  for (const auto& entry : all.entries)
    if (entry.scope->key() == key && entry.scope->instance() == instance) return entry.scope;
  OXV_TRY(std::vector<stdfs::path> writable, command_writable_setting());
  writable.insert(writable.begin(), *canonical);
  auto [hidden, read_only] = scope_shielded_folders();
  OXV_TRY(auto made, ScopeMaker::make(key, std::move(writable), std::move(instance), hidden, read_only));
  // One scope per run and folder: one made for an ended holder, or an earlier plan, goes.
  std::erase_if(all.entries, [&](const ScopeEntry& entry) { return entry.scope->key() == key; });
  all.entries.push_back({std::string(run_id), made});
  std::size_t idle = 0;
  for (const auto& entry : all.entries) idle += entry.scope.use_count() == 1 ? 1 : 0;
  for (auto it = all.entries.begin(); idle > kIdleScopes && it != all.entries.end();) {
    if (it->scope.use_count() == 1) {
      it = all.entries.erase(it);
      --idle;
    } else {
      ++it;
    }
  }
  return made;
}

Result<std::shared_ptr<const CommandScope>> own_command_scope(std::string_view name,
                                                              const std::vector<std::string>& folders) {
  auto instance = command_sandbox_join();
  if (!instance) return std::shared_ptr<const CommandScope>();
  std::vector<stdfs::path> writable;
  for (const auto& folder : folders) {
    std::optional<stdfs::path> canonical;
    if (folder.starts_with('/'))
      if (auto found = oxv::fs::canonical(folder)) canonical = *found;
    std::error_code ec;
    if (!canonical || !stdfs::is_directory(*canonical, ec))
      return oxv::fail(fmt::format("可写文件夹 \"{}\" 不是已存在的文件夹（绝对路径）", folder));
    writable.push_back(*canonical);
  }
  auto [hidden, read_only] = scope_shielded_folders();
  return ScopeMaker::make(fmt::format("own\n{}", name), std::move(writable), std::move(instance), hidden, read_only);
}

Result<std::shared_ptr<const CommandScope>> renew_command_scope(const CommandScope& ended) {
  const auto split = ended.key().find('\n');
  if (ended.key().substr(0, split) == "own") {
    std::vector<std::string> folders;
    for (const auto& folder : ended.writable()) folders.push_back(folder.string());
    return own_command_scope(ended.key().substr(split + 1), folders);
  }
  return command_scope(ended.key().substr(0, split), ended.writable().front());
}

void end_command_scope(std::string_view run_id) {
  Scopes& all = scopes();
  std::vector<std::shared_ptr<const CommandScope>> released;  // closed outside the lock
  std::lock_guard lock(all.mutex);
  for (auto it = all.entries.begin(); it != all.entries.end();) {
    if (it->run_id == run_id) {
      released.push_back(std::move(it->scope));
      it = all.entries.erase(it);
    } else {
      ++it;
    }
  }
}

std::string command_write_refusal_note(const CommandScope& scope) {
  std::string folders;
  for (const auto& folder : scope.writable()) {
    if (!folders.empty()) folders += "、";
    folders += folder.string();
  }
  std::string home;
  if (scope.home_writable())
    home = fmt::format("主目录（{} 在可写的文件夹中，照常读写）", scope.home_writable()->string());
  else
    home = fmt::format("主目录的改动副本（{}）", scope.home_overlay() ? "主目录照常可读，改动随本次运行结束而消失"
                                                                    : "主目录是一个空的临时文件夹");
  std::string tmpdir;
  if (scope.tmpdir())
    tmpdir = fmt::format("本机设置的 TMPDIR（{}）命令不可写，命令的 TMPDIR 因此是本次运行自己的 {}。",
                         oxv::text::to_valid_utf8(scope.user_tmpdir()), *scope.tmpdir());
  return fmt::format(
      "[隔离] 命令只能写入 {}，以及本次运行自己的 /tmp、/var/tmp、/dev/shm 和{}；其余位置只读，"
      "写入时报 \"Read-only file system\"。{}要让命令写入其他文件夹，请把它加入设置 {}（以冒号分隔的绝对路径）。",
      folders, home, tmpdir, kCommandWritableSetting);
}

void scope_environment(const CommandScope& scope, std::vector<std::string>& environment) {
  if (!scope.tmpdir()) return;
  for (auto& entry : environment)
    if (entry.starts_with("TMPDIR=") && std::string_view(entry).substr(7) == scope.user_tmpdir())
      entry = "TMPDIR=" + *scope.tmpdir();
}

ScratchMark scratch_mark() {
  // The clock the kernel stamps file changes with: a change made after this moment never reads earlier.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return {static_cast<std::int64_t>(now.tv_sec), now.tv_nsec};
}

namespace {

// The look at the scratch stops after this many entries, and this deep.
constexpr std::size_t kScratchLookLimit = 100'000;
constexpr int kScratchDepth = 48;
// What a note names one by one; beyond, the folders are counted.
constexpr std::size_t kScratchNamed = 12;
// What the tools and shells keep in the home for themselves, and lose with the run as they should.
constexpr std::string_view kHomeScratchOnly[] = {
    ".cache",       ".npm",           ".node-gyp",         ".yarn",           ".pnpm-store",   ".local/state",
    ".bash_history", ".python_history", ".node_repl_history", ".lesshst",       ".wget-hsts",    ".sqlite_history",
    ".psql_history", ".mysql_history",  ".viminfo",          ".zsh_history",    ".sh_history"};

bool scratch_home_only(std::string_view relative) {
  return std::any_of(std::begin(kHomeScratchOnly), std::end(kHomeScratchOnly), [&](std::string_view kept) {
    return relative == kept || (relative.size() > kept.size() && relative.starts_with(kept) && relative[kept.size()] == '/');
  });
}

// A name as the note may show it: valid UTF-8, control characters written out.
std::string scratch_shown(std::string_view name) {
  std::string shown;
  for (char c : oxv::text::to_valid_utf8(name)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) shown += fmt::format("\\x{:02x}", byte);
    else shown.push_back(c);
  }
  return shown;
}

struct ScratchFile {
  std::string root;      // where the commands see the folder: the home, /tmp, /dev/shm
  std::string relative;  // below it, shown
  bool operator<(const ScratchFile& other) const {
    return std::tie(root, relative) < std::tie(other.root, other.relative);
  }
};

struct ScratchFound {
  std::vector<ScratchFile> written;
  std::vector<ScratchFile> removed;  // in the home's changes only: deleted there, still on the disk
  std::size_t looked = 0;
  bool cut = false;
};

struct ScratchLook {
  const ScratchMark& since;
  const std::string& root;
  bool home;
  bool whiteouts;  // the folder is an overlay's upper layer
  dev_t device;
  ScratchFound& found;
};

bool scratch_after(const struct stat& st, const ScratchMark& since) {
  return st.st_ctim.tv_sec > since.seconds || (st.st_ctim.tv_sec == since.seconds && st.st_ctim.tv_nsec >= since.nanoseconds);
}

// Takes `fd` (a folder opened for reading). A file is made, copied up or deleted (a whiteout made) in
// a folder only by a change of that folder: in one the kernel has not stamped since the mark, only its
// folders are entered, its other entries are not looked at. (A file an earlier call made, changed in
// place, is not named again.)
void scratch_walk(const ScratchLook& look, int fd, const std::string& relative, int depth) {
  struct stat self {};
  if (::fstat(fd, &self) != 0 || self.st_dev != look.device) {
    ::close(fd);  // nothing mounted there is the scratch's
    return;
  }
  const bool changed = scratch_after(self, look.since);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++look.found.looked > kScratchLookLimit) {
      look.found.cut = true;
      break;
    }
    if (!changed && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    const std::string below = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    if (look.home && scratch_home_only(below)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kScratchDepth) {
        look.found.cut = true;
        continue;
      }
      const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) scratch_walk(look, child, below, depth + 1);
      if (look.found.cut) break;
      continue;
    }
    if (!changed || !scratch_after(st, look.since)) continue;
    ScratchFile file{look.root, scratch_shown(below)};
    if (look.whiteouts && S_ISCHR(st.st_mode) && st.st_rdev == 0) look.found.removed.push_back(std::move(file));
    else look.found.written.push_back(std::move(file));
  }
  ::closedir(dir);
}

// The files as lines of a note: each one while they are few, else the folders just below the roots
// that hold them, counted.
std::string scratch_lines(std::vector<ScratchFile> files) {
  std::sort(files.begin(), files.end());
  const auto path_of = [](const std::string& root, const std::string& relative) {
    return root == "/" ? "/" + relative : root + "/" + relative;
  };
  std::vector<std::pair<std::string, std::size_t>> lines;
  if (files.size() <= kScratchNamed) {
    for (const auto& file : files) lines.emplace_back(path_of(file.root, file.relative), 0);
  } else {
    for (const auto& file : files) {
      const auto slash = file.relative.find('/');
      std::string place = path_of(file.root, file.relative.substr(0, slash));
      const std::size_t counted = slash == std::string::npos ? 0 : 1;
      if (counted && !lines.empty() && lines.back().second > 0 && lines.back().first == place + "/") {
        ++lines.back().second;
        continue;
      }
      lines.emplace_back(counted ? place + "/" : place, counted);
    }
  }
  std::string text;
  std::size_t rest_files = 0, rest_places = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i >= kScratchNamed) {
      ++rest_places;
      rest_files += std::max<std::size_t>(lines[i].second, 1);
      continue;
    }
    text += "\n  - " + lines[i].first;
    if (lines[i].second > 0) text += fmt::format("（其中 {} 个文件）", lines[i].second);
  }
  if (rest_places > 0) text += fmt::format("\n  - ……另有 {} 处共 {} 个文件", rest_places, rest_files);
  return text;
}

}  // namespace

std::string scratch_left_note(const CommandScope& scope, const ScratchMark& since) {
  if (scope.scratch() < 0) return {};
  ScratchFound found;
  const std::string home = scope.home() ? scope.home()->string() : std::string();
  struct Root {
    const char* folder;
    const std::string& shown;
    bool home;
  };
  static const std::string tmp = "/tmp", shm = "/dev/shm";
  const Root roots[] = {{"upper", home, true}, {"tmp", tmp, false}, {"shm", shm, false}};
  for (const Root& root : roots) {
    if (root.home && home.empty()) continue;
    const int fd = ::openat(scope.scratch(), root.folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    const ScratchLook look{since, root.shown, root.home, root.home && scope.home_overlay(), st.st_dev, found};
    scratch_walk(look, fd, "", 0);
    if (found.cut) break;
  }
  if (found.written.empty() && found.removed.empty()) return {};
  std::string text;
  if (!found.written.empty())
    text = "[隔离] 本次调用在工作区和可写文件夹之外写下的文件只在本次运行自己的临时副本中（主目录的改动副本、"
           "/tmp 与 /var/tmp（二者是同一个文件夹）、/dev/shm），运行结束时即被丢弃，真实位置上没有它们：" +
           scratch_lines(std::move(found.written)) +
           fmt::format("\n要保留它们，请写入工作区（{}），或把要写的文件夹加入设置 {}（以冒号分隔的绝对路径）后再写一次。",
                       scope.writable().front().string(), kCommandWritableSetting);
  if (!found.removed.empty()) {
    if (!text.empty()) text += "\n";
    text += "[隔离] 本次调用在主目录中删除的文件只在本次运行的改动副本中删除，真实文件仍在原处：" +
            scratch_lines(std::move(found.removed)) +
            fmt::format("\n要真正删除，请把它所在的文件夹加入设置 {} 后再删一次。", kCommandWritableSetting);
  }
  if (found.cut) text += "\n（临时副本中的文件太多，没有全部查看）";
  return text;
}

namespace {

// Whether the run's own /tmp holds `relative` (links are not followed: one in the way counts as not).
bool scratch_tmp_holds(const CommandScope& scope, const stdfs::path& relative) {
  if (scope.scratch() < 0) return false;
  int at = ::openat(scope.scratch(), "tmp", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  bool held = at >= 0;
  for (std::size_t i = 0; held && i < parts.size(); ++i) {
    if (i + 1 == parts.size()) {
      struct stat st {};
      held = ::fstatat(at, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      break;
    }
    const int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
    held = at >= 0;
  }
  if (at >= 0) ::close(at);
  return held;
}

// The paths below /tmp or /var/tmp that `text` names: each begins where no path character stands before
// it, and ends at white space, a quote or a separator.
void machine_tmp_paths(std::string_view text, std::vector<stdfs::path>& paths) {
  constexpr std::size_t kMostPaths = 64;
  const auto in_path = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '/' || c == '~' ||
           c == '$' || static_cast<unsigned char>(c) >= 0x80;
  };
  const auto ends_path = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || std::string_view("'\"`,:;()<>|&=[]{}").find(c) != std::string_view::npos;
  };
  for (const std::string_view root : {std::string_view("/tmp/"), std::string_view("/var/tmp/")}) {
    for (std::size_t at = text.find(root); at != std::string_view::npos && paths.size() < kMostPaths;
         at = text.find(root, at + 1)) {
      if (at > 0 && in_path(text[at - 1])) continue;
      std::size_t end = at + root.size();
      while (end < text.size() && !ends_path(text[end])) ++end;
      if (end == at + root.size()) continue;
      paths.emplace_back(std::string(text.substr(at, end - at)));
    }
  }
}

}  // namespace

std::string machine_tmp_note(const CommandScope& scope, bool failed, std::string_view command, std::string_view output) {
  if (!failed) return {};
  std::vector<stdfs::path> paths;
  machine_tmp_paths(command, paths);
  machine_tmp_paths(output, paths);
  const bool named = std::any_of(paths.begin(), paths.end(), [&](const stdfs::path& given) {
    const stdfs::path path = oxv::fs::normalize_lexical(given);
    const char* root = nullptr;
    for (const char* scratch : kScratchFolders)
      if (path != scratch && oxv::fs::is_within(path, scratch)) root = scratch;
    if (!root) return false;
    for (const auto* folders : {&scope.writable(), &scope.kept()})
      for (const auto& folder : *folders)
        if (oxv::fs::is_within(path, folder)) return false;
    return !scratch_tmp_holds(scope, path.lexically_relative(root));
  });
  if (!named) return {};
  return fmt::format(
      "[隔离] 命令看不到本机的 /tmp 和 /var/tmp：在命令中它们是本次运行自己的临时文件夹（/dev/shm 亦然），"
      "本机那里的文件不在其中，在那里新建的文件随本次运行结束而消失。要用本机 /tmp 或 /var/tmp 中的文件，"
      "请先把它复制到工作区（{}），或把它所在的文件夹加入设置 {}（以冒号分隔的绝对路径）。",
      scope.writable().front().string(), kCommandWritableSetting);
}

}  // namespace oxv::process

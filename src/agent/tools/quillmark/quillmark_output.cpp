#include "agent/tools/quillmark/quillmark_output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "office_store/office_open_lock.h"

namespace agent::tools::quillmark {

namespace {

namespace stdfs = std::filesystem;
using agent_records::tool::tool_error;
using agent_records::tool::ToolResult;

// The writers' lock as the engine takes it: waited for this long, taken over when its holder is gone or
// it is older than any run may last, and never taken over while it may still be being written.
constexpr std::chrono::milliseconds kLockWait{15000};
constexpr std::chrono::seconds kLockStale{120};
constexpr std::chrono::seconds kLockYoung{2};

constexpr size_t kCopyBlock = 1 << 16;

std::string qout_display(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

std::string qout_errno_text(int code) { return std::system_category().message(code); }

// The same file, unchanged: a rename over it or a write into it changes one of these.
bool qout_same_file(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// What an entry that is not a regular file is, in the words of the engine's own lock refusal.
const char* qout_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  return "special file";
}

// The refusal of an output whose name holds something other than a regular file: a link is what a
// planted or swapped-in link looks like; a folder, a FIFO, a socket or a device is never written into.
agent_records::tool::ToolError qout_not_a_file(const path_guard::WorkspaceTarget& target, mode_t mode, std::string_view what) {
  oxv::fs::BeneathError error{EINVAL, target.relative, std::string(oxv::fs::kNotRegularFile)};
  if (S_ISLNK(mode)) error = {ELOOP, target.relative, {}};
  if (S_ISDIR(mode)) error = {EISDIR, target.relative, {}};
  return path_guard::beneath_refusal(target, error, what);
}

// The open-document check of an output that exists. `force` lets only a sharing violation reported by
// the system pass; a document an office editor holds (its lock file, an open tab) is never overwritten,
// forced or not.
ToolResult<void> qout_check_open_lock(const stdfs::path& path, bool force) {
  const auto status = office_open_lock::check_path_open_lock(path);
  const bool sharing_only = status.locked && status.reason == "os_sharing_violation";
  if (auto checked = office_open_lock::ensure_not_open_locked(path, force && sharing_only); !checked) {
    return tool_error(checked.error());
  }
  return {};
}

// A new file of the private area (never one that is there already), for the engine.
ToolResult<process_task::OwnedFd> qout_create_private(const stdfs::path& path) {
  process_task::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return tool_error("创建引擎私有文件失败 " + qout_display(path) + ": " + qout_errno_text(errno));
  return fd;
}

// The writers' lock of one file in its folder below the workspace: ".<name>.quillmark-lock", made
// exclusively and holding the process id, as the engine makes it for its own edits in place, so two
// programs (or a program and an engine run by hand) replacing one file take turns and the later one
// sees the earlier one's change. Released with the object.
class QoutWritersLock {
 public:
  QoutWritersLock(const oxv::fs::BeneathDir& folder, std::string file)
      : folder_(folder), file_(std::move(file)), lock_(writers_lock_name(file_)) {}
  QoutWritersLock(const QoutWritersLock&) = delete;
  QoutWritersLock& operator=(const QoutWritersLock&) = delete;
  ~QoutWritersLock() {
    if (held_) (void)folder_.remove(lock_);
  }

  // Something at the lock's name that no writer made (a link, a folder, a pipe) refuses at once.
  ToolResult<void> take(const stdfs::path& shown) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    std::minstd_rand jitter(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (bool first = true;; first = false) {
      if (!first) {
        if (std::chrono::steady_clock::now() > deadline) {
          return tool_error(fmt::format("file_locked: {} is being written by another process (pid in {}); try again（{}）",
                                        file_, lock_, qout_display(shown)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + jitter() % 20));
      }
      auto made = folder_.open_file(lock_, O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (made) {
        const process_task::OwnedFd fd(*made);
        const std::string pid = std::to_string(::getpid());
        held_ = true;
        (void)oxv::fs::write_all(fd.get(), pid);
        return {};
      }
      if (made.error().code != EEXIST) {
        return tool_error(oxv::fs::beneath_refusal_text(folder_.path(), folder_.path() / lock_, made.error(), "写入失败"));
      }
      auto seen = folder_.stat(lock_);
      if (!seen) continue;  // released meanwhile
      if (!S_ISREG(seen->st_mode)) {
        return tool_error(fmt::format("lock_path_invalid: {} beside {} is a {}, not a writers' lock; nothing was written. "
                                      "Remove it and try again（{}）",
                                      lock_, file_, qout_kind(seen->st_mode), qout_display(shown)));
      }
      if (stale(*seen)) {
        auto now = folder_.stat(lock_);
        if (now && S_ISREG(now->st_mode) && now->st_ino == seen->st_ino && now->st_mtim.tv_sec == seen->st_mtim.tv_sec &&
            now->st_mtim.tv_nsec == seen->st_mtim.tv_nsec)
          (void)folder_.remove(lock_);
      }
    }
  }

 private:
  // A lock whose holder is gone, or without a holder and not being written any more, or older than any
  // run may last.
  bool stale(const struct ::stat& seen) const {
    const auto age = std::chrono::system_clock::now() -
                     (std::chrono::system_clock::from_time_t(seen.st_mtim.tv_sec) + std::chrono::nanoseconds(seen.st_mtim.tv_nsec));
    if (age > kLockStale) return true;
    auto fd = folder_.open_file(lock_, O_RDONLY);
    if (!fd) return false;
    const process_task::OwnedFd held(*fd);
    char buffer[32];
    const ssize_t n = ::pread(held.get(), buffer, sizeof buffer, 0);
    long pid = 0;
    const bool has_pid = n > 0 && std::from_chars(buffer, buffer + n, pid).ec == std::errc() && pid > 0;
    if (!has_pid) return age >= kLockYoung;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }

  const oxv::fs::BeneathDir& folder_;
  std::string file_;
  std::string lock_;
  bool held_ = false;
};

// Whether `c` may continue a file name, so that a private path is only replaced where it ends.
bool qout_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

void qout_replace_in(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    const size_t end = at + from.size();
    if (end < text.size() && qout_name_char(text[end])) {
      at = end;
      continue;
    }
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

void qout_replace_all(oxv::Json& value, const std::vector<std::string>& from, const std::string& to) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    for (const auto& f : from) qout_replace_in(text, f, to);
    return;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) qout_replace_all(item, from, to);
  }
}

}  // namespace

std::string writers_lock_name(const std::string& name) { return "." + name + ".quillmark-lock"; }

std::optional<PreWriteFile> PreWriteFile::open(const stdfs::path& workspace, const stdfs::path& target) {
  auto opened = path_guard::workspace_target_of(workspace, target);
  if (!opened || opened->relative.empty()) return std::nullopt;
  PreWriteFile file;
  file.path_ = opened->path;
  auto fd = opened->root.open_file(opened->relative, O_RDONLY);
  if (!fd) {
    if (fd.error().not_found()) return file;
    return std::nullopt;
  }
  file.fd_ = process_task::OwnedFd(*fd);
  if (::fstat(file.fd_.get(), &file.info_) != 0) return std::nullopt;
  return file;
}

std::expected<std::string, int> PreWriteFile::read_head(uint64_t limit) const {
  std::string out;
  char buffer[kCopyBlock];
  while (out.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, limit - out.size()));
    const ssize_t n = ::pread(fd_.get(), buffer, want, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

ToolResult<PreparedOutput> prepare_file_output(const stdfs::path& workspace, const stdfs::path& resolved,
                                               const stdfs::path& private_dir, bool force, bool check_lock) {
  OXV_TRY(auto target, path_guard::workspace_target_of(workspace, resolved));
  if (target.relative.empty()) return std::unexpected(path_guard::beneath_refusal(target, {EISDIR, {}, {}}, "写入失败"));
  PreparedOutput out;
  auto info = target.root.stat(target.relative);
  if (info) {
    if (!S_ISREG(info->st_mode)) return std::unexpected(qout_not_a_file(target, info->st_mode, "写入失败"));
    out.existed = true;
  } else if (!info.error().not_found()) {
    return std::unexpected(path_guard::beneath_refusal(target, info.error(), "写入失败"));
  }
  if (out.existed && check_lock) OXV_TRY_VOID(qout_check_open_lock(target.path, force));
  const stdfs::path parent = target.relative.parent_path();
  if (!parent.empty()) {
    auto made = target.root.make_dirs(parent);
    if (!made) {
      const stdfs::path parent_path = target.canonical_root / parent;
      if (made.error().link_met())
        return tool_error(
            oxv::fs::beneath_refusal_text(target.canonical_root, parent_path, made.error(), "创建输出目录失败"));
      return tool_error("创建输出目录失败 " + qout_display(parent_path) + ": " + made.error().cause());
    }
  }
  out.engine_path = private_dir / target.relative.filename();
  if (out.existed) {
    OXV_TRY(const auto placeholder, qout_create_private(out.engine_path));
    struct ::stat st {};
    if (::fstat(placeholder.get(), &st) == 0) out.planted = st;
  }
  out.target = std::move(target);
  return out;
}

ToolResult<InPlaceFile> open_in_place(const stdfs::path& workspace, const stdfs::path& resolved, const PreWriteFile* pre,
                                      bool force, bool check_lock) {
  OXV_TRY(auto target, path_guard::workspace_target_of(workspace, resolved));
  if (target.relative.empty()) return std::unexpected(path_guard::beneath_refusal(target, {EISDIR, {}, {}}, "读取失败"));
  InPlaceFile file;
  if (pre != nullptr && pre->exists() && pre->path() == target.path) {
    file.fd = pre->fd();
    file.info = pre->info();
  } else {
    auto fd = target.root.open_file(target.relative, O_RDONLY);
    if (fd) {
      file.own = process_task::OwnedFd(*fd);
      file.fd = *fd;
      if (::fstat(file.fd, &file.info) != 0)
        return tool_error("读取失败 " + qout_display(target.path) + ": " + qout_errno_text(errno));
    } else if (!fd.error().not_found()) {
      return std::unexpected(path_guard::beneath_refusal(target, fd.error(), "读取失败"));
    }
  }
  if (file.fd >= 0 && check_lock) OXV_TRY_VOID(qout_check_open_lock(target.path, force));
  file.target = std::move(target);
  return file;
}

ToolResult<PreparedOutput> copy_in_place(InPlaceFile&& file, const stdfs::path& private_dir) {
  if (file.fd < 0) {
    return std::unexpected(path_guard::beneath_refusal(file.target, {ENOENT, file.target.relative, {}}, "读取失败"));
  }
  if (static_cast<uint64_t>(file.info.st_size) > kEngineInputBytes) {
    return tool_error(fmt::format("{} 有 {} 字节，超过引擎可读的上限 {} 字节，未作改动", qout_display(file.target.path),
                                  file.info.st_size, kEngineInputBytes));
  }
  PreparedOutput out;
  out.engine_path = private_dir / file.target.relative.filename();
  OXV_TRY(const auto copy, qout_create_private(out.engine_path));
  char buffer[kCopyBlock];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file.fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tool_error("读取失败 " + qout_display(file.target.path) + ": " + qout_errno_text(errno));
    if (n == 0) break;
    if (const int err = oxv::fs::write_all(copy.get(), std::string_view(buffer, static_cast<size_t>(n))); err != 0)
      return tool_error("复制待编辑文件失败 " + qout_display(file.target.path) + ": " + qout_errno_text(err));
    at += n;
  }
  struct ::stat st {};
  if (::fstat(copy.get(), &st) == 0) out.planted = st;
  out.existed = true;
  out.copied_from = file.info;
  out.target = std::move(file.target);
  return out;
}

ToolResult<std::optional<PublishedFile>> publish_file(const PreparedOutput& output) {
  const auto& target = output.target;
  // The engine's file, from the private area only: a link there is not followed, a FIFO not waited on.
  process_task::OwnedFd written(::open(output.engine_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!written) {
    if (errno == ENOENT) return std::optional<PublishedFile>();
    return tool_error("读取引擎输出失败 " + qout_display(target.path) + ": " + qout_errno_text(errno));
  }
  struct ::stat st {};
  if (::fstat(written.get(), &st) != 0)
    return tool_error("读取引擎输出失败 " + qout_display(target.path) + ": " + qout_errno_text(errno));
  if (!S_ISREG(st.st_mode)) return tool_error("引擎输出不是普通文件，未写入：" + qout_display(target.path));
  if (output.planted && qout_same_file(st, *output.planted)) return std::optional<PublishedFile>();

  const stdfs::path name = target.relative.filename();
  auto folder = target.root.open_dir(target.relative.parent_path());
  if (!folder) return std::unexpected(path_guard::beneath_refusal(target, folder.error(), "写入失败"));
  std::optional<QoutWritersLock> lock;
  if (output.copied_from) {
    lock.emplace(*folder, name.string());
    OXV_TRY_VOID(lock->take(target.path));
  }
  auto at = folder->stat(name);
  if (at && !S_ISREG(at->st_mode)) return std::unexpected(qout_not_a_file(target, at->st_mode, "写入失败"));
  if (!at && !at.error().not_found()) return std::unexpected(path_guard::beneath_refusal(target, at.error(), "写入失败"));
  if (output.copied_from && (!at || !qout_same_file(*at, *output.copied_from))) {
    return tool_error(fmt::format("changed_by_another_writer: {} was changed by another writer since it was read; nothing "
                                  "was written（{}）",
                                  name.string(), qout_display(target.path)));
  }
  if (auto copied = folder->copy_in(written.get(), name, {.keep_mode = true}); !copied)
    return std::unexpected(path_guard::beneath_refusal(target, copied.error(), "写入失败"));
  return PublishedFile{target.canonical_root, target.relative, static_cast<uint64_t>(st.st_size)};
}

ToolResult<void> publish_folder(const path_guard::WorkspaceTarget& folder, const stdfs::path& private_dir) {
  auto copied = folder.root.copy_tree_in(private_dir, folder.relative);
  if (!copied) {
    const auto& error = copied.error();
    const stdfs::path at = error.relative.empty() ? folder.canonical_root : folder.canonical_root / error.relative;
    return tool_error(oxv::fs::beneath_refusal_text(folder.canonical_root, at, error, "写入失败"));
  }
  return {};
}

void show_private_paths(oxv::Json& value, const stdfs::path& private_dir, const stdfs::path& shown) {
  std::vector<std::string> from{private_dir.native()};
  if (auto canonical = oxv::fs::canonical(private_dir); canonical && canonical->native() != private_dir.native())
    from.push_back(canonical->native());
  qout_replace_all(value, from, qout_display(shown));
}

}  // namespace agent::tools::quillmark

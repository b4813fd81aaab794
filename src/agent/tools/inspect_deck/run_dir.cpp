/*
 * Creates evidence folders below a trusted starting directory by working from open directory
 * handles, so that a path is not resolved afresh between one step and the next. One function walks
 * a relative path itself with POSIX calls; the other derives the run path from the canonical
 * workspace and the deck hash, then hands the walk to the path_guard root and keeps the handle it
 * returns. Failures come back as results, and escapes share one message prefix.
 */
#include "agent/tools/inspect_deck/run_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "agent/tools/inspect_deck/evidence/visual_evidence.h"
#include "agent/tools/inspect_deck/report.h"
#include "common/fs.h"
#include "path_guard/workspace_door.h"

namespace agent::tools::inspect_deck {

namespace {

namespace stdfs = std::filesystem;

// Owns one descriptor and closes it at the end of its scope. Copying is deleted because two owners
// would close the same number twice. A negative value means there is nothing to close, so the
// result of a failed open can be stored directly.
class RunDirFd {
 public:
  explicit RunDirFd(int fd) : fd_(fd) {}
  RunDirFd(const RunDirFd&) = delete;
  RunDirFd& operator=(const RunDirFd&) = delete;
  ~RunDirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes the old descriptor first, so the argument must not be the one already held.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string run_dir_system_error(const stdfs::path& path, int error) {
  return fmt::format("{}: {}", path.string(), std::error_code(error, std::system_category()).message());
}

// True when `name` below `dir_fd` is a symbolic link (looked at without following it).
bool run_dir_is_link(int dir_fd, const char* name) {
  struct stat info {};
  // A failed fstatat counts as no link, which leaves the caller to report its own system error.
  return ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

oxv::Result<stdfs::path> make_directories_below(const stdfs::path& root, const stdfs::path& relative) {
  // mkdirat and openat ignore the directory descriptor when the name is absolute, so such a path
  // has to be refused before the walk.
  if (relative.is_absolute() || relative.has_root_name()) return oxv::fail(std::string(kRunDirectoryEscapes));
  RunDirFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return oxv::fail(run_dir_system_error(root, errno));
  stdfs::path reached = root;
  for (const auto& component : relative) {
    const std::string name = component.string();
    // A path such as "a/./b/" yields a "." and a last empty component; skipping both gives
    // root/a/b.
    if (name.empty() || name == ".") continue;
    // Refused even where it would stay inside, as in "a/../b". Folders made for earlier components
    // remain.
    if (name == "..") return oxv::fail(std::string(kRunDirectoryEscapes));
    reached /= component;
    // EEXIST does not tell what is there; the openat below decides whether it is a real directory.
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return oxv::fail(run_dir_system_error(reached, errno));
    // O_NOFOLLOW covers only the last component of a name, which is enough because each name here
    // is a single component.
    const int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Saved at once, since the fstatat in run_dir_is_link may overwrite errno.
      const int error = errno;
      // A link is refused whatever it points at; the error for it differs between systems.
      if (error == ELOOP || run_dir_is_link(dir.get(), name.c_str()))
        return oxv::fail(std::string(kRunDirectoryEscapes));
      return oxv::fail(run_dir_system_error(reached, error));
    }
    dir.reset(next);
  }
  return reached;
}

oxv::Result<RunDirectory> create_run_directory(const stdfs::path& workspace, std::string_view deck_sha256) {
  // Resolved first so that the run path and the workspace share one prefix for the textual
  // comparison below.
  OXV_TRY(auto canonical_workspace, oxv::fs::canonical(workspace));
  const stdfs::path run = evidence::next_run_directory(canonical_workspace, deck_sha256);
  const stdfs::path relative = run.lexically_relative(canonical_workspace);
  for (const auto& component : relative)
    if (component == ".." || relative.empty() || relative.is_absolute())
      return oxv::fail(std::string(kRunDirectoryEscapes));
  auto root = path_guard::open_workspace_root(canonical_workspace);
  if (!root) return oxv::fail(root.error().message);
  auto made = root->make_dirs(relative, 0755);
  if (!made) {
    if (made.error().link_met())
      return oxv::fail(fmt::format("{}：{}", kRunDirectoryEscapes,
                                   path_guard::beneath_refusal_text(canonical_workspace, run, made.error(), "建目录失败")));
    return oxv::fail(run_dir_system_error(canonical_workspace / made.error().relative, made.error().code));
  }
  return RunDirectory{std::move(*made), run, canonical_workspace};
}

oxv::Json run_directory_failure(std::string_view message) {
  return inspection_failed_result("visual_evidence_failed", message);
}

}  // namespace agent::tools::inspect_deck

// Runs a piece of a test in a forked child, optionally as the unprivileged user "nobody", so that
// permission checks apply even when the tests run as root (as CI does). The child's result text comes
// back through a pipe; the privilege change stays in the child.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace oxv::testing {

inline constexpr uid_t kNobody = 65534;

// Hands `folder` and everything below it (links themselves, never their targets) to nobody, and lets
// nobody through the folders above it. Nothing happens unless the test runs as root.
inline void give_to_nobody(const std::filesystem::path& folder) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  ::lchown(folder.c_str(), kNobody, kNobody);
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ::lchown(it->path().c_str(), kNobody, kNobody);
  for (auto p = folder.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), st.st_mode | 0001);
  }
}

// With `unprivileged` and a root test process, the child first hands `give_away` (a folder of the test,
// recursively, links not followed) to nobody, then drops to nobody.
inline std::string run_in_child(const std::function<std::string()>& body, bool unprivileged,
                                const std::optional<std::filesystem::path>& give_away = std::nullopt) {
  int fds[2];
  if (::pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (unprivileged && ::geteuid() == 0) {
      if (give_away) give_to_nobody(*give_away);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    }
    const std::string out = body();
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed " + std::to_string(status) + ">";
  return out;
}

}  // namespace oxv::testing

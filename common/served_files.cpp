#include "common/served_files.h"

#include "common/descriptor_passing.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace oxv::process::served_files {

namespace {

// Reads `size` bytes at `address` in `pid`: with process_vm_readv, or through /proc/<pid>/mem where a
// seccomp policy (a container's) refuses that call. The bytes read; -1 when none could be.
ssize_t served_read_memory(pid_t pid, std::uint64_t address, void* into, std::size_t size) {
  iovec local{into, size};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
  const ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (got >= 0 || (errno != EPERM && errno != ENOSYS)) return got;
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t read = ::pread(fd, into, size, static_cast<off_t>(address));
  ::close(fd);
  return read;
}

enum class PathRead { read, too_long, unreadable };

// Reads a NUL-ended string of at most PATH_MAX bytes at `address` in `pid`, a page at a time so a string
// that ends just before unmapped memory still reads.
PathRead served_read_string(pid_t pid, std::uint64_t address, std::string& out) {
  constexpr std::size_t kPage = 4096, kLimit = 4096;
  out.clear();
  char buffer[kPage];
  while (out.size() < kLimit) {
    const std::size_t room = kPage - static_cast<std::size_t>(address % kPage);
    const ssize_t got = served_read_memory(pid, address, buffer, room);
    if (got <= 0) return PathRead::unreadable;
    const auto* end = static_cast<const char*>(std::memchr(buffer, '\0', static_cast<std::size_t>(got)));
    if (end != nullptr) {
      out.append(buffer, static_cast<std::size_t>(end - buffer));
      return out.size() < kLimit ? PathRead::read : PathRead::too_long;
    }
    out.append(buffer, static_cast<std::size_t>(got));
    address += static_cast<std::uint64_t>(got);
  }
  return PathRead::too_long;
}

class Server {
 public:
  Server(int listener, std::vector<File> files) : listener_(listener), files_(std::move(files)) {}
  ~Server() {
    ::close(listener_);
    for (const File& file : files_) ::close(file.fd);
  }

  void run() {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) sizes = {};
    std::vector<char> request_room(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> response_room(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    for (;;) {
      pollfd watch{listener_, POLLIN, 0};
      if (::poll(&watch, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The filter's last process ended: nothing can ask any more.
      if ((watch.revents & POLLIN) == 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
      std::fill(request_room.begin(), request_room.end(), '\0');
      auto* request = reinterpret_cast<seccomp_notif*>(request_room.data());
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
        // Interrupted, or the asking process ended before its request was read.
        if (errno == EINTR || errno == ENOENT) continue;
        break;
      }
      std::fill(response_room.begin(), response_room.end(), '\0');
      auto* response = reinterpret_cast<seccomp_notif_resp*>(response_room.data());
      response->id = request->id;
      answer(*request, *response);
    }
  }

 private:
  // The served file a path names, or nullptr.
  const File* served(const std::string& path) const {
    for (const File& file : files_)
      if (file.path == path) return &file;
    return nullptr;
  }

  // Whether the path is a served one or a folder above one.
  bool above_or_served(const std::string& path) const {
    if (path == "/") return false;
    for (const File& file : files_)
      if (file.path == path || (file.path.starts_with(path) && file.path[path.size()] == '/')) return true;
    return false;
  }

  void answer(const seccomp_notif& request, seccomp_notif_resp& response) {
    const auto& data = request.data;
    const int nr = data.nr;
    std::uint64_t path_at = 0, flags = 0;
    bool opens = true;
#if defined(__x86_64__)
    if (nr == __NR_open) {
      path_at = data.args[0];
      flags = data.args[1];
    } else if (nr == __NR_readlink) {
      path_at = data.args[0];
      opens = false;
    } else
#endif
    if (nr == __NR_openat) {
      path_at = data.args[1];
      flags = data.args[2];
    } else if (nr == __NR_openat2) {
      path_at = data.args[1];
      open_how how{};
      // The kernel refuses a structure this short, and one it cannot read (EFAULT).
      if (data.args[3] < sizeof(how.flags)) return go_on(response);
      if (served_read_memory(static_cast<pid_t>(request.pid), data.args[2], &how.flags, sizeof(how.flags)) !=
          static_cast<ssize_t>(sizeof(how.flags)))
        return fail(response, EFAULT);
      flags = how.flags;
    } else if (nr == __NR_readlinkat) {
      path_at = data.args[1];
      opens = false;
    }
    std::string path;
    const PathRead read = served_read_string(static_cast<pid_t>(request.pid), path_at, path);
    // A path too long is refused by the kernel; one that cannot be read is refused here, as the kernel
    // refuses a bad address, rather than let through unseen (it could name a served file).
    if (read == PathRead::too_long) return go_on(response);
    if (read == PathRead::unreadable) return fail(response, EFAULT);
    if (!path.starts_with('/')) return go_on(response);
    path = normal_path(path);
    // The pid could have gone to another process while its memory was read: only a request still
    // waiting was read from the process that made it.
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) != 0) return;
    if (!opens) return above_or_served(path) ? fail(response, EINVAL) : go_on(response);
    const File* file = served(path);
    constexpr std::uint64_t kChanges = O_CREAT | O_TRUNC | O_DIRECTORY | O_TMPFILE;
    if (file == nullptr || (flags & O_ACCMODE) != O_RDONLY || (flags & kChanges) != 0) return go_on(response);
    // A descriptor of its own (its own offset) on the checked copy, handed to the process as the
    // open's result.
    const std::string self = "/proc/self/fd/" + std::to_string(file->fd);
    const int copy = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (copy < 0) return fail(response, errno);
    seccomp_notif_addfd add{};
    add.id = request.id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<std::uint32_t>(copy);
    add.newfd_flags = static_cast<std::uint32_t>(flags & O_CLOEXEC);
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &add) < 0 && errno != ENOENT) fail(response, errno);
    ::close(copy);
  }

  // The system call fails with `error`.
  void fail(seccomp_notif_resp& response, int error) {
    response.error = -error;
    reply(response);
  }

  // The system call goes on as the process made it.
  void go_on(seccomp_notif_resp& response) {
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    reply(response);
  }

  void reply(seccomp_notif_resp& response) {
    // ENOENT: the process stopped waiting (a signal, its end).
    (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }

  int listener_;
  std::vector<File> files_;
};

}  // namespace

std::string normal_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && path[at] == '/') ++at;
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    at = end;
  }
  return out.empty() ? "/" : out;
}

bool serve(int notice_fd, const std::vector<File>& files, std::string& error) {
  char byte = 0;
  int listener = -1;
  const ssize_t got = descriptor_passing::receive(notice_fd, &byte, 1, &listener, 1);
  if (listener < 0) {
    error = got < 0 ? std::system_category().message(errno) : "the command ended before its exec";
    return false;
  }
  std::vector<File> held;
  held.reserve(files.size());
  for (const File& file : files) {
    const int copy = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
      error = std::system_category().message(errno);
      for (const File& done : held) ::close(done.fd);
      ::close(listener);
      return false;
    }
    held.push_back({normal_path(file.path), copy});
  }
  try {
    // Detached: it ends on its own with the command's last process, which may outlive the Child.
    std::thread([server = std::make_shared<Server>(listener, std::move(held))] { server->run(); }).detach();
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
  return true;
}

}  // namespace oxv::process::served_files

// Open descriptors handed from one process to another over a Unix socket (SCM_RIGHTS), with a few bytes
// of data in the same message. Raw system calls only: a forked child may send before its exec.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace oxv::descriptor_passing {

inline constexpr std::size_t kMaxDescriptors = 4;

// Sends `size` bytes of `data` and `count` (at most kMaxDescriptors) descriptors in one message. The
// bytes sent, or -1 with errno set.
inline ssize_t send(int socket, const void* data, std::size_t size, const int* fds, std::size_t count) {
  if (count > kMaxDescriptors) {
    errno = EINVAL;
    return -1;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
  iovec part{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * count);
  std::memcpy(CMSG_DATA(rights), fds, sizeof(int) * count);
  ssize_t sent;
  while ((sent = ::sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent;
}

// Receives one message: up to `size` bytes into `data` and up to `count` descriptors (close-on-exec)
// into `fds`, each left -1 that did not come; any beyond `count` are closed. The bytes received (0 at
// the end of the stream), or -1 with errno set.
inline ssize_t receive(int socket, void* data, std::size_t size, int* fds, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) fds[i] = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
  iovec part{data, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got;
  while ((got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got < 0) return got;
  std::size_t taken = 0;
  for (cmsghdr* rights = CMSG_FIRSTHDR(&message); rights != nullptr; rights = CMSG_NXTHDR(&message, rights)) {
    if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t carried = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < carried; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(rights) + i * sizeof(int), sizeof(int));
      if (taken < count) fds[taken++] = fd;
      else ::close(fd);
    }
  }
  return got;
}

}  // namespace oxv::descriptor_passing

// Runs a piece of a test in a forked child inside a mount namespace of its own, so the test can bind
// folders into one another without touching the machine's mounts: they vanish with the child. Making
// the namespace needs root (CAP_SYS_ADMIN); without it the result says so and the test fails.
#pragma once
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/unprivileged.h"

namespace oxv::testing {

// `body`'s text, or why no mount namespace could be made.
inline std::string run_in_mount_namespace(const std::function<std::string()>& body) {
  return run_in_child(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) {
          return std::string("this test needs a mount namespace of its own: run it as root (or where unshare -m is "
                             "permitted); unshare(CLONE_NEWNS) said: ") +
                 std::strerror(errno);
        }
        // Mounts made from here on stay in this namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return std::string("cannot make the mounts private: ") + std::strerror(errno);
        }
        return body();
      },
      false);
}

// Binds `source` onto `target` (both existing); empty on success, else the reason.
inline std::string bind_mount(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "bind mount of " + source.string() + " on " + target.string() + " failed: " + std::strerror(errno);
  }
  return {};
}

}  // namespace oxv::testing

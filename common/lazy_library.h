// A shared library opened when it is first needed rather than when the program starts: the loader's
// state (opened once per process, later callers waiting for the first), the failure kept and logged
// once, and symbol look-up into a table of entry points. The libcurl and fontconfig forwarders use it.
#pragma once
#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace oxv::lazy_library {

// Opens `soname` privately (its symbols must not stand in for the forwarders' own entry points): the
// handle, or the loader's complaint. The library stays open for the life of the process.
inline void* open_private(const char* soname, std::string& why) {
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* text = ::dlerror();
    why = text ? text : soname;
  }
  return library;
}

// Resolves `name` into `slot`; a missing name is added to the comma-separated `missing`.
template <class F>
bool resolve(void* library, const char* name, F& slot, std::string& missing) {
  void* symbol = ::dlsym(library, name);
  if (!symbol) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

class Loader {
 public:
  // `open` returns the reason the library cannot be used, or nothing once it can; `on_failure` logs it.
  Loader(std::function<std::optional<std::string>()> open, std::function<void(const std::string&)> on_failure)
      : open_(std::move(open)), on_failure_(std::move(on_failure)) {}

  // Runs the opening once per process; true when the library is usable.
  bool load() {
    std::call_once(once_, [this] {
      auto failure = open_();
      if (failure) {
        on_failure_(*failure);
        std::lock_guard lock(error_mutex_);
        error_ = std::move(failure);
        return;
      }
      loaded_.store(true, std::memory_order_release);
    });
    return loaded_.load(std::memory_order_acquire);
  }
  bool loaded() const { return loaded_.load(std::memory_order_acquire); }
  std::optional<std::string> error() const {
    std::lock_guard lock(error_mutex_);
    return error_;
  }

 private:
  std::function<std::optional<std::string>()> open_;
  std::function<void(const std::string&)> on_failure_;
  std::atomic<bool> loaded_{false};
  std::once_flag once_;
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;
};

}  // namespace oxv::lazy_library

/*
 * Records crashes and failed starts in an append-only log and turns the start-up result into an
 * exit code. There are three routes in: fatal signals use a handler with preset buffers,
 * exceptions use the fault and terminate hooks, and run_startup_guarded covers whatever start-up
 * throws or returns. The signal and terminate routes share crash_reported, so one crash is not
 * written twice. install_crash_hook must run before the first two routes take effect.
 */
#include "main/startup.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/fault.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "platform/version.h"

namespace main_app {
namespace {

constexpr const char* kLogName = "startup-crash.log";

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

std::string startup_time_stamp() {
  std::time_t now = std::time(nullptr);
  if (now < 0) return "unknown-time";
  return std::to_string(static_cast<long long>(now));
}

std::string startup_backtrace() {
  std::array<void*, 64> frames{};
  int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  // backtrace_symbols returns one allocated block, so a single free releases all the strings. It
  // may return null, in which case frames print as "?" and the free does nothing. The allocation
  // is why the signal handler writes its frames another way.
  char** symbols = ::backtrace_symbols(frames.data(), count);
  for (int i = 0; i < count; ++i) {
    out += fmt::format("  {:>2}: {}\n", i, symbols ? symbols[i] : "?");
  }
  std::free(symbols);
  // The last newline goes because append_startup_log adds its own.
  if (!out.empty()) out.pop_back();
  return out;
}

std::string startup_fault_message(std::exception_ptr error) {
  try {
    // Rethrowing is how the type behind an exception_ptr is found. Anything not derived from
    // std::exception has no text to offer.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

std::string startup_fault_location(std::exception_ptr error) {
  try {
    // Only oxv::Fault carries a source position; other exceptions report "unknown".
    std::rethrow_exception(error);
  } catch (const oxv::Fault& f) {
    return fmt::format("{}:{}:{}", f.where().file_name(), f.where().line(), f.where().column());
  } catch (...) {
    return "unknown";
  }
}

// ---- Fatal signals ----------------------------------------------------------------------------------
// The handler may only use async-signal-safe calls: the log path is worked out when the hook is
// installed, and the line is put together in a fixed buffer.

char crash_log_path[4096];
char crash_log_dir[4096];
// Claimed with exchange() by whichever of the signal and terminate handlers comes first. After a
// terminate report, abort() raises SIGABRT, and the signal handler then finds this set and skips
// its report.
std::atomic<bool> crash_reported{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Entry i holds the earlier action for kFatalSignals[i]; both loops rely on the same order.
struct sigaction previous_actions[sizeof(kFatalSignals) / sizeof(kFatalSignals[0])];

// Text beyond the array is dropped rather than overflowing. No terminator is stored, so data is
// valid only together with size.
struct SignalBuffer {
  char data[2048];
  size_t size = 0;
  void add(const char* s) {
    while (s && *s && size < sizeof(data)) data[size++] = *s++;
  }
  void add_number(unsigned long long n) {
    char digits[24];
    int len = 0;
    do {
      // Digits come out lowest first and are copied back in reverse: 305 is stored as 5, 0, 3 and
      // written as "305". The do loop makes zero print as "0".
      digits[len++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n && len < 24);
    while (len && size < sizeof(data)) data[size++] = digits[--len];
  }
  void add_hex(uintptr_t n) {
    add("0x");
    char digits[20];
    int len = 0;
    do {
      digits[len++] = "0123456789abcdef"[n % 16];
      n /= 16;
    } while (n && len < 20);
    while (len && size < sizeof(data)) data[size++] = digits[--len];
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Creates each level in turn: "/home/u/logs" makes "/home", "/home/u" and then the full path. It
// edits a stack copy so the global stays intact, and it ignores mkdir errors because most levels
// normally exist.
void make_parent_dirs_signal_safe() {
  char path[sizeof(crash_log_dir)];
  std::memcpy(path, crash_log_dir, sizeof(path));
  for (char* p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    ::mkdir(path, 0777);
    *p = '/';
  }
  if (path[0]) ::mkdir(path, 0777);
}

// Writes one report and then passes the signal on. The signal being handled is blocked while this
// runs, so the raise() at the end stays pending and is delivered to the restored action once the
// handler returns.
void crash_signal_handler(int sig, siginfo_t* info, void*) {
  if (!crash_reported.exchange(true)) {
    SignalBuffer line;
    line.add("[");
    std::time_t now = std::time(nullptr);
    if (now < 0) line.add("unknown-time");
    else line.add_number(static_cast<unsigned long long>(now));
    line.add("] runtime panic version=");
    line.add(platform::kVersion);
    line.add(" os=linux arch=");
    line.add(kArch);
    line.add(" thread=");
    const char* name = oxv::runtime::current_thread_name_or_null();
    line.add(name ? name : "unnamed");
    line.add(" location=");
    line.add(signal_name(sig));
    line.add(" at ");
    line.add_hex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
    line.add("\n");
    // The directory may not exist yet, since installing the hook only computes its path.
    if (crash_log_dir[0]) make_parent_dirs_signal_safe();
    int fd = ::open(crash_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, line.data, line.size);
      void* frames[64];
      int count = ::backtrace(frames, 64);
      ::backtrace_symbols_fd(frames, count, fd);
      ignored = ::write(fd, "\n", 1);
      (void)ignored;
      ::close(fd);
    }
  }
  // Chain: put the previous disposition back and raise again, so the default report and exit follow.
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    // Only the signal in hand gets its old action back; the other fatal signals stay hooked.
    if (kFatalSignals[i] == sig) ::sigaction(sig, &previous_actions[i], nullptr);
  }
  ::raise(sig);
}

// ---- Exceptions -------------------------------------------------------------------------------------

void crash_hook_for_exception(std::string_view, std::exception_ptr error) {
  // Leaves crash_reported untouched, so a later fatal signal or terminate can still write its own
  // report.
  append_startup_log(crash_report(startup_fault_location(error)));
}

std::terminate_handler previous_terminate = nullptr;

void crash_terminate_handler() {
  if (!crash_reported.exchange(true)) {
    // This is null when terminate was called with no exception in flight, so both uses below test
    // it.
    std::exception_ptr error = std::current_exception();
    append_startup_log(crash_report(error ? startup_fault_location(error) : "unknown"));
    if (error) print_startup_error(fmt::format("thread '{}' panicked: {}", oxv::runtime::current_thread_name(),
                                               startup_fault_message(error)));
  }
  // A terminate handler must not return; abort() covers the case where there is no earlier handler
  // or it does come back.
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

std::filesystem::path startup_log_path() {
  namespace s = oxv::settings;
  if (auto v = s::get("LOCALAPPDATA")) return std::filesystem::path(*v) / "OXVANTIS" / "logs" / kLogName;
  if (auto v = s::get("USERPROFILE")) return std::filesystem::path(*v) / "AppData" / "Local" / "OXVANTIS" / "logs" / kLogName;
  // A relative XDG_STATE_HOME is ignored and the search moves on to HOME. With none of these
  // variables set, the bare file name puts the log in the current directory.
  if (auto v = s::get("XDG_STATE_HOME"); v && !v->empty() && (*v)[0] == '/')
    return std::filesystem::path(*v) / "oxvantis" / "logs" / kLogName;
  if (auto v = s::get("HOME")) return std::filesystem::path(*v) / ".local" / "state" / "oxvantis" / "logs" / kLogName;
  return kLogName;
}

// Works without reporting its own failures, since it is called while another error is being
// handled: if the directory cannot be made, the open fails and the message is dropped.
void append_startup_log(std::string_view message) {
  std::filesystem::path path = startup_log_path();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line = fmt::format("[{}] {}\n", startup_time_stamp(), message);
  // One write call, so lines from different threads do not mix within a line.
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void print_startup_error(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The thread name and backtrace belong to the caller, so this has to be called on the thread that
// failed.
std::string crash_report(std::string_view location) {
  return fmt::format("runtime panic version={} os=linux arch={} thread={} location={}\n{}", platform::kVersion, kArch,
                     oxv::runtime::current_thread_name(), location, startup_backtrace());
}

void install_crash_hook() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;

  std::string path = startup_log_path().string();
  std::string dir = startup_log_path().parent_path().string();
  // The copy includes the terminating zero, so the length must be strictly below the array size:
  // at most 4095 characters fit in 4096 bytes. Paths and unwinder are prepared before the handlers
  // are installed, because a signal may arrive straight afterwards.
  if (path.size() < sizeof(crash_log_path)) std::memcpy(crash_log_path, path.c_str(), path.size() + 1);
  if (dir.size() < sizeof(crash_log_dir)) std::memcpy(crash_log_dir, dir.c_str(), dir.size() + 1);
  // The first backtrace() call loads its unwinder; do it now rather than inside a signal handler.
  void* warm[2];
  (void)::backtrace(warm, 2);

  struct sigaction action{};
  action.sa_sigaction = crash_signal_handler;
  // SA_SIGINFO selects the three-argument handler and supplies the fault address. SA_ONSTACK uses
  // the thread's alternate stack if it has set one, which matters when the normal stack has
  // overflowed.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &action, &previous_actions[i]);

  oxv::runtime::set_fault_hook(crash_hook_for_exception);
  previous_terminate = std::set_terminate(crash_terminate_handler);
}

// Passes on the exit code of a successful start and returns 1 for both a thrown exception and a
// returned error, after logging it and printing it to stderr.
int run_startup_guarded(const std::function<oxv::Result<int>()>& startup) {
  oxv::Result<int> outcome = oxv::fail("");
  try {
    outcome = startup();
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    std::string message = startup_fault_message(error);
    // The stack has already unwound to this catch, so the backtrace shows the guard and its
    // callers; the throwing place is known only from the location an oxv::Fault carries.
    append_startup_log(crash_report(startup_fault_location(error)));
    std::filesystem::path path = startup_log_path();
    append_startup_log(fmt::format("startup panic: {}", message));
    print_startup_error(fmt::format("沃凡缇启动时发生异常。\n\n异常：{}\n\n详细日志：{}", message, path.string()));
    return 1;
  }
  if (outcome) return *outcome;
  std::filesystem::path path = startup_log_path();
  append_startup_log(fmt::format("startup error: {}", outcome.error()));
  // The reason names the step that failed and its cause ("host kernel composition failed: ..."). The
  // web-view runtime advice applies only where the shell is built on WebView2.
#if defined(_WIN32)
  print_startup_error(fmt::format(
      "沃凡缇启动失败。\n\n原因：{}\n\n如果当前是 Windows 10，请确认已安装 Microsoft Edge WebView2 Runtime。详细日志：{}",
      outcome.error(), path.string()));
#else
  print_startup_error(fmt::format("沃凡缇启动失败。\n\n原因：{}\n\n详细日志：{}", outcome.error(), path.string()));
#endif
  return 1;
}

}  // namespace main_app

// oxvantis-converter: the converter program. It listens on its socket, offers a pairing through a deep
// link (printed, and opened on a desktop), and serves the workbench until SIGINT or SIGTERM. SIGHUP
// offers a fresh pairing. A second start while one runs asks the running one for a pairing and ends.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/process.h"
#include "common/settings.h"
#include "converter/app.h"

namespace {

constexpr std::string_view kUsage =
    "usage: oxvantis-converter [--state-dir DIR] [--pairing-ttl SECONDS] [--job-timeout SECONDS] [--no-open]\n";

struct Cli {
  converter::AppOptions options;
  bool no_open = false;
};

std::optional<std::uint64_t> seconds_value(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 86'400 * 7) return std::nullopt;
  return value;
}

// Returns the exit status when the program should end at once (help, a bad argument).
std::optional<int> parse(int argc, char** argv, Cli& cli) {
  cli.options.job_timeout =
      std::chrono::seconds(oxv::settings::get_u64("OXVANTIS_CONVERTER_JOB_TIMEOUT_SECS", 600, 1, 86'400 * 7));
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--no-open") {
      cli.no_open = true;
      continue;
    }
    if (arg != "--state-dir" && arg != "--pairing-ttl" && arg != "--job-timeout") {
      std::cerr << "unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
    if (i + 1 >= argc) {
      std::cerr << arg << " needs a value\n" << kUsage;
      return 2;
    }
    const std::string_view value = argv[++i];
    if (arg == "--state-dir") {
      cli.options.state_dir = std::filesystem::absolute(std::filesystem::path(value));
      continue;
    }
    auto seconds = seconds_value(value);
    if (!seconds) {
      std::cerr << arg << " needs a whole number of seconds (1 to 604800), not " << value << "\n";
      return 2;
    }
    (arg == "--pairing-ttl" ? cli.options.pairing_ttl : cli.options.job_timeout) = std::chrono::seconds(*seconds);
  }
  return std::nullopt;
}

// Prints the link as the one line of standard output it is, and opens it when a desktop is there.
void offer(const std::string& link, bool no_open) {
  std::fputs((link + "\n").c_str(), stdout);
  std::fflush(stdout);
  if (no_open) return;
  if (!oxv::settings::get_trimmed("DISPLAY") && !oxv::settings::get_trimmed("WAYLAND_DISPLAY")) return;
  auto opener = oxv::process::find_in_path("xdg-open");
  if (!opener) return;
  oxv::process::RunOptions run;
  run.timeout = std::chrono::seconds(20);
  auto opened = oxv::process::run({opener->string(), link}, run);
  if (!opened || !opened->success())
    spdlog::warn("xdg-open could not open the pairing link: {}", opened ? opened->err : opened.error());
}

}  // namespace

int main(int argc, char** argv) {
  // The signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  spdlog::set_default_logger(spdlog::stderr_logger_mt("oxvantis-converter"));

  Cli cli;
  if (auto status = parse(argc, argv, cli)) return *status;

  auto app = converter::App::start(cli.options, [](const std::filesystem::path& profile) {
    return converter::engines::discover(profile);
  });
  if (!app) {
    spdlog::error("the converter cannot start: {}", app.error());
    return 1;
  }
  if (!*app) {
    auto folders = converter::folders::prepare(cli.options.state_dir);
    auto link = folders ? converter::request_pairing_from_running(folders->socket) : oxv::Result<std::string>(oxv::fail(folders.error()));
    if (!link) {
      spdlog::error("another converter holds the lock but did not give a pairing: {}", link.error());
      return 1;
    }
    offer(*link, cli.no_open);
    return 0;
  }
  auto& converter = **app;
  auto pairing = converter.new_pairing();
  if (!pairing) {
    spdlog::error("cannot write a pairing request: {}", pairing.error());
    converter.stop();
    return 1;
  }
  offer(pairing->deep_link, cli.no_open);

  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    if (received == SIGHUP) {
      if (auto fresh = converter.new_pairing()) offer(fresh->deep_link, cli.no_open);
      else spdlog::error("cannot write a pairing request: {}", fresh.error());
      continue;
    }
    spdlog::info("quitting");
    converter.stop();
    return 0;
  }
}

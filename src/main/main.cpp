// The oxvantis program. The shell is the headless line shell (requests, replies and events as JSON
// lines on standard input and output); "--headless" asks for it explicitly, and it is what runs where
// no desktop shell is available.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/program_seal.h"
#include "common/runtime.h"
#include "main/app.h"
#include "main/app_info.h"
#include "main/startup.h"
#include "platform/shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  for (const auto& arg : args) {
    if (arg == "--version") {
      std::puts(main_app::version_line().c_str());
      return 0;
    }
  }
  // Standard output carries the line protocol and nothing else: logs go to standard error.
  spdlog::set_default_logger(spdlog::stderr_color_mt("oxvantis"));
  oxv::runtime::set_current_thread_name("main");
  // Records the program vouches for are sealed with a key held only in this process's memory; no other
  // process of the user - the commands a model runs among them - may read that memory or a core file.
  (void)oxv::program_seal::harden_process();
  main_app::install_crash_hook();

  int status = main_app::run_startup_guarded([&]() -> oxv::Result<int> {
    // Never destroyed: a run still finishing on the blocking pool emits its last events through the shell
    // while the program ends, so the shell lives until the process exits below.
    auto* shell = platform::make_headless_shell(args).release();
    return main_app::run(*shell);
  });
  // Threads of the runtime may still be running; end without running static destructors under them.
  std::fflush(nullptr);
  ::_exit(status);
}

// The oxvantis program. The shell is the headless line shell (requests, replies and events as JSON
// lines on standard input and output); "--headless" asks for it explicitly, and it is what runs where
// no desktop shell is available. "--help" and "--version" answer without starting anything, and an
// unknown option ends with status 2 before anything starts.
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
#include "main/program_args.h"
#include "main/startup.h"
#include "platform/shell.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  switch (const auto read = main_app::read_program_args(args); read.action) {
    case main_app::ProgramArgs::Action::kHelp: std::fputs(main_app::usage_text().c_str(), stdout); return 0;
    case main_app::ProgramArgs::Action::kVersion: std::puts(main_app::version_line().c_str()); return 0;
    case main_app::ProgramArgs::Action::kRefuse:
      std::fprintf(stderr, "%s\n", read.refusal.c_str());
      return main_app::kUsageExitStatus;
    case main_app::ProgramArgs::Action::kRun: break;
  }
  // Someone who started the program by hand sees why it waits: the shell reads JSON lines, not a prompt.
  // Asked before the shell takes over standard input and points it elsewhere.
  if (::isatty(STDIN_FILENO) == 1) std::fprintf(stderr, "%s\n", main_app::terminal_input_notice().c_str());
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

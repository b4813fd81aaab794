// The program's own command line, read before anything starts: "--help" and "--version" answer and end,
// an option the program does not know is refused (so a mistyped option never starts a shell that then
// waits silently), and everything else starts the application, which reads the arguments again for the
// background marker and the converter links. The program entry is the only caller.
#pragma once
#include <string>
#include <vector>

namespace main_app {

struct ProgramArgs {
  enum class Action { kRun, kHelp, kVersion, kRefuse };
  Action action = Action::kRun;
  // kRefuse: the line for standard error, naming the argument and the options the program knows.
  std::string refusal;
};

// The options the program knows, as a user types them.
inline constexpr const char* kKnownOptions[] = {"--headless", "--background", "--version", "--help", "-h"};

// `args` as the process got them, the program path first. The first argument that decides wins:
// "--help" or "-h" (help), "--version" (version), any other argument beginning with "-" (refused).
// Arguments that do not begin with "-" (links) are left to the application.
ProgramArgs read_program_args(const std::vector<std::string>& args);

// The text "--help" prints: how to start the program, what the headless shell reads and writes, the
// settings a first run needs, and where the README explains the rest.
std::string usage_text();

// The one line the headless shell writes to standard error when its input is a terminal, so that a
// user who started it by hand knows it waits for JSON lines.
std::string terminal_input_notice();

// Exit status of a refused command line.
inline constexpr int kUsageExitStatus = 2;

}  // namespace main_app

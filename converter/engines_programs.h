// Running the engines' outside programs: a short look-up run (versions, format lists, page counts) with
// a time-out and capped output, and a conversion run that watches a cancel flag and a deadline. Every
// child goes through oxv::process, in its own process group, so a kill reaches all it started.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "converter/engines.h"

namespace converter::engines {

// A look-up run may last this long: a probe of one file or one program.
inline constexpr std::chrono::seconds kLookupTimeout{30};

// The program a setting names (a path, or a name looked up in PATH), else `name` looked up in PATH.
// A setting that names nothing runnable gives no program: it is never silently replaced.
std::optional<std::filesystem::path> find_program(std::string_view setting, std::string_view name);

// Runs argv to its end within `timeout` (in `working_dir` when given): its standard output when it
// exits 0, else an error naming the program with the tail of what it wrote.
oxv::Result<std::string> lookup_output(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout = kLookupTimeout,
                                       const std::optional<std::filesystem::path>& working_dir = std::nullopt);

// Runs a conversion program in `working_dir` until it ends, the cancel flag is set or the deadline
// passes (then the whole group is killed at once). A non-zero exit is `failed` with the program's
// output tail in the message; a zero exit gives that tail (some programs report a failure there and
// still exit 0). `spawn` carries what else the start needs (a private temporary folder); its working
// folder is `working_dir`.
std::expected<std::string, RunFailure> run_controlled(const std::vector<std::string>& argv,
                                               const std::filesystem::path& working_dir,
                                               const RunControl& control,
                                               oxv::process::SpawnOptions spawn = {});

// The last `limit` bytes of a program's output, cut at a line start where one is near, trimmed.
std::string output_tail(std::string_view text, std::size_t limit = 2000);

}  // namespace converter::engines

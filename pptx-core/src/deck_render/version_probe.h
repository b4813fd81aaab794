// What an outside program answers when asked for its version ("--version", then "-v"), asked once per
// process for each binary. The answer is kept with the binary's identity (its resolved path, device,
// inode, size, modification and change times), so a program replaced or updated on disk is asked again,
// and the renders and host checks of one process share one start of the office suite instead of one
// each. The answers are kept for the program's later starts too, beside the instances' private areas.
#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace deck_render {

// The standard output of the first of "--version" and "-v" that ends successfully; none when the
// program is not found, or neither flag succeeds. A probe that timed out is not kept: the next call asks
// again.
std::optional<std::string> program_version_answer(const std::string& command, std::chrono::milliseconds timeout);

}  // namespace deck_render

// Runs one subcommand of the headless Quillmark office engine as a child process and turns its answer
// into a JSON value or an error text: the only way the office agent tools reach the engine. The child
// is confined to the allowed folders through QUILLMARK_ALLOWED_ROOTS, gets none of the application's
// credentials, runs in its own process group that is killed whole at the time-out or when its resident
// memory passes kEngineMemoryBytes, and its output is kept up to fixed caps. An answer of exit status 0
// is its JSON document, or a plain text wrapped with the subcommand; one past the standard-output cap or
// one that starts like JSON and does not parse is an error, never a success. The engine pack and
// Node.js are installed on first use.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace agent::quillmark_bridge {

// The subcommands the engine may be asked to run.
inline constexpr std::string_view kAllowedSubcommands[] = {"info",   "convert", "create", "docs",   "sheet",
                                                           "slides", "pdf",     "merge",  "render", "guide"};

inline constexpr size_t kStdoutCapBytes = 2097152;
inline constexpr size_t kStderrCapBytes = 1048576;
inline constexpr std::chrono::milliseconds kDefaultCliTimeout{90000};

// The memory one engine call may hold: the resident size of the engine and everything it started,
// read while the runner polls; above it the call is ended. Two calls at once stay within twice this.
// The engine's own caps sit inside it (its JavaScript heap below, its WebAssembly memories in the
// pack), so an input that asks for more usually ends with the engine's own named error first.
inline constexpr std::size_t kEngineMemoryBytes = std::size_t{1024} * 1024 * 1024;
// The JavaScript heap of the engine (Node.js --max-old-space-size, MiB), in pack mode.
inline constexpr int kEngineHeapMiB = 768;

// Runs `subcommand` with `args` for `workspace` (the engine starts in this instance's private area, with
// the program's own environment for its children and the engine's settings). The allowed roots are the canonical workspace, then each
// extra root that canonicalises (duplicates dropped). With OXVANTIS_QUILLMARK_CLI naming a file, that
// program runs with the subcommand first; otherwise Node.js runs the pack's entry script. `timeout`
// absent means 90 seconds. Blocks until the child has ended or was stopped.
oxv::Result<oxv::Json> run_quillmark_cli(const std::filesystem::path& workspace,
                                         const std::vector<std::filesystem::path>& extra_roots,
                                         std::string_view subcommand, const std::vector<std::string>& args,
                                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace agent::quillmark_bridge

// How the code in a workspace is built and tested, found from its manifests without running anything:
// Node scripts, Cargo checks, Go, Python and Make commands, and the short rules of contributor guideline
// files. The IPC command "project_commands_discover" answers with the discovery; the run set-up puts the
// prompt section in front of primary agents, so the model starts with the repository's commands instead
// of probing the root listing itself. Nothing here fails: what cannot be read counts as absent.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace run_records::project_commands {

struct DiscoveredPackageCommands {
  std::string rel_dir;    // relative to the workspace with "/" separators; "." for the workspace itself
  std::string ecosystem;  // "node", "rust", "go", "python" or "make"
  std::optional<std::string> package_manager;
  std::vector<std::string> commands;

  oxv::Json to_json() const;
};

struct ProjectCommandDiscovery {
  std::string workspace;
  std::vector<DiscoveredPackageCommands> packages;
  std::vector<std::string> contributor_docs;
  std::vector<std::string> contributor_highlights;

  oxv::Json to_json() const;
};

// Manifests and guideline files larger than this count as absent.
inline constexpr std::size_t kMaxSmallFileBytes = 65536;
// The prompt section's length in characters.
inline constexpr std::size_t kMaxPromptSectionChars = 2200;

// 0 for the names that build, test or check ("test", "test:*", "build", "build:*", names containing
// "check" or "lint", "rust:*"), 1 for every other script name.
int script_rank(std::string_view name);

// The entries of one folder under `workspace`, in the order node, rust, go, python, make.
std::vector<DiscoveredPackageCommands> scan_dir(const std::filesystem::path& workspace,
                                                const std::filesystem::path& dir);

ProjectCommandDiscovery discover(const std::filesystem::path& workspace);

// The repository quick-look section of the system prompt, at most kMaxPromptSectionChars characters;
// empty when nothing was discovered.
std::string render_prompt_section(const std::filesystem::path& workspace);

}  // namespace run_records::project_commands

// The agent's search tools: `glob` finds files by a path pattern of "*", "?" and "**", `grep` finds
// lines holding a literal text. Both gather at most 100 candidate files with one bounded walk of the
// search root (the workspace, or a folder of the workspace or the session's read roots) and answer in
// one text block. The tool registry offers them to runs; the walk and the matcher are public for tests.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/builtin_tools.h"
#include "common/record.h"

namespace agent::tools::fs_search {

inline constexpr uint64_t kMaxExaminedEntries = 20000;
inline constexpr size_t kMaxGatheredFiles = 100;
inline constexpr uint64_t kResultLimit = 100;
inline constexpr size_t kGrepSniffBytes = 4000;
inline constexpr size_t kGrepLineChars = 200;

struct GlobParams {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<uint64_t> limit;
};

struct GrepParams {
  std::string pattern;
  std::optional<std::string> path;
  std::optional<std::string> include;
  std::optional<uint64_t> limit;
};

const oxv::Record<GlobParams>& record_fields(oxv::Of<GlobParams>);
const oxv::Record<GrepParams>& record_fields(oxv::Of<GrepParams>);

// Appends to `gathered` the paths (relative to `root`, "/"-separated, invalid UTF-8 replaced) of the
// non-folder entries below `folder`, depth first in listing order, never entering a link or the folders
// .git, node_modules, target, dist and .cache; stops after 20000 examined entries or 100 paths.
void walk_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                std::vector<std::string>& gathered, uint64_t& examined);

// Segment-wise matching: "**" as a whole segment stands for zero or more segments; inside a segment
// "*" is any run of characters and "?" one character. Both run in time polynomial in their inputs.
bool glob_match_segments(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path);
bool glob_match_segment(std::u32string_view pattern, std::u32string_view name);

// The pattern and the path split at "/" and matched segment by segment.
bool glob_match(std::string_view pattern, std::string_view path);

class GlobTool : public tool::BuiltinTool {
 public:
  GlobTool() : BuiltinTool("glob") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class GrepTool : public tool::BuiltinTool {
 public:
  GrepTool() : BuiltinTool("grep") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::fs_search

// The agent's everyday eyes on files: `list` shows the entries of one folder, `read` a text file line by
// line with 0-based line numbers, both paged with offset/limit and a trailer naming the next offset.
// Paths may lie in the workspace or the session's read roots. The tool registry offers them to runs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "agent/builtin_tools.h"
#include "common/record.h"

namespace agent::tools::fs_read {

// Most entries or lines one call shows.
inline constexpr uint64_t kPageLimit = 2000;
// A zero byte among this many leading bytes makes a file binary for `read`.
inline constexpr size_t kReadSniffBytes = 8000;

struct ListParams {
  std::string path;
  uint64_t offset = 0;
  std::optional<uint64_t> limit;
};

struct ReadParams {
  std::string path;
  uint64_t offset = 0;
  std::optional<uint64_t> limit;
};

const oxv::Record<ListParams>& record_fields(oxv::Of<ListParams>);
const oxv::Record<ReadParams>& record_fields(oxv::Of<ReadParams>);

class ListTool : public tool::BuiltinTool {
 public:
  ListTool() : BuiltinTool("list") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class ReadTool : public tool::BuiltinTool {
 public:
  ReadTool() : BuiltinTool("read") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::fs_read

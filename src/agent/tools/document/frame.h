// The frame the read-only document tools share: their parameter records and schema, and reading the
// input file inside the workspace or the session's read-only references with its size limits. Every
// document tool's execute begins with parse_path_params and read_document_input; the readers end with
// apply_output_limit.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/tool_result.h"
#include "common/json.h"
#include "document_readers/document_input.h"

namespace agent::tool {
struct ToolContext;
}

namespace agent::tools::document {

struct PathParams {
  std::string path;
};

// {"type":"object","additionalProperties":false,"properties":{"path":{…, "description": …}},"required":["path"]}.
oxv::Json path_params_schema(std::string_view path_description);

// An object (unknown keys skipped) or an array of exactly one value; "参数无效：{}" otherwise.
agent_records::tool::ToolResult<PathParams> parse_path_params(const oxv::Json& args);

// Resolves `path` in the workspace or the read roots and reads the whole regular file, refusing a file
// above 128 MiB before reading and one that grows past it while being read. Never blocks on a FIFO.
agent_records::tool::ToolResult<document_readers::InputDocument> read_document_input(const tool::ToolContext& context, std::string_view path);

}  // namespace agent::tools::document

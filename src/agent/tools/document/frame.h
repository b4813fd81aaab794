// The frame the read-only document tools share: their parameter records and schema, reading the input
// file inside the workspace or the session's read-only references with its size limits, the "source"
// object that names the input in every result, and the final 5,000,000-character output limit. Every
// document tool's execute begins with parse_path_params and read_document_input; the readers end with
// apply_output_limit.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_result.h"
#include "common/json.h"

namespace agent::tool {
struct ToolContext;
}

namespace agent::tools::document {

// The input may hold at most this many bytes; one more is read to notice a file that grows.
inline constexpr uint64_t kInputMaxBytes = uint64_t{128} << 20;
// Characters a result may take (its compact JSON and its text blocks); a block that is not text counts
// kNonTextBlockChars.
inline constexpr uint64_t kOutputLimitChars = 5'000'000;
inline constexpr uint64_t kNonTextBlockChars = 128;

struct PathParams {
  std::string path;
};

// The file one tool call works on, owned by the call.
struct InputDocument {
  std::filesystem::path path;  // canonical, every link resolved
  std::string bytes;           // the whole content
  std::string sha256;          // 64 lower-case hexadecimal digits

  uint64_t size() const { return bytes.size(); }
};

// {"type":"object","additionalProperties":false,"properties":{"path":{…, "description": …}},"required":["path"]}.
oxv::Json path_params_schema(std::string_view path_description);

// An object (unknown keys skipped) or an array of exactly one value; "参数无效：{}" otherwise.
tool::ToolResult<PathParams> parse_path_params(const oxv::Json& args);

// Resolves `path` in the workspace or the read roots and reads the whole regular file, refusing a file
// above 128 MiB before reading and one that grows past it while being read. Never blocks on a FIFO.
tool::ToolResult<InputDocument> read_document_input(const tool::ToolContext& context, std::string_view path);

// {"path","sha256","size_bytes","read_only":true}.
oxv::Json source_json(const InputDocument& input);

// The value and blocks unchanged, or, past 5,000,000 characters, the "document_output_limit" object and
// no blocks. Never fails.
tool::ToolOutput apply_output_limit(oxv::Json value, std::vector<tool::ContentBlock> blocks);

}  // namespace agent::tools::document

// An MCP tools/call result turned into the run's tool output: text as text blocks, media and blobs as
// media blocks, structured content as data, every text through the server's redactor; a result the
// server flags as an error becomes the tool's error.
#pragma once
#include "agent/tool.h"
#include "common/json.h"
#include "common/redaction.h"

namespace mcp::content {

inline constexpr std::size_t kMaxResultBytes = 4194304;

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> into_tool_output_with_redactor(
    const oxv::Json& result, const oxv::redaction::SecretRedactor& redactor);

}  // namespace mcp::content

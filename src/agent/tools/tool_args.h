// Turning a tool call's JSON arguments into the tool's argument record through the common record decoder.
// Every file tool decodes before it resolves a path or touches the disk; a failure ends the call with
// "参数无效：" followed by the decoder's own text.
#pragma once
#include <utility>

#include "agent/tool.h"
#include "common/record.h"

namespace agent::tools {

template <class T>
agent_records::tool::ToolResult<T> decode_tool_args(const oxv::Json& args) {
  auto decoded = oxv::decode<T>(args);
  if (!decoded) return agent_records::tool::tool_error("参数无效：" + decoded.error());
  return std::move(*decoded);
}

}  // namespace agent::tools

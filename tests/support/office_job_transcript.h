// Run transcripts that hold office_job calls and their results for deck files, as the trusted deck
// step reads them: an assistant message with the calls, one tool message per result.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "agent_records/message.h"
#include "common/json.h"

namespace oxv::testing {

// One assistant message calling office_job once per (call id, arguments).
inline agent_records::message::AgentMessage office_job_calls(const std::vector<std::pair<std::string, oxv::Json>>& calls) {
  agent_records::message::AgentMessage message = agent_records::message::AgentMessage::assistant_text("");
  message.content.reset();
  for (const auto& [id, args] : calls) {
    agent_records::message::ToolCall call;
    call.id = id;
    call.function.name = "office_job";
    call.function.arguments = oxv::json::compact(args);
    message.tool_calls.push_back(std::move(call));
  }
  return message;
}

inline agent_records::message::AgentMessage office_job_result(const std::string& id, const oxv::Json& result) {
  return agent_records::message::AgentMessage::tool_result(id, "office_job", oxv::json::compact(result));
}

// A successful, verified deck result; `extra` members replace or add to it.
inline oxv::Json office_job_deck_result(const std::string& path, const std::string& sha256,
                                        const oxv::Json& extra = oxv::Json::object()) {
  oxv::Json result = {{"ok", true},
                      {"status", "done"},
                      {"output_path", path},
                      {"artifact_hash_status", "verified"},
                      {"output_sha256", sha256},
                      {"resolved_params", {{"title", "发布会"}, {"outline", oxv::Json::array()}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.value().is_null()) {
      result.erase(it.key());
    } else {
      result[it.key()] = it.value();
    }
  }
  return result;
}

}  // namespace oxv::testing

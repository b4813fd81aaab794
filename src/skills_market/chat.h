// The one-shot chat client: one non-streamed chat completion sent to the model gateway on behalf of the
// signed-in account, with every message checked and the request and reply bounded before anything is
// sent or kept. The chat_send command and the office-chat worker call it from blocking jobs (a call
// may wait up to 180 seconds).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace skills_market {

inline constexpr std::size_t kMaxChatMessages = 40;
inline constexpr std::size_t kMaxChatContentBytes = 65536;
inline constexpr std::size_t kMaxChatResponseBytes = 4194304;
inline constexpr std::size_t kMaxChatErrorBodyBytes = 2048;

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};
const oxv::Record<ChatMessage>& record_fields(oxv::Of<ChatMessage>);

struct ChatSendResult {
  std::string reply;
  std::string model;
  std::string content_model;
  // Set by the office-chat worker when it ran the design-planner pass; left out of the JSON when none.
  std::optional<std::string> design_planner_model;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;

  oxv::Json to_json() const;
};

// One chat completion. A blank or absent model takes chat_model() unchecked; an effort goes through
// normalize_reasoning_effort. Errors: "not_authenticated", "invalid_messages", "invalid_role",
// "empty_message", "message_too_long", the normalisers' texts, "gateway connect failed: ...",
// "gateway_error <status>: <body>", "gateway read failed: ...", "gateway response too large",
// "gateway response parse failed: ...", and the missing-content text.
oxv::Result<ChatSendResult> chat_send_with_options(const std::string& session_token,
                                                   const std::vector<ChatMessage>& messages,
                                                   const std::optional<std::string>& model,
                                                   const std::optional<std::string>& reasoning_effort);

// chat_send_with_options without model and effort: the default chat model at "medium".
oxv::Result<ChatSendResult> chat_send(const std::string& session_token, const std::vector<ChatMessage>& messages);

}  // namespace skills_market

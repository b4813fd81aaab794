// One model request of a run step: the chat request body with its tool list and tool choice, the
// batching of streamed reply text into "agent://delta" events, the lenient reading of usage and cost
// that feeds the run's budget, and the reading of the reply into an assistant message and its tool
// calls. The run loop calls these once per step around the gateway call.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/budget.h"
#include "agent_records/message.h"
#include "common/json.h"

namespace agent {

// A delta is flushed at once for the first piece of a call, then when this much time has passed since
// the last flush or this many bytes are waiting.
inline constexpr uint64_t kDeltaFlushMs = 50;
inline constexpr std::size_t kDeltaFlushBytes = 4096;

// {"model","messages","reasoning_effort","stream":true,"stream_options":{"include_usage":true}} and,
// when tools are offered, "tools" and "tool_choice".
oxv::Json chat_request_body(std::string_view model, std::span<const agent_records::message::AgentMessage> messages,
                            std::string_view reasoning_effort, const std::optional<std::vector<oxv::Json>>& tools,
                            const oxv::Json& tool_choice);

// The messages a run sends to the model, each kept with its wire text: a long run's request repeats the
// whole conversation at every step, and encoding it afresh each time would cost more than the step.
class RequestMessages {
 public:
  void push_back(agent_records::message::AgentMessage message);
  // Replaces the content of the last message.
  void set_last_content(std::string content);
  // Applies `change` to every message and encodes the changed ones again.
  void reshape(const std::function<void(agent_records::message::AgentMessage&)>& change);

  const std::vector<agent_records::message::AgentMessage>& messages() const { return messages_; }
  std::size_t size() const { return messages_.size(); }
  const agent_records::message::AgentMessage& back() const { return messages_.back(); }

  // The length of a message's wire text.
  std::size_t wire_size(std::size_t i) const { return wire_[i].size(); }

  // How many leading messages are as they were at the previous call (none at the first): the run
  // journal writes only the messages after them.
  std::size_t take_unchanged();

  // The compact text of chat_request_body over these messages followed by `extra`; with `keep`, only
  // the messages whose flag is set.
  std::string body_text(std::string_view model, std::string_view reasoning_effort,
                        const std::optional<std::vector<oxv::Json>>& tools, const oxv::Json& tool_choice,
                        std::span<const agent_records::message::AgentMessage> extra = {},
                        const std::vector<char>* keep = nullptr) const;

 private:
  std::vector<agent_records::message::AgentMessage> messages_;
  std::vector<std::string> wire_;
  std::size_t unchanged_ = 0;
};

// {"type":"function","function":{"name":forced}} when a forced tool is named and the list holds a tool
// of that name; else "required" when a tool call is required next; else "auto".
oxv::Json tool_choice_for(const std::vector<oxv::Json>& tools, const std::optional<std::string>& forced,
                          bool tool_required_next);

// Streamed reply text of one call, waiting to be sent.
class DeltaBuffer {
 public:
  // Appends the text; the batch to send now, if the batch is due (see the constants above).
  std::optional<std::string> push(std::string_view text, uint64_t now_ms);
  // What is left after the call.
  std::optional<std::string> finish();

  const std::string& full_text() const { return full_; }
  // Characters streamed so far.
  std::size_t chars() const;

 private:
  std::string pending_;
  std::string full_;
  std::optional<uint64_t> last_flush_ms_;
};

// A non-negative integer within 64 bits, or a text that trimmed reads as an unsigned decimal integer
// (a leading "+" allowed); anything else counts as absent.
std::optional<uint64_t> lenient_u64(const oxv::Json* value);

// What one reply counted into the budget.
struct UsageAccounting {
  std::optional<uint64_t> tokens;
  std::optional<uint64_t> cost_micros;
  // token or cost usage unavailable under a set budget; the post-reply verdict otherwise.
  BudgetVerdict verdict = BudgetVerdict::within_budget;
};

// Counts the reply's tokens and cost into the tracker and gives the post-reply verdict.
UsageAccounting account_usage(const oxv::Json& response, RunBudgetTracker& budget);

struct ModelReply {
  agent_records::message::AgentMessage message;
  std::vector<agent_records::message::ToolCall> tool_calls;
  // The calls were read out of the reply text.
  bool text_mode = false;
  // The answer text (the message's content, empty when none).
  std::string text;
};

// The first choice's message; a malformed one is taken as plain assistant text; a blank answer falls
// back to the JSON action of the reasoning text; no native calls: one inline action of the text.
ModelReply read_model_reply(const oxv::Json& response);

}  // namespace agent

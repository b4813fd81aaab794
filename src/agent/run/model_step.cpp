/*
 * Builds the request for one model step and interprets what comes back. RequestMessages holds each
 * message twice, as an object and as its compact JSON, under the same index; body_text joins the
 * kept texts, so unchanged messages are not serialised again for every request. On the way back,
 * DeltaBuffer gathers streamed text into larger pieces, account_usage charges the reply to the
 * budget, and read_model_reply turns the response into a message with its tool calls.
 */
#include "agent/run/model_step.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "agent/run/loop_messages.h"
#include "common/text.h"
#include "model_gateway/gateway_stream.h"

namespace agent {
namespace {

using oxv::Json;

constexpr uint64_t kStepU64Max = std::numeric_limits<uint64_t>::max();

// Compares before adding, so the sum stops at the maximum instead of wrapping to a small number.
uint64_t step_sat_add(uint64_t a, uint64_t b) { return b > kStepU64Max - a ? kStepU64Max : a + b; }

// The pointer leads into the given value and is valid only while that value lives unchanged.
const Json* step_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

Json chat_request_body(std::string_view model, std::span<const agent_records::message::AgentMessage> messages,
                       std::string_view reasoning_effort, const std::optional<std::vector<Json>>& tools,
                       const Json& tool_choice) {
  Json body = Json::object();
  body["model"] = model;
  Json wire = Json::array();
  for (const auto& message : messages) wire.push_back(message.to_json_value());
  body["messages"] = std::move(wire);
  body["reasoning_effort"] = reasoning_effort;
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  // The tool choice is sent only along with tools. body_text writes these two members by hand, so
  // a change here must be made there as well.
  if (tools) {
    body["tools"] = Json(*tools);
    body["tool_choice"] = tool_choice;
  }
  return body;
}

void RequestMessages::push_back(agent_records::message::AgentMessage message) {
  // Serialised before the move below empties the message. Both lists must grow together, since
  // they share their indices.
  wire_.push_back(oxv::json::compact(message.to_json_value()));
  messages_.push_back(std::move(message));
}

void RequestMessages::set_last_content(std::string content) {
  // Needs at least one message: on an empty list the subtraction would wrap and back() would be
  // undefined. With five messages the mark drops to 4 at most.
  unchanged_ = std::min(unchanged_, messages_.size() - 1);
  messages_.back().content = std::move(content);
  wire_.back() = oxv::json::compact(messages_.back().to_json_value());
}

void RequestMessages::reshape(const std::function<void(agent_records::message::AgentMessage&)>& change) {
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    agent_records::message::AgentMessage before = messages_[i];
    change(messages_[i]);
    // Comparing with the copy means that only messages the callback really altered are serialised
    // again. The mark ends at the lowest altered index: from 8, changes at 2 and 6 bring it to 2.
    if (messages_[i] == before) continue;
    wire_[i] = oxv::json::compact(messages_[i].to_json_value());
    unchanged_ = std::min(unchanged_, i);
  }
}

std::size_t RequestMessages::take_unchanged() {
  // Gives the number of leading messages untouched since the last call and moves the mark to the
  // current end. After a call at 5 messages, two pushes and a change of the last one (index 6)
  // leave the mark at 5, so the next call gives 5.
  return std::exchange(unchanged_, messages_.size());
}

std::string RequestMessages::body_text(std::string_view model, std::string_view reasoning_effort,
                                       const std::optional<std::vector<Json>>& tools, const Json& tool_choice,
                                       std::span<const agent_records::message::AgentMessage> extra,
                                       const std::vector<char>* keep) const {
  // The body without its messages, then the messages' kept texts spliced into the empty array. The
  // model id is checked text without quotes, so the first empty "messages" member is the body's own.
  // The tools are written in place, where chat_request_body would put them (its last members), rather
  // than copied into the shell first: they are most of the body.
  std::string shell = oxv::json::compact(chat_request_body(model, {}, reasoning_effort, std::nullopt, Json()));
  if (tools) {
    // Starts with a comma because the shell already has members; it is inserted just before the
    // shell's closing brace.
    std::string tail = ",\"tools\":[";
    for (std::size_t i = 0; i < tools->size(); ++i) {
      if (i > 0) tail.push_back(',');
      tail += oxv::json::compact((*tools)[i]);
    }
    tail += "],\"tool_choice\":";
    tail += oxv::json::compact(tool_choice);
    shell.insert(shell.size() - 1, tail);
  }
  constexpr std::string_view kEmpty = "\"messages\":[]";
  const std::size_t at = shell.find(kEmpty);
  std::size_t total = shell.size();
  // One extra byte per message for its comma; messages left out by keep make this an overestimate,
  // which only reserves more.
  for (const auto& text : wire_) total += text.size() + 1;
  std::string out;
  out.reserve(total + 256);
  // Copies up to and including the "["; the last append resumes at the "]", so the messages land
  // between them.
  out.append(shell, 0, at + kEmpty.size() - 1);
  bool first = true;
  auto add = [&](std::string_view text) {
    if (!first) out.push_back(',');
    first = false;
    out.append(text);
  };
  for (std::size_t i = 0; i < wire_.size(); ++i) {
    // keep, when given, needs an entry for each stored message, as it is read by the same index.
    if (!keep || (*keep)[i]) add(wire_[i]);
  }
  // Extra messages follow the stored ones and are serialised for this request only, without being
  // kept.
  for (const auto& message : extra) add(oxv::json::compact(message.to_json_value()));
  out.append(shell, at + kEmpty.size() - 1, std::string::npos);
  return out;
}

Json tool_choice_for(const std::vector<Json>& tools, const std::optional<std::string>& forced, bool tool_required_next) {
  // A forced tool counts only if it is among the offered ones; otherwise the choice falls back to
  // "required" or "auto".
  if (forced) {
    for (const Json& tool : tools) {
      const Json* name = oxv::json::pointer(tool, "/function/name");
      if (name != nullptr && name->is_string() && name->get_ref<const std::string&>() == *forced) {
        return Json{{"type", "function"}, {"function", {{"name", *forced}}}};
      }
    }
  }
  return tool_required_next ? "required" : "auto";
}

std::optional<std::string> DeltaBuffer::push(std::string_view text, uint64_t now_ms) {
  full_.append(text);
  pending_.append(text);
  if (pending_.empty()) return std::nullopt;
  // The first text goes out at once, as there is no earlier flush; later text waits for the
  // interval or for enough bytes, whichever comes first.
  const bool due = !last_flush_ms_ || now_ms >= *last_flush_ms_ + kDeltaFlushMs || pending_.size() >= kDeltaFlushBytes;
  if (!due) return std::nullopt;
  last_flush_ms_ = now_ms;
  return std::exchange(pending_, std::string());
}

// Must be called when the stream ends, or text still waiting for a flush would not be handed out.
std::optional<std::string> DeltaBuffer::finish() {
  if (pending_.empty()) return std::nullopt;
  return std::exchange(pending_, std::string());
}

std::size_t DeltaBuffer::chars() const { return oxv::text::char_count(full_); }

// Accepts an integer or a text holding one, since gateways differ: " +42 " gives 42, while "",
// "-1", "42.5" and a fractional number give none.
std::optional<uint64_t> lenient_u64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) return oxv::json::as_u64(*value);
  if (!value->is_string()) return std::nullopt;
  std::string_view text = oxv::text::trim(value->get_ref<const std::string&>());
  // from_chars accepts no plus sign, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t out = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first foreign character, so "42.5" would pass as 42 without the end
  // test; a number too large for 64 bits fails through the error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

UsageAccounting account_usage(const Json& response, RunBudgetTracker& budget) {
  static const Json empty = Json::object();
  const Json* usage_member = step_member(response, "usage");
  const Json& usage = usage_member != nullptr ? *usage_member : empty;
  UsageAccounting out;

  out.tokens = lenient_u64(step_member(usage, "total_tokens"));
  if (!out.tokens) {
    auto prompt = lenient_u64(step_member(usage, "prompt_tokens"));
    auto completion = lenient_u64(step_member(usage, "completion_tokens"));
    // Used only when the total is missing and both parts are there: 900 and 100 give 1000. One
    // part alone would understate the use, so it counts as no figure.
    if (prompt && completion) out.tokens = step_sat_add(*prompt, *completion);
  }
  // A limited budget cannot be enforced without figures, so the run stops here, before any cost is
  // charged. With an unlimited one the missing count is taken as 0.
  if (!out.tokens && budget.token_budget != kUnlimitedBudget) {
    out.verdict = BudgetVerdict::token_usage_unavailable;
    return out;
  }
  budget.add_tokens(out.tokens.value_or(0));

  // The places are tried in this order and the first readable figure wins; absent ones are null
  // pointers, which lenient_u64 turns into none.
  for (const Json* candidate : {step_member(usage, "cost_micros"), step_member(usage, "total_cost_micros"),
                                oxv::json::pointer(usage, "/cost_details/cost_micros"),
                                oxv::json::pointer(response, "/billing/cost_micros"),
                                oxv::json::pointer(response, "/billing/total_cost_micros")}) {
    out.cost_micros = lenient_u64(candidate);
    if (out.cost_micros) break;
  }
  if (!out.cost_micros && budget.cost_budget_micros != kUnlimitedBudget) {
    out.verdict = BudgetVerdict::cost_usage_unavailable;
    return out;
  }
  budget.add_cost(out.cost_micros.value_or(0));
  // Asked only after both tokens and cost were added, so the verdict includes this reply.
  out.verdict = budget.post_reply_verdict();
  return out;
}

ModelReply read_model_reply(const Json& response) {
  ModelReply reply;
  const Json* raw = oxv::json::pointer(response, "/choices/0/message");
  // A response without a message is turned into a failed parse, so both cases share the fallback
  // below, which keeps only a text content.
  auto parsed = raw != nullptr ? agent_records::message::agent_message_from_value(*raw) : oxv::Result<agent_records::message::AgentMessage>(oxv::fail(""));
  if (parsed) {
    reply.message = std::move(*parsed);
  } else {
    const Json* content = raw != nullptr ? step_member(*raw, "content") : nullptr;
    reply.message.role = "assistant";
    if (content != nullptr && content->is_string()) reply.message.content = content->get<std::string>();
  }
  // Done before the calls are read, because tool_calls_of finds the action in the content placed
  // here.
  if (!reply.message.content || oxv::text::trim(*reply.message.content).empty()) {
    if (auto action = model_gateway::extract_json_action(response)) reply.message.content = std::move(*action);
  }
  reply.tool_calls = reply.message.tool_calls;
  if (reply.tool_calls.empty()) {
    reply.tool_calls = tool_calls_of(reply.message);
    // Set only when the calls came from the text; native calls leave it unset.
    reply.text_mode = !reply.tool_calls.empty();
  }
  reply.text = reply.message.content.value_or("");
  return reply;
}

}  // namespace agent

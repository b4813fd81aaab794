// What a user's prompt asks of a run, read before and during the run: how many model steps it may take,
// whether it continues the current deck or asks for a new one, how many pages it wants, whether it is a
// read-only diagnosis and which web sites it names; plus the small helpers other parts of the run engine
// share (tool results for calls that will not run, inline JSON actions, string truncation). The run loop,
// child-run preparation, the delegation tool and the agent-run command call these. All are pure functions
// of their inputs, except that the step plan reads the execution settings and one environment value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/message.h"
#include "common/json.h"

namespace agent {

// The execution settings' step value for an agent (only primary agents have one); an unreadable
// settings file counts as no value. An empty function means no settings.
using AgentStepSettings = std::function<std::optional<uint32_t>(std::string_view agent_id)>;

inline constexpr std::string_view kPptAgentId = "com.oxvantis.agent.ppt";

// OXVANTIS_AGENT_MAX_STEPS, trimmed and parsed as an unsigned 32-bit number; 0 becomes 1 and values
// above 1000 become 1000. None when absent or unparsable.
std::optional<uint32_t> env_max_steps();

// The execution settings' value for the agent, else the environment override.
std::optional<uint32_t> configured_max_steps(std::string_view agent_id, const AgentStepSettings& settings);

// The environment override, else 12 without web permission or PPT intent, else 30 for an exact request
// of at least 15 pages and 24 otherwise.
uint32_t intent_max_steps(std::string_view prompt, bool web_allowed);

// The built-in plan: configured value; the PPT agent (or a primary agent with PPT intent) gets 30 for a
// continuation, else the intent fallback; other primary agents 120; everyone else the intent fallback.
uint32_t default_max_steps_for_agent(std::string_view prompt, bool web_allowed, std::string_view agent_id,
                                     bool ppt_intent, const AgentStepSettings& settings);
// The same with the PPT intent read from the prompt.
uint32_t planned_max_steps_for_agent(std::string_view prompt, bool web_allowed, std::string_view agent_id,
                                     const AgentStepSettings& settings);

// Whether some occurrence of one of the phrases is not directly preceded (after trailing white space) by
// a negation word ("不要", "not", ...). Byte-exact: callers pass lowered or compact text.
bool contains_unnegated(std::string_view text, std::span<const std::string_view> phrases);
bool contains_unnegated(std::string_view text, std::initializer_list<std::string_view> phrases);

// The lowered form of a text (ASCII letters lowered) and its compact form (the lowered form without
// white space), the two forms the phrase tests read.
std::string lowered_form(std::string_view text);
std::string compact_form(std::string_view text);

// Whether a final reply claims a deck done: it names a deck ("ppt", "pptx", "deck", "slides", "演示",
// "幻灯片", or `deck_name`, the deck's file name) and says, not negated, that it passed, was accepted,
// finished, updated, fixed or delivered ("通过验收", "已完成", "已更新", "passed", "updated", ...). Negated
// here also means preceded by "未", "没", "没有", "尚未", "still not"... besides the negation words above.
// A plain keyword test on the compact form: it errs towards holding a run.
bool claims_deck_done(std::string_view reply, std::string_view deck_name = {});

// Whether a final reply says, not negated (as for `claims_deck_done`), that an edit was made: repaired,
// fixed, modified, updated or replaced ("已修复", "修改了", "已更新", "Repaired.", "fixed", "done", ...).
// Whatever it names: it is asked of a run whose edits changed nothing.
bool claims_edit_done(std::string_view reply);

// "继续", "continue current deck", "继续优化这份PPT"... and not a request for a new deck.
bool is_ppt_continuation(std::string_view text);

// At most these combinations: none, exact alone, min alone, max alone, min and max.
struct PageCountRequest {
  std::optional<std::size_t> exact;
  std::optional<std::size_t> min;
  std::optional<std::size_t> max;

  bool operator==(const PageCountRequest&) const = default;
};

// The first count of pages or slides (1 to 100) the prompt names, read as exact, range, bound or
// approximation (the last gives an empty request).
PageCountRequest requested_page_count(std::string_view prompt);
std::optional<std::size_t> requested_exact_page_count(std::string_view prompt);

// A PPT request that asks to create a deck rather than to review an existing one.
bool is_new_deck_request(std::string_view prompt);
// "只读诊断", "read-only inspection", "只读检查一下"... that is not a new-deck request.
bool is_read_only_diagnosis_request(std::string_view prompt);

// The distinct web origins the text names, in order of discovery: URLs ("https://", "http://", "www.")
// first, then bare host names with a known top-level label, as "https://" origins.
std::vector<std::string> extract_prompt_urls(std::string_view text);
bool prompt_mentions_url(std::string_view text);

// A child run may use the web only when its parent may: the parent's context naming an origin, or the
// child's prompt naming one, never widens a parent that runs without web permission.
bool child_web_allowed(bool parent_web_allowed, bool parent_lists_origin, std::string_view child_prompt);

// Tool results for calls that were not executed.
inline constexpr std::string_view kUserCancelledToolResult =
    R"({"cancelled":true,"reason":"用户已停止本次运行，该工具未执行"})";
inline constexpr std::string_view kBudgetCancelledToolResult =
    R"({"cancelled":true,"reason":"本次运行预算已耗尽，该工具未执行"})";

// One tool-result message per call, in order, with `reason` as content.
std::vector<agent_records::message::AgentMessage> cancelled_tool_results(std::span<const agent_records::message::ToolCall> calls,
                                                          std::string_view reason);

// An action the model wrote as a JSON object {"action": "<name>", "params": ...} instead of a tool call.
struct InlineAction {
  std::string action;
  std::optional<oxv::Json> params;
};
std::optional<InlineAction> parse_inline_action(std::string_view text);

// A string of at most `limit` characters as it is; a longer one cut to `limit` characters plus "...";
// any other value becomes null.
oxv::Json truncate_json_string_value(const oxv::Json& value, std::size_t limit);

}  // namespace agent

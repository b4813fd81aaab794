// One office chat turn: the user's message in an office session answered by one model call through the
// account's gateway, with a second design-planner pass when the answer creates a deck, then the turn
// stored as two messages and an "office_chat" task. The worker hands the office action back to the
// caller and never runs it. The "office_chat_send" command runs the worker as one blocking job and holds
// the artifact service of the plugin host for the whole turn, so an upgrade cannot drain it meanwhile.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/orchestrator.h"
#include "common/json.h"
#include "common/result.h"
#include "main/dispatch.h"
#include "skills_market/chat.h"

namespace platform {
class AppHandle;
}

namespace main_app {

// The request the model gets is cut to these, so it stays below the chat client's content limit.
inline constexpr std::size_t kOfficeChatMaxMessages = 40;
inline constexpr std::size_t kOfficeChatMaxContentBytes = 61440;
inline constexpr std::size_t kOfficeChatMinSystemBytes = 2048;

// "对话办公：" and the action's word, or the first 24 characters of the trimmed prompt ("…" when longer),
// or "对话办公" for a blank prompt.
std::string office_task_title(std::string_view prompt, const std::optional<std::string>& action);

// "office://phase" {"session_id", "phase"} to every window; a failed emission is ignored.
void emit_office_phase(platform::AppHandle* app, std::string_view session_id, std::string_view phase);

// Drops the oldest history (a following assistant message with it) while there are more than 40
// messages or more than 61,440 content bytes; with only the system message and the prompt left, cuts the
// system message at a character boundary to what the prompt leaves of the budget, never below 2,048.
void window_office_messages(std::vector<skills_market::ChatMessage>& messages);

// The keys the stored task's meta carries about the final reply's office action (topic, page types,
// ops, ...), in their fixed order; an empty object when the reply holds no JSON object.
oxv::Json office_reply_summary(const std::optional<oxv::Json>& action);

// What the design planner's validation gives back for a planner answer.
struct DesignPlannerValidation {
  oxv::Json action;
  std::vector<std::string> issues;
  std::vector<std::string> chart_issues;
  std::size_t chart_pages = 0;
  std::size_t table_pages = 0;
};

// The deck guidance and design planner of other subsystems ("office_chat_send" sets the planner hooks
// from office_chat_planner_services). A hook that is not set
// is skipped: its text is left out of the system message, or the planner pass fails with "design
// planner unavailable" and the initial reply stands.
struct OfficeChatServices {
  std::function<std::string(std::string_view prompt, std::string_view reference_context)> office_prompt_context;
  std::function<oxv::Result<std::vector<skills_market::ChatMessage>>(const oxv::Json& initial_action)>
      design_planner_messages;
  std::function<oxv::Result<DesignPlannerValidation>(const oxv::Json& initial_action, const oxv::Json& planner_value)>
      validate_design_planner_action;
};

struct OfficeChatInput {
  platform::AppHandle* app = nullptr;
  orchestrator::Orchestrator orc;
  // Held for the turn and never called: the service and the in-flight guard on its plugin.
  std::shared_ptr<void> artifact_service;
  std::shared_ptr<void> artifact_inflight;
  std::string session_id;
  std::string prompt;
  std::optional<oxv::Json> canvas_context;
  OfficeChatServices services;
};

// The design planner hooks: the planner messages and the validation of its answer.
OfficeChatServices office_chat_planner_services();

// One turn; returns once the turn is stored or has failed. Only a failed content call stores anything
// on failure (its error task).
oxv::Result<skills_market::ChatSendResult> office_chat_worker(OfficeChatInput input);

// "office_chat_send".
void add_office_chat_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app

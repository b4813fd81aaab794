#include "main/office_chat.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "agent_records/message.h"
#include "artifact_store/store.h"
#include "common/text.h"
#include "main/account_commands.h"
#include "main/office_chat_prompt.h"
#include "main/plugin_commands.h"
#include "main/selection_context.h"
#include "office_engine/ppt_design_planner.h"
#include "office_engine/ppt_knowledge.h"
#include "office_engine/ppt_repair.h"
#include "office_store/message.h"
#include "office_store/reference.h"
#include "office_store/session.h"
#include "office_store/task.h"
#include "office_store/turn_receipt.h"
#include "platform/shell.h"
#include "pptx_gen/layout_contract.h"
#include "skills_market/office_model.h"

namespace main_app {
namespace {

using oxv::Json;
using skills_market::ChatMessage;
using skills_market::ChatSendResult;

constexpr std::size_t kSummaryListMax = 8;

uint64_t oc_saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

Json oc_tokens(uint64_t prompt, uint64_t completion) {
  return Json{{"prompt", prompt}, {"completion", completion}, {"total", oc_saturating_add(prompt, completion)}};
}

Json oc_strings(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// One design-planner pass, kept only when it was attempted.
struct DesignPlannerOutcome {
  std::string model;
  bool success = false;
  std::optional<std::string> error;
  std::optional<Json> refined_action;
  std::vector<std::string> issues;
  std::vector<std::string> chart_issues;
  std::size_t chart_pages = 0;
  std::size_t table_pages = 0;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
};

DesignPlannerOutcome oc_planner_failure(std::string model, std::string error) {
  DesignPlannerOutcome outcome;
  outcome.model = std::move(model);
  outcome.error = std::move(error);
  return outcome;
}

DesignPlannerOutcome oc_planner_failure(const ChatSendResult& call, std::string error) {
  DesignPlannerOutcome outcome = oc_planner_failure(call.model, std::move(error));
  outcome.prompt_tokens = call.prompt_tokens;
  outcome.completion_tokens = call.completion_tokens;
  return outcome;
}

// The model settings of the content call, reused by the planner call.
struct OcModel {
  std::string model;
  std::string effort;
};

DesignPlannerOutcome oc_design_planner_pass(const OfficeChatInput& input, const OcModel& chosen,
                                            const Json& initial) {
  emit_office_phase(input.app, input.session_id, "refining");
  // The account session may have been renewed while the content call ran.
  auto session = input.orc.session_for_request();
  if (!session) {
    return oc_planner_failure(chosen.model, "session refresh before design planner failed: " + session.error());
  }
  const OfficeChatServices& services = input.services;
  if (!services.design_planner_messages || !services.validate_design_planner_action) {
    return oc_planner_failure(chosen.model, "design planner unavailable");
  }
  auto messages = services.design_planner_messages(initial);
  if (!messages) return oc_planner_failure(chosen.model, "failed to serialize initial outline: " + messages.error());
  auto call = skills_market::chat_send_with_options(session->session_token, *messages, chosen.model, chosen.effort);
  if (!call) return oc_planner_failure(chosen.model, call.error());
  const auto value = office_store::extract_reply_json(call->reply);
  if (!value) return oc_planner_failure(*call, "design planner response did not contain a valid office action");
  auto validated = services.validate_design_planner_action(initial, *value);
  if (!validated) return oc_planner_failure(*call, validated.error());
  DesignPlannerOutcome outcome;
  outcome.model = call->model;
  outcome.success = true;
  outcome.refined_action = std::move(validated->action);
  outcome.issues = std::move(validated->issues);
  outcome.chart_issues = std::move(validated->chart_issues);
  outcome.chart_pages = validated->chart_pages;
  outcome.table_pages = validated->table_pages;
  outcome.prompt_tokens = call->prompt_tokens;
  outcome.completion_tokens = call->completion_tokens;
  return outcome;
}

// The head of every turn: the office prompt, the deck guidance, the reference rules and the selection.
oxv::Result<std::string> oc_system_text(const OfficeChatInput& input) {
  OXV_TRY(const std::string reference_context, office_store::office_reference_context(input.session_id));
  std::string text = office_chat_system_prompt(pptx_gen::layout_contract::controlled_layout_prompt_list());
  if (input.services.office_prompt_context) {
    text += "\n\n";
    text += input.services.office_prompt_context(input.prompt, reference_context);
  }
  if (!oxv::text::trim(reference_context).empty()) {
    text += "\n\n";
    text += office_reference_rules(reference_context);
  }
  if (auto selection = workspace_selection_context(input.session_id, input.canvas_context)) {
    text += "\n\n";
    text += *selection;
  }
  return text;
}

oxv::Result<std::vector<ChatMessage>> oc_messages(const OfficeChatInput& input) {
  OXV_TRY(const auto session, office_store::office_session_get(input.session_id));
  // A revert staged earlier becomes final before the history is read, so the model never sees what
  // the user took back.
  if (session.revert) {
    OXV_TRY_VOID(office_store::office_session_revert_commit(input.session_id));
  }
  OXV_TRY(std::string system_text, oc_system_text(input));
  std::vector<ChatMessage> messages{{"system", std::move(system_text)}};
  OXV_TRY(const auto history, office_store::load_history(input.session_id));
  for (const auto& message : history) {
    const std::string content = message.content.value_or(std::string());
    if (oxv::text::trim(content).empty()) continue;
    if (message.role != "user" && message.role != "assistant") continue;
    messages.push_back({message.role, content});
  }
  messages.push_back({"user", input.prompt});
  window_office_messages(messages);
  return messages;
}

Json oc_error_meta(std::size_t message_count, const std::string& model, const std::string& error) {
  Json meta = Json::object();
  meta["history_count"] = message_count > 0 ? message_count - 1 : 0;
  meta["stopped_reason"] = "error";
  meta["content_llm"] = Json{{"model", model}, {"success", false}, {"error", error}, {"tokens", oc_tokens(0, 0)},
                             {"issues", Json::array()}};
  meta["design_planner"] = Json{{"attempted", false}, {"model", nullptr}, {"success", false}, {"error", nullptr},
                                {"tokens", oc_tokens(0, 0)},  {"issues", Json::array()}};
  meta["chart_generation"] = Json{{"attempted", false},         {"model", nullptr},      {"success", false},
                                  {"tokens", oc_tokens(0, 0)}, {"issues", Json::array()}, {"chart_pages", 0},
                                  {"table_pages", 0}};
  return meta;
}

// What the success meta records of the passes, beside the reply.
struct OcTurn {
  const ChatSendResult& result;
  uint64_t content_prompt = 0;
  uint64_t content_completion = 0;
  const std::optional<DesignPlannerOutcome>& outcome;
  bool refined = false;
  std::string display;
  std::optional<Json> final_action;
  std::size_t reference_count = 0;
};

Json oc_success_meta(const OcTurn& turn) {
  const ChatSendResult& r = turn.result;
  const auto& outcome = turn.outcome;
  const Json* action_object = turn.final_action && turn.final_action->is_object() ? &*turn.final_action : nullptr;
  Json meta = Json::object();
  meta["model"] = r.model;
  meta["prompt_tokens"] = r.prompt_tokens;
  meta["completion_tokens"] = r.completion_tokens;
  meta["reply_display"] = turn.display;
  Json action = nullptr;
  Json say = nullptr;
  if (action_object != nullptr) {
    if (auto it = action_object->find("action"); it != action_object->end() && it->is_string()) action = *it;
    if (auto it = action_object->find("say"); it != action_object->end()) say = *it;
  }
  meta["action"] = std::move(action);
  meta["say"] = std::move(say);
  meta["reference_count"] = turn.reference_count;
  meta["refined"] = turn.refined;
  meta["content_llm"] = Json{{"model", r.model},
                             {"success", true},
                             {"error", nullptr},
                             {"tokens", oc_tokens(turn.content_prompt, turn.content_completion)},
                             {"issues", Json::array()}};
  const auto [chart_pages, table_pages] = ppt_repair::ppt_evidence_counts(turn.final_action);
  if (!outcome) {
    meta["design_planner"] = Json{{"attempted", false},         {"model", nullptr},      {"success", false},
                                  {"error", nullptr},           {"tokens", oc_tokens(0, 0)}, {"issues", Json::array()},
                                  {"chart_pages", 0},           {"table_pages", 0}};
    meta["chart_generation"] = Json{{"attempted", false},         {"model", nullptr},      {"success", true},
                                    {"tokens", oc_tokens(0, 0)}, {"issues", Json::array()}, {"chart_pages", chart_pages},
                                    {"table_pages", table_pages}};
  } else {
    const Json tokens = oc_tokens(outcome->prompt_tokens, outcome->completion_tokens);
    meta["design_planner"] = Json{{"attempted", true},
                                  {"model", outcome->model},
                                  {"success", outcome->success},
                                  {"error", outcome->error ? Json(*outcome->error) : Json(nullptr)},
                                  {"tokens", tokens},
                                  {"issues", oc_strings(outcome->issues)},
                                  {"chart_pages", outcome->chart_pages},
                                  {"table_pages", outcome->table_pages}};
    std::vector<std::string> chart_issues = outcome->chart_issues;
    if (!outcome->success && outcome->error) {
      chart_issues.push_back("design planner failed; retained initial chart structure: " + *outcome->error);
    }
    meta["chart_generation"] = Json{{"attempted", true},
                                    {"model", outcome->model},
                                    {"success", outcome->success},
                                    {"tokens", tokens},
                                    {"issues", oc_strings(chart_issues)},
                                    {"chart_pages", chart_pages},
                                    {"table_pages", table_pages}};
    meta["refine_prompt_tokens"] = outcome->prompt_tokens;
    meta["refine_completion_tokens"] = outcome->completion_tokens;
  }
  const Json summary = office_reply_summary(turn.final_action);
  for (auto it = summary.begin(); it != summary.end(); ++it) meta[it.key()] = it.value();
  return meta;
}

// The trimmed text of a string value that is not blank.
std::optional<std::string> oc_trimmed_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first kSummaryListMax texts of `key` among the items of an array.
Json oc_first_texts(const Json& items, std::string_view key) {
  Json out = Json::array();
  for (const Json& item : items) {
    if (out.size() == kSummaryListMax) break;
    if (!item.is_object()) continue;
    if (auto it = item.find(key); it != item.end() && it->is_string()) out.push_back(*it);
  }
  return out;
}

}  // namespace

std::string office_task_title(std::string_view prompt, const std::optional<std::string>& action) {
  if (action) {
    std::string_view word = "执行办公任务";
    if (*action == "ppt_create") word = "生成 PPT";
    if (*action == "ppt_edit") word = "修改当前演示";
    if (*action == "inspect_ppt") word = "读取当前演示";
    if (*action == "export_pdf") word = "导出 PDF";
    if (*action == "ping") word = "本地引擎探活";
    return fmt::format("对话办公：{}", word);
  }
  const std::string_view trimmed = oxv::text::trim(prompt);
  if (trimmed.empty()) return "对话办公";
  std::string preview(oxv::text::first_chars(trimmed, 24));
  if (preview.size() < trimmed.size()) preview += "…";
  return fmt::format("对话办公：{}", preview);
}

void emit_office_phase(platform::AppHandle* app, std::string_view session_id, std::string_view phase) {
  if (app == nullptr) return;
  (void)app->emit_all("office://phase", Json{{"session_id", session_id}, {"phase", phase}});
}

void window_office_messages(std::vector<ChatMessage>& messages) {
  auto total_bytes = [&] {
    std::size_t total = 0;
    for (const auto& message : messages) total += message.content.size();
    return total;
  };
  while (messages.size() > kOfficeChatMaxMessages || total_bytes() > kOfficeChatMaxContentBytes) {
    if (messages.size() >= 3) {
      messages.erase(messages.begin() + 1);
      // History goes in whole exchanges: an answer never stays without its question.
      if (messages.size() >= 3 && messages[1].role == "assistant") messages.erase(messages.begin() + 1);
      continue;
    }
    const std::size_t last = messages.back().content.size();
    const std::size_t left = last > kOfficeChatMaxContentBytes ? 0 : kOfficeChatMaxContentBytes - last;
    const std::size_t budget = std::max(left, kOfficeChatMinSystemBytes);
    std::string& system = messages.front().content;
    if (system.size() > budget) system = std::string(oxv::text::cut_to_bytes(system, budget));
    break;
  }
}

Json office_reply_summary(const std::optional<Json>& action) {
  Json summary = Json::object();
  if (!action || !action->is_object()) return summary;
  const Json& reply = *action;
  if (auto it = reply.find("action"); it != reply.end() && it->is_string()) summary["action"] = *it;
  if (auto it = reply.find("say"); it != reply.end()) summary["say"] = *it;
  auto params_it = reply.find("params");
  if (params_it == reply.end() || !params_it->is_object()) return summary;
  const Json& params = *params_it;
  const Json* outline = params.contains("outline") ? &params["outline"] : nullptr;
  const Json* plan_context =
      params.contains("plan_context") && params["plan_context"].is_object() ? &params["plan_context"] : nullptr;

  const Json* topics[] = {oxv::json::pointer(params, "/title"), oxv::json::pointer(params, "/plan_context/topic"),
                          oxv::json::pointer(params, "/outline/0/title")};
  for (const Json* candidate : topics) {
    if (auto topic = oc_trimmed_text(candidate)) {
      summary["topic"] = *topic;
      break;
    }
  }
  if (outline != nullptr && outline->is_array()) {
    summary["slide_goal"] = outline->size();
    Json page_types = oc_first_texts(*outline, "page_type");
    if (!page_types.empty()) summary["page_types"] = std::move(page_types);
  }
  if (plan_context != nullptr) {
    for (const char* key : {"scenario", "scenario_label", "quality_profile"}) {
      if (auto text = oc_trimmed_text(plan_context->contains(key) ? &(*plan_context)[key] : nullptr)) {
        summary[key] = *text;
      }
    }
  }
  if (auto preset = oc_trimmed_text(oxv::json::pointer(params, "/deck_style/preset"))) summary["preset"] = *preset;
  if (auto ops = params.find("ops"); ops != params.end() && ops->is_array()) {
    summary["ops_count"] = ops->size();
    Json names = oc_first_texts(*ops, "op");
    if (!names.empty()) summary["ops"] = std::move(names);
  }
  return summary;
}

oxv::Result<ChatSendResult> office_chat_worker(OfficeChatInput input) {
  emit_office_phase(input.app, input.session_id, "planning");
  OXV_TRY(const auto account, input.orc.session_for_request());
  OXV_TRY(const auto messages, oc_messages(input));
  OXV_TRY(const auto session, office_store::office_session_get(input.session_id));
  OXV_TRY(std::string model, skills_market::normalize_office_model(session.model));
  OXV_TRY(std::string effort, skills_market::normalize_reasoning_effort(session.reasoning_effort));
  const OcModel chosen{std::move(model), std::move(effort)};

  auto content = skills_market::chat_send_with_options(account.session_token, messages, chosen.model, chosen.effort);
  if (!content) {
    office_store::TaskRecordInput task;
    task.kind = "office_chat";
    task.title = office_task_title(input.prompt, std::nullopt);
    task.status = "error";
    task.input = input.prompt;
    task.output = content.error();
    task.meta = oc_error_meta(messages.size(), chosen.model, content.error());
    if (auto stored = office_store::office_task_append(input.session_id, task); !stored) {
      return oxv::fail(fmt::format("{}; failed to persist office task error: {}", content.error(), stored.error()));
    }
    return oxv::fail(content.error());
  }

  ChatSendResult result = std::move(*content);
  result.content_model = result.model;
  result.design_planner_model.reset();
  const uint64_t content_prompt = result.prompt_tokens;
  const uint64_t content_completion = result.completion_tokens;

  std::optional<DesignPlannerOutcome> outcome;
  if (const auto initial = office_store::extract_reply_json(result.reply)) {
    const Json* action = initial->is_object() && initial->contains("action") ? &(*initial)["action"] : nullptr;
    if (action != nullptr && action->is_string() && *action == "ppt_create") {
      outcome = oc_design_planner_pass(input, chosen, *initial);
    }
  }
  bool refined = false;
  if (outcome) {
    result.prompt_tokens = oc_saturating_add(content_prompt, outcome->prompt_tokens);
    result.completion_tokens = oc_saturating_add(content_completion, outcome->completion_tokens);
    result.design_planner_model = outcome->model;
    if (outcome->refined_action) {
      result.reply = "```json\n" + oxv::json::compact(*outcome->refined_action) + "\n```";
      refined = true;
    }
  }
  emit_office_phase(input.app, input.session_id, "done");

  std::string display = office_store::office_reply_display(result.reply);
  std::optional<Json> final_action = office_store::extract_reply_json(result.reply);
  std::optional<std::string> action_name;
  if (final_action && final_action->is_object()) {
    if (auto it = final_action->find("action"); it != final_action->end() && it->is_string()) {
      action_name = it->get<std::string>();
    }
  }
  const auto roots = office_store::office_reference_roots(input.session_id);
  const OcTurn turn{result,  content_prompt, content_completion, outcome, refined, display, final_action,
                    roots ? roots->size() : 0};

  office_store::TaskRecordInput task;
  task.kind = "office_chat";
  task.title = office_task_title(input.prompt, action_name);
  task.status = "success";
  task.input = input.prompt;
  task.output = display;
  task.meta = oc_success_meta(turn);
  std::vector<office_store::StoredMessageInput> stored(2);
  stored[0].msg = agent_records::message::AgentMessage::user(input.prompt);
  stored[1].msg = agent_records::message::AgentMessage::assistant_text(display);
  if (auto appended = office_store::office_chat_turn_append(input.session_id, stored, task); !appended) {
    return oxv::fail("office chat response generated but persistence failed: " + appended.error());
  }
  return result;
}

OfficeChatServices office_chat_planner_services() {
  OfficeChatServices services;
  services.office_prompt_context = [](std::string_view prompt, std::string_view reference_context) {
    return ppt_knowledge::office_prompt_context(prompt, reference_context);
  };
  services.design_planner_messages = [](const Json& initial) -> oxv::Result<std::vector<ChatMessage>> {
    return ppt_design_planner::design_planner_messages(initial);
  };
  services.validate_design_planner_action = [](const Json& initial,
                                               const Json& value) -> oxv::Result<DesignPlannerValidation> {
    OXV_TRY(auto refined, ppt_design_planner::validate_design_planner_action(initial, value));
    DesignPlannerValidation validation;
    validation.action = std::move(refined.action);
    validation.issues = std::move(refined.validation_issues);
    validation.chart_issues = std::move(refined.chart_validation_issues);
    validation.chart_pages = refined.chart_pages;
    validation.table_pages = refined.table_pages;
    return validation;
  };
  return services;
}

void add_office_chat_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["office_chat_send"] = [](const CommandCall& call) -> oxv::Result<Json> {
    OXV_TRY(auto orc, account_orchestrator(call));
    OXV_TRY(auto host, plugin_service_host(call));
    OXV_TRY(std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(std::string prompt, arg<std::string>(call, "prompt"));
    OXV_TRY(auto canvas_context, arg<std::optional<Json>>(call, "canvasContext"));
    OXV_TRY(auto artifacts, plugin_runtime::resolve_plugin_service_as<artifact_store::ArtifactStore>(*host, "service.artifacts"));
    OfficeChatInput input{&call.app,
                          std::move(orc),
                          std::move(artifacts.service),
                          std::move(artifacts.inflight),
                          std::move(session_id),
                          std::move(prompt),
                          std::move(canvas_context),
                          office_chat_planner_services()};
    OXV_TRY(const auto result, run_blocking([input = std::move(input)]() mutable -> oxv::Result<ChatSendResult> {
      OfficeChatInput turn = std::move(input);
      auto guard = std::move(turn.artifact_inflight);
      auto answered = office_chat_worker(std::move(turn));
      guard.reset();
      return answered;
    }));
    return result.to_json();
  };
}

}  // namespace main_app

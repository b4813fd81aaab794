#include <string>

#include "common/settings.h"
#include "common/text.h"
#include "model_gateway/gateway.h"
#include "office_engine/ppt_design_planner.h"
#include "office_store/message.h"
#include "skills_market/office_model.h"

namespace ppt_design_planner {
namespace {

using oxv::Json;

uint64_t pass_usage(const Json& reply, std::string_view key) {
  const Json* value = oxv::json::pointer(reply, std::string("/usage/") + std::string(key));
  if (!value) return 0;
  return oxv::json::as_u64(*value).value_or(0);
}

bool planner_switched_off() {
  auto value = oxv::settings::get("OXVANTIS_AGENT_DESIGN_PLANNER");
  if (!value) return false;
  const std::string lowered = oxv::text::ascii_lower(oxv::text::trim(*value));
  return lowered == "0" || lowered == "off" || lowered == "false";
}

std::string pass_effort(const std::optional<std::string>& effort) {
  if (effort) {
    const std::string_view t = oxv::text::trim(*effort);
    if (t == "low" || t == "medium" || t == "high" || t == "xhigh") return std::string(t);
  }
  return "medium";
}

}  // namespace

std::vector<skills_market::ChatMessage> design_planner_messages(const Json& request) {
  return {{"system", std::string(design_planner_system_prompt())},
          {"user", oxv::json::compact(build_planner_input(request))}};
}

PlannerPass run_design_planner(const std::string& access_token, const Json& params, bool exact_pages,
                               uint64_t expected_pages, const std::optional<std::string>& model,
                               const std::optional<std::string>& reasoning_effort, const ContinueCheck& keep_going) {
  const Json* outline = params.is_object() && params.contains("outline") ? &params["outline"] : nullptr;
  const uint64_t initial = outline && outline->is_array() ? outline->size() : 0;
  const Json expected = exact_pages ? Json(expected_pages) : Json(nullptr);
  PlannerPass pass{params, Json::object()};
  Json& record = pass.execution;

  if (exact_pages && initial != expected_pages) {
    record["attempted"] = false;
    record["success"] = false;
    record["reason"] = "page_count_preflight_failed";
    record["initial_page_count"] = initial;
    record["expected_pages"] = expected_pages;
    record["page_count_preflight"] = page_count_preflight(true, expected_pages, initial, initial, true);
    return pass;
  }
  const Json pre = page_count_preflight(exact_pages, expected_pages, initial, initial, false);
  auto tail = [&] {
    record["initial_page_count"] = initial;
    record["expected_pages"] = expected;
    record["page_count_preflight"] = pre;
  };
  if (planner_switched_off()) {
    record["attempted"] = false;
    record["success"] = false;
    record["reason"] = "disabled";
    tail();
    return pass;
  }

  const Json request{{"action", "ppt_create"}, {"params", params}};
  std::string chosen_model;
  if (model) chosen_model = std::string(oxv::text::trim(*model));
  if (chosen_model.empty()) chosen_model = skills_market::chat_model();
  Json messages = Json::array();
  for (const auto& message : design_planner_messages(request))
    messages.push_back(Json{{"role", message.role}, {"content", message.content}});
  Json body = Json::object();
  body["model"] = chosen_model;
  body["messages"] = std::move(messages);
  body["reasoning_effort"] = pass_effort(reasoning_effort);
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};

  auto sent = model_gateway::post_chat_with_retries(
      access_token, oxv::json::compact(body), [&](std::string_view) { return !keep_going || keep_going(); });
  if (!sent) {
    record["attempted"] = true;
    record["success"] = false;
    if (sent.error().message == "agent_cancelled") {
      record["cancelled"] = true;
      record["reason"] = "user_cancelled";
    } else {
      record["error"] = std::string(oxv::text::first_chars(sent.error().message, 240));
    }
    record["gateway_attempts"] = sent.error().attempts;
    tail();
    return pass;
  }
  const Json& reply = sent->response;
  std::string content;
  if (const Json* text = oxv::json::pointer(reply, "/choices/0/message/content"); text && text->is_string())
    content = text->get<std::string>();
  const Json* reply_model = oxv::json::pointer(reply, "/model");
  const std::string answered_by = reply_model && reply_model->is_string() ? reply_model->get<std::string>() : chosen_model;
  const uint64_t prompt_tokens = pass_usage(reply, "prompt_tokens");
  const uint64_t completion_tokens = pass_usage(reply, "completion_tokens");
  auto failed = [&](std::string error) {
    record["attempted"] = true;
    record["success"] = false;
    record["model"] = answered_by;
    record["error"] = std::move(error);
    record["prompt_tokens"] = prompt_tokens;
    record["completion_tokens"] = completion_tokens;
    record["gateway_attempts"] = sent->attempts;
    tail();
    return pass;
  };
  auto answer = office_store::extract_reply_json(content);
  if (!answer) return failed("planner response did not contain JSON");
  auto validated = validate_design_planner_action(request, *answer);
  if (!validated) return failed(validated.error());

  if (const Json* merged = oxv::json::pointer(validated->action, "/params")) pass.params = *merged;
  const Json* final_outline = pass.params.is_object() && pass.params.contains("outline") ? &pass.params["outline"] : nullptr;
  const uint64_t final_count = final_outline && final_outline->is_array() ? final_outline->size() : initial;
  record["attempted"] = true;
  record["success"] = true;
  record["model"] = answered_by;
  record["initial_page_count"] = initial;
  record["page_count"] = final_count;
  record["expected_pages"] = expected;
  record["page_count_preflight"] = page_count_preflight(exact_pages, expected_pages, initial, final_count, false);
  record["issues"] = validated->validation_issues;
  record["chart_issues"] = validated->chart_validation_issues;
  record["chart_pages"] = validated->chart_pages;
  record["table_pages"] = validated->table_pages;
  record["prompt_tokens"] = prompt_tokens;
  record["completion_tokens"] = completion_tokens;
  record["gateway_attempts"] = sent->attempts;
  return pass;
}

}  // namespace ppt_design_planner

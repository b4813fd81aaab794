/*
 * Normalises a plan sent by the model and publishes it. Blank steps are dropped, titles are cut
 * and statuses mapped, all into a local list; only when that list holds a step does it replace the
 * plan tracked in the context and go out as a run event. The model always sends the full plan, so
 * nothing is merged with an earlier one.
 */
#include "agent/tools/plan.h"

#include "agent/run/run_event.h"
#include "common/record.h"
#include "common/text.h"

namespace agent::tools::plan {

// One step as the model sent it; the status stays raw text until canonical_status maps it.
struct PlanStep {
  std::string title;
  std::optional<std::string> status;
};
const oxv::Record<PlanStep>& record_fields(oxv::Of<PlanStep>) {
  static const oxv::Record<PlanStep> record("PlanStep", {}, oxv::required("title", &PlanStep::title),
                                            oxv::optional("status", &PlanStep::status));
  return record;
}

struct PlanParams {
  std::vector<PlanStep> steps;
};
const oxv::Record<PlanParams>& record_fields(oxv::Of<PlanParams>) {
  static const oxv::Record<PlanParams> record("PlanParams", {}, oxv::required("steps", &PlanParams::steps));
  return record;
}

std::string_view canonical_status(std::optional<std::string_view> status) {
  if (!status) return "pending";
  const std::string_view s = oxv::text::trim(*status);
  // The run loop compares only these five words, so every synonym the model uses maps onto one of them.
  if (s == "running" || s == "in_progress" || s == "active") return "running";
  // Case counts: " completed " is trimmed and gives "done", while "Done" matches nothing and falls
  // through to "pending".
  if (s == "done" || s == "completed" || s == "complete") return "done";
  if (s == "skipped" || s == "cancelled") return "skipped";
  if (s == "blocked" || s == "blocked_external") return "blocked";
  return "pending";
}

PlanTool::PlanTool() : BuiltinTool("plan") {}

std::string PlanTool::description() const {
  return "公布或更新你的执行计划，让用户看到你打算做什么、做到哪一步（不改动任何文件）。开始多步任务前先调用一次；"
         "每完成一步就再调用一次更新状态。params: {steps:[{title, status?: pending|running|done|skipped|blocked}]}";
}

oxv::Json PlanTool::params_schema() const {
  oxv::Json title = oxv::Json::object();
  title["type"] = "string";
  title["description"] = "一句话说明这一步做什么";
  oxv::Json status = oxv::Json::object();
  status["type"] = "string";
  status["enum"] = oxv::Json::array({"pending", "running", "done", "skipped", "blocked"});

  oxv::Json step = oxv::Json::object();
  step["type"] = "object";
  step["properties"] = oxv::Json::object();
  step["properties"]["title"] = std::move(title);
  step["properties"]["status"] = std::move(status);
  step["required"] = oxv::Json::array({"title"});

  oxv::Json steps = oxv::Json::object();
  steps["type"] = "array";
  steps["description"] = "完整计划，每次都传全量（不是增量）";
  steps["items"] = std::move(step);

  oxv::Json schema = oxv::Json::object();
  schema["type"] = "object";
  schema["properties"] = oxv::Json::object();
  schema["properties"]["steps"] = std::move(steps);
  schema["required"] = oxv::Json::array({"steps"});
  return schema;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> PlanTool::execute(oxv::Json args, const tool::ToolContext& context) const {
  auto params = oxv::decode<PlanParams>(args);
  if (!params) return agent_records::tool::tool_error("参数无效：" + params.error());

  std::vector<tool::TrackedPlanStep> steps;
  for (const auto& step : params->steps) {
    // The limit counts kept steps, not received ones: of 22 steps with two blank titles, the other
    // 20 all stay. Steps beyond the limit are dropped without an error.
    if (steps.size() == kMaxPlanSteps) break;
    const std::string_view title = oxv::text::trim(step.title);
    if (title.empty()) continue;
    // A view into the step's own string, which outlives it; the mapped word is copied into the
    // tracked step below.
    std::optional<std::string_view> status;
    if (step.status) status = *step.status;
    // The title is cut after trimming, so blanks around it use up none of its characters.
    steps.push_back(tool::TrackedPlanStep{std::string(oxv::text::first_chars(title, kMaxPlanTitleChars)),
                                          std::string(canonical_status(status))});
  }
  // Reached by an empty list and by one with blank titles only. Returning before the replace
  // leaves the tracked plan as it was.
  if (steps.empty()) return agent_records::tool::tool_error("steps 不能为空");

  std::size_t done = 0;
  oxv::Json listed = oxv::Json::array();
  for (const auto& step : steps) {
    if (step.status == "done") ++done;
    listed.push_back(step.to_json());
  }
  // The count and the JSON list are both taken before the steps are moved into the tracked plan,
  // since the vector cannot be relied on afterwards.
  const std::size_t count = steps.size();
  context.plan.replace(std::move(steps));
  emit_run_event(context.app, context.identity, "agent://plan", oxv::Json{{"steps", std::move(listed)}});

  agent_records::tool::ToolOutput output;
  output.structured = oxv::Json::object();
  output.structured["ok"] = true;
  // The number of kept steps, so a model that sent 25 titled ones reads 20 here.
  output.structured["steps"] = count;
  output.structured["done"] = done;
  output.structured["next"] = "计划已展示给用户。完成某一步后再调用一次 plan 更新状态。";
  return output;
}

}  // namespace agent::tools::plan

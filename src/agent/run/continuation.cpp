/*
 * Decides whether a run that is about to stop should go on, and words the messages for it. The
 * functions keep no state: the caller passes in the step position, whether recovery was used and
 * the current plan, and does the counting itself. The predicates choose the case, and the text
 * builders insert the server id, plan or answer into fixed wording.
 */
#include "agent/run/continuation.h"

#include <algorithm>

#include "common/text.h"
#include "model_gateway/gateway.h"

namespace agent {

bool transport_recovery_applies(model_gateway::GatewayErrorKind kind, bool last_step, bool recovery_used, bool ppt_work) {
  if (last_step || recovery_used || !ppt_work) return false;
  // There is no default label, so a compiler can warn when a new kind is not handled; the return
  // after the switch refuses any value outside the list.
  switch (kind) {
    case model_gateway::GatewayErrorKind::read_failed:
    case model_gateway::GatewayErrorKind::stream_incomplete:
    case model_gateway::GatewayErrorKind::worker_disconnected:
    case model_gateway::GatewayErrorKind::transient_stream_error: return true;
    case model_gateway::GatewayErrorKind::other: return false;
  }
  return false;
}

bool mcp_connect_offers(const std::vector<oxv::Json>& tools, std::string_view server_id) {
  for (const oxv::Json& tool : tools) {
    const oxv::Json* name = oxv::json::pointer(tool, "/function/name");
    if (name == nullptr || *name != "mcp_connect") continue;
    const oxv::Json* ids = oxv::json::pointer(tool, "/function/parameters/properties/server_id/enum");
    // A tool without an id list does not count as an offer, and the search goes on to the next
    // tool.
    if (ids == nullptr || !ids->is_array()) continue;
    for (const oxv::Json& id : *ids) {
      // get_ref needs a string, so the type is tested first and other entries are skipped.
      if (id.is_string() && id.get_ref<const std::string&>() == server_id) return true;
    }
  }
  return false;
}

std::string mcp_continuation_notice(std::string_view server_id) {
  std::string out = "MCP 安装接入尚未完成：Host 已成功保存服务 ";
  out += server_id;
  out += "，但本次任务没有执行连接验证。继续调用 mcp_connect，参数 ";
  // Serialising through Json escapes the id, so one containing a quote still yields valid
  // arguments.
  out += oxv::json::compact(oxv::Json{{"server_id", server_id}});
  out += "。该工具会自行展示命令、SHA-256 和审批卡并等待用户决定；不得先要求文字确认，也不得自行读取哈希或绕过审批。"
         "只有真实拒绝、取消或连接错误才报告阻塞。";
  return out;
}

std::string mcp_setup_incomplete_text(std::string_view server_id) {
  std::string out = "MCP 服务 ";
  out += server_id;
  out += " 的配置已保存，但连接验证尚未执行，本次接入未完成。";
  return out;
}

bool plan_unfinished(std::span<const tool::TrackedPlanStep> plan) {
  // Any other status, such as blocked, counts as settled, and an empty plan is never unfinished.
  return std::any_of(plan.begin(), plan.end(),
                     [](const tool::TrackedPlanStep& step) { return step.status == "pending" || step.status == "running"; });
}

std::string plan_nudge(std::span<const tool::TrackedPlanStep> plan) {
  oxv::Json steps = oxv::Json::array();
  // Finished steps are included too, since the text below tells the model to reuse them.
  for (const auto& step : plan) steps.push_back(step.to_json());
  std::string out = "上一条响应没有可执行工具调用，任务尚未完成。当前计划：";
  out += oxv::json::compact(steps);
  out += "。思考内容不能当作完成结果。请从 running 或第一个 pending 步骤自主继续，并调用所需工具，不能只描述准备工作就"
         "结束；复用已完成步骤。有真实权限、能力或依赖阻塞时，将对应计划步骤标记为 blocked 并报告实际工具回执；如果任务"
         "确已完成，请更新计划并给出最终答复。";
  return out;
}

std::string plan_stop_reply(std::string_view answer, bool last_step) {
  std::string out(oxv::text::trim(answer));
  // The blank line is added only after a real answer; a whitespace-only one is trimmed away and
  // the reply starts with the notice.
  if (!out.empty()) out += "\n\n";
  out += kPlanUnfinished;
  out += last_step ? kPlanStepsSpent : kPlanRepeatedStop;
  return out;
}

}  // namespace agent

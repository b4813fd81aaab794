// What keeps a run from ending without a real answer: the notice on the last step, the one recovery
// from a broken reply stream, the continuation of an MCP setup whose server was saved but never
// connected, and the nudges for a model that answered without finishing its plan or without any text,
// with the texts each of them gives the model and the user. The run loop applies them.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_context.h"
#include "common/json.h"
#include "model_gateway/gateway.h"

namespace agent {

// Nudges in a row before the run gives up, and MCP setup continuations per run.
inline constexpr uint32_t kMaxNudgesInARow = 2;
inline constexpr uint32_t kMaxMcpContinuations = 2;

inline constexpr std::string_view kLastStepNotice =
    "你已达到本次任务的最大操作步数，现在不能再调用任何工具。请基于目前已获得的信息，用中文直接给出最终结论或总结；"
    "如任务未完成，说明已完成的部分和建议用户下一步怎么做。";
inline constexpr std::string_view kTransportRecoveryNotice =
    "上一条模型响应因传输中断未完成，该响应中的工具尚未执行，不能作为最终答复或完成证明。继续当前任务的未完成步骤；"
    "复用已经成功的工具结果和文件，不重建PPT，不重复已提交编辑。缩小下一次调用的范围；有真实阻塞时报告具体工具回执。";
inline constexpr std::string_view kEmptyAnswerNudge =
    "上一条响应没有最终答复，也没有可执行工具调用。思考内容不能当作完成结果。继续当前未完成步骤并调用所需工具，"
    "不重新创建PPT；如果任务确已完成，请给出最终答复；如果存在真实阻塞，请说明具体原因并将对应计划步骤标记为 "
    "blocked。";
inline constexpr std::string_view kEmptyAnswerStop = "模型连续未返回可执行操作或最终答复。当前文件和未完成进度已保留，任务未完成。";
inline constexpr std::string_view kPlanUnfinished = "任务尚未完成，当前文件和进度已保留。";
inline constexpr std::string_view kPlanRepeatedStop = "模型连续未执行下一步或返回有效答复，已停止重复响应。";
inline constexpr std::string_view kPlanStepsSpent = "本轮执行步数已用尽，不能标记完成。";

// A failed model call the run may recover from once: a cut or broken stream, in PPT work, not on the
// last step, before any other recovery. The run loop decides on the kind the gateway client gave the
// failure, whatever its text says.
bool transport_recovery_applies(model_gateway::GatewayErrorKind kind, bool last_step, bool recovery_used, bool ppt_work);

// Whether the offered tools hold "mcp_connect" whose server_id enum lists the server.
bool mcp_connect_offers(const std::vector<oxv::Json>& tools, std::string_view server_id);
std::string mcp_continuation_notice(std::string_view server_id);
std::string mcp_setup_incomplete_text(std::string_view server_id);

// Whether some step of the plan is "pending" or "running".
bool plan_unfinished(std::span<const tool::TrackedPlanStep> plan);
std::string plan_nudge(std::span<const tool::TrackedPlanStep> plan);
// The reply of a run that stops with its plan unfinished.
std::string plan_stop_reply(std::string_view answer, bool last_step);

}  // namespace agent

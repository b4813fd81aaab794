#include "plugin_runtime/delegate_tool.h"

#include <limits>

#include "agent/brokers/approval.h"
#include "agent/brokers/checkpoint.h"
#include "agent/quota.h"
#include "agent/run/project_grants.h"
#include "agent/run/run_intent.h"
#include "agent/run/run_loop.h"
#include "agent/run/run_registry.h"
#include "agent/tools/tool_args.h"
#include "common/record.h"
#include "common/text.h"
#include "module_market/store.h"
#include "office_engine/ppt_knowledge.h"
#include "platform/shell.h"
#include "plugin_runtime/delegate.h"
#include "plugin_runtime/host_tools.h"
#include "plugin_runtime/runtime.h"
#include "process/task_registry.h"
#include "run_records/audit.h"

namespace plugin_runtime::delegate_tool {

using oxv::Json;

struct DelegateParams {
  std::string agent_id;
  std::string prompt;
  std::optional<agent_records::run::BudgetGrant> budget;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> context;
};
const oxv::Record<DelegateParams>& record_fields(oxv::Of<DelegateParams>) {
  using P = DelegateParams;
  static const oxv::Record<P> record("DelegateParams", {.unknown = oxv::UnknownKeys::kRefuse},
                                     oxv::required("agent_id", &P::agent_id), oxv::required("prompt", &P::prompt),
                                     oxv::optional("budget", &P::budget), oxv::optional("tools", &P::tools),
                                     oxv::optional("context", &P::context));
  return record;
}

struct SubrunRefParams {
  std::string child_run_id;
};
const oxv::Record<SubrunRefParams>& record_fields(oxv::Of<SubrunRefParams>) {
  static const oxv::Record<SubrunRefParams> record("SubrunRefParams", {.unknown = oxv::UnknownKeys::kRefuse},
                                                   oxv::required("child_run_id", &SubrunRefParams::child_run_id));
  return record;
}

namespace {

constexpr uint64_t kDelegateUnlimited = std::numeric_limits<uint64_t>::max();

template <class T>
std::shared_ptr<T> delegate_state(const agent::tool::ToolContext& context) {
  if (context.app == nullptr) return nullptr;
  auto* registered = context.app->state().try_get<std::shared_ptr<T>>();
  return registered ? *registered : nullptr;
}

agent_records::tool::ToolOutput delegate_output(Json value) {
  agent_records::tool::ToolOutput output;
  output.structured = std::move(value);
  return output;
}

Json delegate_string_schema(std::string_view description) {
  Json out = Json::object();
  out["type"] = "string";
  out["description"] = description;
  return out;
}

Json delegate_budget_component(std::string_view description) {
  Json out = Json::object();
  out["type"] = "integer";
  out["minimum"] = 1;
  out["description"] = description;
  return out;
}

Json subrun_ref_schema() {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["properties"]["child_run_id"] = delegate_string_schema("agent_delegate 返回的 run_id");
  schema["required"] = Json::array({"child_run_id"});
  schema["additionalProperties"] = false;
  return schema;
}

// The run registry: the tools work only where one is registered.
agent_records::tool::ToolResult<std::shared_ptr<agent::run::RunRegistry>> delegate_runs(const agent::tool::ToolContext& context) {
  auto runs = delegate_state<agent::run::RunRegistry>(context);
  if (!runs) return agent_records::tool::tool_error("run registry unavailable");
  return runs;
}

uint64_t delegate_unlimited_if_zero(uint64_t value) { return value == 0 ? kDelegateUnlimited : value; }

// The snapshot the child runs with: the plugin host's pinned snapshot, or, where no plugin host runs,
// the process tool registry alone.
struct DelegateSnapshot {
  std::shared_ptr<plugin_runtime::RunSnapshot> snapshot;
  std::shared_ptr<process_task::ProcessTaskRegistry> process_tasks;
  std::shared_ptr<run_records::audit::AuditStore> audit;
  std::shared_ptr<agent::quota::QuotaStore> quota;
};

agent_records::tool::ToolResult<DelegateSnapshot> delegate_snapshot(const agent::tool::ToolContext& context) {
  DelegateSnapshot out;
  out.snapshot = std::make_shared<plugin_runtime::RunSnapshot>();
  auto* runtime = context.app->state().try_get<plugin_runtime::SharedPluginRuntime>();
  if (runtime == nullptr || !*runtime) {
    auto* shared_tools = context.app->state().try_get<host_tools::SharedToolRegistry>();
    auto pinned = shared_tools != nullptr && *shared_tools
                      ? host_tools::pinned_copy(*shared_tools)
                      : oxv::Result<std::shared_ptr<const agent::registry::ToolRegistry>>(
                            std::make_shared<const agent::registry::ToolRegistry>(host_tools::compose_registry()));
    if (!pinned) return agent_records::tool::tool_error(pinned.error());
    out.snapshot->tools = std::move(*pinned);
    out.process_tasks = process_task::shared_registry();
    out.audit = run_records::audit::shared_audit_store();
    out.quota = agent::quota::shared_quota_store();
    return out;
  }
  auto pinned = plugin_runtime::pin_run_snapshot(*runtime);
  if (!pinned) return agent_records::tool::tool_error(pinned.error());
  *out.snapshot = std::move(*pinned);
  const auto& services = out.snapshot->services;
  auto process_tasks = agent_records::resolve_service_or_headless<process_task::ProcessTaskRegistry>(services, "service.process_tasks");
  if (!process_tasks) return agent_records::tool::tool_error(process_tasks.error());
  auto audit_store = agent_records::resolve_service_or_headless<run_records::audit::AuditStore>(services, "service.audit");
  if (!audit_store) return agent_records::tool::tool_error(audit_store.error());
  auto quota_store = agent_records::resolve_service_or_headless<agent::quota::QuotaStore>(services, "service.quota");
  if (!quota_store) return agent_records::tool::tool_error(quota_store.error());
  out.process_tasks = std::move(*process_tasks);
  out.audit = std::move(*audit_store);
  out.quota = std::move(*quota_store);
  return out;
}

}  // namespace

std::string AgentDelegateTool::description() const {
  return "把一个子任务交给指定 Agent 在本项目内运行（需要项目允许该委托边）。";
}

Json AgentDelegateTool::params_schema() const {
  Json budget = Json::object();
  budget["type"] = "object";
  budget["description"] = "子运行预算；省略时继承父运行剩余预算";
  budget["properties"] = Json::object();
  budget["properties"]["token_budget"] = delegate_budget_component("Token 预算，0/省略=不限");
  budget["properties"]["cost_budget_micros"] = delegate_budget_component("费用预算（微元），0/省略=不限");
  budget["properties"]["wall_time_budget_ms"] = delegate_budget_component("墙钟预算（毫秒），0/省略=不限");
  budget["additionalProperties"] = false;

  Json tools = Json::object();
  tools["type"] = "array";
  tools["items"] = Json{{"type", "string"}};
  tools["description"] = "只允许子 Agent 使用这些工具；必须是本运行已有工具的子集，不会扩大授权";

  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["properties"]["agent_id"] =
      delegate_string_schema("目标 Agent 的模块 id（从 agent_delegate_tree 或 agent_executor_resolve 查询）");
  schema["properties"]["prompt"] = delegate_string_schema("交给子 Agent 的完整任务描述");
  schema["properties"]["budget"] = std::move(budget);
  schema["properties"]["tools"] = std::move(tools);
  schema["properties"]["context"] = delegate_string_schema("附加给子 Agent 的参考资料（可选）");
  schema["required"] = Json::array({"agent_id", "prompt"});
  schema["additionalProperties"] = false;
  return schema;
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> AgentDelegateTool::execute(Json args, const agent::tool::ToolContext& context) const {
  // 1-2: arguments and the project.
  OXV_TRY(const DelegateParams params, agent::tools::decode_tool_args<DelegateParams>(args));
  if (!context.project_id || oxv::text::trim(*context.project_id).empty()) {
    return agent_records::tool::tool_error("agent_delegate 需要项目作用域（当前运行未绑定项目）");
  }
  auto* modules = context.app == nullptr ? nullptr : context.app->state().try_get<module_market::ModuleStore>();
  if (modules == nullptr) return agent_records::tool::tool_error("module store unavailable");
  OXV_TRY(const auto runs, delegate_runs(context));

  // 3-5: the project's policy, the pinned snapshot and its three services.
  auto policy = modules->project_policy_get(*context.project_id);
  if (!policy) return agent_records::tool::tool_error(policy.error());
  OXV_TRY(DelegateSnapshot pinned, delegate_snapshot(context));

  // 6: what the child inherits from the calling run.
  plugin_runtime::delegate::ChildRunContext child;
  child.account_token = context.gateway_token;
  child.workspace = context.workspace;
  child.model = context.model;
  child.reasoning_effort = context.reasoning_effort;
  child.session_id = context.identity.session_id;
  child.reference_context = params.context;
  // The presentation guidance follows the child's own prompt, whatever agent it goes to.
  if (ppt_knowledge::is_ppt_intent(params.prompt, "")) {
    child.office_context = ppt_knowledge::office_prompt_context(params.prompt, "");
  }
  if (!context.read_roots.empty()) child.reference_roots = context.read_roots;
  child.approvals = context.approvals ? context.approvals : std::make_shared<agent::approval::ApprovalBroker>();
  child.checkpoints = context.checkpoints ? context.checkpoints : std::make_shared<agent::checkpoint::DesignCheckpointBroker>();
  child.audit = pinned.audit;
  child.quota = pinned.quota;
  // Never more web access than the calling run has, whatever the parent's context or the model's prompt
  // names.
  child.web_allowed = agent::child_web_allowed(context.web_allowed, !context.web_origins.empty(), params.prompt);
  child.approval_mode = context.approval_mode;
  child.bash_withheld = context.bash_withheld;

  // 7-8: budget and preparation.
  plugin_runtime::delegate::ChildRunRequest request;
  request.parent_run_id = context.identity.run_id;
  request.agent_id = params.agent_id;
  request.prompt = params.prompt;
  if (params.budget) {
    request.budget = agent_records::run::BudgetGrant{delegate_unlimited_if_zero(params.budget->token_budget),
                                      delegate_unlimited_if_zero(params.budget->cost_budget_micros),
                                      delegate_unlimited_if_zero(params.budget->wall_time_budget_ms)};
  }
  request.tools = params.tools;
  request.process_policy = agent::run::process_policy_from_project(*policy);
  const auto& budgets = policy->policy.budgets;
  request.project_quota_limits =
      plugin_runtime::delegate::ProjectQuotaLimits{budgets.max_tokens_per_project, budgets.max_cost_micros_per_project,
                                          budgets.max_wall_time_ms_per_project, budgets.max_storage_bytes_per_project};
  auto* collaboration = context.app->state().try_get<collaboration::CollaborationStore>();
  auto prepared = plugin_runtime::delegate::prepare_child_run(*modules, *pinned.snapshot->tools, *runs, collaboration, *policy,
                                                     child, request);
  if (!prepared) return agent_records::tool::tool_error(prepared.error());

  // 9-11: the registered grants, the thread, the answer.
  const std::string child_run_id = prepared->run_id;
  const agent_records::run::BudgetGrant budget = prepared->budget;
  Json granted = Json::array();
  if (auto state = runs->state(child_run_id)) granted = state->spec.grants.granted_tools;
  plugin_runtime::delegate::ChildRunServices services;
  services.app = context.app;
  services.snapshot = pinned.snapshot;
  services.runs = runs;
  if (collaboration != nullptr) services.collaboration = *collaboration;
  services.process_tasks = pinned.process_tasks;
  if (auto spawned = plugin_runtime::delegate::spawn_child_worker(std::move(*prepared), std::move(services)); !spawned) {
    return agent_records::tool::tool_error(spawned.error());
  }
  Json out = Json::object();
  out["run_id"] = child_run_id;
  out["status"] = "running";
  out["budget"] = agent_records::run::budget_grant_to_value(budget);
  out["granted_tools"] = std::move(granted);
  return delegate_output(std::move(out));
}

std::string AgentSubrunListTool::description() const { return "列出本运行已委派的全部直接子运行（仅状态视图）。"; }

Json AgentSubrunListTool::params_schema() const {
  return Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}};
}

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> AgentSubrunListTool::execute(Json, const agent::tool::ToolContext& context) const {
  OXV_TRY(const auto runs, delegate_runs(context));
  Json out = Json::array();
  for (const auto& state : runs->child_list(context.identity.run_id)) {
    out.push_back(plugin_runtime::delegate::SubrunStatusView::from_state(state).to_json());
  }
  return delegate_output(std::move(out));
}

std::string AgentSubrunStatusTool::description() const { return "查询一个已委派子运行的运行状态（不含回复正文）。"; }

Json AgentSubrunStatusTool::params_schema() const { return subrun_ref_schema(); }

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> AgentSubrunStatusTool::execute(Json args, const agent::tool::ToolContext& context) const {
  OXV_TRY(const SubrunRefParams params, agent::tools::decode_tool_args<SubrunRefParams>(args));
  OXV_TRY(const auto runs, delegate_runs(context));
  const auto state = runs->child_status(context.identity.run_id, params.child_run_id);
  return delegate_output(state ? plugin_runtime::delegate::SubrunStatusView::from_state(*state).to_json() : Json(nullptr));
}

std::string AgentSubrunResultTool::description() const { return "取回一个已结束子运行的紧凑结果（不含完整对话记录）。"; }

Json AgentSubrunResultTool::params_schema() const { return subrun_ref_schema(); }

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> AgentSubrunResultTool::execute(Json args, const agent::tool::ToolContext& context) const {
  OXV_TRY(const SubrunRefParams params, agent::tools::decode_tool_args<SubrunRefParams>(args));
  OXV_TRY(const auto runs, delegate_runs(context));
  auto result = runs->child_typed_result(context.identity.run_id, params.child_run_id);
  return delegate_output(result ? plugin_runtime::delegate::SubrunResultView::from_typed_result(std::move(*result)).to_json()
                                : Json(nullptr));
}

std::string AgentSubrunCancelTool::description() const {
  return "请求停止一个运行中的子运行，并级联停止它拥有的进程任务。";
}

Json AgentSubrunCancelTool::params_schema() const { return subrun_ref_schema(); }

agent_records::tool::ToolResult<agent_records::tool::ToolOutput> AgentSubrunCancelTool::execute(Json args, const agent::tool::ToolContext& context) const {
  OXV_TRY(const SubrunRefParams params, agent::tools::decode_tool_args<SubrunRefParams>(args));
  OXV_TRY(const auto runs, delegate_runs(context));
  if (!runs->child_status(context.identity.run_id, params.child_run_id)) return delegate_output(false);
  runs->cancel(params.child_run_id);
  // The cancel above stays in force whatever happens to the process registry's look-up.
  std::shared_ptr<process_task::ProcessTaskRegistry> process_tasks;
  if (context.services) {
    process_tasks = context.services->resolve<process_task::ProcessTaskRegistry>("service.process_tasks");
    if (!process_tasks) return agent_records::tool::tool_error(agent::service_unavailable_text("service.process_tasks"));
  } else {
    process_tasks = delegate_state<process_task::ProcessTaskRegistry>(context);
  }
  if (process_tasks) {
    for (const auto& id : runs->subtree_ids(params.child_run_id)) process_tasks->cancel_for_run(id);
  }
  return delegate_output(true);
}

}  // namespace plugin_runtime::delegate_tool

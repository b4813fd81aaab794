/*
 * Drives one agent run from request to outcome: it checks and completes the request, asks the
 * model, runs the tools it calls, and repeats until a step declares the loop over. Control goes
 * from run_with_checkpoint through run_entry to run_loop, which builds a RunLoop on its stack and
 * calls run(). Set-up must come first, since the tool-step state points into the loop object
 * itself. Each step either appends messages for the next request or writes a reply and stop reason
 * into the shared outcome. The close-out may still downgrade that outcome before it is audited and
 * returned.
 */
#include "agent/run/run_loop.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agent/brokers/approval.h"
#include "agent/capability_catalog.h"
#include "agent/execution_settings.h"
#include "agent/prompt.h"
#include "agent/run/continuation.h"
#include "agent/run/loop_hooks.h"
#include "agent/run/loop_messages.h"
#include "agent/run/model_step.h"
#include "agent/run/ppt_driver.h"
#include "common/timing.h"
#include "office_engine/ppt_knowledge.h"
#include "agent/run/result_shaping.h"
#include "agent/run/run_event.h"
#include "agent/run/run_intent.h"
#include "agent/run/run_registry.h"
#include "agent/run/run_replies.h"
#include "agent/run/run_setup.h"
#include "agent/run/tool_steps.h"
#include "agent/runtime_tier.h"
#include "agent/tool_registry.h"
#include "agent_records/capability.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/redaction.h"
#include "common/text.h"
#include "model_gateway/gateway.h"
#include "module_market/agent_catalog.h"
#include "office_store/managed_workspace.h"
#include "platform/shell.h"
#include "run_records/audit.h"
#include "run_records/project_commands.h"
#include "run_records/run_journal.h"
#include "skills_market/office_model.h"

namespace agent {
namespace {

using oxv::Json;
using agent_records::message::AgentMessage;

// Step limits that do not count as a deliberate choice when a deck run finds one stored in the
// registry. A stored 24 is replaced by the planned default, while a stored 25 is kept as an
// explicit limit.
constexpr uint32_t kLoopDefaultLimits[] = {12, 24, 30, 120};
// Used as both the error event's text and the tail of the reply when the time budget runs out in
// the middle of a model call.
constexpr std::string_view kLoopWallTimeText = "本次运行的时间预算已耗尽。";
constexpr std::string_view kLoopArtifactGuardReply = "PPTX 已保留在本地，本次后续处理步数已用尽；请继续处理。";
constexpr std::string_view kLoopReadOnlyReport = "本次仅执行只读检查，PPT 文件仍未完整验收通过。";
constexpr std::string_view kLoopIntegrityFallback = "本次 PPT 任务未通过交付完整性校验。";
constexpr std::string_view kLoopNoProgressLine =
    "检查或修复状态没有进展，已停止重复调用。保留当前文件和未完成门禁，不扩大修改范围。";

// The stop reason as the audit log names it.
std::string_view loop_stop_variant(StopReason reason) {
  switch (reason) {
    case StopReason::finished: return "Finished";
    case StopReason::max_steps: return "MaxSteps";
    case StopReason::error: return "Error";
    case StopReason::cancelled: return "Cancelled";
  }
  // Reached for a value the switch does not list, so that the audit entry still gets a name.
  return "Error";
}

// The registry hands out untyped pointers and the cast back is unchecked, so the caller must pair
// each id with the type registered under it. A lookup that succeeds with a null pointer is turned
// into an error here, which lets callers use the result without testing it.
template <class Service>
oxv::Result<std::shared_ptr<Service>> loop_resolve(ServiceResolver& registry, std::string_view id) {
  OXV_TRY(std::shared_ptr<void> service, registry.resolve(id));
  if (!service) return oxv::fail(service_unavailable_text(id));
  return std::static_pointer_cast<Service>(std::move(service));
}

// The request's own registry wins over the one kept in the app state. Null is a normal answer: the
// run then goes on with the built-in assembler and gateway and the request's approval service.
std::shared_ptr<ServiceResolver> loop_service_registry(const RunRequest& request) {
  if (request.service_registry) return request.service_registry;
  if (request.app == nullptr) return nullptr;
  auto* registered = request.app->state().try_get<std::shared_ptr<ServiceResolver>>();
  return registered ? *registered : nullptr;
}

// Everything one run holds between its steps.
class RunLoop {
 public:
  // Members are initialised in declaration order, and req_ refers into run_ while budget_ reads
  // through req_. Those three must therefore stay declared in this order.
  explicit RunLoop(ResolvedRun run) : run_(std::move(run)), req_(run_.request), budget_(req_.budget) {}

  oxv::Result<AgentOutcome> run();

 private:
  // Set-up; an error only for a missing service.
  oxv::Status set_up();
  std::optional<AgentOutcome> quota_preflight();
  void plan_step_limit();
  // One step; false when the loop ends.
  bool step(uint32_t n);
  bool model_failed(uint32_t n, uint32_t limit, const model_gateway::GatewayError& error, uint64_t started_ns,
                    const DeltaBuffer& deltas);
  bool final_answer(uint32_t n, uint32_t limit, const ModelReply& reply, const std::vector<Json>& offered);
  AgentOutcome close_out();

  void emit(std::string_view event, Json payload) { emit_run_event(req_.app, req_.identity, event, std::move(payload)); }
  void audit(run_records::audit::AuditEvent event) {
    if (req_.audit_store) req_.audit_store->append_or_report(std::move(event));
  }
  run_records::audit::AuditEvent audit_event(std::string kind) const { return run_records::audit::AuditEvent(std::move(kind), audit_identity_); }
  // Does nothing without a journal, as in a run started by a parent run, so callers need not test
  // for one.
  void checkpoint(uint32_t step) {
    if (!journal_) return;
    oxv::timing::Span span("step.journal_checkpoint");
    // The usage goes with the transcript, so a run that dies is still counted against its project.
    journal_->note_usage(budget_.usage_snapshot());
    journal_->checkpoint(messages_.messages(), step, messages_.take_unchanged());
  }
  // Publishes the running totals to the registry. The journal gets its own copy in checkpoint(),
  // because either of the two may be absent.
  void note_usage() {
    const agent_records::run::RunUsage usage = budget_.usage_snapshot();
    if (req_.run_registry) req_.run_registry->note_usage(req_.identity.run_id, usage);
  }
  Json usage_json() { return agent_records::run::run_usage_to_value(budget_.usage_snapshot()); }
  void budget_stop(uint32_t step, BudgetVerdict verdict, std::string_view answer);
  void error_event(std::string_view message, std::optional<std::string_view> code) {
    Json payload{{"message", message}};
    if (code) payload["code"] = *code;
    emit("agent://error", std::move(payload));
  }
  uint32_t effective_limit() const;
  // A deck report or gate that ends the run: its trace entry, the reply as text or error event, the stop.
  void ppt_stop(uint32_t step, const PptReport& report, bool as_error, std::optional<std::string_view> code);
  model_gateway::GatewayResult call_model(const std::string& body, const model_gateway::DeltaFn& on_delta);
  // Whether call_model's client is the built-in one, which strips schema combinators from the tools.
  bool strips_combinators() const;

  ResolvedRun run_;
  RunRequest& req_;
  RunBudgetTracker budget_;

  std::shared_ptr<prompt::PromptAssembler> assembler_;
  std::shared_ptr<model_gateway::LlmProvider> provider_;
  std::shared_ptr<approval::ApprovalBroker> approvals_;

  run_records::RunIdentity audit_identity_;
  ToolCatalogRefs catalog_;
  oxv::redaction::SecretRedactor redactor_;
  agent_records::capability::ComposedAgentCapability composed_ = agent_records::capability::ComposedAgentCapability::empty("");
  registry::AgentToolSurface surface_;
  // True only when neither writing nor shell access is allowed; one of the two is enough to make
  // the run not read-only.
  bool read_only_ = false;
  OfficeTier model_tier_ = OfficeTier::full;
  bool tools_offered_ = true;
  bool ppt_mode_ = false;
  bool mcp_setup_ = false;
  // Deck state shared with the tool steps through a pointer. Tool calls change it, and the gates
  // in step(), final_answer() and close_out() read it afterwards.
  PptContinuationState ppt_;
  // The progress signature stored at the last delivery-gate notice.
  std::optional<std::string> gate_signature_;
  std::optional<run_records::run_journal::JournalWriter> journal_;
  tool::ToolContext context_;
  std::unique_ptr<EventLoopHooks> hooks_;
  // Holds the addresses of many members of this object, and its callbacks capture this, so the
  // RunLoop must not be moved or copied once set_up() has filled it.
  ToolStepRun steps_;
  ArtifactGuard guard_;
  // The token sent with the next request. It starts as the account token and can be replaced
  // during the run, so it may differ from the one redactor_ was built over.
  std::string token_;

  RequestMessages messages_;
  AgentOutcome out_;
  uint32_t limit_ = 0;
  bool explicit_limit_ = false;
  // Counts nudges in a row for unfinished plans and for empty answers together. A step whose tool
  // calls ran through sets it back to zero.
  uint32_t nudges_ = 0;
  // Counted over the whole run: unlike nudges_, a step with tool calls does not reset it, so a
  // server that stays pending cannot keep the run going without end.
  uint32_t mcp_continuations_ = 0;
  // Set at the first recovery and not cleared again, so one run resumes after a transport failure
  // at most once.
  bool recovery_used_ = false;
  // Raised with a delivery-gate notice so the next request asks for a tool call instead of more
  // prose. It stays up until a step has run its tool calls.
  bool tool_required_next_ = false;
  bool mcp_forced_next_ = false;
  // The loop ended at the step limit or the step bound (not at a stop of its own).
  bool limit_reached_ = false;
  // The reply is the model's own final answer, which a later refusal puts after the program's words.
  bool reply_is_answer_ = false;
};

// Builds the state the steps share. The order matters: the surface and flags decide the tool
// descriptions, the deck binding decides the deck mode, and both feed the system prompt. The
// pointers in steps_ are taken last, when their targets are in place.
oxv::Status RunLoop::set_up() {
  // Services: from the plugin host when it is there, else the built-in ones.
  if (auto registry = req_.service_registry) {
    OXV_TRY(assembler_, loop_resolve<prompt::PromptAssembler>(*registry, "prompt.assembler"));
    OXV_TRY(provider_, loop_resolve<model_gateway::LlmProvider>(*registry, "llm.provider"));
    OXV_TRY(approvals_, loop_resolve<approval::ApprovalBroker>(*registry, "approval"));
  } else {
    // provider_ stays null on this path, which call_model() and strips_combinators() read as a
    // sign to use the built-in gateway functions.
    assembler_ = std::make_shared<prompt::DefaultPromptAssembler>();
    approvals_ = req_.approval_service;
  }
  token_ = req_.account_token;
  const RunPermissionFlags& flags = run_.flags;
  const registry::ToolRegistry& tools = *req_.tool_registry;

  audit_identity_ = req_.identity;
  catalog_ = tool_catalog_refs(tools);
  redactor_ = oxv::redaction::SecretRedactor(req_.account_token);
  auto composed = capability::compose_agent(run_.agent_id);
  // If the agent's capability cannot be composed, the run continues with an empty one under the
  // same agent id instead of failing.
  composed_ = composed ? std::move(*composed) : agent_records::capability::ComposedAgentCapability::empty(run_.agent_id);
  read_only_ = !flags.write && !flags.bash;
  surface_ = code_mode::apply_readonly_surface(registry::AgentToolSurface::from_composed(composed_), read_only_);
  const std::string descriptions = tools.describe_with_surface(flags, req_.tool_grants, surface_);

  // The tier stays full when there is no lookup or when the lookup returns a name that is not a
  // known tier.
  if (req_.model_tier) {
    if (auto tier = office_tier_from_name(req_.model_tier(run_.model))) model_tier_ = *tier;
  }
  const OfficeTier effective_tier = effective_office_tier(model_tier_, flags.write);
  tools_offered_ = tools_offered(model_tier_, flags.write);
  // Must come before the deck mode is chosen, because that choice reads run_state_open and
  // deck_requested from the state bound here. A new deck is considered only if the run may write;
  // without that right the request is bound as if none had been asked for.
  OXV_TRY(ppt_, bind_ppt_continuation(flags.write && is_new_deck_request(req_.prompt), req_.prompt, req_.history,
                                      req_.identity.session_id, run_.workspace));
  const bool primary = module_market::is_primary_agent(run_.agent_id);
  ppt_mode_ = ppt_mode_for(run_.agent_id, req_.canvas_context, req_.prompt, req_.references_text,
                           ppt_.run_state_open, ppt_.deck_requested);

  prompt::SystemPromptInputs base;
  base.workspace = run_.workspace.string();
  base.platform = kPromptPlatform;
  base.tool_list = descriptions;
  base.has_bash = flags.bash;
  base.has_plan = flags.plan;
  base.tier = effective_tier;
  base.agent_id = run_.agent_id;
  SystemPromptParts parts;
  parts.base = assembler_->build_system_for_agent(base);
  parts.planning_allowed = flags.plan;
  parts.read_only = read_only_;
  parts.primary_agent = primary;
  // Project commands are put into the prompt of the primary agent only. A renderer given with the
  // request replaces the built-in one.
  if (primary) {
    parts.project_commands = req_.project_commands_section ? req_.project_commands_section(run_.workspace)
                                                           : run_records::project_commands::render_prompt_section(run_.workspace);
  }
  // The skill catalogue is left out when the surface hides the skill tool, so the prompt does not
  // list skills the model has no tool to open.
  if (flags.plan && !surface_.hides("skill")) {
    parts.skill_catalog = skill_catalog_for_turn(req_.app, req_.prompt, req_.references_text, run_.agent_id, ppt_mode_,
                                                 composed_.skills, run_.workspace);
  }
  parts.ppt_mode = ppt_mode_;
  parts.effective_tier = effective_tier;
  parts.tool_descriptions = descriptions;
  if (ppt_mode_ && primary && req_.office_prompt_context) {
    parts.office_prompt_context = req_.office_prompt_context(req_.prompt, req_.references_text);
  }
  parts.canvas_context = req_.canvas_context;
  parts.references = req_.references_text;
  mcp_setup_ = mcp_setup_requested(req_.prompt, req_.history);

  // System prompt, history, then the new user prompt: the model reads them in this order, and the
  // prompt must come last to be the turn it answers.
  messages_.push_back(AgentMessage::system(assemble_system_prompt(parts)));
  for (const auto& message : req_.history) messages_.push_back(message);
  messages_.push_back(AgentMessage::user(req_.prompt));

  // Only a top-level run with a registry opens a journal. For a run with a parent journal_ stays
  // empty, and steps_.journal below becomes null.
  if (!req_.identity.parent_run_id && req_.run_registry && run_records::run_journal::journal_enabled()) {
    journal_ = run_records::run_journal::JournalWriter::begin(run_records::run_journal::default_root(), req_.identity.run_id,
                                                 req_.identity.session_id, run_.agent_id, run_.model,
                                                 run_.reasoning_effort, run_.workspace, req_.prompt,
                                                 /*prune_in_background=*/true);
    // The pruning of old journals and the first checkpoint, which holds only the prompt that nothing
    // acts on before the model replies, reach the disk while the first request goes out. The reply's
    // checkpoint, and any tool call marked before it runs, wait for that checkpoint first, so the
    // journal keeps its order; the loop's end waits for both.
    if (journal_) {
      // Usage is noted before the transcript, in the same order as checkpoint() does it.
      journal_->note_usage(budget_.usage_snapshot());
      journal_->checkpoint_in_background(messages_.messages(), 0, messages_.take_unchanged());
    }
  }

  context_.app = req_.app;
  context_.gateway_token = req_.account_token;
  context_.model = run_.model;
  context_.reasoning_effort = run_.reasoning_effort;
  context_.agent_id = run_.agent_id;
  context_.workspace = run_.workspace;
  // Without configured read roots the tools get an empty list, which adds no folder beyond the
  // workspace here.
  context_.read_roots = req_.read_roots.value_or(std::vector<std::filesystem::path>{});
  context_.web_origins = run_.web_origins;
  context_.identity = req_.identity;
  context_.project_id = req_.project_id;
  context_.cancel = req_.cancel_token;
  context_.approvals = approvals_;
  context_.services = req_.tool_services;
  context_.checkpoints = req_.checkpoint_broker;
  context_.write_allowed = flags.write;
  context_.web_allowed = flags.web;
  context_.approval_mode = req_.approval_mode;
  context_.bash_withheld = !flags.bash;
  // Points into the request held by run_, so the context must not outlive this loop.
  context_.tool_grants = &req_.tool_grants;
  context_.desktop_output = desktop_output_for(req_.prompt);
  context_.requested_pages = requested_pages_for(req_.prompt, req_.history, is_ppt_continuation(req_.prompt));
  context_.process_policy = req_.process_policy;
  context_.scene_profile = ppt_knowledge::selected_scene_profile(req_.prompt, req_.references_text);
  hooks_ = std::make_unique<EventLoopHooks>(req_.app, req_.identity);

  // From here on the tool steps work on this object's own fields. They write to out_.trace and
  // out_.transcript directly, so out_ may be moved away only after the last tool step, which
  // close_out() does.
  steps_.tools = &tools;
  steps_.flags = flags;
  steps_.grants = &req_.tool_grants;
  steps_.surface = &surface_;
  steps_.context = &context_;
  steps_.frame.tools = &tools;
  steps_.frame.surface = &surface_;
  steps_.frame.catalog = &catalog_;
  steps_.frame.identity = &req_.identity;
  steps_.frame.redactor = &redactor_;
  steps_.frame.hooks = hooks_.get();
  steps_.frame.events = [this](std::string_view event, Json payload) { emit(event, std::move(payload)); };
  steps_.frame.audit = [this](run_records::audit::AuditEvent event) { audit(std::move(event)); };
  steps_.frame.trace = &out_.trace;
  steps_.frame.context = &context_;
  steps_.budget = &budget_;
  steps_.cancel = req_.cancel_token;
  steps_.identity = req_.identity;
  steps_.registry = req_.run_registry.get();
  // Taken only now because journal_ is an optional: a pointer to its content is valid only once
  // the journal has been created, and it must not be replaced afterwards.
  steps_.journal = journal_ ? &*journal_ : nullptr;
  steps_.deck = &ppt_;
  steps_.guard = &guard_;
  steps_.request_messages = &messages_;
  steps_.transcript = &out_.transcript;
  steps_.trace = &out_.trace;
  steps_.safe_read_batch_limit = runtime_tier::effective_safe_read_batch_limit();
  return {};
}

// Returns an outcome only when the run must not start; an empty result means go on. Without a
// quota store, or with quota checks switched off, nothing is asked. Any verdict other than allowed
// refuses the run, so a quota that cannot be read blocks it just as an exhausted one does.
std::optional<AgentOutcome> RunLoop::quota_preflight() {
  if (!req_.quota_store || !req_.quota_checks) return std::nullopt;
  const std::string project = req_.identity.project_id.value_or("global");
  const QuotaPreflight verdict = req_.quota_store->preflight(project, req_.budget.value_or(agent_records::run::BudgetGrant{}));
  if (verdict.kind == QuotaPreflight::Kind::allowed) return std::nullopt;
  // Built apart from out_, since close_out() is not reached on this path. The refusal therefore
  // writes its own run_finished entry, which gives the run_started entry its counterpart.
  AgentOutcome refused;
  refused.steps_used = 0;
  refused.completion_state = CompletionState::incomplete;
  refused.stopped_reason = StopReason::error;
  const bool unavailable = verdict.kind == QuotaPreflight::Kind::unavailable;
  const std::string code = unavailable ? "quota_state_unavailable" : "agent_project_quota_exhausted";
  refused.reply = unavailable ? "项目配额无法校验，运行已拒绝：" + verdict.error
                              : "项目配额已耗尽（" + verdict.quota_name + "），本次运行被拒绝";
  run_records::audit::AuditEvent overrun = audit_event("quota_overrun");
  overrun.status = run_records::audit::AuditStatus{false, code, false};
  // Details are attached for an exhausted quota only; when the state could not be read, the error
  // text in the reply stands in for them.
  if (!unavailable) overrun.usage_snapshot = verdict.details;
  audit(std::move(overrun));
  run_records::audit::AuditEvent finished = audit_event("run_finished");
  finished.status = run_records::audit::AuditStatus{false, code, false};
  audit(std::move(finished));
  error_event(refused.reply, code);
  return refused;
}

// Sets limit_ and explicit_limit_ together. An explicit limit is taken as it is; a default one may
// be raised here for deck work and stretched later by effective_limit().
void RunLoop::plan_step_limit() {
  const std::string& agent = run_.agent_id;
  const AgentStepSettings settings = [](std::string_view id) { return execution_settings::stored_steps_for(id); };
  const bool env_set = env_max_steps().has_value();
  const bool configured = execution_settings::stored_steps_for(agent).has_value() || env_set;
  // Stays empty when the registry does not know the run or holds a zero, so a zero limit falls
  // back to the planned value instead of ending the run before its first step.
  std::optional<uint32_t> stored;
  if (req_.run_registry) {
    if (auto state = req_.run_registry->state(req_.identity.run_id); state && state->max_steps > 0) {
      stored = state->max_steps;
    }
  }
  const bool web = run_.flags.web;
  if (ppt_mode_) {
    // With a configured limit, even a stored value that matches a default counts as explicit, so
    // the comparison with the default list is made only when nothing is configured.
    if (configured) {
      limit_ = stored.value_or(planned_max_steps_for_agent(req_.prompt, web, agent, settings));
      explicit_limit_ = true;
    } else if (stored && std::find(std::begin(kLoopDefaultLimits), std::end(kLoopDefaultLimits), *stored) ==
                             std::end(kLoopDefaultLimits)) {
      limit_ = *stored;
      explicit_limit_ = true;
    } else {
      limit_ = default_max_steps_for_agent(req_.prompt, web, agent, true, settings);
      explicit_limit_ = false;
    }
  } else {
    limit_ = stored.value_or(planned_max_steps_for_agent(req_.prompt, web, agent, settings));
    // Outside deck mode the primary agent's limit is always explicit, wherever the number came
    // from. For other agents it is explicit only when the environment supplies one.
    explicit_limit_ = env_set || module_market::is_primary_agent(agent);
  }
  // A deck job gets at least 30 steps unless the limit was explicit: a planned 12 or 24 becomes
  // 30, while 31 and above stay as they are.
  if ((ppt_.deck_requested || ppt_.run_state_open) && !explicit_limit_ && limit_ < 31) {
    limit_ = 30;
  }
}

// Read afresh at every step, because the limit can change while the run goes on. Once a deck that
// needs QA is ready, a default limit leaves 16 steps after that point, within a ceiling of 60.
// With a limit of 30, a deck ready at step 10 keeps 30, one ready at step 20 gets 36, and one
// ready at step 50 gets 60.
uint32_t RunLoop::effective_limit() const {
  if (!explicit_limit_ && ppt_.qa_required && guard_.artifact_ready) {
    return std::min<uint32_t>(60, std::max<uint32_t>(limit_, guard_.artifact_ready_step + 16));
  }
  return limit_;
}

// A missing provider counts as built-in too, since call_model() then goes straight to the gateway.
// For a plugin's provider the answer is false and the tools go out with their schemas as they are.
bool RunLoop::strips_combinators() const {
  return !provider_ || dynamic_cast<const model_gateway::DefaultLlmProvider*>(provider_.get()) != nullptr;
}

model_gateway::GatewayResult RunLoop::call_model(const std::string& body, const model_gateway::DeltaFn& on_delta) {
  if (provider_) return provider_->post_chat_with_meta_streaming(token_, body, on_delta);
  return model_gateway::post_chat_with_retries(token_, body, on_delta);
}

// Leaves messages_ and the transcript alone. A caller that wants the report there as the last
// assistant message must write it before or after this call, and must itself return false to end
// the loop.
void RunLoop::ppt_stop(uint32_t step, const PptReport& report, bool as_error, std::optional<std::string_view> code) {
  out_.trace.push_back(trace_event(step, report.kind, report.name, report.metadata));
  out_.reply = report.reply;
  out_.stopped_reason = report.stop;
  if (as_error) error_event(out_.reply, code);
  else emit("agent://text", Json{{"text", out_.reply}});
}

// Whatever the model had already answered is kept, with the budget text after a blank line; a
// blank answer leaves the budget text alone. The error event carries only the budget text, so the
// interface does not show the answer as an error.
void RunLoop::budget_stop(uint32_t step, BudgetVerdict verdict, std::string_view answer) {
  note_usage();
  const std::string_view code = budget_verdict_code(verdict);
  const std::string_view text = budget_verdict_message(verdict);
  out_.trace.push_back(trace_event(step, "budget_exhausted", std::string(code),
                                   Json{{"usage", usage_json()}, {"budget", budget_.budget_json()}}));
  const std::string_view trimmed = oxv::text::trim(answer);
  out_.reply = trimmed.empty() ? std::string(text) : std::string(trimmed) + "\n\n" + std::string(text);
  out_.stopped_reason = StopReason::error;
  error_event(text, code);
}

// n counts from zero and step_no from one. With a limit of 12 the last step has n = 11 and step_no
// = 12; the call with n = 12 does no work and ends the loop. Returning false needs a stop reason
// in out_, except at the limit, where the one preset by run() stands.
bool RunLoop::step(uint32_t n) {
  const uint32_t limit = effective_limit();
  if (n >= kRunStepBound || n >= limit) {
    limit_reached_ = true;
    return false;
  }
  const uint32_t step_no = n + 1;

  // Held in an optional so the measurement can be closed just before the model call, while the
  // function goes on.
  std::optional<oxv::timing::Span> preparing(std::in_place, "step.prepare_request");
  PreStepContext pre;
  // The follow-up guard learns of the finished file only when no QA is owed and no run state is
  // open. Otherwise the steps after the file appears are needed work and must not be cut short.
  if (guard_.artifact_ready && !ppt_.qa_required && !ppt_.run_state_open) {
    pre.artifact_ready_step = guard_.artifact_ready_step;
  }
  pre.cancel = req_.cancel_token;
  pre.budget = &budget_;
  const StepDecision decision = hooks_->pre_step(n, limit, pre);
  switch (decision.kind) {
    case StepDecision::Kind::proceed: break;
    case StepDecision::Kind::cancelled: out_.stopped_reason = StopReason::cancelled; return false;
    // Stopped before any request went out in this step, so there is no answer to pass on.
    case StepDecision::Kind::budget_exhausted: budget_stop(step_no, decision.verdict, ""); return false;
    case StepDecision::Kind::artifact_guard:
      out_.trace.push_back(trace_event(step_no, "artifact_guard", "pptx",
                                       Json{{"artifact_ready_step", decision.artifact_ready_step},
                                            {"follow_up_steps", decision.follow_up_steps},
                                            {"max_follow_up_steps", kMaxFollowUpSteps},
                                            {"completion_state", "incomplete"}}));
      // A concrete reason why the deck cannot be delivered takes precedence over the general text.
      out_.reply = ppt_.delivery_failure().value_or(std::string(kLoopArtifactGuardReply));
      out_.stopped_reason = StopReason::max_steps;
      return false;
  }

  // Messages the user sent during the run are taken up here, between two steps, so they never fall
  // between a tool call and its result. Each goes into the request and into the transcript.
  if (req_.run_registry) {
    for (agent_records::run::SteerMessage& steer : req_.run_registry->drain_steers(req_.identity.run_id)) {
      out_.trace.push_back(trace_event(step_no, "user_steer", steer.id,
                                       Json{{"chars", oxv::text::char_count(steer.content)},
                                            {"created_at_ms", steer.created_at_ms}}));
      emit("agent://steered", Json{{"id", steer.id}, {"content", steer.content}, {"step", step_no}});
      messages_.push_back(AgentMessage::user(steer.content));
      // The content is moved only in this last use; the trace, the event and the request message
      // above still need it.
      out_.transcript.push_back(AgentMessage::user(std::move(steer.content)));
    }
  }

  // When the deck state alone settles the outcome, the run ends without another model call.
  // steps_used has not been advanced yet, so the report is filed under the last step that really
  // ran.
  if (auto report = ppt_deterministic_report(ppt_)) {
    messages_.push_back(AgentMessage::assistant_text(report->reply));
    out_.transcript.push_back(AgentMessage::assistant_text(report->reply));
    ppt_stop(out_.steps_used, *report, false, std::nullopt);
    return false;
  }

  // Counted before the request is sent, so a step whose model call fails is still a used step.
  out_.steps_used = step_no;
  if (req_.run_registry) req_.run_registry->note_step(req_.identity.run_id, step_no, limit);
  // The event carries the zero-based n, whereas the registry and the trace entries carry step_no.
  emit("agent://step", Json{{"step", n}, {"max_steps", limit}, {"tokens", budget_.tokens_used}});

  const bool last_step = step_no >= limit;
  std::optional<std::vector<Json>> offered;
  std::optional<std::string> forced;
  // With tools withheld, offered stays empty as an optional, which is different from an empty
  // list: the body is then built with a null tool choice.
  if (tools_offered_) {
    // Materialised anew for each step, so what the deck state removes or narrows now does not
    // carry over to the next one.
    offered = req_.tool_registry->materialize_with_surface(run_.flags, req_.tool_grants, surface_);
    restrict_ppt_tool_surface(ppt_, *offered);
    // On the last step the list is not narrowed to a deck job, because no step would be left to
    // act on its result.
    const bool narrowed = !last_step && !offered->empty() && narrow_office_job(ppt_, *offered);
    // A pending server connection comes first, then the narrowed deck job, then whatever tool the
    // deck state requires next.
    if (mcp_forced_next_) forced = "mcp_connect";
    else if (narrowed) forced = "office_job";
    else forced = ppt_.required_next_tool(n > 0);
  }
  std::optional<std::vector<char>> keep;
  // Only a run with a known deck path is compacted. The result is a mask with one entry for each
  // message, handed to body_text(); nothing is removed from messages_ here, so later checkpoints
  // still get the whole list.
  if (ppt_.deck_path) {
    keep = ppt_compaction_keep(messages_.messages(), [this](std::size_t i) { return messages_.wire_size(i); });
  }
  // These notices belong to this request alone. They are passed beside messages_ and not pushed
  // into it, so the last-step warning or the compaction note does not pile up in later requests or
  // in the journal.
  std::vector<AgentMessage> notice;
  if (keep) {
    const auto retained = static_cast<std::size_t>(std::count(keep->begin(), keep->end(), 1));
    out_.trace.push_back(trace_event(step_no, "context_compaction", "ppt_execution_history",
                                     Json{{"original_messages", messages_.size()},
                                          {"retained_messages", retained},
                                          {"recent_execution_budget_bytes", kPptRecentExecutionBudget}}));
    notice.push_back(AgentMessage::system(std::string(kPptCompactionNotice)));
    // Compaction may drop the messages that showed where the deck work stood, so the breakpoint is
    // stated again along with the notice.
    if (auto breakpoint = ppt_.breakpoint_prompt()) notice.push_back(AgentMessage::system(*breakpoint));
  }
  if (last_step) notice.push_back(AgentMessage::system(std::string(kLastStepNotice)));
  // The built-in client strips the schema combinators from the tools it sends; done here on the tools
  // themselves, the body leaves as the client would send it, and the client need not read it back.
  if (offered && strips_combinators()) {
    for (Json& tool : *offered) model_gateway::strip_schema_combinators(tool);
  }
  // Built once and sent unchanged if the call is repeated with a new token.
  const std::string body_text =
      messages_.body_text(run_.model, run_.reasoning_effort, offered,
                          offered ? tool_choice_for(*offered, forced, tool_required_next_) : Json(), notice,
                          keep ? &*keep : nullptr);

  // A fresh token is fetched before each call, since a long run can outlast the one it started
  // with. A failed lookup or a blank token leaves the current one in use.
  if (req_.token_source) {
    if (auto fresh = req_.token_source->current_token(std::nullopt); fresh && !oxv::text::trim(*fresh).empty()) {
      token_ = std::move(*fresh);
    }
  }
  DeltaBuffer deltas;
  // Returning false asks the client to stop the stream. Both a user's cancellation and a spent
  // time budget end it this way, and model_failed() has to tell them apart afterwards.
  const model_gateway::DeltaFn on_delta = [&](std::string_view text) {
    if (auto batch = deltas.push(text, oxv::clock::monotonic_ms())) emit("agent://delta", Json{{"step", n}, {"text", *batch}});
    return !req_.cancel_token.is_cancelled() && !budget_.wall_time_exhausted();
  };
  preparing.reset();
  const uint64_t started_ns = oxv::clock::monotonic_ns();
  std::optional<oxv::timing::Span> calling(std::in_place, "step.model_call");
  model_gateway::GatewayResult result = call_model(body_text, on_delta);
  // One more try when the gateway rejects the token. The source is told which token was refused,
  // and its answer is used only if it is not blank and differs, because repeating the call with
  // the same token would fail the same way.
  if (!result && result.error().message == "not_authenticated" && req_.token_source) {
    const std::string refused = token_;
    if (auto fresh = req_.token_source->current_token(refused);
        fresh && !oxv::text::trim(*fresh).empty() && *fresh != refused) {
      token_ = std::move(*fresh);
      result = call_model(body_text, on_delta);
    }
  }
  calling.reset();
  // The buffer sends text in batches, so a remainder can be left when the stream ends. It is
  // flushed before the error branch, which lets the interface show partial text of a failed call
  // too.
  if (auto rest = deltas.finish()) emit("agent://delta", Json{{"step", n}, {"text", *rest}});
  if (!result) {
    // The built-in client already hides the token it sent; a plugin's provider may not, and a refreshed
    // token is not the one the run's redactor was built over.
    model_gateway::GatewayError error = std::move(result.error());
    error.message = redactor_.redact_text(error.message);
    if (token_ != req_.account_token) error.message = oxv::redaction::SecretRedactor(token_).redact_text(error.message);
    return model_failed(n, limit, error, started_ns, deltas);
  }

  // Covers both calls when the first was refused for its token, as started_ns is not set again.
  const uint64_t elapsed_ms = (oxv::clock::monotonic_ns() - started_ns) / 1'000'000;
  const Json& response = result->response;
  // Goes before note_usage(), so the published snapshot includes this reply.
  const UsageAccounting usage = account_usage(response, budget_);
  note_usage();
  const Json* reported = oxv::json::pointer(response, "/usage");
  // A count the gateway did not report becomes null in the trace, which keeps it apart from a real
  // zero.
  auto usage_member = [&](const char* key) {
    return reported && reported->is_object() && reported->contains(key) ? (*reported)[key] : Json(nullptr);
  };
  const Json* named_model = oxv::json::pointer(response, "/model");
  out_.trace.push_back(trace_event(
      step_no, "llm_response",
      named_model && named_model->is_string() ? named_model->get<std::string>() : run_.model,
      Json{{"prompt_tokens", usage_member("prompt_tokens")},
           {"completion_tokens", usage_member("completion_tokens")},
           {"total_tokens", usage_member("total_tokens")},
           {"cost_micros", usage_member("cost_micros")},
           {"gateway_attempts", result->attempts},
           {"cumulative_usage", usage_json()}},
      elapsed_ms));
  ModelReply reply = read_model_reply(response);
  // The reply is stored in the request and the transcript and checkpointed before its tools run,
  // so a run that dies inside a tool still has the calls on record. final_answer() relies on this
  // reply being the last entry in both lists.
  messages_.push_back(reply.message);
  out_.transcript.push_back(reply.message);
  checkpoint(step_no);

  // The tools of a reply that broke the budget are not run. Each call still gets a result message,
  // because the chat format expects every tool call to be answered and a resumed conversation
  // would otherwise be malformed.
  if (usage.verdict != BudgetVerdict::within_budget) {
    for (auto& result_message : budget_exhausted_tool_results(reply.tool_calls)) {
      messages_.push_back(result_message);
      out_.transcript.push_back(std::move(result_message));
    }
    budget_stop(step_no, usage.verdict, reply.text);
    return false;
  }

  if (!reply.tool_calls.empty()) {
    // Text that comes along with tool calls is shown at once, as it will not reach final_answer().
    if (!oxv::text::trim(reply.text).empty()) emit("agent://text", Json{{"text", reply.text}});
    const ToolStepOutcome calls = [&] {
      oxv::timing::Span span("step.tool_calls");
      return execute_tool_calls(steps_, reply.tool_calls, reply.text_mode, step_no);
    }();
    // Saved before the outcome is looked at, so results obtained before a cancellation or a budget
    // stop are kept as well.
    checkpoint(step_no);
    if (calls.kind == ToolStepOutcome::Kind::cancelled) {
      out_.stopped_reason = StopReason::cancelled;
      return false;
    }
    if (calls.kind == ToolStepOutcome::Kind::budget_stopped) {
      budget_stop(step_no, calls.verdict, "");
      return false;
    }
    // The review model cannot answer in the required form: asking for the same review again would only
    // spend the run's steps, so the run ends and says why.
    if (ppt_.review_unreadable) {
      out_.reply = *ppt_.review_unreadable;
      out_.stopped_reason = StopReason::error;
      out_.trace.push_back(trace_event(step_no, "inspect_deck_review_unreadable", std::nullopt,
                                       Json{{"completion_state", "incomplete"}}));
      error_event(*ppt_.review_unreadable, "inspect_deck_review_unreadable");
      return false;
    }
    // The deck was changed outside the program and the user did not take that version over: nothing
    // this run can do on the deck is wanted, so the run ends with the refusal, which says how to go on.
    if (ppt_.external_edit_kept) {
      out_.reply = *ppt_.external_edit_kept;
      out_.stopped_reason = StopReason::error;
      out_.trace.push_back(trace_event(step_no, "ppt_external_edit_kept", std::nullopt,
                                       Json{{"completion_state", "incomplete"}}));
      error_event(*ppt_.external_edit_kept, "deck_external_edit_not_taken_over");
      return false;
    }
    // Reached only when the tool calls ran through without a stop. That counts as progress: the
    // nudges start again from zero and the two demands on the next request are met.
    nudges_ = 0;
    tool_required_next_ = false;
    mcp_forced_next_ = false;
    return true;
  }
  oxv::timing::Span span("step.final_answer");
  // Without offered tools an empty list is passed, which tells the gates that no tool can be asked
  // for.
  return final_answer(n, limit, reply, offered.value_or(std::vector<Json>{}));
}

// Returns true when the run may go on after the failure and false when it has set its reply or
// stop reason.
bool RunLoop::model_failed(uint32_t n, uint32_t limit, const model_gateway::GatewayError& error, uint64_t started_ns,
                           const DeltaBuffer& deltas) {
  const uint32_t step_no = n + 1;
  const uint64_t elapsed_ms = (oxv::clock::monotonic_ns() - started_ns) / 1'000'000;
  if (error.message == "agent_cancelled") {
    // The gateway gives the same message for both kinds of interruption. The time budget is blamed
    // only if the user has not cancelled, so when both hold at once the run ends as cancelled.
    const bool wall_time = !req_.cancel_token.is_cancelled() && budget_.wall_time_exhausted();
    out_.trace.push_back(trace_event(
        step_no, wall_time ? "budget_exhausted" : "cancelled",
        wall_time ? std::string(budget_verdict_code(BudgetVerdict::wall_time_exhausted)) : run_.model,
        Json{{"partial_chars", deltas.chars()}, {"usage", usage_json()}, {"budget", budget_.budget_json()}}, elapsed_ms));
    // Text that had already streamed is kept as the assistant's message and as the reply, since
    // the user has seen it.
    if (!oxv::text::trim(deltas.full_text()).empty()) {
      messages_.push_back(AgentMessage::assistant_text(deltas.full_text()));
      out_.transcript.push_back(AgentMessage::assistant_text(deltas.full_text()));
      out_.reply = deltas.full_text();
    }
    if (wall_time) {
      // With partial text "abc" the reply becomes "abc", a blank line and the time-budget text;
      // with none it is that text alone.
      if (!out_.reply.empty()) out_.reply += "\n\n";
      out_.reply += kLoopWallTimeText;
      out_.stopped_reason = StopReason::error;
      error_event(kLoopWallTimeText, budget_verdict_code(BudgetVerdict::wall_time_exhausted));
    } else {
      out_.stopped_reason = StopReason::cancelled;
    }
    return false;
  }
  note_usage();
  out_.trace.push_back(trace_event(step_no, "llm_error", run_.model,
                                   Json{{"error", std::string(oxv::text::first_chars(error.message, 240))},
                                        {"gateway_attempts", error.attempts}},
                                   elapsed_ms));
  const bool last_step = step_no >= limit;
  // At most one transport failure is bridged, for deck work and with steps left, which the helper
  // decides from these arguments. The failed call has used up its step, and its partial text is
  // only counted in the trace, not added to the messages.
  if (transport_recovery_applies(error.kind, last_step, recovery_used_,
                                 ppt_mode_ || ppt_.deck_path.has_value())) {
    out_.trace.push_back(trace_event(step_no, "llm_transport_recovery", "resume_checkpoint",
                                     Json{{"partial_chars", deltas.chars()}, {"tools_executed_from_failed_response", 0}}));
    messages_.push_back(AgentMessage::system(std::string(kTransportRecoveryNotice)));
    // The next request starts from the saved state of the deck, not from the reply that was lost.
    if (auto breakpoint = ppt_.breakpoint_prompt()) messages_.push_back(AgentMessage::system(*breakpoint));
    recovery_used_ = true;
    return true;
  }
  out_.stopped_reason = StopReason::error;
  out_.reply = error.message;
  error_event(error.message, std::nullopt);
  return false;
}

// Decides whether a reply without tool calls may end the run. The checks go from pending server
// set-up through a restored deck and the delivery gates to the plan and, last, an empty answer;
// the first that applies wins. Returning true means a notice was added and the model gets another
// step.
bool RunLoop::final_answer(uint32_t n, uint32_t limit, const ModelReply& reply, const std::vector<Json>& offered) {
  const uint32_t step_no = n + 1;
  const bool last_step = step_no >= limit;
  // Giving up on the last step counts as running out of steps; giving up earlier, because the
  // nudges are spent, counts as an error.
  const StopReason give_up = last_step ? StopReason::max_steps : StopReason::error;

  if (auto pending = pending_mcp_server(mcp_setup_, out_.transcript)) {
    // The model is sent back only if a step is left, the connect tool on offer covers this very
    // server, and the allowance for the run is not used up. Failing any of these, the reply says
    // that the set-up is incomplete.
    if (!last_step && mcp_connect_offers(offered, *pending) && mcp_continuations_ < kMaxMcpContinuations) {
      ++mcp_continuations_;
      messages_.push_back(AgentMessage::system(mcp_continuation_notice(*pending)));
      out_.trace.push_back(trace_event(step_no, "task_continuation", "mcp_setup_pending",
                                       Json{{"server_id", *pending}, {"completion_state", "incomplete"}}));
      mcp_forced_next_ = true;
      return true;
    }
    out_.reply = std::string(oxv::text::trim(reply.text)) + "\n\n" + mcp_setup_incomplete_text(*pending);
    // The stored answer is overwritten with what the user is told, so that a later turn built on
    // this conversation does not start from a claim the program has corrected.
    messages_.set_last_content(out_.reply);
    out_.transcript.back().content = out_.reply;
    out_.stopped_reason = give_up;
    error_event(out_.reply, "mcp_setup_incomplete");
    return false;
  }

  // The report replaces the model's answer in the messages, the transcript and the reply alike.
  if (auto restored = ppt_restore_report(ppt_)) {
    messages_.set_last_content(restored->reply);
    out_.transcript.back().content = restored->reply;
    ppt_stop(step_no, *restored, false, std::nullopt);
    return false;
  }
  const std::string_view answer = oxv::text::trim(reply.text);
  // A reply that claims the session's deck done makes the run answer for that deck.
  ppt_.observe_final_reply(answer);
  // An empty answer skips all deck gates and is dealt with at the end, where the gate's text is
  // added to the nudge.
  if (!answer.empty()) {
    const auto failure = ppt_.delivery_failure();
    // A user who asked only for a diagnosis does not get the run pushed on into repairs: the open
    // state is reported together with the model's findings.
    if (failure && is_read_only_diagnosis_request(req_.prompt)) {
      ppt_stop(step_no,
               PptReport{program_words_first(kLoopReadOnlyReport, answer), "ppt_qa_read_only_report", "unaccepted",
                         Json{{"completion_state", "incomplete"}}, StopReason::error},
               false, std::nullopt);
      return false;
    }
    // Another step would not remove conditions that lie outside the run, so it ends with the
    // notice alone; the model's answer stays in the transcript.
    if (auto notice = ppt_.external_conditions_notice()) {
      ppt_stop(step_no,
               PptReport{*notice, "ppt_qa_external_blockers", "unaccepted", Json{{"completion_state", "incomplete"}},
                         StopReason::error},
               false, std::nullopt);
      return false;
    }
    if (auto gate = ppt_.gate_prompt()) {
      // Sending the gate notice makes sense only if the tools it needs are on offer, so this is
      // settled before another step is spent.
      if (auto unavailable = ppt_unavailable_step_report(ppt_, offered)) {
        ppt_stop(step_no, *unavailable, false, std::nullopt);
        return false;
      }
      std::string signature = ppt_progress_signature(ppt_);
      // Compares the deck's state with the one stored at the previous gate notice. The first gate
      // finds no stored signature and so always counts as progress. If it stores S and the next
      // final answer again meets S, the run stops; with a different signature it gets a further
      // notice.
      const bool no_progress = gate_signature_ == signature;
      if (no_progress || last_step) {
        // The refusal leads; the claim it refuses follows as the model's own words.
        std::string text = failure.value_or(std::string(kLoopIntegrityFallback));
        if (no_progress) text += "\n" + std::string(kLoopNoProgressLine);
        text = program_words_first(text, answer);
        ppt_stop(step_no,
                 PptReport{std::move(text), "ppt_integrity_gate", no_progress ? "no_progress" : "unverified",
                           Json{{"completion_state", "incomplete"}}, StopReason::error},
                 true, "ppt_execution_integrity_unverified");
        return false;
      }
      // Stored only when the run goes on, as the mark the next gate is measured against.
      gate_signature_ = std::move(signature);
      messages_.push_back(AgentMessage::system(*gate));
      tool_required_next_ = true;
      return true;
    }
  }

  if (!answer.empty()) {
    // The plan comes from the tool context, where the tool steps record it. A run that kept no
    // plan has no steps left open.
    const std::vector<tool::TrackedPlanStep> plan = context_.plan.latest();
    if (!plan_unfinished(plan)) {
      out_.stopped_reason = StopReason::finished;
      out_.reply = reply.text;
      // The only place where the reply is marked as the model's own final words. Replies composed
      // by the program leave it false, and close_out() joins its additions to them differently.
      reply_is_answer_ = true;
      emit("agent://text", Json{{"text", out_.reply}});
      return false;
    }
    // Stops asking when no step is left or the allowed nudges in a row are spent; the reply then
    // says that the plan is still open.
    if (last_step || nudges_ >= kMaxNudgesInARow) {
      out_.reply = plan_stop_reply(reply.text, last_step);
      out_.stopped_reason = give_up;
      emit("agent://text", Json{{"text", out_.reply}});
      return false;
    }
    messages_.push_back(AgentMessage::system(plan_nudge(plan)));
    ++nudges_;
    out_.trace.push_back(trace_event(step_no, "autonomous_continuation", "unfinished_plan", Json{{"attempt", nudges_}}));
    return true;
  }

  if (last_step || nudges_ >= kMaxNudgesInARow) {
    out_.reply = kEmptyAnswerStop;
    out_.stopped_reason = give_up;
    error_event(kEmptyAnswerStop, "agent_empty_final_response");
    return false;
  }
  messages_.push_back(AgentMessage::system(std::string(kEmptyAnswerNudge)));
  // The gate check above is skipped for empty answers, so a deck that still owes work is mentioned
  // here, next to the nudge.
  if (auto gate = ppt_.gate_prompt()) messages_.push_back(AgentMessage::system(*gate));
  ++nudges_;
  out_.trace.push_back(trace_event(step_no, "autonomous_continuation", "empty_final_response", Json{{"attempt", nudges_}}));
  return true;
}

// Must run once, after the last step, because it moves out_ away. The reply and stop reason are
// settled first, since the audit entry, the completion state and the final trace entry are all
// derived from them.
AgentOutcome RunLoop::close_out() {
  const uint32_t step = out_.steps_used;
  // A run that used up its steps with a deck on disk says so, with the deck and what stays open; a run
  // that its design checkpoint ended says how and names the draft it had shown.
  if (limit_reached_ && oxv::text::trim(out_.reply).empty()) {
    // Applies only to a reply that is still empty, so words written by an earlier stop are not
    // replaced.
    if (auto text = step_limit_reply(ppt_, out_.steps_used)) {
      out_.reply = std::move(*text);
      emit("agent://text", Json{{"text", out_.reply}});
    }
  }
  if (out_.stopped_reason == StopReason::cancelled && oxv::text::trim(out_.reply).empty()) {
    if (auto text = checkpoint_end_reply(out_.transcript)) {
      out_.reply = std::move(*text);
      emit("agent://text", Json{{"text", out_.reply}});
    }
  }
  // Last check on a run that thinks it is finished. An open delivery failure turns it into an
  // error before anything is audited, and the model's answer follows the program's words.
  if (out_.stopped_reason == StopReason::finished) {
    if (auto failure = ppt_.delivery_failure()) {
      out_.reply = program_words_first(*failure, reply_is_answer_ ? out_.reply : std::string());
      // The answer has now been wrapped once. Clearing the flag makes lead_reply_with() simply put
      // further text in front instead of introducing the whole reply as the model's words again.
      reply_is_answer_ = false;
      out_.stopped_reason = StopReason::error;
      out_.trace.push_back(trace_event(step, "ppt_integrity_gate", "unverified", Json{{"completion_state", "incomplete"}}));
      error_event(*failure, "ppt_execution_integrity_unverified");
    }
  }
  // Edits the user asked for that were refused leave the request undone, whatever became of the deck's
  // review: the reply names them and the run is not complete.
  // The program's words lead: the model's answer (or the program's own report) follows them.
  const auto lead_reply_with = [this](const std::string& program) {
    const std::string_view said = oxv::text::trim(out_.reply);
    // Three cases: the model's own answer is introduced as such after the program's words, a blank
    // reply is replaced by them, and a reply the program wrote follows them after a blank line.
    out_.reply = reply_is_answer_ ? program_words_first(program, said)
                 : said.empty()   ? program
                                  : program + "\n\n" + std::string(said);
  };
  const auto refused = ppt_.refused_edits_report();
  // The stop reason is left as it is, so a run can be finished and still incomplete; the
  // completion state below takes account of the refusal.
  if (refused) {
    lead_reply_with(*refused);
    Json refused_edits = Json::array(), standing_edits = Json::array(), unapplied_edits = Json::array();
    for (const Json& entry : ppt_.refused_edits) refused_edits.push_back(entry);
    for (const Json& entry : ppt_.standing_edits) standing_edits.push_back(entry);
    for (const Json& entry : ppt_.unapplied_edits) unapplied_edits.push_back(entry);
    out_.trace.push_back(trace_event(step, "ppt_edit_refused", std::nullopt,
                                     Json{{"refused_edits", std::move(refused_edits)},
                                          {"unapplied_edits", std::move(unapplied_edits)},
                                          {"standing_edits", std::move(standing_edits)},
                                          {"completion_state", "incomplete"}}));
  }
  // A reply that claims a repair after edits that changed nothing is questioned the same way: the
  // program's words say what stayed as it was, the claim follows as the model's.
  const auto unchanged = refused ? std::nullopt : ppt_.unchanged_edits_report();
  // Looked at only when no edit was refused, so the reply gets at most one of the two reports in
  // front.
  if (unchanged) {
    lead_reply_with(*unchanged);
    Json edits = Json::array();
    for (const Json& entry : ppt_.trailing_unchanged) edits.push_back(entry);
    out_.trace.push_back(trace_event(step, "ppt_edit_unchanged", std::nullopt,
                                     Json{{"unchanged_edits", std::move(edits)}, {"completion_state", "incomplete"}}));
  }
  // A run state the program did not write as it now stands was passed over by the gates: say so.
  if (auto trust = ppt_.run_state_trust(); trust && *trust != office_store::SidecarTrust::recorded) {
    out_.trace.push_back(trace_event(step, "ppt_run_state_untrusted", std::string(office_store::sidecar_trust_name(*trust)),
                                     Json{{"path", ppt_.run_state_path()->string()}, {"completion_state", "incomplete"}}));
  }
  // One snapshot serves the registry, the quota store and the audit entry, so the three agree on
  // the totals.
  const agent_records::run::RunUsage usage = budget_.usage_snapshot();
  if (req_.run_registry) req_.run_registry->note_usage(req_.identity.run_id, usage);
  if (req_.quota_store && req_.identity.project_id) {
    // A failure to record usage is written to stderr and does not change the outcome, as the work
    // itself is already done.
    if (auto recorded = req_.quota_store->record_usage(*req_.identity.project_id, req_.identity.run_id, usage); !recorded) {
      std::fprintf(stderr, "[quota] failed to record usage for %s: %s\n", req_.identity.run_id.c_str(),
                   recorded.error().c_str());
    }
  }
  const std::string_view variant = loop_stop_variant(out_.stopped_reason);
  run_records::audit::AuditEvent finished = audit_event("run_finished");
  const bool done = out_.stopped_reason == StopReason::finished;
  // A finished run carries no code; any other gets its stop reason as the code, and a cancelled
  // one is flagged as well.
  finished.status = run_records::audit::AuditStatus{done, done ? std::nullopt : std::optional<std::string>(variant),
                                       out_.stopped_reason == StopReason::cancelled};
  audit(std::move(finished).with_usage(
      Json{{"usage", agent_records::run::run_usage_to_value(usage)}, {"steps_used", out_.steps_used}, {"stopped_reason", variant}}));

  out_.final_plan = context_.plan.latest();
  // A blocked step counts as open just like a pending or running one, so a plan with one blocked
  // step makes the run incomplete.
  const bool open_steps = std::any_of(out_.final_plan.begin(), out_.final_plan.end(), [](const tool::TrackedPlanStep& s) {
    return s.status == "pending" || s.status == "running" || s.status == "blocked";
  });
  // Complete needs all four: a finished stop, no open plan step, no refused edit and no edit that
  // changed nothing.
  out_.completion_state =
      done && !open_steps && !refused && !unchanged ? CompletionState::complete : CompletionState::incomplete;
  Json plan = Json::array();
  for (const auto& s : out_.final_plan) plan.push_back(s.to_json());
  out_.trace.push_back(trace_event(step, "final_plan", std::nullopt,
                                   Json{{"final_plan", std::move(plan)},
                                        {"completion_state", completion_state_name(out_.completion_state)}}));
  return std::move(out_);
}

// A set-up error returns before run_started is audited. After that entry, both the quota refusal
// and close_out() write a run_finished.
oxv::Result<AgentOutcome> RunLoop::run() {
  OXV_TRY_VOID(set_up());
  audit(audit_event("run_started"));
  if (auto refused = quota_preflight()) return std::move(*refused);
  // An open deck run from before is resumed by telling the model where it stopped, after the new
  // prompt.
  if (ppt_.run_state_open) {
    if (auto breakpoint = ppt_.breakpoint_prompt()) messages_.push_back(AgentMessage::system(*breakpoint));
  }
  // No step has run yet, so the tool messages found here come from the history. They are brought
  // into the form meant for the context before the first request is built.
  messages_.reshape([](AgentMessage& message) {
    if (message.role == "tool") message = tool_result_for_context(message);
  });
  // The presumed end: when step() stops at the limit it sets no reason of its own, and this one
  // stands.
  out_.stopped_reason = StopReason::max_steps;
  out_.steps_used = 0;
  plan_step_limit();
  // The body is empty because step() does all the work; n rises only after a step that returned
  // true.
  for (uint32_t n = 0; step(n); ++n) {
  }
  return close_out();
}

}  // namespace

std::string service_unavailable_text(std::string_view service_id) {
  return fmt::format("service {} unavailable; the desktop host must compose the kernel", service_id);
}

// Any mode other than read-only grants writing, shell and delegation together. An explicit web
// choice wins, even a false one for a prompt with a link; only without a choice does a URL in the
// prompt switch web access on. Planning is always allowed.
RunPermissionFlags derive_permission_flags(registry::AgentMode mode, std::optional<bool> web_allowed,
                                           std::string_view prompt) {
  RunPermissionFlags flags;
  const bool elevated = mode != registry::AgentMode::read_only;
  flags.write = elevated;
  flags.bash = elevated;
  flags.delegate = elevated;
  flags.web = web_allowed.value_or(prompt_mentions_url(prompt));
  flags.plan = true;
  return flags;
}

// Tries the chosen folder, then a new managed one, then a fixed name in the private temporary
// folder. A chosen path that cannot be used is an error and does not fall through to the others,
// so work does not end up somewhere the user did not pick.
oxv::Result<std::filesystem::path> resolve_run_workspace(const std::optional<std::string>& workspace) {
  std::filesystem::path path;
  if (workspace && !oxv::text::trim(*workspace).empty()) {
    path = *workspace;
  } else if (auto managed = office_store::managed_workspace_new()) {
    path = *managed;
  } else {
    // A fixed name in the shared temporary folder could be taken or planted with a link by another
    // user; the per-user private folder cannot.
    auto private_dir = oxv::fs::private_temp_dir();
    if (!private_dir) {
      return oxv::fail(fmt::format("工作区目录不存在且无法创建：{} ({})；请在会话设置里改选一个可写目录",
                                   kHeadlessWorkspaceName, private_dir.error()));
    }
    path = *private_dir / kHeadlessWorkspaceName;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    // symlink_status does not follow links, so a dangling link counts as existing and is refused
    // here, instead of being handed to create_directories.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      return oxv::fail(fmt::format("工作区路径不是目录：{}（请在会话设置里改为一个目录）", path.string()));
    }
    std::filesystem::create_directories(path, ec);
    if (ec) {
      return oxv::fail(fmt::format("工作区目录不存在且无法创建：{} ({})；请在会话设置里改选一个可写目录", path.string(),
                                   ec.message()));
    }
  }
  // The run works with the resolved path, so links and relative parts are gone before the tools
  // and the journal see it.
  auto canonical = oxv::fs::canonical(path);
  if (!canonical) {
    return oxv::fail(fmt::format("工作区路径无法规范化：{} ({})", path.string(), canonical.error()));
  }
  return *canonical;
}

// When a registry is found, it must also provide "agent.loop", or the run fails before it starts.
// The service is not called here; resolving it proves that it is there. Without a registry the
// request goes on unchanged.
oxv::Result<AgentOutcome> run_with_checkpoint(RunRequest request) {
  std::shared_ptr<void> agent_loop;
  if (auto registry = loop_service_registry(request)) {
    OXV_TRY(agent_loop, loop_resolve<void>(*registry, "agent.loop"));
    request.service_registry = std::move(registry);
  }
  // The "agent.loop" service is held until the run returns.
  return run_entry(std::move(request));
}

// Turns a raw request into a ResolvedRun. The cheap checks on token and prompt come first, because
// resolving the workspace may create a folder on disk, which stays there even if the model or
// agent is rejected afterwards.
oxv::Result<AgentOutcome> run_entry(RunRequest request) {
  if (oxv::text::trim(request.account_token).empty()) return oxv::fail("not_authenticated");
  if (oxv::text::trim(request.prompt).empty()) return oxv::fail("prompt required");
  ResolvedRun run;
  // Flags given with the request are used as a whole; they are not merged with those derived from
  // the mode.
  run.flags = request.permission_flags.value_or(
      derive_permission_flags(request.approval_mode, request.web_allowed, request.prompt));
  OXV_TRY(run.workspace, resolve_run_workspace(request.workspace));

  // Collects each origin once, in the order of first mention, with the current prompt ahead of the
  // history.
  auto add_origins = [&](std::string_view text) {
    for (auto& origin : extract_prompt_urls(text)) {
      if (std::find(run.web_origins.begin(), run.web_origins.end(), origin) == run.web_origins.end()) {
        run.web_origins.push_back(std::move(origin));
      }
    }
  };
  add_origins(request.prompt);
  // Only the user's messages count. A link that appears in a model reply or a tool result does not
  // widen the set of origins the run starts with.
  for (const auto& message : request.history) {
    if (message.role == "user" && message.content) add_origins(*message.content);
  }

  OXV_TRY(run.model, skills_market::normalize_office_model(request.model));
  OXV_TRY(run.reasoning_effort, skills_market::normalize_reasoning_effort(request.reasoning_effort));
  std::string agent(oxv::text::trim(request.agent_id));
  // A blank agent id means the general agent; an id that is set but unknown is an error and is not
  // replaced.
  if (agent.empty()) agent = agent_records::capability::kGeneralAgent;
  if (!module_market::is_known_agent_id(agent)) return oxv::fail("unknown agent module: " + agent);
  run.agent_id = std::move(agent);

  // Copied out because the request is moved into the run on the next line, while the journal has
  // to be closed under this id afterwards.
  const std::string run_id = request.identity.run_id;
  run.request = std::move(request);
  oxv::Result<AgentOutcome> result = run_loop(std::move(run));
  // Called for errors as well as outcomes, so the journal is closed on every ordinary return from
  // the loop.
  run_records::run_journal::finalize_current_process_run(run_id, result);
  return result;
}

// Guarantees a tool registry, which set_up() dereferences without a test; an empty one is supplied
// if the request has none. The loop stays in this frame for the whole run, which keeps the
// pointers into it valid.
oxv::Result<AgentOutcome> run_loop(ResolvedRun run) {
  if (!run.request.tool_registry) run.request.tool_registry = std::make_shared<registry::ToolRegistry>();
  RunLoop loop(std::move(run));
  return loop.run();
}

}  // namespace agent

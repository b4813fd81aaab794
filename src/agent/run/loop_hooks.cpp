/*
 * Decides before a step whether the run goes on, and keeps the records around a tool call.
 * begin_tool_call and finish_tool_call work as a pair with the execution between them:
 * PreparedToolCall carries the id, prepared arguments, audit reference and start time from the
 * first to the second. Both report the same call to four receivers: the hooks, the frame's event
 * sink, the trace and the audit sink. Events get arguments through the sanitiser, while the audit
 * gets them whole together with a redactor. Errors and denials are recognised from the wording at
 * the start of the result text.
 */
#include "agent/run/loop_hooks.h"

#include "agent/run/loop_messages.h"
#include "agent/run/result_shaping.h"
#include "agent/run/run_event.h"
#include "agent/tool_registry.h"
#include "common/beside.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/redaction.h"
#include "common/text.h"
#include "common/timing.h"

namespace agent {
namespace {

using oxv::Json;

// The outermost value has depth 0, so in {"a":{"b":{"c":{"d":1}}}} the 1 sits at depth 4 and comes
// out as "[truncated]".
constexpr std::size_t kSanitizeDepth = 4;
constexpr std::size_t kSanitizeItems = 24;
constexpr std::size_t kSanitizeChars = 240;
// Matched as fragments of the lower-cased key, so entries here must be lower case; "token" also
// hides "Access_Token" and "max_tokens".
constexpr std::string_view kSanitizeRedactedKeys[] = {"command", "content", "token", "password", "authorization",
                                                      "api_key"};

Json hooks_sanitize(const Json& value, std::size_t depth) {
  // Tested before the type, so at the limit even a number or a short text is replaced, and the
  // recursion ends whatever the nesting.
  if (depth >= kSanitizeDepth) return "[truncated]";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Counts characters, not bytes: 240 stay as they are, 241 become the first 240 plus the
    // ellipsis.
    if (oxv::text::char_count(text) <= kSanitizeChars) return value;
    std::string cut(oxv::text::first_chars(text, kSanitizeChars));
    cut += "…";
    return cut;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Items past the limit are dropped without a mark: an array of 30 comes out as 24. Objects do
    // get one, below.
    for (std::size_t i = 0; i < value.size() && i < kSanitizeItems; ++i) out.push_back(hooks_sanitize(value[i], depth + 1));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    std::size_t kept = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Reached only when a 25th member exists, so an object of exactly 24 carries no marker and a
      // larger one comes out with 24 members plus "_truncated".
      if (kept == kSanitizeItems) {
        out["_truncated"] = true;
        break;
      }
      ++kept;
      const std::string lowered = oxv::text::ascii_lower(it.key());
      bool redact = false;
      for (auto fragment : kSanitizeRedactedKeys) redact = redact || lowered.find(fragment) != std::string::npos;
      // The key alone decides, and a redacted value is not descended into, so a whole object or
      // array under such a key becomes one "[redacted]".
      out[it.key()] = redact ? Json("[redacted]") : hooks_sanitize(it.value(), depth + 1);
    }
    return out;
  }
  return value;
}

bool hooks_starts_after_blanks(std::string_view text, std::string_view prefix) {
  return oxv::text::trim_start(text).starts_with(prefix);
}

}  // namespace

AgentTraceEvent trace_event(uint32_t step, std::string kind, std::optional<std::string> name, Json metadata,
                            std::optional<uint64_t> elapsed_ms) {
  AgentTraceEvent event;
  event.at_epoch_ms = oxv::clock::now_ms();
  event.step = step;
  event.kind = std::move(kind);
  event.name = std::move(name);
  event.elapsed_ms = elapsed_ms;
  event.metadata = std::move(metadata);
  return event;
}

Json sanitize_tool_params(const Json& value) { return hooks_sanitize(value, 0); }

// The cause of a failure is dropped; the caller learns only that there is no digest.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path) {
  // Through the deck's folder: a link at the deck's name is never hashed as the deck.
  auto digest = oxv::fs::sha256_beside(path);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

// The checks run in the order cancel, budget, artifact guard, and the first that applies is the
// answer: a cancelled run reports the cancellation even if its budget is spent too.
StepDecision EventLoopHooks::pre_step(uint32_t step, uint32_t max_steps, PreStepContext& context) {
  StepDecision decision;
  if (context.cancel.is_cancelled()) {
    decision.kind = StepDecision::Kind::cancelled;
    return decision;
  }
  // A null budget means no budget check. The usage snapshot is filled in only for this kind of
  // stop.
  if (context.budget != nullptr) {
    const BudgetVerdict verdict = context.budget->check();
    if (verdict != BudgetVerdict::within_budget) {
      decision.kind = StepDecision::Kind::budget_exhausted;
      decision.verdict = verdict;
      decision.usage = context.budget->usage_snapshot();
      return decision;
    }
  }
  if (context.artifact_ready_step) {
    // Adding 1 puts the step on the 1-based count of artifact_ready_step, in 64 bits so that the
    // largest step cannot wrap. With the deck ready at 3, step 8 gives 9 - 3 = 6 and still runs,
    // while step 9 gives 7 and is stopped. A ready step at or after the next one counts as 0
    // instead of underflowing.
    const uint64_t next = uint64_t{step} + 1;
    const uint32_t follow_up = next > *context.artifact_ready_step ? static_cast<uint32_t>(next - *context.artifact_ready_step) : 0;
    if (follow_up > kMaxFollowUpSteps) {
      decision.kind = StepDecision::Kind::artifact_guard;
      decision.artifact_ready_step = *context.artifact_ready_step;
      decision.follow_up_steps = follow_up;
      return decision;
    }
  }
  // Sent only when the step goes ahead; a stopped step returns above without this event.
  emit_run_event(app_, identity_, "agent://pre-step", Json{{"step", step}, {"max_steps", max_steps}});
  return decision;
}

// Shortens and redacts the arguments itself, so callers pass them in full.
void EventLoopHooks::pre_execute(std::string_view tool_call_id, std::string_view name, const Json& args) {
  emit_run_event(app_, identity_, "agent://tools/pre-execute",
                 Json{{"tool_call_id", tool_call_id}, {"name", name}, {"params", sanitize_tool_params(args)}});
}

void EventLoopHooks::post_execute(std::string_view tool_call_id, std::string_view name, std::string_view preview,
                                  bool is_error) {
  emit_run_event(app_, identity_, "agent://tools/post-execute",
                 Json{{"tool_call_id", tool_call_id}, {"name", name}, {"preview", preview}, {"is_error", is_error}});
}

// Carries lengths in characters, not the text: the result as the tool gave it, and the form made
// for the context.
void EventLoopHooks::on_result(std::string_view tool_call_id, std::string_view name, bool json_action_fallback,
                               uint64_t audit_result_chars, uint64_t context_result_chars) {
  emit_run_event(app_, identity_, "agent://tools/result",
                 Json{{"tool_call_id", tool_call_id},
                      {"name", name},
                      {"json_action_fallback", json_action_fallback},
                      {"audit_result_chars", audit_result_chars},
                      {"context_result_chars", context_result_chars}});
}

ToolCatalogRefs tool_catalog_refs(const registry::ToolRegistry& tools) {
  ToolCatalogRefs refs;
  // A reference holds the descriptor's identity, provider, danger class and permissions, read here from
  // the tool itself: the schemas, which are most of what building a whole descriptor costs, are not
  // part of it.
  for (const auto& tool : tools.snapshot().tools) {
    std::string id = tool->name();
    // Checked before the reference is built, so a later tool with the same id is skipped and the
    // first stays.
    if (refs.contains(id)) continue;
    run_records::audit::AuditToolRef ref{id,
                            std::string(tool::kDescriptorSchemaVersion),
                            tool->provider_module_id(),
                            tool->provider_version(),
                            tool->provider_digest(),
                            std::string(tool::danger_class_name(tool->danger_class())),
                            tool->permissions()};
    refs.emplace(std::move(id), std::move(ref));
  }
  return refs;
}

// Needs hooks, identity, trace and both sinks in the frame; tools, catalog, context and redactor
// may be null.
PreparedToolCall begin_tool_call(const ToolCallFrame& frame, const agent_records::message::ToolCall& call, uint32_t step) {
  PreparedToolCall prepared;
  prepared.tool_call_id = call.id;
  prepared.name = call.function.name;
  Json parsed = call.parsed_args();
  // A copy, because prepare_args takes the parsed value over. If the preparation fails, the
  // arguments stay as parsed and the call is still announced and audited.
  prepared.args = parsed;
  if (frame.tools != nullptr && frame.context != nullptr) {
    auto ready = frame.tools->prepare_args(call.id, prepared.name, std::move(parsed), *frame.context);
    if (ready) prepared.args = std::move(*ready);
  }
  frame.hooks->pre_execute(prepared.tool_call_id, prepared.name, prepared.args);
  frame.events("agent://tool_call", Json{{"tool_call_id", prepared.tool_call_id},
                                         {"name", prepared.name},
                                         {"params", sanitize_tool_params(prepared.args)}});
  frame.trace->push_back(trace_event(step, "tool_call", prepared.name, Json{{"tool_call_id", prepared.tool_call_id}}));
  // Taken after the preparation and the announcements, so their time is not counted as part of the
  // call.
  prepared.started_at_ms = oxv::clock::now_ms();
  // Without a catalog this is an empty iterator that must not be compared; the null test in the
  // next condition comes first for that reason. A tool missing from the catalog is looked up in
  // the registry, and with neither the reference stays at its defaults.
  auto known = frame.catalog != nullptr ? frame.catalog->find(prepared.name) : ToolCatalogRefs::const_iterator{};
  if (frame.catalog != nullptr && known != frame.catalog->end()) {
    prepared.tool_ref = known->second;
  } else if (frame.tools != nullptr) {
    prepared.tool_ref = audit_tool_ref_for(*frame.tools, prepared.name);
  }
  static const oxv::redaction::SecretRedactor no_secrets;
  run_records::audit::AuditEvent started("tool_started", *frame.identity);
  frame.audit(std::move(started)
                  .with_tool(prepared.tool_ref)
                  .with_input(run_records::audit::audit_input(prepared.args, frame.redactor ? *frame.redactor : no_secrets)));
  return prepared;
}

FinishedToolCall finish_tool_call(const ToolCallFrame& frame, PreparedToolCall prepared, TimedToolResult timed,
                                  bool json_action_fallback, uint32_t step) {
  const std::string content = timed.message.content.value_or("");
  // Tools report failure in the text itself, so this prefix is a contract with whoever writes the
  // results: if it changes there, failed calls are recorded here as successful. Missing content
  // counts as empty text and so as no error.
  const bool is_error = hooks_starts_after_blanks(content, "错误：");
  const std::string preview(oxv::text::first_chars(content, kToolPreviewChars));
  frame.hooks->post_execute(prepared.tool_call_id, prepared.name, preview, is_error);
  frame.events("agent://tool_result", Json{{"tool_call_id", prepared.tool_call_id},
                                           {"name", prepared.name},
                                           {"preview", preview},
                                           {"is_error", is_error}});
  agent_records::message::AgentMessage context_message = [&] {
    // The lambda limits the span to the shaping of the result.
    oxv::timing::Span span("tool.result_for_context");
    return tool_result_for_context(timed.message);
  }();
  const uint64_t result_chars = oxv::text::char_count(content);
  const uint64_t context_chars = context_message.content ? oxv::text::char_count(*context_message.content) : 0;
  frame.hooks->on_result(prepared.tool_call_id, prepared.name, json_action_fallback, result_chars, context_chars);
  frame.trace->push_back(trace_event(step, "tool_result", prepared.name,
                                     Json{{"tool_call_id", prepared.tool_call_id},
                                          {"result_chars", result_chars},
                                          {"audit_result_chars", result_chars},
                                          {"context_result_chars", context_chars}},
                                     timed.duration_ms));

  // Both denial prefixes begin with the error prefix, so a denied call is also an error; the
  // status below must test denied first. "错误：未知工具" gives "tool_denied", another text starting with
  // "错误：" gives "tool_finished" with the code "tool_error".
  const bool denied = hooks_starts_after_blanks(preview, "错误：工具 ") || hooks_starts_after_blanks(preview, "错误：未知工具");
  run_records::audit::AuditEvent finished(denied ? "tool_denied" : "tool_finished", *frame.identity);
  finished.status = run_records::audit::AuditStatus{!denied && !is_error,
                                       denied     ? std::optional<std::string>("tool_denied")
                                       : is_error ? std::optional<std::string>("tool_error")
                                                  : std::nullopt,
                                       false};
  // The duration is the one measured by the execution; the end is read now, after the result was
  // shaped and reported, so end minus start can be larger.
  finished.timing = run_records::audit::AuditTiming{prepared.started_at_ms, oxv::clock::now_ms(), timed.duration_ms};
  frame.audit(std::move(finished).with_tool(prepared.tool_ref));

  FinishedToolCall out;
  out.duration_ms = timed.duration_ms;
  out.mcp_connected = false;
  if (timed.message.name == "mcp_connect") {
    auto parsed = oxv::json::parse(content);
    // Only a JSON true counts: unparsable text, a missing member or the string "true" leave it
    // false. It is read from the full content, not the context form.
    out.mcp_connected = parsed && parsed->is_object() && parsed->contains("connected") &&
                        (*parsed)["connected"].is_boolean() && (*parsed)["connected"].get<bool>();
  }
  // The moves come last, since the events, trace and audit above still read these values.
  out.name = std::move(prepared.name);
  out.result_message = std::move(timed.message);
  out.context_message = std::move(context_message);
  out.args = std::move(prepared.args);
  return out;
}

}  // namespace agent

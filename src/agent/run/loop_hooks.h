// What every agent run tells the front end about its steps and tool calls, and the two halves that frame
// one tool call in the loop: begin_tool_call (prepared arguments, the pre-execute hook, the
// "agent://tool_call" event, its trace entry and the "tool_started" audit) and finish_tool_call
// (preview, the post-execute and result hooks, the "agent://tool_result" event, the context form of the
// result, its trace entry and the "tool_finished" / "tool_denied" audit). Also the pre-step decision
// (cancel, budget, artifact guard), the sanitiser that keeps tool arguments in events small and free
// of secrets, and the streamed SHA-256 of a file. The run loop and its tool-call execution call these.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/budget.h"
#include "agent/run/outcome.h"
#include "run_records/run_identity.h"
#include "agent/tool_context.h"
#include "agent_records/cancel.h"
#include "agent_records/message.h"
#include "common/json.h"
#include "run_records/audit.h"

namespace platform {
class AppHandle;
}
namespace oxv::redaction {
class SecretRedactor;
}
namespace agent::registry {
class ToolRegistry;
struct AgentToolSurface;
}  // namespace agent::registry

namespace agent {

// A run may take at most this many steps after the one that produced its PPTX.
inline constexpr uint32_t kMaxFollowUpSteps = 6;
// Tool-result previews in events are cut to this many characters.
inline constexpr std::size_t kToolPreviewChars = 400;

struct PreStepContext {
  // The 1-based step at which a PPTX became ready; absent while the deck state suspends the guard.
  std::optional<uint32_t> artifact_ready_step;
  agent_records::CancelToken cancel;
  RunBudgetTracker* budget = nullptr;
};

struct StepDecision {
  enum class Kind { proceed, cancelled, budget_exhausted, artifact_guard };
  Kind kind = Kind::proceed;
  BudgetVerdict verdict = BudgetVerdict::within_budget;
  agent_records::run::RunUsage usage;
  uint32_t artifact_ready_step = 0;
  uint32_t follow_up_steps = 0;
};

class LoopHooks {
 public:
  virtual ~LoopHooks() = default;
  virtual StepDecision pre_step(uint32_t step, uint32_t max_steps, PreStepContext& context) = 0;
  virtual void pre_execute(std::string_view tool_call_id, std::string_view name, const oxv::Json& args) = 0;
  virtual void post_execute(std::string_view tool_call_id, std::string_view name, std::string_view preview,
                            bool is_error) = 0;
  virtual void on_result(std::string_view tool_call_id, std::string_view name, bool json_action_fallback,
                         uint64_t audit_result_chars, uint64_t context_result_chars) = 0;
};

// The hooks of every run: each operation emits its run event, stamped with the run's identity.
class EventLoopHooks final : public LoopHooks {
 public:
  EventLoopHooks(platform::AppHandle* app, run_records::RunIdentity identity) : app_(app), identity_(std::move(identity)) {}

  StepDecision pre_step(uint32_t step, uint32_t max_steps, PreStepContext& context) override;
  void pre_execute(std::string_view tool_call_id, std::string_view name, const oxv::Json& args) override;
  void post_execute(std::string_view tool_call_id, std::string_view name, std::string_view preview,
                    bool is_error) override;
  void on_result(std::string_view tool_call_id, std::string_view name, bool json_action_fallback,
                 uint64_t audit_result_chars, uint64_t context_result_chars) override;

 private:
  platform::AppHandle* app_;
  run_records::RunIdentity identity_;
};

using EventSink = std::function<void(std::string_view event, oxv::Json payload)>;
using AuditSink = std::function<void(run_records::audit::AuditEvent event)>;
// Tool id -> the audit reference of its catalog entry.
using ToolCatalogRefs = std::map<std::string, run_records::audit::AuditToolRef, std::less<>>;

// The catalog of the registry keyed by tool id (the first entry of an id wins).
ToolCatalogRefs tool_catalog_refs(const registry::ToolRegistry& tools);

struct PreparedToolCall {
  std::string tool_call_id;
  std::string name;
  run_records::audit::AuditToolRef tool_ref;
  oxv::Json args;
  uint64_t started_at_ms = 0;
};

// What the execution of one call gave back.
struct TimedToolResult {
  uint64_t duration_ms = 0;
  agent_records::message::AgentMessage message;
};

struct FinishedToolCall {
  uint64_t duration_ms = 0;
  std::string name;
  agent_records::message::AgentMessage result_message;
  agent_records::message::AgentMessage context_message;
  oxv::Json args;
  bool mcp_connected = false;
};

// What both halves need of the run.
struct ToolCallFrame {
  const registry::ToolRegistry* tools = nullptr;
  const registry::AgentToolSurface* surface = nullptr;
  const ToolCatalogRefs* catalog = nullptr;
  const run_records::RunIdentity* identity = nullptr;
  const oxv::redaction::SecretRedactor* redactor = nullptr;
  LoopHooks* hooks = nullptr;
  EventSink events;
  AuditSink audit;
  std::vector<AgentTraceEvent>* trace = nullptr;
  // The context the registry prepares arguments with.
  const tool::ToolContext* context = nullptr;
};

PreparedToolCall begin_tool_call(const ToolCallFrame& frame, const agent_records::message::ToolCall& call, uint32_t step);
FinishedToolCall finish_tool_call(const ToolCallFrame& frame, PreparedToolCall prepared, TimedToolResult timed,
                                  bool json_action_fallback, uint32_t step);

// Tool arguments as events carry them: four levels deep, 24 members or items per container, texts of at
// most 240 characters plus "…", and members whose key names a command, content or credential redacted.
oxv::Json sanitize_tool_params(const oxv::Json& value);

// The SHA-256 of the whole file as 64 lower-case hex digits, read in blocks; none when it cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);

// A trace entry made now.
AgentTraceEvent trace_event(uint32_t step, std::string kind, std::optional<std::string> name, oxv::Json metadata,
                            std::optional<uint64_t> elapsed_ms = std::nullopt);

}  // namespace agent

// What one tool call receives from its run (ToolContext) and what it hands back (agent_records::tool::ToolOutput), the one
// way a tool asks the user for consent (ToolContext::confirm), and the plan the plan tool publishes to
// the run loop (PlanTracker). The run engine builds the context once per run; the tool registry copies it
// for every call and renders outputs for the model.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/brokers/approval.h"
#include "run_records/run_identity.h"
#include "agent/run/run_intent.h"
#include "agent_records/cancel.h"
#include "agent_records/run_spec.h"
#include "agent_records/tool_result.h"
#include "common/json.h"
#include "office_engine/ppt_knowledge.h"

namespace platform {
class AppHandle;
}
namespace agent_records {
class ServiceRegistry;
}
namespace agent::checkpoint {
class DesignCheckpointBroker;
}
namespace agent::registry {
enum class AgentMode;
struct ToolGrantPolicy;
}

namespace agent::tool {

struct TrackedPlanStep {
  std::string title;
  // "pending", "running", "done", "skipped" or "blocked", as the plan tool sets it.
  std::string status;

  // {"title","status"}.
  oxv::Json to_json() const;

  bool operator==(const TrackedPlanStep&) const = default;
};

// A shared handle to one plan: copies see and replace the same list, from any thread.
class PlanTracker {
 public:
  PlanTracker();

  std::vector<TrackedPlanStep> latest() const;
  void replace(std::vector<TrackedPlanStep> steps) const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<TrackedPlanStep> steps;
  };
  std::shared_ptr<State> state_;
};

// Where the user asked a deck to be written on the desktop, if at all.
struct DesktopOutput {
  struct NotRequested {};
  struct Folder {
    std::filesystem::path path;
  };
  struct Unavailable {
    std::string message;
  };
  std::variant<NotRequested, Folder, Unavailable> value;
};

// Copied for every call: texts are copied, the handles (tracker, cancel token, broker, services) shared.
struct ToolContext {
  // The shell outlives every run, so the context only points at it; null in runs without a shell.
  platform::AppHandle* app = nullptr;
  std::string gateway_token;
  std::string model;
  std::string reasoning_effort;
  std::string agent_id;
  std::string tool_call_id;
  std::filesystem::path workspace;
  std::vector<std::filesystem::path> read_roots;
  // The web origins the prompt and the user's earlier messages name, in order of first mention.
  std::vector<std::string> web_origins;
  run_records::RunIdentity identity;
  std::optional<std::string> project_id;
  PlanTracker plan;
  agent_records::CancelToken cancel;
  std::shared_ptr<approval::ApprovalBroker> approvals;
  // Null: the office tool generates without asking the user to confirm its design plan.
  std::shared_ptr<checkpoint::DesignCheckpointBroker> checkpoints;
  std::shared_ptr<agent_records::ServiceRegistry> services;
  // The limits of the processes this run starts (from its project's policy), when it has any.
  std::optional<agent_records::run::ProcessPolicy> process_policy;
  bool write_allowed = false;
  // The run's own web permission; a child it delegates to never gets more.
  bool web_allowed = false;
  // The run's approval mode (read only until the run says otherwise).
  registry::AgentMode approval_mode{};
  // The run has no shell tools (its mode allows none, or the user withheld them); a child it delegates
  // to gets none either.
  bool bash_withheld = false;
  // The run's tool grants as they stand, for a tool that must know before it acts whether what it
  // brings in will be usable (the MCP connect); valid while the call runs. Null outside a run loop.
  const registry::ToolGrantPolicy* tool_grants = nullptr;
  DesktopOutput desktop_output;
  // The page counts the turn asked for.
  PageCountRequest requested_pages;
  // The presentation scene of the run's prompt and references, chosen once per run; none without one.
  std::optional<ppt_knowledge::PptSceneProfile> scene_profile;

  // Asks the user to approve one action of kind `kind`; never fails, every failure to get consent is a
  // refusing outcome. Without a broker the outcome is no_channel.
  approval::ApprovalOutcome confirm(std::string_view kind, std::string_view title, std::string_view detail) const;
};

}  // namespace agent::tool

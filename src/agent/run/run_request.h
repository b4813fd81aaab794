// What one agent run is given (RunRequest) and the services it reaches through small interfaces of its
// own: the account session's token source, the office tier of a model, the plugin host's services, the
// project quota. The agent-run worker and the child-run thread
// fill a request and hand it to run_with_checkpoint (agent/run/run_loop.h).
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run_records/run_identity.h"
#include "agent/tool.h"
#include "agent/tool_grants.h"
#include "agent_records/cancel.h"
#include "agent_records/message.h"
#include "agent_records/run_spec.h"
#include "common/json.h"
#include "common/result.h"

namespace platform {
class AppHandle;
}
namespace agent_records {
class ServiceRegistry;
}
namespace agent::registry {
class ToolRegistry;
}
namespace agent::run {
class RunRegistry;
}
namespace agent::approval {
class ApprovalBroker;
}
namespace agent::checkpoint {
class DesignCheckpointBroker;
}
namespace run_records::audit {
class AuditStore;
}

namespace agent {

// The five permission bytes of a run (write, process, web, planning, delegation), one per danger level.
using RunPermissionFlags = tool::AllowRequirements;

// Where a run gets a current account token; the gateway may refuse the one the run holds.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // `refused` names the token the gateway just refused, if any.
  virtual oxv::Result<std::string> current_token(std::optional<std::string_view> refused) = 0;
};

// The office tier of a model: "full", "structured" or "minimal".
using ModelTierFn = std::function<std::string(std::string_view model)>;

// The plugin host's services by id ("agent.loop", "prompt.assembler", "llm.provider", "approval").
class ServiceResolver {
 public:
  virtual ~ServiceResolver() = default;
  // The service, or null when none is registered under the id; an error when the registry is unusable.
  virtual oxv::Result<std::shared_ptr<void>> resolve(std::string_view service_id) = 0;
};

// The project quota's answer before a run.
struct QuotaPreflight {
  enum class Kind { allowed, exhausted, unavailable };
  Kind kind = Kind::allowed;
  // exhausted: "Tokens", "Cost", "WallTime" or "Storage", and {"violation","current","projected"}.
  std::string quota_name;
  oxv::Json details;
  // unavailable: why the quota state could not be read.
  std::string error;
};

class RunQuota {
 public:
  virtual ~RunQuota() = default;
  virtual QuotaPreflight preflight(const std::string& project_id, const agent_records::run::BudgetGrant& budget) = 0;
  // Counts a run once, however often it is recorded.
  virtual oxv::Status record_usage(const std::string& project_id, const std::string& run_id,
                                   const agent_records::run::RunUsage& usage) = 0;
};

struct RunRequest {
  platform::AppHandle* app = nullptr;
  std::shared_ptr<const registry::ToolRegistry> tool_registry;
  std::string account_token;
  std::string prompt;
  std::vector<agent_records::message::AgentMessage> history;
  // Absent: derived from the approval mode and the web permission.
  std::optional<RunPermissionFlags> permission_flags;
  std::optional<bool> web_allowed;
  std::optional<std::string> workspace;
  registry::ToolGrantPolicy tool_grants;
  std::string references_text;
  std::string canvas_context;
  std::optional<std::vector<std::filesystem::path>> read_roots;
  agent_records::CancelToken cancel_token;
  run_records::RunIdentity identity;
  std::shared_ptr<run::RunRegistry> run_registry;
  // Absent: every budget unlimited.
  std::optional<agent_records::run::BudgetGrant> budget;
  registry::AgentMode approval_mode = registry::AgentMode::read_only;
  // Used only when the run has no service registry.
  std::shared_ptr<approval::ApprovalBroker> approval_service;
  std::string model;
  std::string reasoning_effort;
  std::string agent_id;
  std::shared_ptr<run_records::audit::AuditStore> audit_store;
  std::shared_ptr<RunQuota> quota_store;
  bool quota_checks = false;
  std::shared_ptr<ServiceResolver> service_registry;
  // The same pinned services as the tools of the run see them (ToolContext::services); null: none.
  std::shared_ptr<agent_records::ServiceRegistry> tool_services;
  std::shared_ptr<TokenSource> token_source;
  std::optional<std::string> project_id;
  std::shared_ptr<checkpoint::DesignCheckpointBroker> checkpoint_broker;
  std::optional<agent_records::run::ProcessPolicy> process_policy;
  // The office tier of the run's model; absent: "full".
  ModelTierFn model_tier;
  // The repository quick-look section of the system prompt for a workspace; absent: the one discovered
  // from the workspace's manifests.
  std::function<std::string(const std::filesystem::path& workspace)> project_commands_section;
  // The PPT guidance for a prompt and its references; absent: none.
  std::function<std::string(std::string_view prompt, std::string_view references)> office_prompt_context;
};

}  // namespace agent

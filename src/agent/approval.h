// How a tool asks the user to approve an action: the outcomes of an approval request, their written
// names and refusal texts, and the broker interface that parks a run until the user answers. Tools reach
// the broker only through ToolContext::confirm; the run engine supplies the process-wide broker.
#pragma once
#include <optional>
#include <string_view>

#include "agent/cancel.h"
#include "agent/run_identity.h"

namespace platform {
class AppHandle;
}

namespace agent::approval {

enum class ApprovalOutcome {
  approved,
  approved_by_grant,
  not_required,
  denied,
  timed_out,
  cancelled,
  // The request could not be shown to anybody; it has no written name.
  no_channel,
};

// The name written in events; none for no_channel.
std::optional<std::string_view> outcome_name(ApprovalOutcome outcome);

// approved, approved_by_grant and not_required let the action go ahead.
bool is_consent(ApprovalOutcome outcome);

// What the model is told when the action was not performed.
std::string_view refusal_text(ApprovalOutcome outcome);

class ApprovalBroker {
 public:
  virtual ~ApprovalBroker() = default;

  // Blocks until the request is settled. `app` may be null when the run has no window.
  virtual ApprovalOutcome ask(platform::AppHandle* app, const run::RunIdentity& identity, std::string_view kind,
                              std::string_view title, std::string_view detail, const CancelToken& cancel) = 0;
};

}  // namespace agent::approval

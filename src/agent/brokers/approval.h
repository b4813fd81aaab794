// How a tool asks the user to approve an action: the outcomes of an approval request, their written
// names and refusal texts, and the process-wide broker that shows the approval card in the main window
// and parks the asking run until the user answers, the run is cancelled or the wait runs out. Tools reach
// the broker through ToolContext::confirm (the MCP tool adapter through ask_with_mcp); "agent_approve"
// resolves requests, a change of a session's approval mode and the clearing of an MCP server's tools
// revoke what the user granted.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/brokers/answer_slot.h"
#include "run_records/run_identity.h"
#include "agent_records/cancel.h"
#include "common/json.h"
#include "common/record.h"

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

// What the user answers to a card.
enum class ApprovalDecision { approve, approve_always, approve_service, deny };
const oxv::EnumWords<ApprovalDecision>& enum_words(oxv::Of<ApprovalDecision>);

// The offer to approve every listed tool of one MCP server at once.
struct McpToolGrant {
  std::string server_id;
  std::vector<std::string> tools;

  // {"server_id","tools"}.
  oxv::Json to_json() const;
};

// The card shown to the user. It carries the run and session itself and no identity stamp.
struct ApprovalRequest {
  std::string id;
  std::string run_id;
  std::optional<std::string> session_id;
  std::string kind;
  std::string title;
  std::string detail;
  std::optional<McpToolGrant> mcp;

  // {"id","run_id","session_id"?,"kind","title","detail","mcp"?}.
  oxv::Json to_json() const;
};

// Scope (the session, else the run) + U+001F + kind: what an "approve always" remembers.
std::string grant_key(const run_records::RunIdentity& identity, std::string_view kind);

inline constexpr std::chrono::milliseconds kApprovalWaitLimit = std::chrono::seconds(1800);
inline constexpr std::chrono::milliseconds kApprovalPollSlice{150};

class ApprovalBroker {
 public:
  // `wait_limit` is how long a card stays open; only tests shorten it.
  explicit ApprovalBroker(std::chrono::milliseconds wait_limit = kApprovalWaitLimit);
  virtual ~ApprovalBroker();
  ApprovalBroker(const ApprovalBroker&) = delete;
  ApprovalBroker& operator=(const ApprovalBroker&) = delete;

  // ask_with_mcp without a grant offer. Virtual so that tests of tools can answer for the user.
  virtual ApprovalOutcome ask(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view kind,
                              std::string_view title, std::string_view detail, const agent_records::CancelToken& cancel);

  // Blocks until the request is settled. `app` may be null (no channel). A cancelled run and a kind
  // already granted are settled without a card.
  ApprovalOutcome ask_with_mcp(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view kind,
                               std::string_view title, std::string_view detail, const agent_records::CancelToken& cancel,
                               std::optional<McpToolGrant> offer);

  // True only when a waiting request took the decision and will act on it; an unknown, settled or
  // abandoned request gives false.
  bool resolve(const std::string& request_id, ApprovalDecision decision);

  // Nobody can answer a card any more (the shell's input ended): the requests waiting now and every later
  // one not already granted settle as cancelled. There is no way back.
  void end_answers();

  // Forgets the session's grants; requests of the session waiting now can no longer be approved.
  void revoke_session(std::string_view session_id);
  // The same for every grant of one MCP server's tools, in every session.
  void revoke_mcp_server(std::string_view server_id);

 private:
  using Epochs = std::pair<uint64_t, uint64_t>;

  Epochs epochs_locked(const std::string& key) const;
  bool granted(const std::string& key) const;
  Epochs epochs(const std::string& key) const;
  // Adds the keys when the epochs of `key` still equal `snapshot`, in one hold of the grants lock.
  bool commit_grants(const std::string& key, const Epochs& snapshot, const std::vector<std::string>& keys);
  ApprovalOutcome decide(ApprovalDecision decision, const std::string& key, std::string_view kind,
                         const Epochs& snapshot, const std::optional<McpToolGrant>& offer);
  // Removes the request; false when resolve took it first.
  bool withdraw(const std::string& request_id);

  const std::chrono::milliseconds wait_limit_;
  std::mutex pending_mutex_;
  std::map<std::string, AnswerSlot<ApprovalDecision>::Sender, std::less<>> pending_;
  mutable std::mutex grants_mutex_;
  std::set<std::string, std::less<>> granted_;
  std::map<std::string, uint64_t, std::less<>> epochs_;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<bool> answers_ended_{false};
};

// The process-wide broker, made on first use; start-up registers the same instance as shared state.
std::shared_ptr<ApprovalBroker> shared_broker();

}  // namespace agent::approval

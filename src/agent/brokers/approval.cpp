#include "agent/brokers/approval.h"

#include <fmt/format.h>

#include "agent/run/run_event.h"

namespace agent::approval {

namespace {

constexpr char kUnitSeparator = '\x1f';
constexpr std::string_view kMcpPrefix = "mcp:";

// The revocation prefixes of a grant key: its session prefix and its MCP server marker ("" when the
// kind names no MCP server; that marker is never revoked).
std::pair<std::string, std::string> approval_revocation_prefixes(std::string_view key) {
  const size_t separator = key.find(kUnitSeparator);
  std::string session_prefix(key.substr(0, separator));
  session_prefix.push_back(kUnitSeparator);
  std::string marker;
  if (separator != std::string_view::npos) {
    std::string_view rest = key.substr(separator + 1);
    if (rest.starts_with(kMcpPrefix)) {
      const size_t colon = rest.find(':', kMcpPrefix.size());
      if (colon != std::string_view::npos) {
        marker.push_back(kUnitSeparator);
        marker.append(rest.substr(0, colon + 1));
      }
    }
  }
  return {std::move(session_prefix), std::move(marker)};
}

std::string approval_mcp_kind(std::string_view server_id, std::string_view tool) {
  return fmt::format("{}{}:{}", kMcpPrefix, server_id, tool);
}

}  // namespace

std::optional<std::string_view> outcome_name(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::approved: return "approved";
    case ApprovalOutcome::approved_by_grant: return "approved_by_grant";
    case ApprovalOutcome::not_required: return "not_required";
    case ApprovalOutcome::denied: return "denied";
    case ApprovalOutcome::timed_out: return "timed_out";
    case ApprovalOutcome::cancelled: return "cancelled";
    case ApprovalOutcome::no_channel: return std::nullopt;
  }
  return std::nullopt;
}

bool is_consent(ApprovalOutcome outcome) {
  return outcome == ApprovalOutcome::approved || outcome == ApprovalOutcome::approved_by_grant ||
         outcome == ApprovalOutcome::not_required;
}

std::string_view refusal_text(ApprovalOutcome outcome) {
  switch (outcome) {
    case ApprovalOutcome::denied:
      return "用户拒绝了这个操作。不要重试同一条命令，请换一种不需要该权限的做法，或先说明你为什么需要它。";
    case ApprovalOutcome::timed_out: return "等待用户确认超时，操作未执行。";
    case ApprovalOutcome::cancelled: return "用户已停止本次运行，操作未执行。";
    case ApprovalOutcome::no_channel: return "没有可用的确认通道，按最保守处理：操作未执行。";
    default: return "操作未执行。";
  }
}

const oxv::EnumWords<ApprovalDecision>& enum_words(oxv::Of<ApprovalDecision>) {
  static const oxv::EnumWords<ApprovalDecision> words{{ApprovalDecision::approve, "approve"},
                                                      {ApprovalDecision::approve_always, "approve_always"},
                                                      {ApprovalDecision::approve_service, "approve_service"},
                                                      {ApprovalDecision::deny, "deny"}};
  return words;
}

oxv::Json McpToolGrant::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["server_id"] = server_id;
  out["tools"] = tools;
  return out;
}

oxv::Json ApprovalRequest::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["id"] = id;
  out["run_id"] = run_id;
  if (session_id) out["session_id"] = *session_id;
  out["kind"] = kind;
  out["title"] = title;
  out["detail"] = detail;
  if (mcp) out["mcp"] = mcp->to_json();
  return out;
}

std::string grant_key(const run_records::RunIdentity& identity, std::string_view kind) {
  std::string key = identity.session_id ? *identity.session_id : identity.run_id;
  key.push_back(kUnitSeparator);
  key.append(kind);
  return key;
}

ApprovalBroker::ApprovalBroker(std::chrono::milliseconds wait_limit) : wait_limit_(wait_limit) {}

ApprovalBroker::~ApprovalBroker() = default;

ApprovalOutcome ApprovalBroker::ask(platform::AppHandle* app, const run_records::RunIdentity& identity, std::string_view kind,
                                    std::string_view title, std::string_view detail, const agent_records::CancelToken& cancel) {
  return ask_with_mcp(app, identity, kind, title, detail, cancel, std::nullopt);
}

ApprovalBroker::Epochs ApprovalBroker::epochs_locked(const std::string& key) const {
  const auto [session_prefix, marker] = approval_revocation_prefixes(key);
  auto epoch_of = [this](const std::string& prefix) -> uint64_t {
    if (prefix.empty()) return 0;
    auto it = epochs_.find(prefix);
    return it == epochs_.end() ? 0 : it->second;
  };
  return {epoch_of(session_prefix), epoch_of(marker)};
}

ApprovalBroker::Epochs ApprovalBroker::epochs(const std::string& key) const {
  std::lock_guard lock(grants_mutex_);
  return epochs_locked(key);
}

bool ApprovalBroker::granted(const std::string& key) const {
  std::lock_guard lock(grants_mutex_);
  return granted_.contains(key);
}

bool ApprovalBroker::commit_grants(const std::string& key, const Epochs& snapshot,
                                   const std::vector<std::string>& keys) {
  // The comparison and the insert share one hold of the lock, so a revocation either comes first and
  // is seen here, or comes after and removes what was stored.
  std::lock_guard lock(grants_mutex_);
  if (epochs_locked(key) != snapshot) return false;
  granted_.insert(keys.begin(), keys.end());
  return true;
}

bool ApprovalBroker::withdraw(const std::string& request_id) {
  std::lock_guard lock(pending_mutex_);
  return pending_.erase(request_id) > 0;
}

ApprovalOutcome ApprovalBroker::decide(ApprovalDecision decision, const std::string& key, std::string_view kind,
                                       const Epochs& snapshot, const std::optional<McpToolGrant>& offer) {
  switch (decision) {
    case ApprovalDecision::approve:
      return epochs(key) == snapshot ? ApprovalOutcome::approved : ApprovalOutcome::denied;
    case ApprovalDecision::approve_always:
      return commit_grants(key, snapshot, {key}) ? ApprovalOutcome::approved : ApprovalOutcome::denied;
    case ApprovalDecision::approve_service: {
      if (!offer || offer->tools.empty()) return ApprovalOutcome::denied;
      bool covers_kind = false;
      for (const auto& tool : offer->tools) covers_kind = covers_kind || approval_mcp_kind(offer->server_id, tool) == kind;
      if (!covers_kind) return ApprovalOutcome::denied;
      const std::string scope = key.substr(0, key.find(kUnitSeparator) + 1);
      std::vector<std::string> keys;
      keys.reserve(offer->tools.size());
      for (const auto& tool : offer->tools) keys.push_back(scope + approval_mcp_kind(offer->server_id, tool));
      return commit_grants(key, snapshot, keys) ? ApprovalOutcome::approved : ApprovalOutcome::denied;
    }
    case ApprovalDecision::deny: return ApprovalOutcome::denied;
  }
  return ApprovalOutcome::denied;
}

ApprovalOutcome ApprovalBroker::ask_with_mcp(platform::AppHandle* app, const run_records::RunIdentity& identity,
                                             std::string_view kind, std::string_view title, std::string_view detail,
                                             const agent_records::CancelToken& cancel, std::optional<McpToolGrant> offer) {
  const std::string key = grant_key(identity, kind);
  if (cancel.is_cancelled()) return ApprovalOutcome::cancelled;
  if (granted(key)) return ApprovalOutcome::approved_by_grant;
  if (answers_ended_.load()) return ApprovalOutcome::cancelled;
  const Epochs snapshot = epochs(key);

  const uint64_t sequence = next_id_.fetch_add(1);
  ApprovalRequest request;
  request.id = fmt::format("ask_{}_{}", identity.run_id, sequence);
  auto [sender, receiver] = AnswerSlot<ApprovalDecision>::make();
  {
    std::lock_guard lock(pending_mutex_);
    pending_[request.id] = std::move(sender);
  }
  request.run_id = identity.run_id;
  request.session_id = identity.session_id;
  request.kind = std::string(kind);
  request.title = std::string(title);
  request.detail = std::string(detail);
  request.mcp = std::move(offer);

  // Whenever the waiter stops for a reason of its own, it first takes its request back. When resolve
  // took it first, the decision resolve reported as delivered is the one acted on: an accepted answer is
  // never dropped.
  auto stop_waiting = [&](ApprovalOutcome fixed) {
    if (withdraw(request.id)) return fixed;
    auto late = receiver.recv();
    return late ? decide(*late, key, kind, snapshot, request.mcp) : ApprovalOutcome::denied;
  };

  ApprovalOutcome outcome = ApprovalOutcome::denied;
  if (!emit_to_main(app, "agent://approval", request.to_json())) {
    outcome = stop_waiting(ApprovalOutcome::no_channel);
    if (outcome == ApprovalOutcome::no_channel) return outcome;
  } else {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      auto received = receiver.recv_for(kApprovalPollSlice);
      if (received) {
        outcome = decide(*received, key, kind, snapshot, request.mcp);
        break;
      }
      if (received.error() == oxv::runtime::RecvError::closed) {
        outcome = ApprovalOutcome::denied;
        break;
      }
      if (cancel.is_cancelled() || answers_ended_.load()) {
        outcome = stop_waiting(ApprovalOutcome::cancelled);
        break;
      }
      if (granted(key)) {
        outcome = stop_waiting(ApprovalOutcome::approved_by_grant);
        break;
      }
      if (std::chrono::steady_clock::now() - started >= wait_limit_) {
        outcome = stop_waiting(ApprovalOutcome::timed_out);
        break;
      }
    }
  }
  withdraw(request.id);
  receiver.close();

  if (auto name = outcome_name(outcome)) {
    (void)emit_to_main(app, "agent://approval_settled", oxv::Json{{"id", request.id}, {"outcome", *name}});
  }
  return outcome;
}

bool ApprovalBroker::resolve(const std::string& request_id, ApprovalDecision decision) {
  auto sender = take_pending_sender(pending_mutex_, pending_, request_id);
  if (!sender) return false;
  return sender->send(decision);
}

void ApprovalBroker::end_answers() { answers_ended_.store(true); }

void ApprovalBroker::revoke_session(std::string_view session_id) {
  std::string prefix(session_id);
  prefix.push_back(kUnitSeparator);
  std::lock_guard lock(grants_mutex_);
  epochs_[prefix] += 1;
  std::erase_if(granted_, [&](const std::string& key) { return key.starts_with(prefix); });
}

void ApprovalBroker::revoke_mcp_server(std::string_view server_id) {
  std::string marker(1, kUnitSeparator);
  marker.append(kMcpPrefix);
  marker.append(server_id);
  marker.push_back(':');
  std::lock_guard lock(grants_mutex_);
  epochs_[marker] += 1;
  std::erase_if(granted_, [&](const std::string& key) { return key.find(marker) != std::string::npos; });
}

std::shared_ptr<ApprovalBroker> shared_broker() {
  static const std::shared_ptr<ApprovalBroker> broker = std::make_shared<ApprovalBroker>();
  return broker;
}

}  // namespace agent::approval

// The facade over the account state: which session is signed in, the session a gateway request should
// use (renewed first when it is about to expire), the status record of the account commands, sign-out
// and the shutdown of what it manages. One instance per process, registered first among the shared
// values; copies share the same state, so a copy can travel into a blocking job or a run's thread.
//
// A session comes from the first source that has one:
//   configured  OXVANTIS_SESSION_TOKEN (trimmed, not blank) with the optional
//               OXVANTIS_SESSION_TOKEN_EXPIRES_AT (Unix seconds), read anew at every call;
//   stored      "account-session.json" in the application home (owner-only, written whole).
//
// The run loop's token source calls session_for_request_or_rejection; the IPC command bodies call
// session_for_request before they reach the gateway or the catalog.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/account_gateway.h"
#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "process/environment.h"
#include "process/managed_children.h"

namespace orchestrator {

// How close to its expiry a session is renewed before a request uses it.
inline constexpr uint64_t kRefreshWindowSecs = 300;

inline constexpr const char* kSessionFileName = "account-session.json";
inline constexpr const char* kLogFileName = "orchestrator.log";
// The name of the proxy core among the managed children.
inline constexpr const char* kProxyCoreChild = "proxy-core";

// The reply of the account service operations that this build cannot perform.
inline constexpr const char* kAccountServiceUnavailable = account_gateway::kServiceUnavailable;

// The fields of the status that status sources fill (Orchestrator::add_status_source); "proxy_core"
// is the policy of the last `start` once there was one.
inline constexpr const char* kStatusSourceFields[] = {"proxy_core", "codex_bundle", "openclaw_bundle",
                                                      "market_bundles", "codex_history"};

// A background refresh of the status sources starts at most once in this interval.
inline constexpr std::chrono::milliseconds kStatusRefreshInterval{2000};
// How long the shutdown waits for a status refresh that is still running.
inline constexpr std::chrono::milliseconds kShutdownRefreshWait{5000};

// The status record the account commands answer. Quota and recharge belong to an account service not
// built here and are null; the fields of kStatusSourceFields hold what their status source gave at its
// last refresh, null before the first one and for a field without a source.
struct RuntimeStatus {
  std::string state = "stopped";
  bool authenticated = false;
  // user_id, enterprise_id, plan, account_kind, expires_at of the signed-in session; never the token.
  std::optional<account_gateway::GatewayAccountSession> account;
  // The result of the last environment check of `start`; null before the first.
  std::optional<environment::EnvironmentCheckResult> environment;
  // The cached values of the status sources, by field.
  std::map<std::string, oxv::Json, std::less<>> source_fields;
  // The proxy core policy applied by the last `start`.
  std::optional<oxv::Json> proxy_core;

  oxv::Json to_json() const;
};

// What `start` runs once its checks passed: the proxy core's policy, which names the command to keep
// running. The rooms that know the proxy core supply it.
struct ProxyCoreLaunch {
  oxv::Json status;  // kept under "proxy_core"
  std::vector<std::string> command;
  std::string log_line;
  // How the checked program starts (its first word only names it); empty: looked up.
  process_task::CheckedStart start;
};

struct OrchestratorOptions {
  // The orchestrator's own log file.
  std::filesystem::path log_path;
  // The stored session's file; none: no session is stored or read.
  std::optional<std::filesystem::path> session_file;
  // The account service; null: none is available, so sessions cannot be renewed.
  std::shared_ptr<account_gateway::AccountGateway> gateway;
  // Unix seconds; empty: the wall clock.
  std::function<uint64_t()> now_secs;
  // The environment check that `start` runs first; empty: none.
  std::function<environment::EnvironmentCheckResult()> environment_check;
  // The proxy core policy of `start`; empty: starting the managed services is not available.
  std::function<oxv::Result<ProxyCoreLaunch>()> proxy_core;
  // Where the managed children's output goes; empty: the log file's folder.
  std::optional<std::filesystem::path> managed_log_dir;
};

class Orchestrator {
 public:
  // Reads the stored session file once; a corrupt file counts as no session (one log line names it,
  // the file is kept). Never fails.
  explicit Orchestrator(OrchestratorOptions options);

  // The options of the product: the log beside the start-up log in `log_dir`, the session file in the
  // application home, no account service, the environment check of this computer.
  static OrchestratorOptions app_options(const std::filesystem::path& log_dir);

  // A copy of the signed-in session, without renewal; none when nobody is signed in, when the
  // configured expiry is malformed, or when the orchestrator lock is unusable.
  std::optional<account_gateway::GatewayAccountSession> current_session() const;

  // The session for one gateway request. Errors: "not_authenticated", "invalid
  // OXVANTIS_SESSION_TOKEN_EXPIRES_AT", "orchestrator lock poisoned", "session refresh lock poisoned",
  // "session_refresh_failed: <cause>", and "gateway session rejected during refresh; local session
  // cleared" after the account service refused the stored session (the stored file is gone then).
  oxv::Result<account_gateway::GatewayAccountSession> session_for_request() const;

  // As session_for_request; when `refused_token` is the current session's token (the gateway has just
  // refused it), a stored session is renewed whatever its expiry. A configured session comes back
  // unchanged, so the caller sees the same token and does not retry.
  oxv::Result<account_gateway::GatewayAccountSession> session_for_request_or_rejection(
      const std::optional<std::string>& refused_token) const;

  // The account service in use; null when there is none.
  std::shared_ptr<account_gateway::AccountGateway> gateway() const;

  // Appends one line to the orchestrator's log; the error is the cause when it cannot be written.
  oxv::Status append_log(std::string_view line) const;

  // The status from the cached values. Starts one background refresh of the status sources when none
  // was started yet or the last start lies more than kStatusRefreshInterval back.
  oxv::Result<RuntimeStatus> status() const;

  // Registers the probe of one status field (one of kStatusSourceFields; another name is never written
  // into the status). The probe runs on the refresh thread, outside every lock of the orchestrator, and
  // its value becomes the field's cached value; a probe that throws keeps the previous value. With
  // `log_line`, the line it makes of each new value is written to the orchestrator's log. A second
  // probe for the same field replaces the first.
  void add_status_source(std::string field, std::function<oxv::Json()> probe,
                         std::function<std::string(const oxv::Json&)> log_line = {}) const;

  // Starts a refresh of every status source now, whatever the time of the last one (after a change
  // that the status must show at once). Join the handle to wait for the new values. A refresh whose
  // results arrive after those of a later one is dropped, and so are the results of any refresh that
  // finds the status lock poisoned. A thread that cannot be started gives an empty handle (its join
  // fails) and a log line.
  oxv::runtime::JoinHandle<void> refresh_status_sources() const;

  // Removes the stored session ("清除本地会话失败：<cause>"); a configured session stays as long as its
  // setting does.
  oxv::Result<RuntimeStatus> logout() const;
  // Stops the proxy core.
  oxv::Result<RuntimeStatus> stop() const;
  // The children the orchestrator started (the proxy core, launched market apps); shutdown stops them.
  managed_children::ManagedChildren& children() const;
  // Runs the environment check first and keeps its result for the status; an unsupported environment
  // logs "environment rejected startup risks=<count>" and fails with the check's message. Signed in,
  // applies the proxy core policy (its error ends the start), keeps it under "proxy_core", logs its
  // flags and starts its command as the managed child kProxyCoreChild.
  oxv::Result<RuntimeStatus> start() const;

  // The account service operations. Each makes its own checks ("please login first", "amount must be
  // positive", "order id is required"), then answers kAccountServiceUnavailable.
  oxv::Result<RuntimeStatus> send_sms_code(const std::string& phone, const std::string& scene) const;
  oxv::Result<RuntimeStatus> register_with_credentials(const std::string& phone, const std::string& password,
                                                       const std::string& sms_code,
                                                       const std::optional<std::string>& invite_code) const;
  oxv::Result<RuntimeStatus> login_with_credentials(const std::string& phone, const std::string& password) const;
  oxv::Result<RuntimeStatus> reset_password(const std::string& phone, const std::string& sms_code,
                                            const std::string& new_password) const;
  oxv::Result<RuntimeStatus> change_password(const std::string& old_password, const std::string& sms_code,
                                             const std::string& new_password) const;
  oxv::Result<RuntimeStatus> recharge(double amount) const;
  oxv::Result<RuntimeStatus> refresh_account() const;
  oxv::Result<RuntimeStatus> refresh_recharge(const std::string& order_id) const;
  oxv::Result<RuntimeStatus> redeem_invitation(const std::string& code) const;
  oxv::Result<RuntimeStatus> set_profile(const std::string& profile) const;

  // Waits up to kShutdownRefreshWait for running status refreshes, stops what the orchestrator manages
  // and writes "shutdown cleanup completed" to its log; does nothing more when its lock is unusable.
  // Never fails.
  void shutdown() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orchestrator

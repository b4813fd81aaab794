#include "account/orchestrator.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "account/cloud_config.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/lock.h"
#include "common/settings.h"
#include "common/text.h"

namespace orchestrator {

using account_gateway::GatewayAccountSession;

namespace {
void orc_log(Orchestrator::State& state, std::string_view message);
}  // namespace

struct Orchestrator::State {
  explicit State(OrchestratorOptions opts) : options(std::move(opts)) {}

  OrchestratorOptions options;
  // The stored session; the configured one is read from the settings at every call.
  oxv::Mutex<std::optional<GatewayAccountSession>> stored{"orchestrator"};
  // Held across one renewal, so callers that find the same expiring session renew it once.
  oxv::Mutex<> refresh{"session refresh"};
  // Serialises the lines of the log file.
  std::mutex log_mutex;
  // The last environment check of `start`.
  oxv::Mutex<std::optional<environment::EnvironmentCheckResult>> environment{"orchestrator environment"};

  struct StatusSource {
    std::string field;
    std::function<oxv::Json()> probe;
    std::function<std::string(const oxv::Json&)> log_line;
  };
  // The status sources and the values of their last refresh.
  struct StatusCache {
    std::vector<StatusSource> sources;
    std::map<std::string, oxv::Json, std::less<>> values;
    // When the last refresh started (monotonic milliseconds); none before the first.
    std::optional<uint64_t> last_start_ms;
    // The number of the last refresh started, and of the refresh whose values are stored.
    uint64_t started = 0;
    uint64_t applied = 0;
  };
  oxv::Mutex<StatusCache> status_cache{"orchestrator status"};
  // Refresh threads still running, so that the shutdown can let them end before the process does.
  std::mutex refresh_threads_mutex;
  std::condition_variable refresh_threads_done;
  int refresh_threads = 0;
  // The proxy core policy of the last `start`.
  oxv::Mutex<std::optional<oxv::Json>> proxy_core{"orchestrator proxy core"};
  // Declared last, so it goes first: its watcher, which logs the ends of children, is gone before the log.
  std::unique_ptr<managed_children::ManagedChildren> children = std::make_unique<managed_children::ManagedChildren>(
      options.managed_log_dir.value_or(options.log_path.parent_path()),
      [this](const std::string& name, const managed_children::EndedChild& ended) {
        orc_log(*this, fmt::format("managed child {} {}", name, ended.describe()));
      });
};

namespace {

constexpr const char* kRefreshUnavailable = "session_refresh_failed: account gateway not available";
constexpr const char* kRejected = "gateway session rejected during refresh; local session cleared";

void orc_log(Orchestrator::State& state, std::string_view message) {
  std::lock_guard lock(state.log_mutex);
  std::error_code ec;
  std::filesystem::create_directories(state.options.log_path.parent_path(), ec);
  std::ofstream out(state.options.log_path, std::ios::app | std::ios::binary);
  if (!out) return;
  out << '[' << oxv::clock::now_ms() / 1000 << "] " << message << '\n';
}

uint64_t orc_now(const Orchestrator::State& state) {
  return state.options.now_secs ? state.options.now_secs() : oxv::clock::now_ms() / 1000;
}

bool orc_near_expiry(const Orchestrator::State& state, const GatewayAccountSession& session) {
  return session.expires_at && *session.expires_at <= orc_now(state) + kRefreshWindowSecs;
}

// The session of OXVANTIS_SESSION_TOKEN: none when the setting is absent or blank; an error when its
// expiry setting cannot be read, which must never pass as "does not expire".
std::optional<oxv::Result<GatewayAccountSession>> orc_configured_session() {
  auto token = oxv::settings::get_trimmed(oxv::settings::kSessionTokenName);
  if (!token) return std::nullopt;
  GatewayAccountSession session;
  session.session_token = std::string(oxv::text::trim(*token));
  if (auto expiry = oxv::settings::get_trimmed("OXVANTIS_SESSION_TOKEN_EXPIRES_AT")) {
    const std::string digits(oxv::text::trim(*expiry));
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return oxv::Result<GatewayAccountSession>(oxv::fail("invalid OXVANTIS_SESSION_TOKEN_EXPIRES_AT"));
    }
    session.expires_at = value;
  }
  // One user id per token, so each token keeps its own catalog cache.
  session.user_id = "local-" + oxv::crypto::sha256_hex(session.session_token).substr(0, 12);
  session.plan = "free";
  session.account_kind = "configured";
  return oxv::Result<GatewayAccountSession>(std::move(session));
}

std::optional<GatewayAccountSession> orc_load_stored(Orchestrator::State& state) {
  if (!state.options.session_file) return std::nullopt;
  const auto& path = *state.options.session_file;
  auto text = oxv::fs::read_file(path, 1 << 20);
  if (!text) {
    if (text.error().kind != oxv::fs::ReadErrorKind::not_found) {
      orc_log(state, fmt::format("account session file unreadable, ignored: {}: {}",
                                 oxv::text::to_valid_utf8(path.string()), text.error().cause));
    }
    return std::nullopt;
  }
  auto session = GatewayAccountSession::from_json_text(*text);
  if (!session || oxv::text::trim(session->session_token).empty()) {
    // The decoder's message may quote a value of the file, which may be the token: only the path.
    orc_log(state, fmt::format("account session file is corrupt, ignored: {}",
                               oxv::text::to_valid_utf8(path.string())));
    return std::nullopt;
  }
  return std::move(*session);
}

void orc_save_stored(Orchestrator::State& state, const GatewayAccountSession& session) {
  if (!state.options.session_file) return;
  oxv::fs::WriteOptions options;
  options.create_parents = true;
  options.owner_only = true;
  auto written = oxv::fs::write_file_atomic(*state.options.session_file, oxv::json::pretty(session.to_json()), options);
  if (!written) orc_log(state, "account session not saved: " + written.error());
}

oxv::Status orc_remove_stored(Orchestrator::State& state) {
  if (!state.options.session_file) return {};
  std::error_code ec;
  std::filesystem::remove(*state.options.session_file, ec);
  if (ec) return oxv::fail(ec.message());
  return {};
}

}  // namespace

Orchestrator::Orchestrator(OrchestratorOptions options) : state_(std::make_shared<State>(std::move(options))) {
  auto stored = orc_load_stored(*state_);
  *state_->stored.lock_ignoring_poison() = std::move(stored);
}

OrchestratorOptions Orchestrator::app_options(const std::filesystem::path& log_dir) {
  OrchestratorOptions options;
  options.log_path = log_dir / kLogFileName;
  options.environment_check = environment::check_environment;
  if (auto home = cloud_config::app_home()) {
    options.session_file = *home / kSessionFileName;
    options.managed_log_dir = *home / "logs";
  }
  return options;
}

std::optional<GatewayAccountSession> Orchestrator::current_session() const {
  if (auto configured = orc_configured_session()) {
    if (!*configured) return std::nullopt;
    return std::move(**configured);
  }
  auto guard = state_->stored.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

oxv::Result<GatewayAccountSession> Orchestrator::session_for_request() const {
  return session_for_request_or_rejection(std::nullopt);
}

oxv::Result<GatewayAccountSession> Orchestrator::session_for_request_or_rejection(
    const std::optional<std::string>& refused_token) const {
  const auto is_refused = [&](const GatewayAccountSession& session) {
    return refused_token && oxv::text::trim(*refused_token) == oxv::text::trim(session.session_token);
  };

  if (auto configured = orc_configured_session()) {
    OXV_TRY(GatewayAccountSession session, std::move(*configured));
    // Nothing can renew a configured token: the same token back tells the caller not to retry.
    if (is_refused(session)) return session;
    if (orc_near_expiry(*state_, session)) return oxv::fail(kRefreshUnavailable);
    return session;
  }

  std::optional<GatewayAccountSession> seen;
  {
    OXV_TRY(auto guard, state_->stored.lock());
    seen = *guard;
  }
  if (!seen) return oxv::fail("not_authenticated");
  if (!is_refused(*seen) && !orc_near_expiry(*state_, *seen)) return *seen;

  OXV_TRY(auto refreshing, state_->refresh.lock());
  std::optional<GatewayAccountSession> current;
  {
    OXV_TRY(auto guard, state_->stored.lock());
    current = *guard;
  }
  if (!current) return oxv::fail("not_authenticated");
  // Another caller renewed the session while this one waited for the refresh lock.
  if (current->session_token != seen->session_token && !orc_near_expiry(*state_, *current)) return *current;

  auto gateway = state_->options.gateway;
  if (!gateway) return oxv::fail(kRefreshUnavailable);
  auto outcome = gateway->refresh(*current);
  if (!outcome) return oxv::fail("session_refresh_failed: " + outcome.error());

  if (std::holds_alternative<account_gateway::Rejected>(*outcome)) {
    {
      OXV_TRY(auto guard, state_->stored.lock());
      guard->reset();
    }
    if (auto removed = orc_remove_stored(*state_); !removed) {
      orc_log(*state_, "rejected account session file not removed: " + removed.error());
    }
    return oxv::fail(kRejected);
  }
  GatewayAccountSession renewed = std::get<account_gateway::Refreshed>(std::move(*outcome)).session;
  {
    OXV_TRY(auto guard, state_->stored.lock());
    *guard = renewed;
  }
  orc_save_stored(*state_, renewed);
  return renewed;
}

std::shared_ptr<account_gateway::AccountGateway> Orchestrator::gateway() const { return state_->options.gateway; }

oxv::Status Orchestrator::append_log(std::string_view line) const {
  std::lock_guard lock(state_->log_mutex);
  std::error_code ec;
  std::filesystem::create_directories(state_->options.log_path.parent_path(), ec);
  std::ofstream out(state_->options.log_path, std::ios::app | std::ios::binary);
  if (!out) return oxv::fail("failed to open " + oxv::text::to_valid_utf8(state_->options.log_path.string()));
  out << '[' << oxv::clock::now_ms() / 1000 << "] " << line << '\n';
  out.flush();
  if (!out) return oxv::fail("failed to write " + oxv::text::to_valid_utf8(state_->options.log_path.string()));
  return {};
}

oxv::Json RuntimeStatus::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["state"] = state;
  out["quota_remaining"] = nullptr;
  out["authenticated"] = authenticated;
  if (account) {
    oxv::Json view = oxv::Json::object();
    view["user_id"] = account->user_id;
    view["enterprise_id"] = account->enterprise_id ? oxv::Json(*account->enterprise_id) : oxv::Json(nullptr);
    view["plan"] = account->plan;
    view["account_kind"] = account->account_kind;
    view["expires_at"] = account->expires_at ? oxv::Json(*account->expires_at) : oxv::Json(nullptr);
    out["account"] = std::move(view);
  } else {
    out["account"] = nullptr;
  }
  out["last_recharge"] = nullptr;
  out["environment"] = environment ? environment->to_json() : oxv::Json(nullptr);
  for (const char* key : kStatusSourceFields) {
    auto found = source_fields.find(key);
    out[key] = found == source_fields.end() ? oxv::Json(nullptr) : found->second;
  }
  if (proxy_core) out["proxy_core"] = *proxy_core;
  return out;
}

namespace {

// Runs every status source once and stores the values unless a later refresh stored its own first or
// the status lock was left poisoned.
void orc_refresh_sources(const std::shared_ptr<Orchestrator::State>& state, uint64_t number) {
  std::vector<Orchestrator::State::StatusSource> sources;
  {
    auto guard = state->status_cache.lock();
    if (!guard) return;
    sources = (*guard)->sources;
  }
  std::vector<std::pair<const Orchestrator::State::StatusSource*, oxv::Json>> values;
  for (const auto& source : sources) {
    try {
      values.emplace_back(&source, source.probe());
    } catch (const std::exception& error) {
      orc_log(*state, fmt::format("status source {} failed: {}", source.field, error.what()));
    } catch (...) {
      orc_log(*state, fmt::format("status source {} failed", source.field));
    }
  }
  {
    auto guard = state->status_cache.lock();
    if (!guard) {
      orc_log(*state, "status refresh discarded: " + guard.error());
      return;
    }
    auto& cache = **guard;
    if (number < cache.applied) return;
    cache.applied = number;
    for (auto& [source, value] : values) cache.values[source->field] = value;
  }
  for (const auto& [source, value] : values) {
    if (source->log_line) orc_log(*state, source->log_line(value));
  }
}

// Starts one refresh thread; the caller holds the status lock and has numbered the refresh.
oxv::runtime::JoinHandle<void> orc_spawn_refresh(const std::shared_ptr<Orchestrator::State>& state, uint64_t number) {
  {
    std::lock_guard lock(state->refresh_threads_mutex);
    ++state->refresh_threads;
  }
  const auto finished = [state] {
    {
      std::lock_guard lock(state->refresh_threads_mutex);
      --state->refresh_threads;
    }
    state->refresh_threads_done.notify_all();
  };
  auto started = oxv::runtime::try_spawn_named("orc-status", [state, number, finished] {
    struct Done {
      std::function<void()> call;
      ~Done() { call(); }
    } done{finished};
    orc_refresh_sources(state, number);
  });
  if (!started) {
    finished();
    orc_log(*state, "status refresh not started: " + started.error());
    return {};
  }
  return std::move(*started);
}

}  // namespace

oxv::Result<RuntimeStatus> Orchestrator::status() const {
  if (auto guard = state_->stored.lock(); !guard) return oxv::fail(guard.error());
  RuntimeStatus status;
  status.account = current_session();
  status.authenticated = status.account.has_value();
  status.environment = *state_->environment.lock_ignoring_poison();
  status.proxy_core = *state_->proxy_core.lock_ignoring_poison();
  if (state_->children->running(kProxyCoreChild)) status.state = "running";
  {
    OXV_TRY(auto guard, state_->status_cache.lock());
    auto& cache = *guard;
    status.source_fields = cache.values;
    const uint64_t now = oxv::clock::monotonic_ms();
    const bool due = !cache.last_start_ms ||
                     now - *cache.last_start_ms > static_cast<uint64_t>(kStatusRefreshInterval.count());
    if (!cache.sources.empty() && due) {
      cache.last_start_ms = now;
      orc_spawn_refresh(state_, ++cache.started);
    }
  }
  return status;
}

void Orchestrator::add_status_source(std::string field, std::function<oxv::Json()> probe,
                                     std::function<std::string(const oxv::Json&)> log_line) const {
  auto guard = state_->status_cache.lock_ignoring_poison();
  auto& sources = guard->sources;
  State::StatusSource source{std::move(field), std::move(probe), std::move(log_line)};
  for (auto& known : sources) {
    if (known.field == source.field) {
      known = std::move(source);
      return;
    }
  }
  sources.push_back(std::move(source));
}

oxv::runtime::JoinHandle<void> Orchestrator::refresh_status_sources() const {
  auto guard = state_->status_cache.lock_ignoring_poison();
  guard->last_start_ms = oxv::clock::monotonic_ms();
  return orc_spawn_refresh(state_, ++guard->started);
}

managed_children::ManagedChildren& Orchestrator::children() const { return *state_->children; }

oxv::Result<RuntimeStatus> Orchestrator::logout() const {
  {
    OXV_TRY(auto guard, state_->stored.lock());
    if (auto removed = orc_remove_stored(*state_); !removed) {
      return oxv::fail(fmt::format("清除本地会话失败：{}", removed.error()));
    }
    guard->reset();
  }
  return status();
}

oxv::Result<RuntimeStatus> Orchestrator::stop() const {
  OXV_TRY_VOID(state_->children->stop(kProxyCoreChild));
  return status();
}

namespace {

oxv::Result<RuntimeStatus> orc_require_login(const Orchestrator& orc) {
  if (!orc.current_session()) return oxv::fail("please login first");
  return oxv::fail(kAccountServiceUnavailable);
}

}  // namespace

oxv::Result<RuntimeStatus> Orchestrator::start() const {
  if (state_->options.environment_check) {
    const environment::EnvironmentCheckResult check = state_->options.environment_check();
    *state_->environment.lock_ignoring_poison() = check;
    if (!check.supported) {
      orc_log(*state_, fmt::format("environment rejected startup risks={}", check.risks.size()));
      return oxv::fail(check.message);
    }
  }
  if (!state_->options.proxy_core) return orc_require_login(*this);
  if (!current_session()) return oxv::fail("please login first");
  OXV_TRY(const ProxyCoreLaunch launch, state_->options.proxy_core());
  *state_->proxy_core.lock_ignoring_poison() = launch.status;
  orc_log(*state_, launch.log_line);
  OXV_TRY_VOID(state_->children->start(kProxyCoreChild, launch.command, launch.start));
  return status();
}

oxv::Result<RuntimeStatus> Orchestrator::send_sms_code(const std::string&, const std::string&) const {
  return oxv::fail(kAccountServiceUnavailable);
}

oxv::Result<RuntimeStatus> Orchestrator::register_with_credentials(const std::string&, const std::string&,
                                                                   const std::string&,
                                                                   const std::optional<std::string>&) const {
  return oxv::fail(kAccountServiceUnavailable);
}

oxv::Result<RuntimeStatus> Orchestrator::login_with_credentials(const std::string&, const std::string&) const {
  return oxv::fail(kAccountServiceUnavailable);
}

oxv::Result<RuntimeStatus> Orchestrator::reset_password(const std::string&, const std::string&,
                                                        const std::string&) const {
  return oxv::fail(kAccountServiceUnavailable);
}

oxv::Result<RuntimeStatus> Orchestrator::change_password(const std::string&, const std::string&,
                                                         const std::string&) const {
  return orc_require_login(*this);
}

oxv::Result<RuntimeStatus> Orchestrator::recharge(double amount) const {
  if (!current_session()) return oxv::fail("please login first");
  if (!(amount > 0)) return oxv::fail("amount must be positive");
  return oxv::fail(kAccountServiceUnavailable);
}

oxv::Result<RuntimeStatus> Orchestrator::refresh_account() const { return orc_require_login(*this); }

oxv::Result<RuntimeStatus> Orchestrator::refresh_recharge(const std::string& order_id) const {
  if (!current_session()) return oxv::fail("please login first");
  if (oxv::text::trim(order_id).empty()) return oxv::fail("order id is required");
  return oxv::fail(kAccountServiceUnavailable);
}

oxv::Result<RuntimeStatus> Orchestrator::redeem_invitation(const std::string&) const {
  return orc_require_login(*this);
}

oxv::Result<RuntimeStatus> Orchestrator::set_profile(const std::string&) const {
  return oxv::fail(kAccountServiceUnavailable);
}

void Orchestrator::shutdown() const {
  {
    // A status refresh still reading files gets a moment to end before the process does.
    std::unique_lock lock(state_->refresh_threads_mutex);
    state_->refresh_threads_done.wait_for(lock, kShutdownRefreshWait, [&] { return state_->refresh_threads == 0; });
  }
  auto guard = state_->stored.lock();
  if (!guard) return;
  if (auto stopped = state_->children->stop_all(); !stopped) {
    orc_log(*state_, "shutdown cleanup failed: " + stopped.error());
    return;
  }
  orc_log(*state_, "shutdown cleanup completed");
}

}  // namespace orchestrator

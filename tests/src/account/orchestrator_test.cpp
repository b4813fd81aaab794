// Where the account session comes from, when it is renewed, and what the account operations answer.
#include "account/orchestrator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

using account_gateway::GatewayAccountSession;
using orchestrator::Orchestrator;

constexpr uint64_t kNow = 1'800'000'000;

// An account service that renews with a numbered token, or rejects, or fails, as the test says.
class TestGateway : public account_gateway::AccountGateway {
 public:
  enum class Mode { renew, reject, fail };
  explicit TestGateway(Mode mode = Mode::renew) : mode_(mode) {}

  oxv::Result<account_gateway::RefreshOutcome> refresh(const GatewayAccountSession& session) override {
    const int n = ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // keeps concurrent callers waiting
    {
      std::lock_guard lock(mutex);
      refreshed_tokens.push_back(session.session_token);
    }
    if (mode_ == Mode::reject) return account_gateway::RefreshOutcome(account_gateway::Rejected{});
    if (mode_ == Mode::fail) return oxv::fail("account service said no");
    GatewayAccountSession renewed = session;
    renewed.session_token = "renewed-" + std::to_string(n);
    renewed.expires_at = kNow + 3600;
    return account_gateway::RefreshOutcome(account_gateway::Refreshed{renewed});
  }

  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::string> refreshed_tokens;

 private:
  Mode mode_;
};

GatewayAccountSession orc_stored(std::optional<uint64_t> expires_at) {
  GatewayAccountSession session;
  session.session_token = "stored-token";
  session.expires_at = expires_at;
  session.user_id = "user-1";
  session.enterprise_id = "ent-9";
  session.plan = "pro";
  session.account_kind = "phone";
  return session;
}

class OrchestratorTest : public ::testing::Test {
 protected:
  OrchestratorTest() {
    env_.set("OXVANTIS_SESSION_TOKEN", std::nullopt);
    env_.set("OXVANTIS_SESSION_TOKEN_EXPIRES_AT", std::nullopt);
  }
  std::filesystem::path session_file() const { return home_.app_home() / "account-session.json"; }
  std::filesystem::path log_file() const { return home_.root() / "logs" / "orchestrator.log"; }
  void store(const GatewayAccountSession& session) {
    oxv::fs::WriteOptions options;
    options.owner_only = true;
    ASSERT_TRUE(oxv::fs::write_file_atomic(session_file(), oxv::json::pretty(session.to_json()), options));
  }
  Orchestrator make(std::shared_ptr<account_gateway::AccountGateway> gateway = nullptr) {
    orchestrator::OrchestratorOptions options = Orchestrator::app_options(log_file().parent_path());
    options.gateway = std::move(gateway);
    options.now_secs = [] { return kNow; };
    return Orchestrator(options);
  }
  std::string log_text() const {
    auto text = oxv::fs::read_file(log_file());
    return text ? *text : "";
  }

  oxv::testing::TempHome home_;
  oxv::settings::ScopedOverrides env_;
};

TEST_F(OrchestratorTest, ConfiguredSession) {
  EXPECT_EQ(make().session_for_request().error(), "not_authenticated");
  EXPECT_FALSE(make().status()->authenticated);

  env_.set("OXVANTIS_SESSION_TOKEN", "  tok-abc  ");
  auto orc = make();
  auto session = orc.session_for_request();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->session_token, "tok-abc");
  EXPECT_EQ(session->user_id, "local-" + oxv::crypto::sha256_hex("tok-abc").substr(0, 12));
  EXPECT_EQ(session->plan, "free");
  EXPECT_EQ(session->account_kind, "configured");
  EXPECT_EQ(session->expires_at, std::nullopt);
  // Another token is another user, so another catalog cache.
  env_.set("OXVANTIS_SESSION_TOKEN", "tok-other");
  EXPECT_NE(orc.session_for_request()->user_id, session->user_id);

  struct Case {
    std::optional<std::string> expires_at;
    std::string outcome;
  } cases[] = {
      {" " + std::to_string(kNow + 301) + " ", "ok"},
      {std::to_string(kNow + 300), "session_refresh_failed: account gateway not available"},
      {"soon", "invalid OXVANTIS_SESSION_TOKEN_EXPIRES_AT"},
      {"-5", "invalid OXVANTIS_SESSION_TOKEN_EXPIRES_AT"},
      {"99999999999999999999999", "invalid OXVANTIS_SESSION_TOKEN_EXPIRES_AT"},
      {" ", "ok"},
  };
  for (const auto& c : cases) {
    env_.set("OXVANTIS_SESSION_TOKEN_EXPIRES_AT", c.expires_at);
    auto got = orc.session_for_request();
    EXPECT_EQ(got ? "ok" : got.error(), c.outcome) << *c.expires_at;
  }
  // A configured session refused by the gateway comes back unchanged: no retry with the same token.
  env_.set("OXVANTIS_SESSION_TOKEN_EXPIRES_AT", std::nullopt);
  EXPECT_EQ(orc.session_for_request_or_rejection(" tok-other ")->session_token, "tok-other");
  // Stays while its setting does: sign-out removes only a stored session.
  EXPECT_TRUE(orc.logout()->authenticated);
}

TEST_F(OrchestratorTest, RefreshWindowAndOneRefreshForConcurrentCallers) {
  store(orc_stored(kNow + 301));
  auto gateway = std::make_shared<TestGateway>();
  auto orc = make(gateway);
  EXPECT_EQ(orc.session_for_request()->session_token, "stored-token");
  EXPECT_EQ(gateway->calls, 0);

  store(orc_stored(kNow + 300));
  orc = make(gateway);
  std::vector<std::thread> callers;
  std::vector<std::string> tokens(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      auto session = orc.session_for_request();
      tokens[i] = session ? session->session_token : session.error();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(gateway->calls, 1);
  for (const auto& token : tokens) EXPECT_EQ(token, "renewed-1");

  // The renewed session is stored, owner-only, and read back by the next process.
  struct stat st {};
  ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(make().current_session()->session_token, "renewed-1");
}

TEST_F(OrchestratorTest, RejectionAndFailure) {
  store(orc_stored(kNow + 10));
  EXPECT_EQ(make().session_for_request().error(), "session_refresh_failed: account gateway not available");
  EXPECT_EQ(make(std::make_shared<TestGateway>(TestGateway::Mode::fail)).session_for_request().error(),
            "session_refresh_failed: account service said no");
  EXPECT_TRUE(std::filesystem::exists(session_file()));

  auto orc = make(std::make_shared<TestGateway>(TestGateway::Mode::reject));
  EXPECT_EQ(orc.session_for_request().error(), "gateway session rejected during refresh; local session cleared");
  EXPECT_FALSE(std::filesystem::exists(session_file()));
  EXPECT_EQ(orc.session_for_request().error(), "not_authenticated");
  EXPECT_EQ(orc.current_session(), std::nullopt);
}

TEST_F(OrchestratorTest, RefusedTokenRenewsWhateverTheExpiry) {
  store(orc_stored(std::nullopt));
  auto gateway = std::make_shared<TestGateway>();
  auto orc = make(gateway);
  // Another token than the current one changes nothing.
  EXPECT_EQ(orc.session_for_request_or_rejection("old-token")->session_token, "stored-token");
  EXPECT_EQ(gateway->calls, 0);
  EXPECT_EQ(orc.session_for_request_or_rejection(std::string("stored-token"))->session_token, "renewed-1");
  // A caller that names the refused token after another caller renewed it gets the new one.
  EXPECT_EQ(orc.session_for_request_or_rejection(std::string("stored-token"))->session_token, "renewed-1");
  EXPECT_EQ(gateway->calls, 1);
}

TEST_F(OrchestratorTest, StatusLogoutAndUnavailableOperations) {
  // A corrupt stored file reads as no session, is named once in the log and kept.
  ASSERT_TRUE(oxv::fs::write_file_atomic(session_file(), "{\"session_token\": \"stored-token\", \"plan\": 3}"));
  auto corrupt = make();
  EXPECT_EQ(corrupt.current_session(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(session_file()));
  EXPECT_NE(log_text().find("account session file is corrupt, ignored: " + session_file().string()), std::string::npos);
  EXPECT_EQ(log_text().find("stored-token"), std::string::npos);

  const std::string signed_out = R"({"state":"stopped","quota_remaining":null,"authenticated":false,"account":null,)"
                                 R"("last_recharge":null,"environment":null,"proxy_core":null,"codex_bundle":null,)"
                                 R"("openclaw_bundle":null,"market_bundles":null,"codex_history":null})";
  EXPECT_EQ(oxv::json::compact(corrupt.status()->to_json()), signed_out);
  for (const auto& error : {corrupt.start().error(), corrupt.change_password("a", "b", "c").error(),
                            corrupt.recharge(5).error(), corrupt.refresh_account().error(),
                            corrupt.refresh_recharge("o").error(), corrupt.redeem_invitation("c").error()}) {
    EXPECT_EQ(error, "please login first");
  }

  store(orc_stored(kNow + 9999));
  auto orc = make();
  const oxv::Json status = orc.status()->to_json();
  EXPECT_EQ(oxv::json::compact(status["account"]),
            R"({"user_id":"user-1","enterprise_id":"ent-9","plan":"pro","account_kind":"phone","expires_at":)" +
                std::to_string(kNow + 9999) + "}");
  EXPECT_EQ(oxv::json::compact(orc.stop()->to_json()), oxv::json::compact(status));
  EXPECT_EQ(oxv::json::compact(status).find("stored-token"), std::string::npos);

  EXPECT_EQ(orc.recharge(0).error(), "amount must be positive");
  EXPECT_EQ(orc.recharge(-1.5).error(), "amount must be positive");
  EXPECT_EQ(orc.refresh_recharge("  ").error(), "order id is required");
  for (const auto& error : {orc.recharge(10).error(), orc.refresh_recharge("o-1").error(), orc.start().error(),
                            orc.send_sms_code("1", "login").error(), orc.login_with_credentials("1", "p").error(),
                            orc.register_with_credentials("1", "p", "c", std::nullopt).error(),
                            orc.reset_password("1", "c", "p").error(), orc.set_profile("pro").error()}) {
    EXPECT_EQ(error, orchestrator::kAccountServiceUnavailable);
  }

  auto out = orc.logout();
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->authenticated);
  EXPECT_FALSE(std::filesystem::exists(session_file()));

  // A session file that cannot be removed fails the sign-out with the system's reason.
  std::filesystem::create_directories(session_file() / "blocker");
  EXPECT_TRUE(orc.logout().error().starts_with("清除本地会话失败：")) << orc.logout().error();

  orc.shutdown();
  EXPECT_NE(log_text().find("] shutdown cleanup completed\n"), std::string::npos);
}

}  // namespace

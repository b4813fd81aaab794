// The status fields that named sources fill in the background: refreshed on demand or by the status
// itself, a late refresh never overwriting a newer one, a failing probe keeping the last value.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "account/orchestrator.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using orchestrator::Orchestrator;

Orchestrator status_orc(const oxv::testing::TempHome& home) {
  orchestrator::OrchestratorOptions options;
  options.log_path = home.root() / "orc.log";
  return Orchestrator(std::move(options));
}

TEST(OrchestratorStatusSources, FieldsAreNullUntilTheirSourceAnswers) {
  oxv::testing::TempHome home;
  const Orchestrator orc = status_orc(home);
  const oxv::Json bare = orc.status()->to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : bare.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "quota_remaining", "authenticated", "account", "last_recharge",
                                            "environment", "proxy_core", "codex_bundle", "openclaw_bundle",
                                            "market_bundles", "codex_history"}));
  for (const char* field : orchestrator::kStatusSourceFields) EXPECT_TRUE(bare[field].is_null()) << field;

  // Probes own what they use: a refresh the status starts may outlive the test body.
  auto calls = std::make_shared<std::atomic<int>>(0);
  orc.add_status_source(
      "codex_history", [calls] { return oxv::Json{{"n", ++*calls}}; },
      [](const oxv::Json& value) { return "history refreshed n=" + value["n"].dump(); });
  // A name outside the status fields never reaches the status.
  orc.add_status_source("not_a_field", [] { return oxv::Json("x"); });
  ASSERT_TRUE(orc.refresh_status_sources().join().has_value());
  const oxv::Json filled = orc.status()->to_json();
  EXPECT_EQ(filled.size(), bare.size());
  EXPECT_GE(filled["codex_history"]["n"].get<int>(), 1);
  EXPECT_FALSE(filled.contains("not_a_field"));
  EXPECT_NE(oxv::testing::read_file(home.root() / "orc.log").find("history refreshed n="), std::string::npos);
}

TEST(OrchestratorStatusSources, ALateRefreshDoesNotOverwriteANewerOne) {
  oxv::testing::TempHome home;
  const Orchestrator orc = status_orc(home);
  struct Shared {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> first_entered;
    std::atomic<int> calls{0};
  };
  auto shared = std::make_shared<Shared>();
  std::future<void> entered = shared->first_entered.get_future();
  orc.add_status_source("codex_bundle", [shared] {
    const int n = ++shared->calls;
    if (n == 1) {
      shared->first_entered.set_value();
      shared->gate.wait();
    }
    return oxv::Json(n);
  });
  auto first = orc.refresh_status_sources();
  entered.wait();
  ASSERT_TRUE(orc.refresh_status_sources().join().has_value());
  EXPECT_EQ(orc.status()->to_json()["codex_bundle"], 2);
  shared->release.set_value();
  ASSERT_TRUE(first.join().has_value());
  EXPECT_EQ(orc.status()->to_json()["codex_bundle"], 2);
}

TEST(OrchestratorStatusSources, AFailingProbeKeepsTheLastValue) {
  oxv::testing::TempHome home;
  const Orchestrator orc = status_orc(home);
  auto fail = std::make_shared<std::atomic<bool>>(false);
  orc.add_status_source("market_bundles", [fail]() -> oxv::Json {
    if (*fail) throw std::runtime_error("probe broke");
    return oxv::Json::array({"a"});
  });
  ASSERT_TRUE(orc.refresh_status_sources().join().has_value());
  *fail = true;
  ASSERT_TRUE(orc.refresh_status_sources().join().has_value());
  EXPECT_EQ(orc.status()->to_json()["market_bundles"], oxv::Json::array({"a"}));
  EXPECT_NE(oxv::testing::read_file(home.root() / "orc.log").find("status source market_bundles failed: probe broke"),
            std::string::npos);
}

TEST(OrchestratorStatusSources, TheStatusStartsARefreshItself) {
  oxv::testing::TempHome home;
  const Orchestrator orc = status_orc(home);
  auto probed = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::future<void> probed_future = probed->get_future();
  orc.add_status_source("proxy_core", [probed, once] {
    if (!once->exchange(true)) probed->set_value();
    return oxv::Json("ready");
  });
  EXPECT_TRUE(orc.status()->to_json()["proxy_core"].is_null());
  probed_future.wait();
  // The refresh stores its value right after the probe returns; wait for it without a deadline of our own.
  oxv::Json value;
  for (int i = 0; i < 500 && value.is_null(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reads the cache; any refresh started here is one more probe, which changes nothing.
    value = orc.status()->to_json()["proxy_core"];
  }
  EXPECT_EQ(value, "ready");
}

}  // namespace

namespace {

TEST(OrchestratorStatusSources, ShutdownLetsARunningRefreshEnd) {
  oxv::testing::TempHome home;
  const Orchestrator orc = status_orc(home);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> entered_future = entered->get_future();
  orc.add_status_source("codex_history", [finished, entered] {
    entered->set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    *finished = true;
    return oxv::Json::object();
  });
  auto refresh = orc.refresh_status_sources();
  entered_future.wait();
  orc.shutdown();
  EXPECT_TRUE(*finished);
  EXPECT_TRUE(refresh.join().has_value());
}

}  // namespace

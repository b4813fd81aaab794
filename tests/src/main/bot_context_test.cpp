// Publishing the cloud-bot context in-process: a context that is not personal stops local execution
// before it is announced, the same context twice is published once, and the badge names the context.
#include "main/bot_context.h"

#include <gtest/gtest.h>

#include "process/local_exec.h"
#include "support/recording_app.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;

std::vector<std::string> bct_names(const oxv::testing::RecordingApp& app) {
  std::vector<std::string> names;
  for (const auto& event : app.events()) names.push_back(event.event);
  return names;
}

TEST(BotContext, EnterpriseContextStopsLocalExecutionOnce) {
  oxv::testing::TempHome home;
  oxv::testing::RecordingApp app;
  const Json enterprise = {{"ready", true}, {"context_id", "enterprise:bct-1"}, {"scope", "enterprise"}};
  main_app::publish_bot_context(app, enterprise);
  EXPECT_EQ(bct_names(app), (std::vector<std::string>{"local-exec://active", "bot://context", "bot://badge"}));
  EXPECT_TRUE(local_exec::stop_requested());
  EXPECT_EQ(app.events("bot://context")[0].payload, enterprise);
  EXPECT_EQ(oxv::json::compact(app.events("bot://badge")[0].payload), R"({"count":0,"context_id":"enterprise:bct-1"})");
  EXPECT_EQ(main_app::last_published_bot_context(), "enterprise:bct-1");

  main_app::publish_bot_context(app, enterprise);
  EXPECT_EQ(app.events().size(), 3u);

  // A view without a context id counts as signed out; leaving a context always stops local execution.
  main_app::publish_bot_context(app, Json{{"ready", false}});
  EXPECT_EQ(app.events("local-exec://active").size(), 2u);
  EXPECT_EQ(main_app::last_published_bot_context(), "signed-out");
  EXPECT_EQ(oxv::json::compact(app.events("bot://badge").back().payload), R"({"count":0,"context_id":"signed-out"})");
}

TEST(BotContext, SignedOutViewAndTheLocalOperationGate) {
  EXPECT_EQ(oxv::json::compact(main_app::bot_signed_out_view()),
            R"({"ready":false,"context_id":"signed-out","error":"not_authenticated","enterprises":[]})");
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_SESSION_TOKEN", std::nullopt);
  orchestrator::OrchestratorOptions options;
  options.log_path = home.root() / "orchestrator.log";
  const orchestrator::Orchestrator nobody(options);
  EXPECT_TRUE(main_app::require_local_operations_allowed(nobody));
  env.set("OXVANTIS_SESSION_TOKEN", "tok-bct");
  const orchestrator::Orchestrator personal(options);
  EXPECT_TRUE(main_app::require_local_operations_allowed(personal));
}

}  // namespace

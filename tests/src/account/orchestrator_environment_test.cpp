// The environment check at the start of the orchestrator's `start`: an unsupported environment is
// logged, kept in the status and refuses the start; a supported one falls through to the usual texts.
#include <gtest/gtest.h>

#include "account/orchestrator.h"
#include "common/fs.h"
#include "support/temp_home.h"

namespace {

TEST(OrchestratorEnvironment, StartRunsTheCheckFirst) {
  oxv::testing::TempHome home;
  const auto log_dir = home.root() / "logs";
  orchestrator::OrchestratorOptions options = orchestrator::Orchestrator::app_options(log_dir);
  int checks = 0;
  bool blocked = true;
  options.environment_check = [&] {
    ++checks;
    return environment::evaluate(blocked ? std::vector<std::string>{"QQPCTray.exe", "bash"} : std::vector<std::string>{},
                                 {});
  };
  const orchestrator::Orchestrator orc(options);
  EXPECT_TRUE(orc.status()->to_json()["environment"].is_null());
  EXPECT_EQ(orc.start().error(), environment::kUnsupportedMessage);
  EXPECT_EQ(checks, 1);
  const oxv::Json kept = orc.status()->to_json()["environment"];
  EXPECT_EQ(kept["supported"], false);
  EXPECT_EQ(kept["shutdown_grace_seconds"], 30);
  EXPECT_EQ(kept["risks"][0]["process_name"], "QQPCTray.exe");
  auto log = oxv::fs::read_file(log_dir / "orchestrator.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("] environment rejected startup risks=1\n"), std::string::npos) << *log;

  blocked = false;
  EXPECT_EQ(orc.start().error(), "please login first");
  EXPECT_EQ(orc.status()->to_json()["environment"]["supported"], true);
}

}  // namespace

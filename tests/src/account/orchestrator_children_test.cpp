// The orchestrator's `start`, `stop` and shutdown with a proxy core policy supplied to it: a policy
// error ends the start with nothing running; a command starts as the managed proxy core ("running",
// the policy kept under "proxy_core"), `stop` ends it, and shutdown ends every child it started.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "account/orchestrator.h"
#include "common/fs.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace {

bool orcch_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(OrchestratorChildren, StartStopAndShutdown) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_SESSION_TOKEN", "tok-ORC-children");
  orchestrator::OrchestratorOptions options;
  options.log_path = home.root() / "logs" / "orchestrator.log";
  oxv::Result<orchestrator::ProxyCoreLaunch> policy = oxv::fail("proxy core sha256 is invalid");
  options.proxy_core = [&] { return policy; };
  const orchestrator::Orchestrator orc(options);

  EXPECT_EQ(orc.start().error(), "proxy core sha256 is invalid");
  EXPECT_EQ(orc.status()->state, "stopped");
  EXPECT_FALSE(orc.status()->proxy_core);

  policy = orchestrator::ProxyCoreLaunch{oxv::Json{{"fallback", true}}, {"sh", "-c", "exec sleep 300"},
                                         "proxy core policy applied installed=false verified=false fallback=true", {}};
  auto started = orc.start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->state, "running");
  EXPECT_EQ(started->to_json()["proxy_core"]["fallback"], true);
  const auto pid = orc.children().pid(orchestrator::kProxyCoreChild);
  ASSERT_TRUE(pid);
  // A second start keeps the running core.
  EXPECT_EQ(orc.start()->state, "running");
  EXPECT_EQ(orc.children().pid(orchestrator::kProxyCoreChild), pid);
  EXPECT_EQ(orc.stop()->state, "stopped");
  EXPECT_TRUE(orcch_gone(*pid));

  ASSERT_TRUE(orc.start());
  ASSERT_TRUE(orc.children().start("claude_code", {"sh", "-c", "exec sleep 300"}));
  const auto core = orc.children().pid(orchestrator::kProxyCoreChild);
  const auto app = orc.children().pid("claude_code");
  ASSERT_TRUE(core && app);
  orc.shutdown();
  EXPECT_TRUE(orcch_gone(*core));
  EXPECT_TRUE(orcch_gone(*app));
  auto log = oxv::fs::read_file(options.log_path);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("] proxy core policy applied installed=false verified=false fallback=true\n"), std::string::npos);
  EXPECT_NE(log->find("] shutdown cleanup completed\n"), std::string::npos);
  EXPECT_EQ(log->find("tok-ORC-children"), std::string::npos);
}

}  // namespace

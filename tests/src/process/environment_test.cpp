// The environment check: the `ps` output parsed as written, name normalisation, the two extension
// settings, sorted unique risks, and the real check against a running child of a blocked name.
#include "process/environment.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>

#include "common/process.h"
#include "common/settings.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using environment::EnvironmentRisk;

TEST(EnvironmentCheck, NormalisesAndParsesProcessLists) {
  const std::pair<const char*, const char*> names[] = {
      {" \"C:\\Program Files\\Tencent\\QQPCMgr.EXE\" ", "qqpcmgr"},
      {"/opt/tencent/QQPCMgr", "qqpcmgr"},
      {"qmbsrv.exe.exe", "qmbsrv.exe"},
      {"  ", ""},
  };
  for (const auto& [raw, normal] : names) EXPECT_EQ(environment::normalize_process_name(raw), normal) << raw;

  const std::string ps_output =
      "  /usr/bin/bash\n\"QQPCTray.exe\",\"1234\",\"Console\"\n\n   \n/opt/x/QQPCMgr\nsleep\n\"C:\\a\\b.exe\"\n";
  EXPECT_EQ(environment::parse_process_list(ps_output),
            (std::vector<std::string>{"bash", "QQPCTray.exe", "QQPCMgr", "sleep", "b.exe"}));
}

TEST(EnvironmentCheck, EvaluatesWithTheExtensionSettings) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_BLOCKED_PROCESSES", " OXVBLOCKED.EXE ,, other ");
  env.set("OXVANTIS_BLOCKED_DRIVERS", "oxvmon");
  const auto result = environment::evaluate({"QQPCMgr", "bash", "oxvblocked", "OxvBlocked.exe", "QQPCMgr", ""},
                                            {"ext4", "OXVMON", "xlwfp"});
  EXPECT_FALSE(result.supported);
  EXPECT_EQ(result.shutdown_grace_seconds, 30u);
  EXPECT_EQ(result.message, environment::kUnsupportedMessage);
  const std::string proc(environment::kProcessReason), drv(environment::kDriverReason);
  EXPECT_EQ(result.risks, (std::vector<EnvironmentRisk>{{"OxvBlocked.exe", proc},
                                                        {"QQPCMgr", proc},
                                                        {"driver:OXVMON", drv},
                                                        {"driver:xlwfp", drv},
                                                        {"oxvblocked", proc}}));
  EXPECT_EQ(oxv::json::compact(result.risks[0].to_json()),
            R"({"process_name":"OxvBlocked.exe","reason":"blocked monitoring or policy-conflict process detected"})");

  const auto clean = environment::evaluate({"bash", "sleep"}, {});
  EXPECT_EQ(oxv::json::compact(clean.to_json()),
            R"({"supported":true,"message":"current computer environment supports OXVANTIS",)"
            R"("shutdown_grace_seconds":0,"risks":[]})");
}

TEST(EnvironmentCheck, RealProcessListAndMissingPs) {
  ASSERT_TRUE(oxv::process::find_in_path("ps")) << "ps is needed: install it with `apt-get install procps`";
  oxv::testing::TempHome home;
  const fsys::path program = home.root() / "bin" / "oxvenvchk";
  fsys::create_directories(program.parent_path());
  fsys::copy_file(*oxv::process::find_in_path("sleep"), program);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_BLOCKED_PROCESSES", "oxvenvchk");
  const auto names = environment::running_process_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "oxvenvchk"), names.end());
  const auto found = environment::check_environment();
  EXPECT_FALSE(found.supported);
  EXPECT_EQ(found.risks.front().process_name, "oxvenvchk");
  // The driver list is read from /proc/modules; unreadable, it is empty.
  (void)environment::loaded_kernel_drivers();

  // Without "ps" on the search path nothing is listed and the environment counts as supported.
  env.set("PATH", (home.root() / "empty").string());
  EXPECT_TRUE(environment::running_process_names().empty());
  EXPECT_TRUE(environment::check_environment().supported);
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The proxy core that `start` of `oxvantis --headless` runs is the one its pin names: while the test keeps
// flipping the installed core between the pinned build and a tampered one (a hard link renamed over it,
// or its own inode rewritten), a compiled core or an sh script, each `start` runs the pinned build under
// the installed path or is refused as a mismatch; the tampered one never runs. As root and as the user
// nobody.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "common/crypto.h"
#include "common/fs.h"
#include "support/flip_loop.h"
#include "support/headless.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;

constexpr int kPciStarts = 40;

TEST(ProxyCoreIdentityEndToEnd, OnlyThePinnedCoreRuns) {
  for (const bool script : {false, true})
    for (const auto& c : oxv::testing::flip_cases()) {
      const std::string name = std::string(c.name) + (script ? ", a script core" : ", a compiled core");
      SCOPED_TRACE(name);
      oxv::testing::TempHome home;
      const fs::path root = oxv::fs::canonical(home.root()).value();
      const fs::path builds = root / "builds", proxy = root / "proxy", log = root / "ran.log";
      const fs::path installed = proxy / "runtime" / "0.3.25-proxy-core" / "proxy-core";
      fs::create_directories(builds);
      fs::create_directories(installed.parent_path());
      const std::string good = oxv::testing::place_good_build(builds, installed, c.in_place, script);
      ASSERT_FALSE(good.empty());
      if (c.nobody) oxv::testing::hand_to_nobody(root);

      oxv::testing::HeadlessAppOptions options;
      options.home = &home;
      // The stand-in core logs its start to the file its first argument names, then ends.
      options.env = {"OXVANTIS_SESSION_TOKEN=tok-proxy-core-E2E-3", "OXVANTIS_OFFLINE_BUNDLES_DIR=" + (root / "offline").string(),
                     "OXVANTIS_PROXY_HOME=" + proxy.string(), "OXVANTIS_PROXY_RUN_ARGS=" + log.string(),
                     "OXVANTIS_PROXY_SHA256=" + oxv::crypto::sha256_hex(good)};
      options.from_shell = true;
      if (c.nobody) oxv::testing::start_as_nobody(options);
      if (::testing::Test::HasFatalFailure()) return;
      HeadlessApp app(options);

      int ran = 0, refused = 0;
      auto start = [&] {
        const std::string error = app.err("start");
        if (error == "proxy-core exited with code 0 during start") ++ran;
        else if (error.starts_with("proxy core sha256 mismatch")) ++refused;
        else ADD_FAILURE() << "start answered: " << error;
      };
      {
        oxv::testing::FileFlipper flipper(installed, builds / "good", builds / "bad", c.in_place,
                                          std::chrono::milliseconds(2));
        for (int i = 0; i < kPciStarts; ++i) start();
      }
      // The good build back for good: now each start runs it.
      const int ran_while_flipping = ran;
      for (int i = 0; i < 2; ++i) start();
      EXPECT_EQ(ran, ran_while_flipping + 2);
      EXPECT_EQ(app.quit().code, 0);

      std::istringstream lines(oxv::testing::read_file_or_missing(log));
      int good_runs = 0;
      for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.starts_with("good " + installed.string() + " ")) << line;
        if (line.starts_with("good ")) ++good_runs;
      }
      EXPECT_EQ(good_runs, ran);
      std::cout << name << ": " << ran << " ran the pinned core, " << refused << " refused as a mismatch\n";
    }
}

}  // namespace

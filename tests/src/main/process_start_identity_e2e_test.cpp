// The program a user approves on a process task's card is the program that runs, through
// `oxvantis --headless` with the scripted gateway program as the model: the model asks again and again
// to start ./prog while the test flips that file between a good and a bad compiled build (by hard link
// and rename, or by rewriting it in place), and approves only the cards that show the good build's
// digest. The bad build never runs; the good one runs from a sealed copy under its canonical path. The
// program runs as root and as the user nobody.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "support/flip_loop.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;

constexpr const char* kPiToken = "tok-process-identity-E2E-1";
constexpr int kPiStarts = 30;
// From this card on the file stays the good build, so that some approved starts surely run it.
constexpr int kPiSteadyFrom = 24;

TEST(ProcessStartIdentityEndToEnd, OnlyTheApprovedBuildRuns) {
  for (const auto& c : oxv::testing::flip_cases()) {
    SCOPED_TRACE(c.name);
    oxv::testing::TempHome home;
    const fs::path root = oxv::fs::canonical(home.root()).value();
    const fs::path ws = root / "ws", builds = root / "builds", record = root / "requests.jsonl";
    fs::create_directories(ws);
    fs::create_directories(builds);
    const fs::path prog = ws / "prog";
    const std::string good = oxv::testing::place_good_build(builds, prog, c.in_place);
    ASSERT_FALSE(good.empty());
    const std::string good_sha = oxv::crypto::sha256_hex(good);
    if (c.nobody) oxv::testing::hand_to_nobody(root);

    const Json replies = oxv::testing::repeated_tool_calls(
        "process_start", {{"program", "./prog"}, {"args", {"ran.log"}}}, kPiStarts, "s", "都启动过了");
    oxv::testing::FlipRun flip_run(home, record, replies, kPiToken, kPiStarts + 4, c.nobody);
    ASSERT_TRUE(flip_run.app());
    HeadlessApp& app = *flip_run.app();
    const std::string run_id = oxv::testing::start_command_run(app, ws, "反复启动 ./prog");
    ASSERT_FALSE(run_id.empty());

    oxv::testing::FileFlipper flipper(prog, builds / "good", builds / "bad", c.in_place);
    int cards = 0, approved = 0, denied = 0;
    oxv::testing::answer_cards(app, run_id, [&](const Json& card) -> std::string {
      if (card.value("kind", "") != "process") return "approve";
      if (++cards == kPiSteadyFrom) flipper.stop();
      const bool good_card = oxv::testing::card_digest(card) == good_sha;
      (good_card ? approved : denied)++;
      return good_card ? "approve" : "deny";
    });
    flipper.stop();
    EXPECT_EQ(cards, kPiStarts);

    // What each start came to, as the model received it.
    const int ran = oxv::testing::tool_results_containing(record, "\"task_id\"");
    const int refused = oxv::testing::tool_results_containing(record, "process_binary_changed");
    // The tasks end at once; the run's end stops any that had not.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::istringstream log(oxv::testing::read_file(ws / "ran.log"));
    int good_runs = 0;
    for (std::string line; std::getline(log, line);) {
      EXPECT_TRUE(line.starts_with("good ")) << line;
      if (!line.starts_with("good ")) continue;
      ++good_runs;
      EXPECT_EQ(line, "good " + prog.string() + " /memfd:prog (deleted)");
    }
    EXPECT_GE(good_runs, 1);
    std::cout << c.name << ": " << cards << " cards, " << approved << " approved, " << denied << " denied; " << ran
              << " started, " << refused << " refused as changed, " << good_runs << " good runs\n";
  }
}

}  // namespace

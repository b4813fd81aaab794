// What a process task's card shows is all that starts, through `oxvantis --headless` with the scripted
// gateway program as the model and the agent's own process_start: a Python or Node script given to its
// interpreter, and the second interpreter of a two-level "#!" chain, flipped between a good and a bad
// version while the model asks again and again to start it; only cards that show the good digests are
// approved, and the bad bytes never run. Then the environment and the arguments: loader and injection
// variables are refused before any card, a PATH of the request's own and a link out of the workspace
// are shown on the card. As root and as the user nobody.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/fs.h"
#include "support/flip_loop.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;

constexpr const char* kPiiToken = "tok-process-interp-E2E-1";
constexpr int kPiiStarts = 14;
// From this card on the file stays the good version, so that some approved starts surely run it.
constexpr int kPiiSteadyFrom = 11;

// What each case starts and flips. The flipped file is `flipped` in the workspace; `good` and `bad` its
// two versions; `extra` files the start needs besides; the card line whose digest must be the good one.
struct PiiCase {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::string flipped;
  std::string good, bad;
  std::vector<std::pair<std::string, std::string>> extra;
  std::string label;
};

std::vector<PiiCase> pii_cases(const fs::path& ws, const std::string& shell) {
  const std::string interp1 = (ws / "interp1").string(), interp2 = (ws / "interp2").string();
  return {
      {"python script", "/usr/bin/python3", {"job.py", "ran.log"}, "job.py",
       "import sys\nopen(sys.argv[1], 'a').write('good\\n')\n", "import sys\nopen(sys.argv[1], 'a').write('bad\\n')\n",
       {}, "脚本 SHA-256："},
      {"node script", "/usr/bin/node", {"job.js", "ran.log"}, "job.js",
       "require('fs').appendFileSync(process.argv[2], 'good\\n');\n",
       "require('fs').appendFileSync(process.argv[2], 'bad\\n');\n", {}, "脚本 SHA-256："},
      // n.sh -> interp1 (a script) -> interp2 (a shell): interp2 runs interp1, which runs n.sh.
      {"second interpreter of a chain", "./n.sh", {"ran.log"}, "interp2", shell,
       "#!/bin/sh\necho bad >> \"$3\"\n",
       {{"n.sh", "#!" + interp1 + "\necho good >> \"$1\"\n"}, {"interp1", "#!" + interp2 + "\nexec /bin/sh \"$@\"\n"}},
       "第 2 层解释器 SHA-256："},
  };
}

TEST(ProcessStartInterpreterEndToEnd, OnlyTheApprovedScriptsAndInterpretersRun) {
  const std::string shell = oxv::testing::read_file("/bin/sh");
  ASSERT_FALSE(shell.empty()) << "/bin/sh is missing: apt-get install dash";
  ASSERT_TRUE(fs::exists("/usr/bin/python3")) << "apt-get install python3";
  ASSERT_TRUE(fs::exists("/usr/bin/node")) << "apt-get install nodejs";
  const std::size_t count = pii_cases(fs::path("/"), shell).size();
  for (const auto& flip : oxv::testing::flip_cases()) {
    for (std::size_t k = 0; k < count; ++k) {
      oxv::testing::TempHome home;
      const fs::path root = oxv::fs::canonical(home.root()).value();
      const fs::path ws = root / "ws", versions = root / "versions", record = root / "requests.jsonl";
      const PiiCase run = pii_cases(ws, shell)[k];
      SCOPED_TRACE(run.name + ", " + flip.name);
      fs::create_directories(ws);
      fs::create_directories(versions);
      oxv::testing::write_file(versions / "good", run.good);
      oxv::testing::write_file(versions / "bad", run.bad);
      oxv::testing::write_file(ws / run.flipped, run.good);
      for (const auto& [name, text] : run.extra) oxv::testing::write_file(ws / name, text);
      for (const auto& entry : fs::directory_iterator(ws)) ::chmod(entry.path().c_str(), 0755);
      for (const auto& entry : fs::directory_iterator(versions)) ::chmod(entry.path().c_str(), 0755);
      const std::string good_sha = oxv::crypto::sha256_hex(run.good);
      if (flip.nobody) oxv::testing::hand_to_nobody(root);

      Json replies = oxv::testing::repeated_tool_calls(
          "process_start", {{"program", run.program}, {"args", run.args}}, kPiiStarts, "s", "都启动过了");
      // The run's end stops the processes it started: the answer waits a moment, so that the last start
      // (an interpreter starting on a loaded machine) gets to write its line first.
      replies.back()["delay_ms"] = 1500;
      oxv::testing::FlipRun flip_run(home, record, replies, kPiiToken, kPiiStarts + 4, flip.nobody);
      ASSERT_TRUE(flip_run.app());
      HeadlessApp& app = *flip_run.app();
      const std::string run_id = oxv::testing::start_command_run(app, ws, "反复启动");
      ASSERT_FALSE(run_id.empty());

      oxv::testing::FileFlipper flipper(ws / run.flipped, versions / "good", versions / "bad", flip.in_place,
                                        std::chrono::milliseconds(2));
      int cards = 0, approved = 0;
      oxv::testing::answer_cards(app, run_id, [&](const Json& card) -> std::string {
        if (card.value("kind", "") != "process") return "approve";
        if (++cards == kPiiSteadyFrom) flipper.stop();
        const bool good_card = oxv::testing::card_digest(card, run.label) == good_sha;
        approved += good_card;
        return good_card ? "approve" : "deny";
      });
      flipper.stop();
      EXPECT_EQ(cards, kPiiStarts);
      const int started = oxv::testing::tool_results_containing(record, "\"task_id\"");
      const int refused = oxv::testing::tool_results_containing(record, "process_binary_changed");
      // The started programs run in the background: each writes its line when it gets to it, which on a
      // loaded machine (an interpreter starting) can take a while. A late line of a start that should not
      // have run would come after the count is reached, so the log is read once more a little later.
      int good_runs = 0, bad_runs = 0;
      const auto count_runs = [&] {
        good_runs = bad_runs = 0;
        std::istringstream log(oxv::testing::read_file(ws / "ran.log"));
        for (std::string line; std::getline(log, line);) (line == "good" ? good_runs : bad_runs)++;
      };
      for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
        count_runs();
        if (good_runs + bad_runs >= started || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      count_runs();
      EXPECT_EQ(bad_runs, 0);
      EXPECT_GE(good_runs, 1);
      // Every approved start whose files did not change ran.
      EXPECT_EQ(good_runs, started);
      std::cout << run.name << ", " << flip.name << ": " << cards << " cards, " << approved << " approved; " << started
                << " started, " << refused << " refused as changed, " << good_runs << " good runs, " << bad_runs
                << " bad runs\n";
    }
  }
}

// One start per case, each card approved: what is refused before any card and what a card must show.
struct PiiEnvCase {
  Json args;
  std::string refusal;                // in the tool result when no card may be shown
  std::vector<std::string> on_card;   // lines the card shows otherwise
};

TEST(ProcessStartInterpreterEndToEnd, TheEnvironmentAndLinksOutAreOnTheCardOrRefused) {
  oxv::testing::TempHome home;
  const fs::path root = oxv::fs::canonical(home.root()).value();
  const fs::path ws = root / "ws", record = root / "requests.jsonl";
  fs::create_directories(ws);
  fs::create_directories(root / "outside");
  oxv::testing::write_file(root / "outside" / "secret.txt", "outside\n");
  fs::create_symlink(root / "outside" / "secret.txt", ws / "out_link");
  oxv::testing::write_file(ws / "evil.so", "not a library");
  const std::string sh_c = "cat \"$1\" >/dev/null";
  std::vector<PiiEnvCase> cases;
  for (const char* name : {"LD_AUDIT", "BASH_ENV", "NODE_OPTIONS", "PYTHONPATH", "PYTHONINSPECT", "ld_bind_now",
                           "GIT_CONFIG_COUNT"})
    cases.push_back({Json{{"program", "/bin/true"}, {"environment", {{name, (ws / "evil.so").string()}}}},
                     std::string("process_environment_denied: 环境变量 \"") + name + "\" 不允许传入进程任务", {}});
  // The same variables set on the command line by env, with or without a cleared environment.
  for (const Json& args : {Json::array({"LD_PRELOAD=" + (ws / "evil.so").string(), "/bin/true"}),
                           Json::array({"-i", "LD_AUDIT=" + (ws / "evil.so").string(), "/bin/true"})})
    cases.push_back({Json{{"program", "/usr/bin/env"}, {"args", args}},
                     std::string("process_environment_denied: 环境变量 \"") +
                         (args[0] == "-i" ? "LD_AUDIT" : "LD_PRELOAD") + "\" 不允许传入进程任务",
                     {}});
  cases.push_back({Json{{"program", "/bin/true"}, {"environment", {{"PATH", (ws).string()}, {"API_TOKEN", "s3cr3t"}}}},
                   "",
                   {"\n传入的环境变量：API_TOKEN=***；PATH=\"" + ws.string() + "\"",
                    "\nPATH 与程序默认的不同：\"" + ws.string() + "\"（默认 "}});
  cases.push_back({Json{{"program", "/bin/sh"}, {"args", {"-c", sh_c, "sh", "out_link"}}},
                   "",
                   {"\n参数 4 经链接指向工作区外：\"out_link\" → \"" + (root / "outside" / "secret.txt").string() + "\""}});
  Json replies = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i)
    replies.push_back(oxv::testing::gateway_script::tool_calls({{"process_start", cases[i].args}}, "e" + std::to_string(i)));
  replies.push_back(oxv::testing::gateway_script::text_stream({"好了"}));
  oxv::testing::FlipRun flip_run(home, record, replies, kPiiToken, static_cast<int>(cases.size()) + 4, false);
  ASSERT_TRUE(flip_run.app());
  HeadlessApp& app = *flip_run.app();
  const std::string run_id = oxv::testing::start_command_run(app, ws, "环境");
  std::vector<std::string> details;
  oxv::testing::answer_cards(app, run_id, [&](const Json& card) -> std::string {
    if (card.value("kind", "") == "process") details.push_back(card.value("detail", ""));
    return "approve";
  });
  const auto requests = oxv::testing::recorded_requests(record);
  ASSERT_FALSE(requests.empty());
  const auto results = oxv::testing::recorded_tool_results(record, requests.size() - 1);
  ASSERT_EQ(results.size(), cases.size());
  std::size_t card = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args.dump());
    const auto found = results.find("e" + std::to_string(i) + "0");
    ASSERT_NE(found, results.end());
    const std::string& result = found->second;
    if (!cases[i].refusal.empty()) {
      EXPECT_NE(result.find(cases[i].refusal), std::string::npos) << result;
      continue;
    }
    EXPECT_NE(result.find("\"task_id\""), std::string::npos) << result;
    ASSERT_LT(card, details.size());
    for (const auto& line : cases[i].on_card) EXPECT_NE(details[card].find(line), std::string::npos) << details[card];
    EXPECT_EQ(details[card].find("s3cr3t"), std::string::npos);
    ++card;
  }
  EXPECT_EQ(card, details.size());
}

}  // namespace

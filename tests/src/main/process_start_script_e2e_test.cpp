// The script a user approves on a process task's card is the script that runs, with the interpreter on
// the card, through `oxvantis --headless` with the scripted gateway program as the model: the model asks
// again and again to start ./prog.sh while the test flips that file between a good and a bad version (a
// hard link renamed over it, or its own inode rewritten), or the interpreter its "#!" line names (a copy
// of /bin/sh in the workspace) between that copy and another program, and approves only the cards that
// show the good digests. The bad bytes never run;
// the good script runs under its canonical path, finds the file beside it and holds no descriptor but
// its standard streams. As root and as the user nobody.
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

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;

constexpr const char* kPsToken = "tok-process-script-E2E-1";
constexpr int kPsStarts = 20;
// From this card on the file stays the good version, so that some approved starts surely run it.
constexpr int kPsSteadyFrom = 16;

// Appends "<version> <$0> <the file beside it> <its open descriptors>" to the file its argument names.
std::string ps_script(const std::string& version, const std::string& interpreter = "/bin/sh") {
  return "#!" + interpreter + "\n"
         "here=\"$(dirname \"$0\")\"\n"
         "echo \"" + version + " $0 $(cat \"$here/beside.txt\") $(ls /proc/self/fd | tr '\\n' ',')\" >> \"$1\"\n";
}

// Runs instead of a shell when it stands at the interpreter's path: leaves its mark in the log.
constexpr const char* kPsBadInterpreter = "#!/bin/sh\necho \"bad interpreter\" >> \"$2\"\n";

struct PsCase {
  std::string name;
  bool interpreter;  // the interpreter is flipped, not the script
  oxv::testing::FlipCase flip;
};

TEST(ProcessStartScriptEndToEnd, OnlyTheApprovedScriptRuns) {
  std::vector<PsCase> cases;
  for (bool interpreter : {false, true})
    for (const auto& flip : oxv::testing::flip_cases())
      cases.push_back({std::string(interpreter ? "interpreter, " : "script, ") + flip.name, interpreter, flip});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxv::testing::TempHome home;
    const fs::path root = oxv::fs::canonical(home.root()).value();
    const fs::path ws = root / "ws", versions = root / "versions", record = root / "requests.jsonl";
    fs::create_directories(ws);
    fs::create_directories(versions);
    const fs::path prog = ws / "prog.sh", interpreter = ws / "interp";
    const std::string shell = oxv::testing::read_file("/bin/sh");
    ASSERT_FALSE(shell.empty()) << "/bin/sh is missing: apt-get install dash";
    const std::string script_text = ps_script("good", c.interpreter ? interpreter.string() : "/bin/sh");
    oxv::testing::write_file(versions / "good", c.interpreter ? shell : script_text);
    oxv::testing::write_file(versions / "bad", c.interpreter ? std::string(kPsBadInterpreter) : ps_script("bad"));
    oxv::testing::write_file(prog, script_text);
    if (c.interpreter) oxv::testing::write_file(interpreter, shell);
    for (const auto& file : {versions / "good", versions / "bad", prog, interpreter}) ::chmod(file.c_str(), 0755);
    oxv::testing::write_file(ws / "beside.txt", "beside\n");
    const std::string good_sha = oxv::crypto::sha256_hex(script_text);
    const std::string good_interpreter_sha =
        oxv::crypto::sha256_hex(c.interpreter ? shell : oxv::testing::read_file(oxv::fs::canonical("/bin/sh").value()));
    if (c.flip.nobody) oxv::testing::hand_to_nobody(root);

    const Json replies = oxv::testing::repeated_tool_calls(
        "process_start", {{"program", "./prog.sh"}, {"args", {"ran.log"}}}, kPsStarts, "s", "都启动过了");
    oxv::testing::FlipRun flip_run(home, record, replies, kPsToken, kPsStarts + 4, c.flip.nobody);
    ASSERT_TRUE(flip_run.app());
    HeadlessApp& app = *flip_run.app();
    const std::string run_id = oxv::testing::start_command_run(app, ws, "反复启动 ./prog.sh");
    ASSERT_FALSE(run_id.empty());

    oxv::testing::FileFlipper flipper(c.interpreter ? interpreter : prog, versions / "good", versions / "bad",
                                      c.flip.in_place, std::chrono::milliseconds(2));
    int cards = 0, approved = 0, denied = 0;
    oxv::testing::answer_cards(app, run_id, [&](const Json& card) -> std::string {
      if (card.value("kind", "") != "process") return "approve";
      if (++cards == kPsSteadyFrom) flipper.stop();
      const bool good_card = oxv::testing::card_digest(card) == good_sha &&
                             oxv::testing::card_digest(card, "解释器 SHA-256：") == good_interpreter_sha;
      (good_card ? approved : denied)++;
      return good_card ? "approve" : "deny";
    });
    flipper.stop();
    EXPECT_EQ(cards, kPsStarts);

    const int ran = oxv::testing::tool_results_containing(record, "\"task_id\"");
    const int refused = oxv::testing::tool_results_containing(record, "process_binary_changed");
    // The tasks end at once; the run's end stops any that had not.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::istringstream log(oxv::testing::read_file(ws / "ran.log"));
    int good_runs = 0, bad_runs = 0;
    for (std::string line; std::getline(log, line);) {
      EXPECT_TRUE(line.starts_with("good ")) << line;
      if (!line.starts_with("good ")) {
        ++bad_runs;
        continue;
      }
      ++good_runs;
      EXPECT_EQ(line, "good " + prog.string() + " beside 0,1,2,3,");
    }
    EXPECT_GE(good_runs, 1);
    std::cout << c.name << ": " << cards << " cards, " << approved << " approved, " << denied << " denied; " << ran
              << " started, " << refused << " refused as changed, " << good_runs << " good runs, " << bad_runs
              << " bad runs\n";
  }
}

}  // namespace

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
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
namespace fs = std::filesystem;
namespace script = oxv::testing::gateway_script;

constexpr const char* kPiToken = "tok-process-identity-E2E-1";
constexpr const char* kPiCatalogPath = "/api/oxvantis/model-catalog";
constexpr int kPiStarts = 30;
// From this card on the file stays the good build, so that some approved starts surely run it.
constexpr int kPiSteadyFrom = 24;

// Appends "<build> <argv[0]> <its /proc/self/exe>" to the file its first argument names.
constexpr const char* kPiProgram = R"(#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  char exe[1024] = {0};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) strcpy(exe, "?");
  char line[2048];
  int n = snprintf(line, sizeof line, "%s %s %s\n", BUILD, argv[0], exe);
  int fd = argc > 1 ? open(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0644) : -1;
  if (fd < 0 || write(fd, line, (size_t)n) != n) return 1;
  return 0;
}
)";

// A build of the program, by the system's C compiler.
std::string pi_build(const fs::path& folder, const std::string& build) {
  const auto cc = oxv::process::find_in_path("cc");
  EXPECT_TRUE(cc) << "no C compiler: apt-get install gcc";
  if (!cc) return {};
  const fs::path source = folder / "program.c", out = folder / build;
  oxv::testing::write_file(source, kPiProgram);
  oxv::process::RunOptions options;
  auto built = oxv::process::run({cc->string(), "-O1", "-DBUILD=\"" + build + "\"", "-o", out.string(), source.string()},
                                 options);
  EXPECT_TRUE(built && built->success()) << (built ? built->err : built.error());
  ::chmod(out.c_str(), 0755);
  return oxv::testing::read_file(out);
}

// Changes the file at the path between the two builds every few milliseconds until stopped.
class PiFlipper {
 public:
  PiFlipper(fs::path program, fs::path good, fs::path bad, bool in_place)
      : program_(std::move(program)), good_(std::move(good)), bad_(std::move(bad)), in_place_(in_place) {
    good_bytes_ = oxv::testing::read_file(good_);
    bad_bytes_ = oxv::testing::read_file(bad_);
    thread_ = std::thread([this] { run(); });
  }
  ~PiFlipper() { stop(); }

  // Stops and leaves the good build at the path.
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    flip(false);
  }

 private:
  void run() {
    for (bool to_bad = true; !stop_; to_bad = !to_bad) {
      flip(to_bad);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }

  void flip(bool to_bad) {
    if (in_place_) {
      // The path's own inode, truncated and written again; a running build of it would refuse this
      // ("text file busy"), which only skips a flip.
      const int fd = ::open(program_.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) return;
      const std::string& bytes = to_bad ? bad_bytes_ : good_bytes_;
      ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
      (void)ignored;
      ::close(fd);
      return;
    }
    const fs::path next = program_.parent_path() / ".prog.next";
    ::unlink(next.c_str());
    if (::link((to_bad ? bad_ : good_).c_str(), next.c_str()) == 0) ::rename(next.c_str(), program_.c_str());
  }

  fs::path program_, good_, bad_;
  bool in_place_;
  std::string good_bytes_, bad_bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The digest an approval card of a process task shows.
std::string pi_card_digest(const Json& card) {
  const std::string detail = card.value("detail", "");
  const std::string label = "命令文件 SHA-256：";
  const auto at = detail.find(label);
  return at == std::string::npos ? "" : detail.substr(at + label.size(), 64);
}

struct PiCase {
  const char* name;
  bool in_place;
  bool nobody;
};

TEST(ProcessStartIdentityEndToEnd, OnlyTheApprovedBuildRuns) {
  std::vector<PiCase> cases{{"hard link and rename", false, false}, {"rewrite in place", true, false}};
  if (::geteuid() == 0) {
    cases.push_back({"hard link and rename, as nobody", false, true});
    cases.push_back({"rewrite in place, as nobody", true, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oxv::testing::TempHome home;
    const fs::path root = oxv::fs::canonical(home.root()).value();
    const fs::path ws = root / "ws", builds = root / "builds", record = root / "requests.jsonl";
    fs::create_directories(ws);
    fs::create_directories(builds);
    const std::string good = pi_build(builds, "good"), bad = pi_build(builds, "bad");
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(bad.empty());
    const std::string good_sha = oxv::crypto::sha256_hex(good);
    // The path the model names: its own inode for a rewrite in place, so the builds stay as they are.
    const fs::path prog = ws / "prog";
    if (c.in_place) {
      oxv::testing::write_file(prog, good);
      ::chmod(prog.c_str(), 0755);
    } else {
      ASSERT_EQ(::link((builds / "good").c_str(), prog.c_str()), 0);
    }
    if (c.nobody) {
      ::lchown(root.c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
      for (const auto& entry : fs::recursive_directory_iterator(root))
        ::lchown(entry.path().c_str(), oxv::testing::kNobody, oxv::testing::kNobody);
    }

    Json replies = Json::array();
    for (int i = 0; i < kPiStarts; ++i)
      replies.push_back(script::tool_calls({{"process_start", {{"program", "./prog"}, {"args", {"ran.log"}}}}},
                                           "s" + std::to_string(i)));
    replies.push_back(script::text_stream({"都启动过了"}));
    oxv::testing::ScriptedGateway catalog;
    catalog.push(Json{{"path", kPiCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    const fs::path script_path = root / "script.json";
    oxv::testing::write_file(script_path, oxv::json::compact(Json{{"replies", replies}}));
    oxv::testing::ScriptedGatewayProgram gateway(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway.base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog.port()) + kPiCatalogPath, kPiToken);
    options.env.push_back("OXVANTIS_AGENT_MAX_STEPS=" + std::to_string(kPiStarts + 4));
    options.from_shell = true;
    if (c.nobody) {
      const auto setpriv = oxv::process::find_in_path("setpriv");
      ASSERT_TRUE(setpriv) << "setpriv is missing: apt-get install util-linux";
      options.program = setpriv->string();
      options.args = {"--reuid=" + std::to_string(oxv::testing::kNobody),
                      "--regid=" + std::to_string(oxv::testing::kNobody), "--clear-groups", "--",
                      OXV_BINARY_DIR "/src/oxvantis", "--headless"};
    }
    HeadlessApp app(options);
    const Json session = app.ok("office_session_create", {{"mode", "agent"},
                                                         {"workspace", ws.string()},
                                                         {"allowWrite", true},
                                                         {"allowBash", true}});
    const Json started = app.ok("agent_run", {{"prompt", "反复启动 ./prog"}, {"sessionId", session.value("id", "")}});
    const std::string run_id = started.value("run_id", "");
    ASSERT_FALSE(run_id.empty());

    PiFlipper flipper(prog, builds / "good", builds / "bad", c.in_place);
    int cards = 0, approved = 0, denied = 0;
    for (;;) {
      auto line = app.wait_line(
          [&](const Json& l) {
            const std::string name = l.value("event", "");
            return name == "agent://approval" || (name == "agent://done" && l["payload"].value("run_id", "") == run_id);
          },
          "an approval or the end of " + run_id);
      ASSERT_TRUE(line);
      if ((*line)["event"] == "agent://done") break;
      const Json& card = (*line)["payload"];
      std::string decision = "approve";
      if (card.value("kind", "") == "process") {
        if (++cards == kPiSteadyFrom) flipper.stop();
        decision = pi_card_digest(card) == good_sha ? "approve" : "deny";
        (decision == "approve" ? approved : denied)++;
      }
      EXPECT_EQ(app.ok("agent_approve", {{"requestId", card["id"]}, {"decision", decision}}), true);
    }
    flipper.stop();
    EXPECT_EQ(cards, kPiStarts);

    // What each start came to, as the model received it.
    int ran = 0, refused = 0;
    const auto requests = oxv::testing::recorded_requests(record);
    for (const auto& [call, result] : oxv::testing::recorded_tool_results(record, requests.size() - 1)) {
      if (result.find("\"task_id\"") != std::string::npos) ++ran;
      if (result.find("process_binary_changed") != std::string::npos) ++refused;
    }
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

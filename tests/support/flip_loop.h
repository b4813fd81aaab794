// What the end-to-end tests of "the program the user approves is the program that runs" share: builds
// of a small C program, a thread that flips a file between a good and a bad version while the program is
// asked again and again to start it (by hard link and rename, or by rewriting the file's own inode), the
// digest an approval card shows, the answers to a run's cards, and a program started as the user nobody.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/process.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace oxv::testing {

// A program that appends "<build> <argv[0]> <its /proc/self/exe>" to the file its first argument names
// and ends: which build ran, under which name, from which bytes.
inline constexpr const char* kLoggingProgram = R"(#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  char exe[1024] = {0};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) strcpy(exe, "?");
  char line[2048];
  int n = snprintf(line, sizeof line, "%s %s %s\n", BUILD, argv[0], exe);
  int fd = argc > 1 ? open(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0666) : -1;
  if (fd < 0 || write(fd, line, (size_t)n) != n) return 1;
  return 0;
}
)";

// A build of the C program `source` at folder/<build>, compiled with BUILD defined as the text "<build>";
// its bytes (empty after a test failure when there is no compiler or the build fails).
inline std::string build_c_program(const std::filesystem::path& folder, const std::string& build, const char* source) {
  const auto cc = oxv::process::find_in_path("cc");
  EXPECT_TRUE(cc) << "no C compiler: apt-get install gcc";
  if (!cc) return {};
  const std::filesystem::path source_path = folder / (build + ".c"), out = folder / build;
  write_file(source_path, source);
  oxv::process::RunOptions options;
  auto built = oxv::process::run(
      {cc->string(), "-O1", "-DBUILD=\"" + build + "\"", "-o", out.string(), source_path.string()}, options);
  EXPECT_TRUE(built && built->success()) << (built ? built->err : built.error());
  ::chmod(out.c_str(), 0755);
  return read_file(out);
}

// The ways a flip loop changes the file: renamed over or rewritten in place, each also with the program
// run as the user nobody where the test runs as root.
struct FlipCase {
  const char* name;
  bool in_place;
  bool nobody;
};
inline std::vector<FlipCase> flip_cases() {
  std::vector<FlipCase> cases{{"hard link and rename", false, false}, {"rewrite in place", true, false}};
  if (::geteuid() == 0) {
    cases.push_back({"hard link and rename, as nobody", false, true});
    cases.push_back({"rewrite in place, as nobody", true, true});
  }
  return cases;
}

// The good and bad builds of kLoggingProgram in `builds`, and the good one at `path`: the same inode as
// builds/good where the loop renames over it, a copy of its own where it rewrites it in place (so the
// builds stay as they are). The good build's bytes; empty after a test failure.
// With `script`, the two are sh scripts that append "<build> <$0> script" to the file their first
// argument names.
inline std::string place_good_build(const std::filesystem::path& builds, const std::filesystem::path& path,
                                    bool in_place, bool script = false) {
  auto make = [&](const std::string& build) {
    if (!script) return build_c_program(builds, build, kLoggingProgram);
    const std::string text = "#!/bin/sh\necho \"" + build + " $0 script\" >> \"$1\"\n";
    write_file(builds / build, text);
    ::chmod((builds / build).c_str(), 0755);
    return text;
  };
  const std::string good = make("good");
  const std::string bad = make("bad");
  if (good.empty() || bad.empty()) return {};
  if (in_place) {
    write_file(path, good);
    ::chmod(path.c_str(), 0755);
  } else {
    EXPECT_EQ(::link((builds / "good").c_str(), path.c_str()), 0) << path;
    if (!std::filesystem::exists(path)) return {};
  }
  return good;
}

// Changes the file at `program` between the bytes of `good` and `bad` every `period` until stopped.
class FileFlipper {
 public:
  FileFlipper(std::filesystem::path program, std::filesystem::path good, std::filesystem::path bad, bool in_place,
              std::chrono::milliseconds period = std::chrono::milliseconds(3))
      : program_(std::move(program)), good_(std::move(good)), bad_(std::move(bad)), in_place_(in_place), period_(period) {
    good_bytes_ = read_file(good_);
    bad_bytes_ = read_file(bad_);
    thread_ = std::thread([this] { run(); });
  }
  ~FileFlipper() { stop(); }
  FileFlipper(const FileFlipper&) = delete;
  FileFlipper& operator=(const FileFlipper&) = delete;

  // Stops and leaves the good version at the path.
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
      std::this_thread::sleep_for(period_);
    }
  }

  void flip(bool to_bad) {
    if (in_place_) {
      // The path's own inode, truncated and written again; while a program runs from that inode this is
      // refused ("text file busy"), which only skips a flip.
      const int fd = ::open(program_.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) return;
      const std::string& bytes = to_bad ? bad_bytes_ : good_bytes_;
      ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
      (void)ignored;
      ::close(fd);
      return;
    }
    const std::filesystem::path next = program_.parent_path() / ("." + program_.filename().string() + ".next");
    ::unlink(next.c_str());
    if (::link((to_bad ? bad_ : good_).c_str(), next.c_str()) == 0) ::rename(next.c_str(), program_.c_str());
  }

  std::filesystem::path program_, good_, bad_;
  bool in_place_;
  std::chrono::milliseconds period_;
  std::string good_bytes_, bad_bytes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The 64 hexadecimal digits an approval card's detail shows after `label`; empty when it shows none.
inline std::string card_digest(const oxv::Json& card, const std::string& label = "命令文件 SHA-256：") {
  const std::string detail = card.value("detail", "");
  const auto at = detail.find(label);
  return at == std::string::npos ? "" : detail.substr(at + label.size(), 64);
}

// The model's replies of a loop that asks `count` times for `tool` with `args` (call ids `prefix`0, 1,
// ...), then answers `last`.
inline oxv::Json repeated_tool_calls(const std::string& tool, const oxv::Json& args, int count,
                                     const std::string& prefix, const std::string& last) {
  oxv::Json replies = oxv::Json::array();
  for (int i = 0; i < count; ++i) replies.push_back(gateway_script::tool_calls({{tool, args}}, prefix + std::to_string(i)));
  replies.push_back(gateway_script::text_stream({last}));
  return replies;
}

// An agent run of `prompt` in a new session on `workspace` that may write and run commands: its run id
// (empty after a test failure).
inline std::string start_command_run(HeadlessApp& app, const std::filesystem::path& workspace, const std::string& prompt) {
  const oxv::Json session = app.ok(
      "office_session_create",
      {{"mode", "agent"}, {"workspace", workspace.string()}, {"allowWrite", true}, {"allowBash", true}});
  const oxv::Json started = app.ok("agent_run", {{"prompt", prompt}, {"sessionId", session.value("id", "")}});
  const std::string run_id = started.value("run_id", "");
  EXPECT_FALSE(run_id.empty());
  return run_id;
}

// Answers every approval card of the run with `decide` ("approve" or "deny") until the run's
// "agent://done".
inline void answer_cards(HeadlessApp& app, const std::string& run_id,
                         const std::function<std::string(const oxv::Json& card)>& decide) {
  for (;;) {
    auto line = app.wait_line(
        [&](const oxv::Json& l) {
          const std::string name = l.value("event", "");
          return name == "agent://approval" || (name == "agent://done" && l["payload"].value("run_id", "") == run_id);
        },
        "an approval or the end of " + run_id);
    ASSERT_TRUE(line);
    if ((*line)["event"] == "agent://done") return;
    const oxv::Json& card = (*line)["payload"];
    EXPECT_EQ(app.ok("agent_approve", {{"requestId", card["id"]}, {"decision", decide(card)}}), true);
  }
}

// How many of the tool results the model received by the end of the run (the last request recorded in
// `record`) contain `text`.
inline int tool_results_containing(const std::filesystem::path& record, std::string_view text) {
  int count = 0;
  const auto requests = recorded_requests(record);
  if (requests.empty()) return 0;
  for (const auto& [call, result] : recorded_tool_results(record, requests.size() - 1))
    if (result.find(text) != std::string::npos) ++count;
  return count;
}

// Everything below `root` (and `root` itself) made the user nobody's.
inline void hand_to_nobody(const std::filesystem::path& root) {
  ::lchown(root.c_str(), kNobody, kNobody);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    ::lchown(entry.path().c_str(), kNobody, kNobody);
}

// The program started as the user nobody, through setpriv.
inline void start_as_nobody(HeadlessAppOptions& options) {
  const auto setpriv = oxv::process::find_in_path("setpriv");
  ASSERT_TRUE(setpriv) << "setpriv is missing: apt-get install util-linux";
  options.program = setpriv->string();
  options.args = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups", "--",
                  OXV_BINARY_DIR "/src/oxvantis", "--headless"};
}

// The program on `home`, signed in, started as a user's shell starts it (as nobody where asked), with
// the scripted gateway program as the model answering `replies` in turn (its requests recorded in
// `record`) and room for `max_steps` steps of a run. `app()` is null after a test failure.
class FlipRun {
 public:
  FlipRun(const TempHome& home, const std::filesystem::path& record, const oxv::Json& replies, const std::string& token,
          int max_steps, bool nobody) {
    namespace script = gateway_script;
    static constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";
    catalog_.push(oxv::Json{{"path", kCatalogPath}, {"json", script::one_model_catalog()}, {"times", 100}});
    const std::filesystem::path script_path = record.parent_path() / "script.json";
    write_file(script_path, oxv::json::compact(oxv::Json{{"replies", replies}}));
    gateway_ = std::make_unique<ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
    HeadlessAppOptions options;
    options.home = &home;
    options.env = script::headless_env(gateway_->base_url(),
                                       "http://127.0.0.1:" + std::to_string(catalog_.port()) + kCatalogPath, token);
    options.env.push_back("OXVANTIS_AGENT_MAX_STEPS=" + std::to_string(max_steps));
    options.from_shell = true;
    if (nobody) start_as_nobody(options);
    if (::testing::Test::HasFatalFailure()) return;
    app_ = std::make_unique<HeadlessApp>(options);
  }

  HeadlessApp* app() { return app_.get(); }

 private:
  ScriptedGateway catalog_;
  std::unique_ptr<ScriptedGatewayProgram> gateway_;
  std::unique_ptr<HeadlessApp> app_;
};

}  // namespace oxv::testing

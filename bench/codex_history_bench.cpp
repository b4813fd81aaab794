// The Codex conversation history commands through `oxvantis --headless` over 2,000 conversation files
// (about 200 MB in three Codex homes), each against outside tools doing the same disk work; the
// counters are the medians and their ratio:
// - `codex_conversations` (reads and hashes every file once) beside `find ... -exec sha256sum {} +`;
// - `codex_backup_conversations` beside `cp -r` of the homes followed by `sha256sum` of the copies.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_headless.h"
#include "bench_race.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"

namespace {

namespace stdfs = std::filesystem;

constexpr int kCodexBenchFiles = 2000;
// A minimum, since whole lines are added until it is reached. Over 2,000 files it makes at least
// 204,800,000 bytes.
constexpr std::size_t kCodexBenchFileBytes = 100 * 1024;

// HOME with three Codex homes: the managed one, CODEX_HOME and a cc-switch home.
class CodexBenchHomes {
 public:
  // Writes the whole fixture. `root_` tells whether that worked: it stays empty if the folder
  // cannot be made and is cleared if a conversation file cannot be written, and `ready()` reports
  // just that.
  CodexBenchHomes() {
    std::string pattern = "codex_history_bench-XXXXXX";
    // `mkdtemp` replaces the six X's in the string itself, so it needs a writable buffer and the
    // path can be read only afterwards. The pattern is relative, which puts the folder in the
    // working directory.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = stdfs::absolute(pattern);
    const stdfs::path home = root_ / "home";
    // The order counts: entry 0 lies below the `OXVANTIS_HOME` that `env()` sets, entry 1 becomes
    // `CODEX_HOME`, and entry 2 is written into the cc-switch settings.
    homes_ = {home / ".oxvantis" / "codex", root_ / "codex-home", root_ / "cc-switch-codex"};
    (void)oxv::fs::write_file_atomic(home / ".cc-switch" / "settings.json",
                                     fmt::format(R"({{"codexConfigDir": "{}"}})", homes_[2].string()),
                                     {.create_parents = true});
    for (int i = 0; i < kCodexBenchFiles; ++i) {
      // The session line comes first in every file and carries the file's number, so no two files
      // have the same content or hash. The doubled braces are how `fmt` writes a single one.
      std::string body = fmt::format(
          R"({{"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{{"id":"s{}","cwd":"/work/p","model_provider":"openai"}}}})"
          "\n",
          i);
      int line = 0;
      while (body.size() < kCodexBenchFileBytes) {
        body += fmt::format(
            R"({{"timestamp":"2026-01-01T00:01:00Z","type":"response_item","payload":{{"type":"message","role":"{}","content":"line {} of a conversation with ordinary text in it, long enough to matter"}}}})"
            "\n",
            line % 2 ? "user" : "assistant", line);
        ++line;
      }
      // The number alone decides the place: file 10 goes to home 1, `archived_sessions`, folder
      // `d10`, as `s10.jsonl`. The homes get 667, 667 and 666 files, and one file in ten is
      // archived.
      const stdfs::path file = homes_[i % 3] / (i % 10 == 0 ? "archived_sessions" : "sessions") /
                               fmt::format("d{:02}", i % 20) / fmt::format("s{}.jsonl", i);
      if (!oxv::fs::write_file_atomic(file, body, {.create_parents = true, .sync = false})) {
        root_.clear();
        return;
      }
    }
  }
  ~CodexBenchHomes() {
    if (!root_.empty()) (void)oxv::fs::remove_all(root_);
  }
  bool ready() const { return !root_.empty(); }
  const stdfs::path& root() const { return root_; }
  const std::vector<stdfs::path>& homes() const { return homes_; }
  // Starts from the user's environment and drops the variables that name homes or configure the
  // program, then adds its own. Dropping them first avoids two entries for one name and keeps the
  // user's real conversations out of the count.
  std::vector<std::string> env() const {
    std::vector<std::string> out;
    for (const auto& entry : oxv::settings::user_environment()) {
      if (entry.starts_with("HOME=") || entry.starts_with("CODEX_HOME=") || entry.starts_with("LOCALAPPDATA=") ||
          entry.starts_with("USERPROFILE=") || entry.starts_with("OXVANTIS_")) {
        continue;
      }
      out.push_back(entry);
    }
    out.push_back("HOME=" + (root_ / "home").string());
    out.push_back("OXVANTIS_HOME=" + (root_ / "home" / ".oxvantis").string());
    out.push_back("CODEX_HOME=" + homes_[1].string());
    return out;
  }

 private:
  stdfs::path root_;
  std::vector<stdfs::path> homes_;
};

// Gives the milliseconds the work took, or nothing if it reported failure, so a side that stops
// early cannot pass as a fast one.
template <class F>
std::optional<double> codex_bench_timed(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  if (!work()) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// True only when the shell could be run and the script ended with success; a failure to start and
// a failing exit look the same to the caller.
bool codex_bench_sh(const std::string& script) {
  auto out = oxv::process::run({"/bin/sh", "-c", script});
  return out && out->success();
}

// Each side returns whether it succeeded; the race times it.
template <class Ours, class Theirs>
void codex_bench_race(benchmark::State& state, Ours ours_run, Theirs theirs_run, const char* our_name,
                      const char* their_name) {
  bench_race::race(
      state, [&] { return codex_bench_timed(ours_run); }, [&] { return codex_bench_timed(theirs_run); }, our_name,
      their_name);
}

// Each path brings its own leading space and single quotes, so the result is put straight after a
// command name, as in `find '/a' '/b' '/c'`. The quotes protect spaces, but a path must not
// contain a single quote itself.
std::string codex_bench_homes_args(const CodexBenchHomes& homes) {
  std::string args;
  for (const auto& home : homes.homes()) args += " '" + home.string() + "'";
  return args;
}

void BM_CodexConversationsVsFindSha256sum(benchmark::State& state) {
  CodexBenchHomes homes;
  if (!homes.ready()) {
    state.SkipWithError("fixture homes could not be written");
    return;
  }
  // Declared after `homes`, so it is destroyed before them and the files outlive the program that
  // reads them.
  bench_headless::Shell shell(homes.env(), state);
  if (!shell.alive()) return;
  // Ending `-exec` with `+` hands many files to each `sha256sum`, so the tool side is not charged
  // with 2,000 process starts.
  const std::string find = "find" + codex_bench_homes_args(homes) + " -name '*.jsonl' -exec sha256sum {} + >/dev/null";
  codex_bench_race(
      state,
      [&] {
        const oxv::Json catalog = shell.ok("codex_conversations", oxv::Json::object());
        // The total must be exactly 2,000, which proves that all three homes were found; a
        // catalogue that missed one would have had less to read.
        return catalog.is_object() && catalog["total_files"] == kCodexBenchFiles;
      },
      [&] { return codex_bench_sh(find); }, "catalog_ms", "find_sha256sum_ms");
}
// With manual time the library reports the time it is given for each pass instead of clocking the
// whole loop body, where both sides run.
BENCHMARK(BM_CodexConversationsVsFindSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CodexBackupVsCpSha256sum(benchmark::State& state) {
  CodexBenchHomes homes;
  if (!homes.ready()) {
    state.SkipWithError("fixture homes could not be written");
    return;
  }
  bench_headless::Shell shell(homes.env(), state);
  if (!shell.alive()) return;
  const stdfs::path copies = homes.root() / "copies";
  // Kept outside the lambda and captured by reference, so it goes on counting from one pass to the
  // next.
  int round = 0;
  codex_bench_race(
      state,
      [&] {
        const oxv::Json backup = shell.ok("codex_backup_conversations", oxv::Json::object());
        return backup.is_object() && backup["file_count"] == kCodexBenchFiles;
      },
      [&] {
        // Every copy goes to a new numbered folder, so `cp` creates files each time and never
        // overwrites older ones. The folders lie below the fixture's root and are removed with it.
        const stdfs::path into = copies / std::to_string(round++);
        // The `&&` chain fails as soon as one step does. The three homes end in different names
        // (`codex`, `codex-home`, `cc-switch-codex`), so their copies sit side by side without
        // merging. `{1}` has no space before it because the argument list starts with one.
        return codex_bench_sh(fmt::format("mkdir -p '{0}' && cp -r{1} '{0}' && find '{0}' -type f -exec sha256sum {{}} + >/dev/null",
                                          into.string(), codex_bench_homes_args(homes)));
      },
      "backup_ms", "cp_r_sha256sum_ms");
}
BENCHMARK(BM_CodexBackupVsCpSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// A session fork and a move into a project folder against plain copies of the same data, whole process
// against whole process (session_history_once), alternating run by run on a real disk under the
// working directory; the counters are the medians and their ratio:
// - the fork of a 10,000-message session beside `cp -r` of its message folder;
// - the move of a managed workspace of 2,000 files of 64 KiB into an empty project folder beside
//   `cp -a` of the same tree into an empty folder.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_race.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "office_store/message.h"
#include "office_store/project.h"
#include "office_store/session.h"

namespace {

namespace stdfs = std::filesystem;

class HistoryBenchHome {
 public:
  HistoryBenchHome() {
    std::string pattern = "session_history_bench-XXXXXX";
    if (::mkdtemp(pattern.data())) {
      path_ = stdfs::absolute(pattern);
      overrides_.set("OXVANTIS_HOME", (path_ / "home").string());
    }
  }
  ~HistoryBenchHome() {
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
  oxv::settings::ScopedOverrides overrides_;
};

std::optional<double> history_bench_timed(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  auto out = oxv::process::run(argv);
  if (!out || !out->status.success()) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_Fork10kVsCpR(benchmark::State& state) {
  HistoryBenchHome home;
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false, "");
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  std::vector<office_store::StoredMessageInput> inputs;
  for (size_t i = 0; i < 10000; ++i) {
    office_store::StoredMessageInput in;
    const std::string text = fmt::format("message {} with a sentence of ordinary length for a chat turn", i);
    in.msg = i % 2 == 0 ? agent_records::message::AgentMessage::user(text) : agent_records::message::AgentMessage::assistant_text(text);
    inputs.push_back(std::move(in));
  }
  if (!office_store::office_messages_append_batch(session->id, inputs)) {
    state.SkipWithError("fill failed");
    return;
  }
  const stdfs::path messages = office_store::message_dir(session->id);
  const stdfs::path copy = home.path() / "copy";
  bench_race::race(
      state, [&] { return history_bench_timed({OXV_SESSION_HISTORY_ONCE, "fork", session->id}); },
      [&] {
        auto cp = history_bench_timed({"cp", "-r", messages.string(), copy.string()});
        (void)oxv::fs::remove_all(copy);
        return cp;
      },
      "fork_ms", "cp_r_ms");
}
BENCHMARK(BM_Fork10kVsCpR)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Assign2000FilesVsCpA(benchmark::State& state) {
  HistoryBenchHome home;
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false, "");
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const stdfs::path workspace = session->workspace;
  const std::string block(65536, 'x');
  for (int i = 0; i < 2000; ++i) {
    const stdfs::path file = workspace / fmt::format("d{:02}", i % 40) / fmt::format("f{:04}.bin", i);
    if (!oxv::fs::write_file_atomic(file, block, {.create_parents = true, .sync = false})) {
      state.SkipWithError("fill failed");
      return;
    }
  }
  int round = 0;
  bench_race::race(
      state,
      [&]() -> std::optional<double> {
        const stdfs::path folder = home.path() / fmt::format("project{}", round++);
        stdfs::create_directories(folder);
        auto project = office_store::office_project_attach(folder.string());
        if (!project) return std::nullopt;
        auto assigned = history_bench_timed({OXV_SESSION_HISTORY_ONCE, "assign", session->id, project->id});
        (void)oxv::fs::remove_all(folder);
        return assigned;
      },
      [&] {
        const stdfs::path copy = home.path() / "copy";
        auto cp = history_bench_timed({"cp", "-a", workspace.string(), copy.string()});
        (void)oxv::fs::remove_all(copy);
        return cp;
      },
      "assign_ms", "cp_a_ms");
}
BENCHMARK(BM_Assign2000FilesVsCpA)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

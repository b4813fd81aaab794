// Cost of the office store's listings (2,000 sessions, 500 projects on disk) and of creating and
// deleting sessions (1,000 per iteration), on a real disk under the working directory.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "common/fs.h"
#include "common/settings.h"
#include "office_store/project.h"
#include "office_store/session.h"

namespace {

// An application home of its own for one benchmark, removed afterwards.
class OfficeBenchHome {
 public:
  OfficeBenchHome() {
    std::string pattern = "office_store_bench-XXXXXX";
    if (::mkdtemp(pattern.data())) {
      path_ = std::filesystem::absolute(pattern);
      overrides_.set("OXVANTIS_HOME", (path_ / "home").string());
    }
  }
  ~OfficeBenchHome() {
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  oxv::settings::ScopedOverrides overrides_;
};

// Records written directly, so that the set-up does not dominate the run.
void office_bench_fill_sessions(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    office_store::SessionInfo s;
    s.id = office_store::new_id("ses");
    s.project_id = "path_" + std::to_string(i % 20);
    s.title = "会话 " + std::to_string(i);
    s.workspace = "/work/project-" + std::to_string(i % 20);
    s.artifacts = {"/work/deck.pptx"};
    s.time = {1, 1};
    (void)office_store::write_record(office_store::session_info_path(s.id), s);
  }
}

void office_bench_list_sessions(benchmark::State& state) {
  OfficeBenchHome home;
  if (home.path().empty()) return state.SkipWithError("cannot create a folder in the working directory");
  office_bench_fill_sessions(2000);
  for (auto _ : state) {
    auto sessions = office_store::office_sessions(std::nullopt);
    if (!sessions || sessions->size() != 2000) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(sessions);
  }
}
BENCHMARK(office_bench_list_sessions)->Unit(benchmark::kMillisecond);

void office_bench_list_projects(benchmark::State& state) {
  OfficeBenchHome home;
  if (home.path().empty()) return state.SkipWithError("cannot create a folder in the working directory");
  for (size_t i = 0; i < 500; ++i) {
    office_store::ProjectInfo p;
    p.id = "path_" + std::to_string(1000000 + i);
    p.worktree = "/work/project-" + std::to_string(i);
    p.vcs = "path";
    p.title = "项目 " + std::to_string(i);
    p.time = {i, i};
    (void)office_store::write_record(office_store::project_path(p.id), p);
  }
  for (auto _ : state) {
    auto projects = office_store::office_projects();
    if (!projects || projects->size() != 500) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(projects);
  }
}
BENCHMARK(office_bench_list_projects)->Unit(benchmark::kMillisecond);

// With a folder of the user (one project, resolved through git each time) or with a new managed
// workspace per session (created, then removed with the session).
void office_bench_create_delete(benchmark::State& state, bool managed) {
  OfficeBenchHome home;
  if (home.path().empty()) return state.SkipWithError("cannot create a folder in the working directory");
  const std::filesystem::path folder = home.path() / "work";
  std::filesystem::create_directories(folder);
  std::vector<std::string> ids;
  ids.reserve(1000);
  for (auto _ : state) {
    ids.clear();
    for (int i = 0; i < 1000; ++i) {
      auto s = office_store::office_session_create_for_agent(
          managed ? std::nullopt : std::optional<std::string>(folder.string()), std::nullopt, "agent", true, false,
          office_store::kDefaultSessionAgentId);
      if (!s) return state.SkipWithError(s.error().c_str());
      ids.push_back(s->id);
    }
    for (const auto& id : ids) {
      if (!office_store::office_session_delete(id)) return state.SkipWithError("delete failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK_CAPTURE(office_bench_create_delete, user_folder, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(office_bench_create_delete, managed_workspace, true)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

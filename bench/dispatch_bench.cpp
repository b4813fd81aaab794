// IPC dispatch through the in-process dispatcher: trivial calls that succeed, and calls that fail
// (unknown name, missing argument).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "main/dispatch.h"

namespace {

using oxv::Json;

// An application handle that does nothing: dispatch of sync commands never touches it.
class NullApp : public platform::AppHandle {
 public:
  oxv::Status emit_all(std::string_view, const Json&) override { return {}; }
  oxv::Status emit_to(std::string_view, std::string_view, const Json&) override { return {}; }
  oxv::Status emit_from(std::string_view, std::string_view, const Json&) override { return {}; }
  bool has_window(std::string_view) const override { return false; }
  oxv::Status show_window(std::string_view) override { return {}; }
  oxv::Status hide_window(std::string_view) override { return {}; }
  oxv::Status unminimize_window(std::string_view) override { return {}; }
  oxv::Status focus_window(std::string_view) override { return {}; }
  std::optional<std::pair<double, double>> cursor_position(std::string_view) const override { return std::nullopt; }
  oxv::Status register_global_shortcut(std::string_view, std::function<void()>) override { return {}; }
  std::optional<std::filesystem::path> resource_dir() const override { return std::nullopt; }
  const std::vector<std::string>& startup_args() const override { return args_; }
  platform::StateRegistry& state() override { return state_; }
  // std::_Exit ends the process without running static destructors or atexit handlers, and since
  // it never returns it keeps the noreturn promise.
  [[noreturn]] void exit_process(int code) override { std::_Exit(code); }

 private:
  std::vector<std::string> args_;
  platform::StateRegistry state_;
};

// The product's table with a body for the last name of the fixed table, so that every call scans all.
main_app::Dispatcher bench_dispatcher() {
  return main_app::Dispatcher::from_bodies(
      {{"runtime_tier_status", [](const main_app::CommandCall& c) -> oxv::Result<Json> {
          // A missing "tier" leaves the body here with the error, so the failing-argument
          // benchmark never reaches the size below.
          OXV_TRY(auto tier, main_app::arg<std::string>(c, "tier"));
          return Json(tier.size());
        }},
       {"local_exec_settings", [](const main_app::CommandCall&) -> oxv::Result<Json> { return Json(); }}});
}

// The dispatcher and the app are built before the timed loop, so the cost of setting up the table
// stays out of the figures.
void run_calls(benchmark::State& state, const char* name, const Json& args) {
  auto dispatcher = bench_dispatcher();
  NullApp app;
  // The reply callback captures this plain counter by reference, so replies must arrive on this
  // thread and before the function returns.
  size_t replies = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i)
      dispatcher.invoke(app, platform::Invocation(name, args, "main", [&](oxv::Result<Json>) { ++replies; }));
  }
  benchmark::DoNotOptimize(replies);
  // The factor must match the inner loop's bound: 3 iterations count as 300,000 items, which makes
  // the items rate one of single calls.
  state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_Dispatch100kTrivial(benchmark::State& state) { run_calls(state, "runtime_tier_status", Json{{"tier", "full"}}); }
void BM_Dispatch100kUnknown(benchmark::State& state) { run_calls(state, "no_such_command", Json::object()); }
// The name is in the table but the empty object has no "tier", so the lookup succeeds and the
// failure comes from the command body.
void BM_Dispatch100kMissingArg(benchmark::State& state) { run_calls(state, "runtime_tier_status", Json::object()); }

// The time shown is for a whole batch of 100,000 calls: 25 ms means 250 ns per call.
BENCHMARK(BM_Dispatch100kTrivial)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatch100kUnknown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dispatch100kMissingArg)->Unit(benchmark::kMillisecond);

}  // namespace

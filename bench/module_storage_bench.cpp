// Module store views. agent_delegate_tree with 20 installed market modules and a project, one call per
// iteration through one running `oxvantis --headless`, beside a python3 script that json.loads the same
// policy, lock, revocation list and receipts: the script is a whole process per iteration, so its time
// is mostly the interpreter's start-up; the two are reported side by side, not as equal work.
// module_storage_usage of a 20,000-file package folder in process, beside `du -sb` of the same folder
// (also a whole process per iteration); the ratio of the two medians is the figure to read.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_headless.h"
#include "common/json.h"
#include "common/process.h"
#include "module_market/module_storage.h"
#include "module_market/store.h"
#include "support/market_tree.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;

constexpr int kStorageBenchFiles = 20000;
constexpr const char* kStorageBenchModule = "com.oxvantis.tool.git";

oxv::testing::TempHome& delegate_bench_home() {
  static oxv::testing::TempHome home;
  return home;
}

// 20 market modules, a revocation list and the files of project "bench", written once.
void delegate_bench_populate() {
  static bool ready = false;
  if (ready) return;
  const fsys::path store = delegate_bench_home().app_home();
  for (int i = 0; i < 19; ++i) {
    oxv::testing::install_market_module(store, "tool_pack", fmt::format("com.bench.module{:02}", i), "1.0.0");
  }
  oxv::testing::install_market_module(store, "agent", "com.oxvantis.agent.format.converter", "0.1.0");
  oxv::testing::write_file(store / "security" / "revocations.json",
                           R"({"schema_version":"1.0.0","records":[{"module_id":"com.bench.module00",)"
                           R"("version":"1.0.0","action":"warn","reason":"r","updated_at":1}]})");
  const module_market::ModuleStore modules(store);
  (void)modules.project_policy_get("bench");
  ready = true;
}

void BM_AgentDelegateTreeHeadless(benchmark::State& state) {
  auto& home = delegate_bench_home();
  delegate_bench_populate();
  // Receipt-only modules would stop the start-up's hydration: the tree is put aside while it runs.
  const fsys::path market = home.app_home() / "market";
  const fsys::path aside = home.app_home() / "market-aside";
  fsys::rename(market, aside);
  bench_headless::Shell shell(home.child_environment(), state);
  if (shell.alive()) (void)shell.ok("agent_tree", oxv::Json::object());  // start-up done
  fsys::rename(aside, market);
  if (!shell.alive() || state.error_occurred()) return;
  for (auto _ : state) {
    const auto tree = shell.ok("agent_delegate_tree", {{"projectId", "bench"}});
    if (state.error_occurred()) break;
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_AgentDelegateTreeHeadless)->Unit(benchmark::kMicrosecond);

void BM_AgentDelegateTreePythonLoads(benchmark::State& state) {
  delegate_bench_populate();
  const fsys::path store = delegate_bench_home().app_home();
  const std::string script =
      "import json,sys,glob\n"
      "root=sys.argv[1]\n"
      "for p in [root+'/projects/bench/agent-policy.json',root+'/projects/bench/agent-lock.json',"
      "root+'/security/revocations.json']+glob.glob(root+'/market/*/*/active.json'):\n"
      "    json.load(open(p))\n";
  for (auto _ : state) {
    auto run = oxv::process::run({"python3", "-c", script, store.string()});
    if (!run || !run->success()) {
      state.SkipWithError("python3 is needed for the anchor: install it with `apt-get install python3`");
      break;
    }
  }
}
BENCHMARK(BM_AgentDelegateTreePythonLoads)->Unit(benchmark::kMicrosecond);

// The store with a package folder of 20,000 small files in 100 folders, made once.
const fsys::path& storage_bench_store() {
  static oxv::testing::TempHome home;
  static const fsys::path store = [] {
    const fsys::path root = home.app_home();
    const fsys::path dir = root / "market" / "tool_pack" / kStorageBenchModule / "0.2.0";
    for (int i = 0; i < kStorageBenchFiles; ++i) {
      oxv::testing::write_file(dir / fmt::format("d{:03}", i % 100) / fmt::format("f{:05}", i), "0123456789");
    }
    return root;
  }();
  return store;
}

void BM_ModuleStorageUsage20000Files(benchmark::State& state) {
  const module_market::ModuleStore store(storage_bench_store());
  for (auto _ : state) {
    auto usage = module_market::module_storage_usage(store, kStorageBenchModule);
    if (!usage || usage->package_bytes != 10u * kStorageBenchFiles) {
      state.SkipWithError(usage ? "wrong byte count" : usage.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(usage);
  }
}
BENCHMARK(BM_ModuleStorageUsage20000Files)->Unit(benchmark::kMillisecond);

void BM_DuSb20000Files(benchmark::State& state) {
  const fsys::path dir = storage_bench_store() / "market" / "tool_pack" / kStorageBenchModule;
  for (auto _ : state) {
    auto run = oxv::process::run({"du", "-sb", dir.string()});
    if (!run || !run->success()) {
      state.SkipWithError("du is needed for the anchor: install coreutils");
      break;
    }
  }
}
BENCHMARK(BM_DuSb20000Files)->Unit(benchmark::kMillisecond);

}  // namespace

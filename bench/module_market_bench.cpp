// Module store costs. module_health with 100 market modules installed (18 lines, the revocation list
// read and the installed-module index rebuilt on every call), and manifest signature checks per second
// in-process beside `openssl pkeyutl -verify -rawin` on the same payload and key, one process per check:
// that anchor is dominated by starting the process, so the two are reported side by side, not as a
// ratio of equal work. Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// for medians of alternating runs.
//
// Admission of a session run: loading a project's unchanged policy, the runtime check of its agent and
// its tool grants, with 20 market modules installed (index and health rebuilt on every call, as every
// run does). The collaboration log: 10,000 appends into one project (events per second), then the last
// page of 500 events of a 10,000-event log. No outside anchor does the same work: figures stand alone.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "account/collaboration.h"
#include "agent/run/project_grants.h"
#include "module_market/manifest_signature.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"
#include "support/market_tree.h"
#include "updates/canonical_payload.h"

namespace {

namespace fsys = std::filesystem;

// A folder for the life of the program.
class MarketBenchDir {
 public:
  MarketBenchDir() {
    std::string pattern = (fsys::temp_directory_path() / "oxv-market-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~MarketBenchDir() {
    std::error_code ec;
    if (!path_.empty()) fsys::remove_all(path_, ec);
  }
  const fsys::path& path() const { return path_; }

 private:
  fsys::path path_;
};

MarketBenchDir& market_bench_dir() {
  static MarketBenchDir dir;
  return dir;
}

void BM_ModuleHealth100MarketModules(benchmark::State& state) {
  const fsys::path root = market_bench_dir().path() / "store";
  if (!fsys::exists(root / "market")) {
    for (int i = 0; i < 100; ++i) {
      oxv::testing::install_market_module(root, "tool_pack", fmt::format("com.bench.module{:03}", i), "1.0.0");
    }
    oxv::testing::install_market_module(root, "tool_pack", "com.oxvantis.tool.git", "0.2.0");
    oxv::testing::write_file(root / "security" / "revocations.json",
                             R"({"schema_version":"1.0.0","records":[{"module_id":"com.oxvantis.tool.git",)"
                             R"("version":"0.2.0","action":"warn","reason":"r","updated_at":1}]})");
  }
  const module_market::ModuleStore store(root);
  for (auto _ : state) {
    auto lines = store.module_health(std::nullopt);
    if (!lines || lines->size() != 18) {
      state.SkipWithError(lines ? "wrong line count" : lines.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_ModuleHealth100MarketModules)->Unit(benchmark::kMicrosecond);

struct SignedManifest {
  std::unique_ptr<oxv::testing::OpensslSigner> signer;
  module_market::AgentPackageManifest manifest;
  std::string payload;
};

const SignedManifest& signed_manifest() {
  static const SignedManifest signed_once = [] {
    SignedManifest out;
    out.signer = std::make_unique<oxv::testing::OpensslSigner>(market_bench_dir().path() / "keys");
    out.manifest = *module_market::official_manifest("com.oxvantis.tool.git");
    out.manifest.released = true;
    out.manifest.signature_key_id = "bench";
    out.payload = *updates::canonical_manifest_payload_from_value(out.manifest.to_json_value());
    out.manifest.signature = out.signer->sign(out.payload);
    return out;
  }();
  return signed_once;
}

void BM_ManifestSignatureInProcess(benchmark::State& state) {
  const auto& signed_once = signed_manifest();
  const std::string key = signed_once.signer->public_base64();
  for (auto _ : state) {
    auto checked = module_market::verify_agent_manifest_signature_with_key(signed_once.manifest, key);
    if (!checked) {
      state.SkipWithError(checked.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManifestSignatureInProcess)->Unit(benchmark::kMicrosecond);

void BM_ManifestSignatureOpensslProcess(benchmark::State& state) {
  const auto& signed_once = signed_manifest();
  for (auto _ : state) {
    if (!signed_once.signer->verify(signed_once.payload, *signed_once.manifest.signature)) {
      state.SkipWithError("openssl refused the signature");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManifestSignatureOpensslProcess)->Unit(benchmark::kMillisecond);

void BM_AdmitSessionRun20MarketModules(benchmark::State& state) {
  const fsys::path root = market_bench_dir().path() / "policy-store";
  int installed = 0;
  for (const auto& entry : module_market::official_catalog()) {
    if (entry.distribution != module_market::ModuleDistribution::kMarket) continue;
    oxv::testing::install_market_module(root, module_market::package_type_name(entry.package_type), entry.module_id,
                                        "0.1.0");
    ++installed;
  }
  for (; installed < 20; ++installed) {
    oxv::testing::install_market_module(root, "tool_pack", fmt::format("com.bench.pack{:02}", installed), "1.0.0");
  }
  const module_market::ModuleStore store(root);
  if (auto first = store.project_agent_set_enabled("bench", "com.oxvantis.agent.format.converter", true); !first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto policy = store.project_policy_get("bench");
    if (!policy || !store.project_agent_runtime_check(*policy, "com.oxvantis.agent.format.converter")) {
      state.SkipWithError("admission failed");
      return;
    }
    benchmark::DoNotOptimize(agent::run::project_tool_grants(*policy));
  }
}
BENCHMARK(BM_AdmitSessionRun20MarketModules)->Unit(benchmark::kMicrosecond);

collaboration::CollaborationEventInput bench_input() {
  collaboration::CollaborationEventInput input;
  input.project_id = "bench";
  input.branch_id = "main";
  input.principal.principal_id = "user-1";
  input.event_type = "comment.appended";
  input.payload = {{"text", "a short comment"}};
  return input;
}

void BM_CollaborationAppend10000(benchmark::State& state) {
  const auto input = bench_input();
  int round = 0;
  for (auto _ : state) {
    const collaboration::CollaborationStore store(market_bench_dir().path() / fmt::format("append-{}", round++));
    for (int i = 0; i < 10000; ++i) {
      if (!store.append(input, collaboration::EventOrigin::kFrontEnd)) {
        state.SkipWithError("append failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CollaborationAppend10000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CollaborationLastPageOf10000(benchmark::State& state) {
  const collaboration::CollaborationStore store(market_bench_dir().path() / "list");
  const auto input = bench_input();
  for (int i = 0; i < 10000; ++i) {
    if (!store.append(input, collaboration::EventOrigin::kFrontEnd)) {
      state.SkipWithError("append failed");
      return;
    }
  }
  for (auto _ : state) {
    auto page = store.list("bench", 9500, 500);
    if (!page || page->events.size() != 500) {
      state.SkipWithError("list failed");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_CollaborationLastPageOf10000)->Unit(benchmark::kMillisecond);

}  // namespace

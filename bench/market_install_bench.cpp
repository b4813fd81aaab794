// Market package installs. `market_pack_install`'s whole operation (download from a loopback mirror,
// checksum, extraction, file inventory, metadata, transaction, plugin install) of a 50 MiB package of
// 2,000 files, beside the same work done by outside tools: `curl -s -o`, `sha256sum` of the archive,
// `unzip -q` and `sha256sum` of every file; the ratio and the process's peak memory are reported. And
// host composition (start-up's plugin host) with 20 hydrated agent packages against none. Reported,
// never asserted. Needs openssl, curl, unzip and sha256sum.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>

#include "common/process.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"
#include "plugin_runtime/compose.h"
#include "plugin_runtime/market_install.h"
#include "support/bundle_mirror.h"
#include "support/market_packages.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using oxv::testing::MirrorServer;

// One generator state runs through all the files, so their contents differ while the whole set
// repeats from run to run. The seed must not be zero, since xorshift would then yield only zeros.
std::vector<oxv::testing::MarketPackageFile> minstb_files(int count, size_t each) {
  std::vector<oxv::testing::MarketPackageFile> files;
  uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < count; ++i) {
    std::string data(each, '\0');
    for (auto& c : data) {  // xorshift bytes: barely compressible, like real payloads
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    // Integer division puts 100 files in each folder: file 250 becomes lib/part-2/file-250.bin,
    // and 2,000 files fill part-0 to part-19.
    files.push_back({"lib/part-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".bin", std::move(data)});
  }
  return files;
}

double minstb_seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MarketPackInstall50MiB(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::testing::BundleMirror mirror(home.root() / "keys");
  oxv::settings::ScopedOverrides overrides;
  mirror.apply(overrides);
  // The division rounds down to 26,214 bytes per file, so the payload is 52,428,000 bytes, 800
  // short of 50 MiB.
  const auto files = minstb_files(2000, 50 * 1024 * 1024 / 2000);
  const std::string archive = oxv::testing::market_package_archive(files);
  auto manifest = oxv::testing::market_package_manifest("com.bench.big", module_market::MarketPackageType::kAgent,
                                                        "1.0.0", files, archive);
  // Sign only once the manifest is filled in, and before the catalog extension below takes it, so
  // that the catalog entry carries the signature.
  oxv::testing::market_package_sign(manifest, mirror.signer().key_path(), home.root() / "sign");
  module_market::set_official_catalog_extension({manifest});
  mirror.put("big.zip", oxv::testing::MirrorRoute{.body = archive});
  const std::string url = mirror.url(MirrorServer::mirror, "big.zip");
  double ours = 0, outside = 0;
  int round = 0;
  for (auto _ : state) {
    // A new store per round keeps an install from meeting the files of the previous one. Composing
    // the host stays outside the measured seconds.
    const auto store = std::make_shared<module_market::ModuleStore>(home.root() / ("store-" + std::to_string(round)));
    auto host = plugin_runtime::compose_host(nullptr, store);
    if (!host) {
      state.SkipWithError(host.error().text().c_str());
      break;
    }
    ours += minstb_seconds([&] {
      auto installed = plugin_runtime::market_pack_install_with_supervisor(*store, manifest.module_id, "1.0.0", url,
                                                                           host->runtime);
      // This leaves only the lambda, so the outside tools and the cleanup still run for this
      // round.
      if (!installed) state.SkipWithError(installed.error().c_str());
    });
    const fs::path out = home.root() / ("outside-" + std::to_string(round));
    // curl does not create missing folders for -o, so the folder has to exist first.
    fs::create_directories(out);
    outside += minstb_seconds([&] {
      const std::string zip = (out / "big.zip").string();
      auto run = [&](std::vector<std::string> argv) {
        auto done = oxv::process::run(argv);
        if (!done || !done->success()) state.SkipWithError(("outside tool failed: " + argv[0]).c_str());
      };
      run({"curl", "-s", "-o", zip, url});
      run({"sha256sum", zip});
      run({"unzip", "-q", zip, "-d", (out / "x").string()});
      // `find ... {} +` passes many files to each sha256sum, so the figure is not dominated by
      // starting 2,000 processes.
      run({"sh", "-c", "find '" + (out / "x").string() + "' -type f -exec sha256sum {} + >/dev/null"});
    });
    // Removing both trees outside the two measured sections keeps disk use to about one round.
    fs::remove_all(store->root());
    fs::remove_all(out);
    ++round;
  }
  // The extension outlives this function, so it is emptied for the benchmarks that follow. A
  // `break` out of the loop reaches this line too.
  module_market::set_official_catalog_extension({});
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // If the first host fails to compose, `round` is still 0, and max keeps the divisor at 1.
  state.counters["ours_s"] = ours / std::max(round, 1);
  state.counters["outside_s"] = outside / std::max(round, 1);
  state.counters["ratio"] = outside > 0 ? ours / outside : 0;
  // Linux gives ru_maxrss in KiB, so 204,800 becomes 200 MiB. It is the peak since the process
  // started, including the package held in memory and earlier benchmarks, but not the child tools.
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_MarketPackInstall50MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

// Host composition with `range(0)` installed agent packages hydrated from disk.
void BM_ComposeWithHydratedPackages(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::testing::BundleMirror mirror(home.root() / "keys");
  oxv::settings::ScopedOverrides overrides;
  mirror.apply(overrides);
  const auto store = std::make_shared<module_market::ModuleStore>(home.root() / "store");
  {
    // This block limits the life of the setup host and its runtime lock: both are gone before
    // timing starts, and the loop's hosts share only the store.
    auto host = plugin_runtime::compose_host(nullptr, store);
    auto runtime = host->runtime->lock_ignoring_poison();
    for (int i = 0; i < state.range(0); ++i) {
      auto offer = oxv::testing::test_agent_offer();
      // The id changes before signing, so the signature is made over the final manifest. Distinct
      // ids make each install a separate package.
      offer.manifest.module_id = "com.bench.agent-" + std::to_string(i);
      oxv::testing::market_package_sign(offer.manifest, mirror.signer().key_path(), home.root() / "sign");
      if (auto installed = plugin_runtime::install_market_package(*store, offer.manifest, offer.archive, *runtime); !installed) {
        state.SkipWithError(installed.error().c_str());
        return;
      }
    }
  }
  for (auto _ : state) {
    // Each pass composes a new host from the same store, and destroying it at the end of the pass
    // is timed as well.
    auto host = plugin_runtime::compose_host(nullptr, store);
    if (!host) state.SkipWithError(host.error().text().c_str());
    benchmark::DoNotOptimize(host);
  }
}
// Arg(0) is the baseline. If it took 5 ms and Arg(20) took 25 ms, each package would add about 1
// ms.
BENCHMARK(BM_ComposeWithHydratedPackages)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

// The office engine's install and runner. Install: `quillmark_ensure_runtime`'s pack step for a 100 MiB
// pack archive from the loopback signed mirror (download, hash, verify, extract, activate), beside
// `curl -s -o`, `sha256sum` and `unzip -q` of the same archive run one after another; peak resident
// memory of this process is reported. Runner: `run_quillmark_cli` "info" on the stand-in engine pack
// beside `node --no-warnings quillmark-headless.cjs info --json` run directly, 50 alternating runs,
// medians reported.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "agent/quillmark_bridge/install.h"
#include "agent/quillmark_bridge/runner.h"
#include "common/crypto.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/zip.h"
#include "support/bundle_mirror.h"
#include "support/quillmark_pack.h"
#include "support/temp_home.h"

namespace {

namespace qb = agent::quillmark_bridge;
namespace qbench_fs = std::filesystem;

// Times the engine's install and its command runner against ordinary tools doing the same job on
// the same local files. Setting overrides and a temporary home point the engine code at a local
// mirror or a small pack, and both sides of a comparison run in turn inside one loop. Each side is
// timed by hand and its median reported as a counter, because the benchmark's own time covers both
// sides together. For the install, the archive has to be complete before it is hashed, and hashed
// before the manifest is published.
constexpr uint64_t kQbenchArchiveBytes = 100ull << 20;

// Takes a copy, so the caller's samples keep their order. For an even count it picks the upper
// middle value: 50 samples give index 25, three give index 1. An empty list gives 0 instead of an
// out-of-range read.
double qbench_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The steady clock is not moved by changes to the system time, so an interval cannot come out
// negative.
double qbench_seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The stand-in pack plus incompressible filler, stored, about 100 MiB in all, streamed to the file so the
// benchmark itself never holds it (the reported peak memory is the install's).
void qbench_write_archive(const qbench_fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The writer works on a descriptor that this function still owns: it is closed here, after
  // finish() has completed the archive.
  auto writer = oxv::zip::Writer::to_fd(fd);
  (void)writer.add_file("quillmark-headless.cjs", oxv::testing::kQuillmarkStandIn, {.permissions = 0755});
  (void)writer.add_file("xlsx-sidecar-wasi.cjs", "module.exports = {};\n");
  oxv::zip::EntryOptions stored;
  stored.method = oxv::zip::Method::stored;
  (void)writer.begin_file("wasm/xlsx-sidecar.wasm", stored);
  // The fixed seed gives the same filler on each run, which keeps results comparable.
  std::mt19937_64 random(7);
  std::string block(1 << 20, '\0');
  // Blocks of 1 MiB make exactly 100 passes. A size that is not a whole number of blocks would be
  // rounded up to the next one.
  for (uint64_t written = 0; written < kQbenchArchiveBytes; written += block.size()) {
    // Fills eight bytes at a time. The block length divides by eight, so no byte is left over from
    // the previous block.
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(block.data() + i, &v, 8);
    }
    (void)writer.write(block);
  }
  (void)writer.end_file();
  (void)writer.add_file("wasm/pdfium.wasm", "\0asm");
  (void)writer.finish();
  ::close(fd);
}

void BM_QuillmarkEnsurePack(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  oxv::testing::BundleMirror mirror(home.root() / "keys");
  mirror.apply(overrides);
  const auto archive = home.root() / "pack.zip";
  qbench_write_archive(archive);
  // The manifest must carry the hash of the exact bytes served, so the archive may not change
  // after this point.
  const std::string digest = oxv::crypto::sha256_file_hex(archive).value();
  mirror.put("quillmark-headless/pack.zip", oxv::testing::MirrorRoute{.file = archive});
  mirror.put("quillmark-headless/latest.json",
             mirror.manifest("2.0.0", mirror.url(oxv::testing::MirrorServer::https, "quillmark-headless/pack.zip"), digest));
  std::vector<double> ours;
  std::vector<double> tools;
  for (auto _ : state) {
    // Clears the pack installed by the previous pass, so that each pass has an install to do. This
    // happens before the clock starts.
    qbench_fs::remove_all(qb::headless_pack_root());
    auto started = std::chrono::steady_clock::now();
    auto pack = qb::ensure_headless_pack();
    ours.push_back(qbench_seconds(started));
    if (!pack) state.SkipWithError(pack.error().c_str());

    const auto out = home.root() / "tools";
    // unzip asks before overwriting files, so the second pass needs an empty folder. Clearing it
    // is left out of the tools' time.
    qbench_fs::remove_all(out);
    qbench_fs::create_directories(out);
    // The tools' time includes starting three processes, one after another.
    started = std::chrono::steady_clock::now();
    (void)oxv::process::run({"curl", "-s", "-o", (out / "pack.zip").string(),
                             mirror.url(oxv::testing::MirrorServer::https, "quillmark-headless/pack.zip")});
    (void)oxv::process::run({"sha256sum", (out / "pack.zip").string()});
    (void)oxv::process::run({"unzip", "-q", (out / "pack.zip").string(), "-d", (out / "x").string()});
    tools.push_back(qbench_seconds(started));
  }
  // RUSAGE_SELF leaves out child processes such as curl and unzip. The value is a high-water mark
  // that never falls during the life of the process, so a large buffer in the setup would show up
  // in it.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["ensure_median_s"] = qbench_median(ours);
  state.counters["curl_sha256sum_unzip_median_s"] = qbench_median(tools);
  // Linux gives ru_maxrss in KiB, so 204800 is reported as 200 MiB.
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_QuillmarkEnsurePack)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_QuillmarkInfo(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  const auto pack = home.root() / "pack";
  const auto workspace = home.root() / "work";
  qbench_fs::create_directories(workspace);
  oxv::testing::write_quillmark_pack(pack);
  const std::string node = oxv::testing::quillmark_system_node().string();
  // Both overrides name the pack and node binary that the direct command uses, so the two sides
  // run the same engine.
  overrides.set(std::string(qb::kHeadlessDirSetting), pack.string());
  overrides.set(std::string(qb::kNodeSetting), node);
  oxv::process::RunOptions in_workspace;
  in_workspace.working_dir = workspace;
  std::vector<double> ours;
  std::vector<double> direct;
  for (auto _ : state) {
    // Running the sides in pairs spreads slow changes in machine load over both.
    for (int i = 0; i < 50; ++i) {
      auto started = std::chrono::steady_clock::now();
      auto answer = qb::run_quillmark_cli(workspace, {}, "info", {"--json"});
      ours.push_back(qbench_seconds(started));
      if (!answer) state.SkipWithError(answer.error().c_str());
      started = std::chrono::steady_clock::now();
      (void)oxv::process::run({node, "--no-warnings", (pack / "quillmark-headless.cjs").string(), "info", "--json"},
                              in_workspace);
      direct.push_back(qbench_seconds(started));
    }
  }
  // Samples are in seconds: a median of 0.045 is reported as 45 ms.
  state.counters["runner_median_ms"] = qbench_median(ours) * 1000;
  state.counters["node_direct_median_ms"] = qbench_median(direct) * 1000;
}
// One iteration is enough because the loop inside it already takes 50 samples per side.
BENCHMARK(BM_QuillmarkInfo)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

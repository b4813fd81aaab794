// A market app install through `oxvantis --headless`: a 128 MiB Claude Code package fetched from a
// loopback mirror by `market_start_update` (download with progress events, verification, preparation
// into the bundle store) beside `curl -o`, `sha256sum` and `cp` of the same file; the ratio, and the
// count and rate of the progress events. Reported, never asserted.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bench_headless.h"
#include "common/crypto.h"
#include "common/process.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

namespace mibench_fs = std::filesystem;

// 128 << 20 is 134,217,728 bytes. Keep it a multiple of the 1 MiB block in mibench_write_random:
// the unsigned countdown there reaches zero after exactly 128 blocks, and would wrap around for a
// size that is not. The loopback server also announces this number as Content-Length.
constexpr uint64_t kMibenchBytes = 128ull << 20;
constexpr std::string_view kMibenchPath = "/downloads/oxvantis-bundles/";

double mibench_seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The fixed seed gives the same bytes, and so the same digest, on every run. Each block is
// refilled before it is written, so the file is not one repeated block.
void mibench_write_random(const mibench_fs::path& path) {
  std::mt19937_64 random(11);
  std::string block(1 << 20, '\0');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  for (uint64_t left = kMibenchBytes; left > 0; left -= block.size()) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(block.data() + i, &v, 8);
    }
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  ::close(fd);
}

// Adds the elapsed time to `seconds` instead of replacing it, so several commands can share one
// total. The time counts even when the command fails.
bool mibench_run(std::vector<std::string> argv, double& seconds) {
  const auto started = std::chrono::steady_clock::now();
  auto ran = oxv::process::run(argv, {});
  seconds += mibench_seconds(started);
  return ran && ran->success();
}

void BM_MarketInstall128MiB(benchmark::State& state) {
  oxv::testing::TempHome home;
  const mibench_fs::path source = home.root() / "claude";
  mibench_write_random(source);
  // Hashed once before the loop, so this cost falls on neither side. The app receives the digest
  // through its environment below.
  auto digest = oxv::crypto::sha256_file_hex(source);
  if (!digest) {
    state.SkipWithError(digest.error().c_str());
    return;
  }
  // The handler ignores the request, so the app and curl get identical bytes whatever path they
  // ask for. It streams from disk in 1 MiB blocks and stops once the connection refuses a write.
  oxv::testing::LoopbackServer server([source](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& conn) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMibenchBytes) + "\r\nConnection: close\r\n\r\n");
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    std::string block(1 << 20, '\0');
    for (ssize_t got; (got = ::read(fd, block.data(), block.size())) > 0;) {
      if (!conn.write(std::string_view(block.data(), static_cast<size_t>(got)))) break;
    }
    ::close(fd);
  });
  const std::string url = server.url(std::string(kMibenchPath) + "claude-code/claude");
  std::vector<std::string> env = home.child_environment();
  for (std::string entry : {"OXVANTIS_SESSION_TOKEN=bench-token", "OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK=1",
                            "OXVANTIS_CLAUDE_CODE_VERSION=1.0.0"}) {
    env.push_back(entry);
  }
  env.push_back("OXVANTIS_BUNDLE_MIRROR_BASE=" + server.url(kMibenchPath));
  env.push_back("OXVANTIS_CLAUDE_CODE_BUNDLE_URL=" + url);
  env.push_back("OXVANTIS_CLAUDE_CODE_SHA256=" + *digest);
  env.push_back("OXVANTIS_OFFLINE_BUNDLES_DIR=" + (home.root() / "offline").string());
  // The environment must be complete here, because a process receives it when it starts.
  bench_headless::Shell shell(env, state);
  if (!shell.alive()) return;

  double ours = 0;
  double outside = 0;
  double events = 0;
  for (auto _ : state) {
    // The clock starts before the command is sent, so the request itself is part of the install
    // time.
    const auto started = std::chrono::steady_clock::now();
    shell.ok("market_start_update", {{"appId", "claude_code"}});
    // Reads event lines until the task reports "installed". Other events are skipped,
    // "downloading" ones are counted, and "failed" ends the benchmark with the payload as its
    // message.
    for (;;) {
      const oxv::Json line = shell.next([](const oxv::Json& l) { return l.contains("event"); });
      if (line.is_null()) return;
      if (line["event"] != "oxvantis://market-task") continue;
      const std::string phase = line["payload"]["phase"];
      if (phase == "downloading") events += 1;
      if (phase == "failed") {
        state.SkipWithError(oxv::json::compact(line["payload"]).c_str());
        return;
      }
      if (phase == "installed") break;
    }
    ours += mibench_seconds(started);
    const std::string copy = (home.root() / "outside.bin").string();
    // The three commands run in order and stop at the first failure. Their times add up in
    // `outside`, and each round overwrites the copies of the one before.
    if (!mibench_run({"curl", "-s", "-o", copy, url}, outside) || !mibench_run({"sha256sum", copy}, outside) ||
        !mibench_run({"cp", copy, copy + ".cp"}, outside)) {
      state.SkipWithError("curl, sha256sum or cp is missing: install curl and coreutils");
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["curl_sha_cp_s"] = outside / n;
  // Both totals cover the same rounds, so the ratio needs no division by n.
  state.counters["ratio"] = outside > 0 ? ours / outside : 0;
  state.counters["progress_events"] = events / n;
  state.counters["progress_events_per_s"] = ours > 0 ? events / ours : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMibenchBytes));
}
// Much of the work happens in child processes, which this process's CPU time would miss, hence
// real time. That time spans both sides of each round; the counters separate them.
BENCHMARK(BM_MarketInstall128MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

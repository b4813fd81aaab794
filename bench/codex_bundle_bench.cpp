// The market app bundle client and inspection. Download: `http_download_to_path` of a 256 MiB
// length-delimited package from a loopback mirror beside `curl -s -o` of the same URL, and a 64 MiB
// chunked one (held whole before it is written) with the peak resident memory of this process. Status:
// `external_app_status` through `oxvantis --headless` with a prepared 256 MiB package, which is hashed at
// every inspection, beside `sha256sum` of it. Ratios are reported, never asserted.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "bench_headless.h"
#include "codex_bundle/mirror_client.h"
#include "common/crypto.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace {

namespace cbbench_fs = std::filesystem;

constexpr uint64_t kCbbenchPlainBytes = 256ull << 20;
// Both the size of the file written for the chunked benchmark and the number of bytes the mirror
// sends for it, so the source file must be at least this long.
constexpr uint64_t kCbbenchChunkedBytes = 64ull << 20;
constexpr uint64_t kCbbenchPackageBytes = 256ull << 20;
// Used for the mirror base setting and as the prefix of the download URLs, so that the requested
// addresses lie below the configured base.
constexpr std::string_view kCbbenchPath = "/downloads/oxvantis-bundles/";

// Uses the steady clock, which is not moved by changes to the system time during a long download.
double cbbench_seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Incompressible bytes, written in 1 MiB blocks.
void cbbench_write_random(const cbbench_fs::path& path, uint64_t size) {
  // The seed is fixed, so equal sizes give equal files on every run.
  std::mt19937_64 random(7);
  std::string block(1 << 20, '\0');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  // The last block is cut to what is left: a size of 2.5 MiB is written as 1, 1 and 0.5 MiB. Each
  // block is filled anew, so the file does not repeat itself every MiB.
  for (uint64_t left = size; left > 0;) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(block.data() + i, &v, 8);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    // A failed or short write ends the loop and leaves a smaller file; the function reports
    // nothing to its caller.
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
    left -= n;
  }
  ::close(fd);
}

// Serves "plain" with a Content-Length and "chunked" in 1 MiB chunks, both from `file`.
oxv::testing::LoopbackServer cbbench_mirror(const cbbench_fs::path& file) {
  // The path is captured by value because the handler runs after this function has returned, when
  // the caller's reference can no longer be relied on.
  return oxv::testing::LoopbackServer([file](const oxv::testing::ReceivedRequest& request,
                                             oxv::testing::LoopbackConnection& conn) {
    // Only the end of the request target chooses the framing: a target ending in `/chunked` gets
    // chunks, and every other target gets the plain form.
    const bool chunked = request.target.ends_with("/chunked");
    const uint64_t size = chunked ? kCbbenchChunkedBytes : cbbench_fs::file_size(file);
    // The two headers differ in how the client learns where the body ends: by counting to
    // Content-Length, or by reading up to the closing chunk. The connection is closed after
    // either.
    conn.write(chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                       : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string block(1 << 20, '\0');
    for (uint64_t left = size; left > 0;) {
      // A read asks for at most one block and may return less, so the piece is cut to what came
      // and `left` goes down by that amount. Sending the whole block instead would break the
      // promised length.
      const ssize_t got = ::read(fd, block.data(), static_cast<size_t>(std::min<uint64_t>(left, block.size())));
      if (got <= 0) break;
      const std::string_view piece(block.data(), static_cast<size_t>(got));
      // A failed write ends the loop, so a client that has gone away does not cause the rest of
      // the file to be read.
      if (!conn.write(chunked ? oxv::testing::http_chunk(piece) : std::string(piece))) break;
      left -= static_cast<uint64_t>(got);
    }
    // The zero-length chunk is what marks a chunked body as complete; without it the client would
    // see a transfer cut short. A body with a declared length must not get it.
    if (chunked) conn.write(oxv::testing::kHttpLastChunk);
    ::close(fd);
  });
}

void BM_MirrorDownload(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  const cbbench_fs::path source = home.root() / "package.bin";
  cbbench_write_random(source, kCbbenchPlainBytes);
  auto server = cbbench_mirror(source);
  // Set before the first download, and held by `env` for the length of this benchmark. The
  // fallback is switched off as well, to keep the measurement on the loopback server.
  env.set("OXVANTIS_BUNDLE_MIRROR_BASE", server.url(kCbbenchPath));
  env.set("OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK", "1");
  const std::string url = server.url(kCbbenchPath) + "plain";
  // The parent folder `out` is not made here, so the benchmark relies on the download call to
  // create it.
  const cbbench_fs::path dest = home.root() / "out" / "package.bin";
  double ours = 0;
  double curl = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto done = codex_bundle::http_download_to_path(url, dest, nullptr);
    ours += cbbench_seconds(started);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    // Curl fetches the same URL from the same server, right after the client and into a file of
    // its own, so neither side writes over the other's result.
    started = std::chrono::steady_clock::now();
    auto ran = oxv::process::run({"curl", "-s", "-o", (home.root() / "curl.bin").string(), url}, {});
    curl += cbbench_seconds(started);
    if (!ran || !ran->success()) {
      state.SkipWithError("curl is missing or failed: install it with `apt-get install curl`");
      return;
    }
  }
  // These are means, not medians: the sum of the passes divided by their number. The ratio is
  // taken from the sums, so 4.5 s against 3.6 s over three passes gives 1.5, 1.2 and a ratio of
  // 1.25.
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["curl_s"] = curl / static_cast<double>(state.iterations());
  state.counters["ratio_vs_curl"] = curl > 0 ? ours / curl : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCbbenchPlainBytes));
}
// Wall time is chosen because much of the work is waiting on sockets and on a child process, which
// CPU time would leave out.
BENCHMARK(BM_MirrorDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// There is no outside tool here; the figure of interest is memory. The body has no declared
// length, so the client cannot know its size in advance.
void BM_MirrorDownloadChunked(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  const cbbench_fs::path source = home.root() / "package.bin";
  cbbench_write_random(source, kCbbenchChunkedBytes);
  auto server = cbbench_mirror(source);
  env.set("OXVANTIS_BUNDLE_MIRROR_BASE", server.url(kCbbenchPath));
  env.set("OXVANTIS_DISABLE_LAN_MIRROR_FALLBACK", "1");
  const std::string url = server.url(kCbbenchPath) + "chunked";
  for (auto _ : state) {
    auto done = codex_bundle::http_download_to_path(url, home.root() / "out" / "chunked.bin", nullptr);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
  }
  // Read after the loop, so the mark covers all passes. Linux gives KiB, hence the division by
  // 1024; memory used earlier in the same process also counts towards the peak.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCbbenchChunkedBytes));
}
BENCHMARK(BM_MirrorDownloadChunked)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ExternalAppStatusPrepared(benchmark::State& state) {
  oxv::testing::TempHome home;
  const cbbench_fs::path store = home.root() / "store";
  // The folder name `1.0` has to match the version passed in the environment below, and its parent
  // the install folder, or the program would look for the package elsewhere.
  const cbbench_fs::path package = store / "1.0" / "claude";
  cbbench_fs::create_directories(package.parent_path());
  cbbench_write_random(package, kCbbenchPackageBytes);
  // Hashed after the file is complete, because the program is told to expect exactly this digest.
  auto digest = oxv::crypto::sha256_file_hex(package);
  if (!digest) {
    state.SkipWithError(digest.error().c_str());
    return;
  }
  std::vector<std::string> env = home.child_environment();
  env.push_back("OXVANTIS_OFFLINE_BUNDLES_DIR=" + (home.root() / "offline").string());
  env.push_back("OXVANTIS_CLAUDE_CODE_INSTALL_DIR=" + store.string());
  env.push_back("OXVANTIS_CLAUDE_CODE_VERSION=1.0");
  env.push_back("OXVANTIS_CLAUDE_CODE_SHA256=" + *digest);
  // The environment must be complete before the shell is built from it; entries added to `env`
  // later would not reach the program.
  bench_headless::Shell shell(env, state);
  if (!shell.alive()) return;
  double ours = 0;
  double tool = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    // The sample includes the round trip to the headless program as well as its hashing, while the
    // tool's sample includes starting a process.
    const oxv::Json status = shell.ok("external_app_status", {{"appId", "claude_code"}});
    ours += cbbench_seconds(started);
    // The object test comes first, so the key is looked up only in a real answer. Requiring
    // `verified` keeps a quick refusal from being timed as a hash of 256 MiB.
    if (!status.is_object() || status["verified"] != true) {
      state.SkipWithError("the prepared package was not reported verified");
      return;
    }
    started = std::chrono::steady_clock::now();
    auto ran = oxv::process::run({"sha256sum", package.string()}, {});
    tool += cbbench_seconds(started);
    if (!ran || !ran->success()) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["sha256sum_s"] = tool / static_cast<double>(state.iterations());
  state.counters["ratio_vs_sha256sum"] = tool > 0 ? ours / tool : 0;
}
BENCHMARK(BM_ExternalAppStatusPrepared)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

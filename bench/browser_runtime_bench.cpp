// The browser runtime install and the desktop helper probe. Install: `browser_runtime::install` of a
// 300 MiB archive from the loopback signed mirror (download, hash, verify, extract, activate), beside
// `curl -s -o`, `sha256sum` and `unzip -q` of the same archive run one after another; peak resident
// memory of this process is reported. Probe: `probe_desktop_runtime` of a 256 MiB helper beside
// `sha256sum` of it.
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

#include "common/crypto.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/zip.h"
#include "module_market/browser_runtime.h"
#include "desktop_runtime/desktop_runtime.h"
#include "support/bundle_mirror.h"
#include "support/temp_home.h"

namespace {

namespace brbench_fs = std::filesystem;

// Size of the browser entry alone, 314,572,800 bytes; the two small files and the zip records come
// on top of it.
constexpr uint64_t kBrbenchArchiveBytes = 300ull << 20;
constexpr uint64_t kBrbenchHelperBytes = 256ull << 20;

// Takes the samples by value, so sorting leaves the caller's order alone. Three samples give index
// 1 and five give index 2, the true middle; an even count gives the upper of the two middle
// values, and no samples give 0.
double brbench_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double brbench_seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Overwrites the block eight bytes at a time from the caller's generator, so successive calls give
// different blocks. A tail shorter than eight bytes would keep its old content; the 1 MiB blocks
// used here divide evenly.
void brbench_fill(std::string& block, std::mt19937_64& random) {
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(block.data() + i, &v, 8);
  }
}

// A runtime with incompressible browsers, stored, streamed to the file so the benchmark never holds it.
void brbench_write_archive(const brbench_fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The writer works on a descriptor that this function opens and closes itself, so the close has
  // to stay after the writer's `finish`.
  auto writer = oxv::zip::Writer::to_fd(fd);
  (void)writer.add_file("runtime/bin/node", "#!/bin/sh\n", {.permissions = 0755});
  (void)writer.add_file("runtime/web_render_worker.mjs", "export {};\n");
  oxv::zip::EntryOptions stored;
  // Stored entries are copied without compression, so writing the fixture costs no deflate work,
  // and both sides mostly copy and hash when they unpack it.
  stored.method = oxv::zip::Method::stored;
  (void)writer.begin_file("runtime/browsers/chromium/chrome", stored);
  // A fixed seed gives the same bytes on every run, so results from different runs are about the
  // same archive content.
  std::mt19937_64 random(7);
  std::string block(1 << 20, '\0');
  // Adds one 1 MiB block per step, 300 in all. The size must remain a multiple of the block, or
  // the last block would go past it.
  for (uint64_t written = 0; written < kBrbenchArchiveBytes; written += block.size()) {
    brbench_fill(block, random);
    (void)writer.write(block);
  }
  (void)writer.end_file();
  (void)writer.finish();
  ::close(fd);
}

// The fixture is built in dependency order: the overrides point the install at the mirror, the
// archive is written, then hashed, and only then can the manifest name its URL and digest. Nothing
// before the loop is timed.
void BM_BrowserRuntimeInstall(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  oxv::testing::BundleMirror mirror(home.root() / "keys");
  mirror.apply(overrides);
  const auto archive = home.root() / "runtime.zip";
  brbench_write_archive(archive);
  const std::string digest = oxv::crypto::sha256_file_hex(archive).value();
  const std::string archive_url = mirror.url(oxv::testing::MirrorServer::mirror, "browser-runtime/runtime.zip");
  // The route names the file instead of carrying a body, so the fixture does not have to load 300
  // MiB into a string here.
  mirror.put("browser-runtime/runtime.zip", oxv::testing::MirrorRoute{.file = archive});
  mirror.put("browser-runtime/latest.json", mirror.manifest("1.0.0", archive_url, digest));
  std::vector<double> ours;
  std::vector<double> tools;
  for (auto _ : state) {
    (void)browser_runtime::uninstall();
    // The uninstall comes before the clock starts, so every pass installs anew and the removal is
    // counted on neither side.
    auto started = std::chrono::steady_clock::now();
    auto installed = browser_runtime::install();
    ours.push_back(brbench_seconds(started));
    if (!installed) state.SkipWithError(installed.error().c_str());

    const auto out = home.root() / "tools";
    // The folder is emptied for each pass because `unzip` asks before it overwrites existing
    // files; the cleaning is outside both timings.
    brbench_fs::remove_all(out);
    brbench_fs::create_directories(out);
    // One sample covers the three tools in sequence, download, hash and unpack, to stand against
    // the single install call.
    started = std::chrono::steady_clock::now();
    (void)oxv::process::run({"curl", "-s", "-o", (out / "runtime.zip").string(), archive_url});
    (void)oxv::process::run({"sha256sum", (out / "runtime.zip").string()});
    (void)oxv::process::run({"unzip", "-q", (out / "runtime.zip").string(), "-d", (out / "x").string()});
    tools.push_back(brbench_seconds(started));
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["install_median_s"] = brbench_median(ours);
  state.counters["curl_sha256sum_unzip_median_s"] = brbench_median(tools);
  // On Linux `ru_maxrss` is in KiB, so 512,000 is reported as 500 MiB. It is a high-water mark for
  // the whole life of the process and never goes down, so it includes the set-up too.
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
// The time the library prints spans both sides and the cleaning between them; the counters hold
// each side by itself, as the middle one of three passes.
BENCHMARK(BM_BrowserRuntimeInstall)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DesktopProbe(benchmark::State& state) {
  oxv::testing::TempHome home;
  const auto helper = home.root() / "helper";
  {
    // The block scope frees the buffer and the generator before any probe is timed. The seed
    // differs from the archive's, so the two fixtures do not share content.
    const int fd = ::open(helper.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    std::mt19937_64 random(11);
    std::string block(1 << 20, '\0');
    for (uint64_t written = 0; written < kBrbenchHelperBytes; written += block.size()) {
      brbench_fill(block, random);
      (void)!::write(fd, block.data(), block.size());
    }
    ::close(fd);
  }
  desktop_runtime::DesktopHelperSpec spec{std::string(desktop_runtime::kMacosModuleId), helper, std::string(64, '0'),
                                          std::string(desktop_runtime::kHostProtocol),
                                          desktop_runtime::DesktopPlatform::macos};
  std::vector<double> ours;
  std::vector<double> tool;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto status = desktop_runtime::probe_desktop_runtime(spec, {}, std::nullopt);
    ours.push_back(brbench_seconds(started));
    // Placed after the sample is taken, so keeping the result alive adds nothing to the measured
    // time.
    benchmark::DoNotOptimize(status);
    // The clock restarts for the tool, which in each pass reads the helper right after the probe
    // did.
    started = std::chrono::steady_clock::now();
    (void)oxv::process::run({"sha256sum", helper.string()});
    tool.push_back(brbench_seconds(started));
  }
  state.counters["probe_median_s"] = brbench_median(ours);
  state.counters["sha256sum_median_s"] = brbench_median(tool);
}
BENCHMARK(BM_DesktopProbe)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

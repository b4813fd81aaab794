// Signed updates and skill installs. Apply: `updates::apply_manifest_source` of a local manifest with one
// 256 MiB artifact (check with its streamed digest, verified copy into the modules folder, version
// record, cleanup) beside `sha256sum` then `cp` of the same file; the ratio is reported. Skill install:
// the install steps with a test allowlist for a 20-file skill from the loopback mirror beside `curl` of
// the same 20 URLs; the ratio is reported.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "skills_market/skill_install.h"
#include "support/bundle_mirror.h"
#include "support/market_tree.h"
#include "support/temp_home.h"
#include "support/update_mirror.h"
#include "updates/update_apply.h"

namespace {

namespace updbench_fs = std::filesystem;

// Each benchmark prepares its files, keys and settings once, then in every round times the
// program's own call and the command-line tools one after the other with a steady clock. The two
// times go into separate vectors, and their medians and ratio become counters after the loop. The
// time the library reports itself spans the whole loop body, both sides and the preparation
// between them, so the counters carry the comparison. Settings overrides have to be in place
// before the first timed call.
constexpr uint64_t kUpdbenchArtifactBytes = 256ull << 20;
// Holds the same id as the manifest entry and the install call below; the three have to change
// together.
constexpr std::array<std::string_view, 1> kUpdbenchAllowlist = {"bench-skill"};

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value: four values give index 2. No values give 0.
double updbench_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double updbench_seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_ApplyLocalManifest(benchmark::State& state) {
  // Declared first and so destroyed last, after the signer whose keys lie under its root.
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  oxv::testing::OpensslSigner signer(home.root() / "keys");
  overrides.set("OXVANTIS_DOWNLOAD_BASE", "https://updates.bench/downloads/oxvantis-bundles/");
  const auto release = home.root() / "release";
  updbench_fs::create_directories(release);
  // The manifest's relative url names this file beside latest.json, so the name and folder must
  // match it.
  const auto artifact = release / "proxy-core.tar.gz";
  {
    const int fd = ::open(artifact.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::mt19937_64 random(5);
    std::string block(1 << 20, '\0');
    // 256 passes of a 1 MiB block; the fixed seed gives the same bytes on every run.
    for (uint64_t written = 0; written < kUpdbenchArtifactBytes; written += block.size()) {
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(block.data() + i, &v, 8);
      }
      (void)!::write(fd, block.data(), block.size());
    }
    ::close(fd);
  }
  // Hashed once outside the timing, since the artifact stays the same while the manifest changes
  // each round.
  const std::string digest = oxv::crypto::sha256_file_hex(artifact).value();
  std::vector<double> ours;
  std::vector<double> tools;
  int round = 0;
  for (auto _ : state) {
    // Each round a newer version, so the newer-version rule lets it through.
    oxv::Json manifest{{"version", "1.0." + std::to_string(++round)},
                       {"released_at", "2026-12-01"},
                       {"modules",
                        {{{"name", "proxy-core"},
                          {"version", "1.0.0"},
                          {"sha256", digest},
                          {"url", "./proxy-core.tar.gz"},
                          {"required", true},
                          {"size", kUpdbenchArtifactBytes}}}}};
    // The right side is evaluated first, so the payload is built before the signature key exists.
    // The new version needs a new signature each round.
    manifest["signature"] = signer.sign(oxv::testing::update_manifest_payload(manifest));
    // The temporary stream closes at the end of this statement, so the manifest is on file before
    // it is applied.
    std::ofstream(release / "latest.json") << manifest.dump();
    auto started = std::chrono::steady_clock::now();
    auto applied = updates::apply_manifest_source((release / "latest.json").string(), signer.public_base64());
    ours.push_back(updbench_seconds(started));
    if (!applied) state.SkipWithError(applied.error().c_str());

    const auto copy = home.root() / "copy.tar.gz";
    started = std::chrono::steady_clock::now();
    (void)oxv::process::run({"sha256sum", artifact.string()});
    (void)oxv::process::run({"cp", artifact.string(), copy.string()});
    // Covers both tools in sequence, including the start of each process.
    tools.push_back(updbench_seconds(started));
  }
  state.counters["apply_median_s"] = updbench_median(ours);
  state.counters["sha256sum_cp_median_s"] = updbench_median(tools);
  // The floor avoids a division by zero. Medians of 0.9 s and 0.6 s give 1.5, above 1 meaning
  // slower than the tools.
  state.counters["ratio"] = updbench_median(ours) / std::max(updbench_median(tools), 1e-9);
}
BENCHMARK(BM_ApplyLocalManifest)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SkillInstall20Files(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  oxv::testing::BundleMirror mirror(home.root() / "keys");
  overrides.set("OXVANTIS_BUNDLE_MIRROR_BASE", mirror.base(oxv::testing::MirrorServer::mirror));
  overrides.set("OXVANTIS_SKILLS_MANIFEST_URL", mirror.url(oxv::testing::MirrorServer::mirror, "skills/skills-manifest.json"));
  oxv::Json files = oxv::Json::array();
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i) {
    const std::string rest = "skills/bench/file" + std::to_string(i) + ".md";
    // Sizes run from 16384 to 16403 bytes and letters from a to t, so no two files share a digest.
    const std::string body(16384 + i, static_cast<char>('a' + i));
    mirror.put(rest, body);
    urls.push_back(mirror.url(oxv::testing::MirrorServer::mirror, rest));
    // The install path differs from the mirror path: file 0 becomes SKILL.md at the top, the
    // others go under refs/.
    files.push_back({{"path", i == 0 ? std::string("SKILL.md") : "refs/file" + std::to_string(i) + ".md"},
                     {"url", urls.back()},
                     {"sha256", oxv::crypto::sha256_hex(body)}});
  }
  mirror.put("skills/skills-manifest.json",
             oxv::Json({{"skills",
                         {{{"id", "bench-skill"}, {"name", "Bench"}, {"category", "c"}, {"summary", "s"}, {"version", "1.0.0"},
                           {"origin", "market"}, {"files", files}}}}})
                 .dump());
  std::vector<double> ours;
  std::vector<double> tools;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    auto installed = skills_market::install_listed_skill("bench-skill", kUpdbenchAllowlist);
    ours.push_back(updbench_seconds(started));
    if (!installed) state.SkipWithError(installed.error().c_str());

    // One curl process fetches all 20 files, each -o pairing with the URL after it. The list is
    // built before the clock restarts.
    std::vector<std::string> argv = {"curl", "-s"};
    for (size_t i = 0; i < urls.size(); ++i) {
      argv.push_back("-o");
      argv.push_back((home.root() / ("curl" + std::to_string(i))).string());
      argv.push_back(urls[i]);
    }
    started = std::chrono::steady_clock::now();
    (void)oxv::process::run(argv);
    tools.push_back(updbench_seconds(started));
  }
  state.counters["install_median_s"] = updbench_median(ours);
  state.counters["curl_median_s"] = updbench_median(tools);
  state.counters["ratio"] = updbench_median(ours) / std::max(updbench_median(tools), 1e-9);
}
// Five rounds make the median the third sorted value.
BENCHMARK(BM_SkillInstall20Files)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

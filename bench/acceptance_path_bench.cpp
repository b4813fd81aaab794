// The acceptance path of a 15-page engine deck as a run walks it: the deck built by the engine, the
// page review (`inspect_deck`: render, montage and text layout, the review batches against a loopback
// reviewer that passes every page at once) and the host check, with LibreOffice's share of it. The
// office suite and the rasteriser are the machine's own, found by their bare names through wrappers on
// PATH that log every start with its times, so the figures count each start of LibreOffice (version
// probes and conversions apart) and the time spent in it. Also reported: the time `inspect_deck`
// spends before its first review batch reaches the reviewer, and the part of it spent in-process
// (outside child programs), and what one `soffice --version` start costs, which is what each probe
// the process no longer repeats saves. Reported, never asserted; run by hand
// (scripts/bench.sh acceptance_path_bench). LibreOffice and poppler-utils must be installed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tools/inspect_deck/inspect_deck.h"
#include "common/process.h"
#include "deck_render/host_check.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/scripted_gateway.h"

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;
using BenchClock = std::chrono::steady_clock;

constexpr int kApPages = 15;
constexpr int kApRounds = 3;

const stdfs::path& ap_root() {
  static const stdfs::path root = [] {
    stdfs::path dir = stdfs::temp_directory_path() / ("oxv-acceptance-path-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir / "ws");
    stdfs::create_directories(dir / "bin");
    return stdfs::canonical(dir);
  }();
  return root;
}

stdfs::path ap_log() { return ap_root() / "starts.log"; }

long long ap_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A wrapper named `name` in the bench's bin folder that runs the real program and logs
// "<name> <start ns> <end ns> <first argument>" for each start.
bool ap_wrap(const std::string& name, const stdfs::path& real) {
  const stdfs::path wrapper = ap_root() / "bin" / name;
  std::ofstream(wrapper) << "#!/bin/sh\nstart=$(date +%s%N)\n\"" << real.string() << "\" \"$@\"\nrc=$?\n"
                         << "echo \"" << name << " $start $(date +%s%N) $1\" >> \"" << ap_log().string() << "\"\nexit $rc\n";
  return ::chmod(wrapper.c_str(), 0755) == 0;
}

// The wrappers first on PATH, the gateway answering every batch with passing verdicts. Empty when the
// machine lacks a program, else the error.
std::string ap_setup() {
  static const std::string error = [] {
    const auto soffice = oxv::process::find_in_path("soffice");
    const auto pdftoppm = oxv::process::find_in_path("pdftoppm");
    if (!soffice || !pdftoppm)
      return std::string("soffice and pdftoppm are needed: apt-get install libreoffice-impress-nogui poppler-utils");
    if (!ap_wrap("soffice", *soffice) || !ap_wrap("pdftoppm", *pdftoppm)) return std::string("cannot write the wrappers");
    const char* path = ::getenv("PATH");
    ::setenv("PATH", ((ap_root() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::unsetenv("OXVANTIS_SOFFICE");
    ::unsetenv("OXVANTIS_PDF_RASTERIZER");
    return std::string();
  }();
  return error;
}

struct ApGateway {
  oxv::testing::ScriptedGateway gateway;
  std::mutex lock;
  std::optional<BenchClock::time_point> first_request;
};

ApGateway& ap_gateway() {
  static ApGateway* gw = [] {
    auto* made = new ApGateway();
    made->gateway.push({{"page_verdicts", Json::object()}, {"times", 100000}});
    made->gateway.on_request([made](const oxv::testing::RecordedRequest&) {
      std::lock_guard guard(made->lock);
      if (!made->first_request) made->first_request = BenchClock::now();
    });
    ::setenv("OXVANTIS_GATEWAY_BASE_URL", made->gateway.base_url().c_str(), 1);
    ::setenv("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1", 1);
    ::setenv("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0", 1);
    return made;
  }();
  return *gw;
}

Json ap_outline() {
  Json outline = Json::array();
  for (int i = 0; i < kApPages; ++i) {
    const std::string type = i == 0 ? "cover" : i + 1 == kApPages ? "closing" : "content";
    outline.push_back({{"page_type", type},
                       {"title", "第 " + std::to_string(i + 1) + " 页：区域增长复盘"},
                       {"bullets", {"渠道覆盖扩展到 12 个城市", "转化率提升 3%", "客单价保持稳定"}}});
  }
  return outline;
}

struct ApStart {
  std::string program;
  long long start_ns = 0;
  long long end_ns = 0;
  std::string first_arg;
};

std::vector<ApStart> ap_starts() {
  std::vector<ApStart> out;
  std::ifstream in(ap_log());
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    ApStart start;
    fields >> start.program >> start.start_ns >> start.end_ns;
    std::getline(fields >> std::ws, start.first_arg);
    out.push_back(std::move(start));
  }
  return out;
}

double ap_ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ap_median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The child programs' wall time that falls inside [from, to) (nanoseconds since the epoch), merged so
// that overlapping starts count once.
double ap_child_ms(const std::vector<ApStart>& starts, long long from, long long to) {
  std::vector<std::pair<long long, long long>> spans;
  for (const auto& s : starts) {
    const long long a = std::max(s.start_ns, from), b = std::min(s.end_ns, to);
    if (a < b) spans.emplace_back(a, b);
  }
  std::sort(spans.begin(), spans.end());
  long long total = 0, reach = from;
  for (const auto& [a, b] : spans) {
    const long long begin = std::max(a, reach);
    if (b > begin) total += b - begin;
    reach = std::max(reach, b);
  }
  return static_cast<double>(total) / 1e6;
}

// The whole path, round by round; every figure is the median of the rounds.
void BM_AcceptancePath(benchmark::State& state) {
  if (const std::string error = ap_setup(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  ApGateway& gw = ap_gateway();
  agent::tool::ToolContext context;
  context.workspace = ap_root() / "ws";
  context.gateway_token = "tok-bench";
  context.model = "m1";
  const agent::tools::inspect_deck::InspectDeckTool inspect;
  std::map<std::string, std::vector<double>> figures;
  int round = 0;
  for (auto _ : state) {
    std::error_code ec;
    stdfs::remove(ap_log(), ec);
    {
      std::lock_guard guard(gw.lock);
      gw.first_request.reset();
    }
    const stdfs::path deck = ap_root() / "ws" / ("deck-" + std::to_string(round++) + ".pptx");
    const long long t0_ns = ap_now_ns();
    const auto t0 = BenchClock::now();
    auto made = pptx_gen::engine::create_deck(Json{{"outline", ap_outline()}}, deck);
    const auto t1 = BenchClock::now();
    const long long t1_ns = ap_now_ns();
    auto reviewed = made ? inspect.execute({{"path", deck.string()}}, context) : agent::tool::ToolResult<agent::tool::ToolOutput>();
    const auto t2 = BenchClock::now();
    const auto host = deck_render::host_check_deck(deck);
    const auto t3 = BenchClock::now();
    const long long t3_ns = ap_now_ns();
    if (!made || !reviewed || reviewed->structured.value("status", "") != "inspected" ||
        host.verdict != deck_render::HostVerdict::NotShown) {
      state.SkipWithError(!made ? made.error().c_str() : !reviewed ? reviewed.error().message.c_str() : "the path did not accept the deck");
      break;
    }
    std::optional<BenchClock::time_point> first;
    {
      std::lock_guard guard(gw.lock);
      first = gw.first_request;
    }
    const auto starts = ap_starts();
    double probes = 0, conversions = 0, soffice_ms = 0;
    std::vector<ApStart> office;
    for (const auto& s : starts) {
      if (s.program != "soffice") continue;
      office.push_back(s);
      if (s.first_arg == "--version" || s.first_arg == "-v") ++probes;
      else ++conversions;
    }
    soffice_ms = ap_child_ms(office, t0_ns, t3_ns);
    const double total = ap_ms(t3 - t0);
    figures["total_ms"].push_back(total);
    figures["build_ms"].push_back(ap_ms(t1 - t0));
    figures["inspect_deck_ms"].push_back(ap_ms(t2 - t1));
    figures["host_check_ms"].push_back(ap_ms(t3 - t2));
    figures["libreoffice_ms"].push_back(soffice_ms);
    figures["libreoffice_share"].push_back(total > 0 ? soffice_ms / total : 0);
    figures["libreoffice_starts"].push_back(static_cast<double>(office.size()));
    figures["libreoffice_version_probes"].push_back(probes);
    figures["libreoffice_conversions"].push_back(conversions);
    if (first) {
      const double before_batch = ap_ms(*first - t1);
      const long long first_ns = t1_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(*first - t1).count();
      figures["inspect_before_first_batch_ms"].push_back(before_batch);
      figures["inspect_in_process_before_first_batch_ms"].push_back(before_batch - ap_child_ms(starts, t1_ns, first_ns));
    }
  }
  for (const auto& [name, values] : figures) state.counters[name] = ap_median(values);
}
BENCHMARK(BM_AcceptancePath)->Unit(benchmark::kMillisecond)->Iterations(kApRounds);

// One start of the office suite asked for its version, the real program run directly: what each
// version probe costs that the process no longer repeats.
void BM_OneVersionProbe(benchmark::State& state) {
  const auto soffice = oxv::process::find_in_path("soffice");
  if (!soffice) {
    state.SkipWithError("soffice is needed: apt-get install libreoffice-impress-nogui");
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = BenchClock::now();
    auto ran = oxv::process::run({soffice->string(), "--version"});
    times.push_back(ap_ms(BenchClock::now() - t0));
    if (!ran || !ran->success()) {
      state.SkipWithError("soffice --version failed");
      break;
    }
  }
  state.counters["version_probe_ms"] = ap_median(times);
}
BENCHMARK(BM_OneVersionProbe)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

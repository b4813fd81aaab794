// The acceptance path of a 15-page engine deck as a run walks it: the deck built by the engine, the
// page review (`inspect_deck`: render, montage and text layout, the review batches against a loopback
// reviewer that passes every page at once) and the host check, with LibreOffice's share of it. Every
// round builds a new deck (its round number is in the cover's title), so no round reuses what an earlier
// one converted. The office suite, the rasteriser and the Python of the text layout extraction are the
// machine's own, found by their bare names through wrappers on PATH that log every start with its
// times, so the figures count each start of LibreOffice (version probes and conversions apart) and the
// time spent in it. Also reported: the time `inspect_deck` spends before its first review batch reaches
// the reviewer, the part of it spent in-process (outside LibreOffice and the rasteriser; the text layout
// extraction's own Python time is reported beside it), and the path against its floor: one
// `soffice --headless --convert-to pdf` of the same deck on a freshly prepared profile, the least any
// render-based check costs, run in alternating order with the path (medians of the rounds; the ratio is
// the median of the rounds' own ratios). Also what one `soffice --version` start costs, which is what
// each probe the process no longer repeats saves. Reported, never asserted; run by hand
// (scripts/bench.sh acceptance_path_bench). LibreOffice, poppler-utils and python3-fitz must be installed.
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
#include "common/settings.h"
#include "deck_render/host_check.h"
#include "deck_render/render.h"
#include "pptx_gen/engine/create_deck.h"
#include "pptx_gen/office_profile.h"
#include "support/scripted_gateway.h"

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;
using BenchClock = std::chrono::steady_clock;

constexpr int kApPages = 15;
constexpr int kApRounds = 5;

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
    // The Python the audit takes: the first that has PyMuPDF (a version manager's shim on PATH may not).
    std::optional<stdfs::path> python;
    for (const char* candidate : {"python3", "/usr/bin/python3"}) {
      if (!deck_render::probe_pymupdf(candidate, std::chrono::seconds(30))) continue;
      python = oxv::process::find_in_path(candidate);
      if (python) break;
    }
    if (!soffice || !pdftoppm || !python)
      return std::string(
          "soffice, pdftoppm and python3 are needed: apt-get install libreoffice-impress-nogui poppler-utils python3-fitz");
    if (!ap_wrap("soffice", *soffice) || !ap_wrap("pdftoppm", *pdftoppm) || !ap_wrap("python3", *python))
      return std::string("cannot write the wrappers");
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

// The deck of one round: the round's number in the cover's title makes its bytes its own.
Json ap_outline(int round) {
  Json outline = Json::array();
  for (int i = 0; i < kApPages; ++i) {
    const std::string type = i == 0 ? "cover" : i + 1 == kApPages ? "closing" : "content";
    std::string title = "第 " + std::to_string(i + 1) + " 页：区域增长复盘";
    if (i == 0) title += "（第 " + std::to_string(round + 1) + " 轮）";
    outline.push_back({{"page_type", type},
                       {"title", std::move(title)},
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

// The floor of a render-based check: one `soffice --headless --convert-to pdf` of `deck` on a freshly
// prepared profile, in the environment the render gives the converter. The time in milliseconds, or
// none when the conversion failed.
std::optional<double> ap_floor(const stdfs::path& deck, int round) {
  const stdfs::path dir = ap_root() / "floor" / std::to_string(round);
  std::error_code ec;
  stdfs::create_directories(dir / "out", ec);
  if (ec || !pptx_gen::prepare_office_profile(dir / "profile")) return std::nullopt;
  std::vector<std::string> env = oxv::settings::child_environment();
  for (const char* name : {"LC_ALL=", "LANG=", "SAL_USE_VCLPLUGIN="})
    std::erase_if(env, [name](const std::string& entry) { return entry.starts_with(name); });
  env.insert(env.end(), {"LC_ALL=C.UTF-8", "LANG=C.UTF-8", "SAL_USE_VCLPLUGIN=svp"});
  oxv::process::RunOptions options;
  options.environment = std::move(env);
  options.timeout = std::chrono::minutes(5);
  const auto t0 = BenchClock::now();
  auto ran = oxv::process::run({"soffice", "-env:UserInstallation=file://" + (dir / "profile").string(), "--headless",
                                "--norestore", "--convert-to", "pdf", "--outdir", (dir / "out").string(), deck.string()},
                               options);
  const double ms = ap_ms(BenchClock::now() - t0);
  if (!ran || !ran->success() || !stdfs::is_regular_file(dir / "out" / (deck.stem().string() + ".pdf"), ec))
    return std::nullopt;
  return ms;
}

// The whole path, round by round, each round beside its floor (the floor first in every other round);
// every figure is the median of the rounds.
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
    const int this_round = round++;
    const stdfs::path deck = ap_root() / "ws" / ("deck-" + std::to_string(this_round) + ".pptx");
    const auto t0 = BenchClock::now();
    auto made = pptx_gen::engine::create_deck(Json{{"outline", ap_outline(this_round)}}, deck);
    const auto t1 = BenchClock::now();
    if (!made) {
      state.SkipWithError(made.error().c_str());
      break;
    }
    // Built before either side is timed; the floor converts the same bytes the path reviews.
    std::optional<double> floor;
    if (this_round % 2 == 1) floor = ap_floor(deck, this_round);
    std::error_code ec;
    stdfs::remove(ap_log(), ec);
    {
      std::lock_guard guard(gw.lock);
      gw.first_request.reset();
    }
    const long long p0_ns = ap_now_ns();
    const auto p0 = BenchClock::now();
    auto reviewed = inspect.execute({{"path", deck.string()}}, context);
    const auto t2 = BenchClock::now();
    const auto host = deck_render::host_check_deck(deck);
    const auto t3 = BenchClock::now();
    const long long t3_ns = ap_now_ns();
    const auto starts = ap_starts();
    if (this_round % 2 == 0) floor = ap_floor(deck, this_round);
    if (!reviewed || reviewed->structured.value("status", "") != "inspected" ||
        host.verdict != deck_render::HostVerdict::NotShown || !floor) {
      state.SkipWithError(!reviewed ? reviewed.error().message.c_str()
                          : !floor  ? "the floor's conversion failed"
                                    : "the path did not accept the deck");
      break;
    }
    std::optional<BenchClock::time_point> first;
    {
      std::lock_guard guard(gw.lock);
      first = gw.first_request;
    }
    double probes = 0, conversions = 0;
    std::vector<ApStart> office, raster_and_office, python;
    for (const auto& s : starts) {
      if (s.program == "python3") python.push_back(s);
      else raster_and_office.push_back(s);
      if (s.program != "soffice") continue;
      office.push_back(s);
      if (s.first_arg == "--version" || s.first_arg == "-v") ++probes;
      else ++conversions;
    }
    const double soffice_ms = ap_child_ms(office, p0_ns, t3_ns);
    // The path as a run walks it once the deck exists: the review and the host check.
    const double path = ap_ms(t3 - p0);
    figures["build_ms"].push_back(ap_ms(t1 - t0));
    figures["path_ms"].push_back(path);
    figures["total_ms"].push_back(ap_ms(t1 - t0) + path);
    figures["inspect_deck_ms"].push_back(ap_ms(t2 - p0));
    figures["host_check_ms"].push_back(ap_ms(t3 - t2));
    figures["floor_soffice_pdf_ms"].push_back(*floor);
    figures["path_to_floor"].push_back(path / *floor);
    figures["libreoffice_ms"].push_back(soffice_ms);
    figures["libreoffice_share"].push_back(path > 0 ? soffice_ms / path : 0);
    figures["libreoffice_starts"].push_back(static_cast<double>(office.size()));
    figures["libreoffice_version_probes"].push_back(probes);
    figures["libreoffice_conversions"].push_back(conversions);
    if (first) {
      const double before_batch = ap_ms(*first - p0);
      const long long first_ns = p0_ns + std::chrono::duration_cast<std::chrono::nanoseconds>(*first - p0).count();
      figures["inspect_before_first_batch_ms"].push_back(before_batch);
      figures["inspect_in_process_before_first_batch_ms"].push_back(
          before_batch - ap_child_ms(raster_and_office, p0_ns, first_ns));
      figures["text_layout_python_before_first_batch_ms"].push_back(ap_child_ms(python, p0_ns, first_ns));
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

// The deck review's own work on the page images of a 15-page engine deck rendered at the review's
// 110 DPI, before its first batch reaches the reviewer: the whole tool call against a loopback reviewer
// that passes every page, with the process's own CPU time from the call's start to the first request
// (LibreOffice, the rasteriser and the text layout's Python run in child processes and are not in it;
// the wall time to the first request and the CPU time of the whole call, contact sheet included, are
// reported beside it), and the same work stage by stage on one
// render made before the rounds (contact sheet, the copy into the run folder, the evidence bundle, the
// page hashes, the hidden-slide lookup, the page data URLs, the first batch's input receipts). Run it
// pinned (`taskset -c 0`, `taskset -c 0,1`, unpinned) to see it on 1, 2 and all cores. Reported, never
// asserted; run by hand (scripts/bench.sh inspect_pages_bench). LibreOffice, poppler-utils and
// python3-fitz must be installed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/inspect_deck/evidence/evidence_image.h"
#include "agent/tools/inspect_deck/evidence/visual_evidence.h"
#include "agent/tools/inspect_deck/fingerprint.h"
#include "agent/tools/inspect_deck/inspect_deck.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/runtime.h"
#include "deck_render/render.h"
#include "pptx_gen/document.h"
#include "pptx_gen/engine/create_deck.h"
#include "support/scripted_gateway.h"

namespace {

namespace stdfs = std::filesystem;
namespace ipb = agent::tools::inspect_deck;
using oxv::Json;
using BenchClock = std::chrono::steady_clock;

constexpr int kIpbPages = 15;
constexpr int kIpbRounds = 5;
// The first batch of a 15-page review under the default budget holds this many pages at most.
constexpr std::size_t kIpbFirstBatch = 8;

const stdfs::path& ipb_root() {
  static const stdfs::path root = [] {
    stdfs::path dir = stdfs::temp_directory_path() / ("oxv-inspect-pages-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir / "ws");
    return stdfs::canonical(dir);
  }();
  return root;
}

Json ipb_outline(int round) {
  Json outline = Json::array();
  for (int i = 0; i < kIpbPages; ++i) {
    const std::string type = i == 0 ? "cover" : i + 1 == kIpbPages ? "closing" : "content";
    std::string title = "第 " + std::to_string(i + 1) + " 页：区域增长复盘";
    if (i == 0) title += "（第 " + std::to_string(round + 1) + " 轮）";
    outline.push_back({{"page_type", type},
                       {"title", std::move(title)},
                       {"bullets", {"渠道覆盖扩展到 12 个城市", "转化率提升 3%", "客单价保持稳定"}}});
  }
  return outline;
}

double ipb_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double ipb_ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double ipb_median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct IpbFirst {
  std::mutex lock;
  std::optional<double> cpu_ms;
  std::optional<BenchClock::time_point> at;
};

IpbFirst& ipb_first() {
  static IpbFirst* first = [] {
    auto* made = new IpbFirst();
    static oxv::testing::ScriptedGateway gateway;
    gateway.push({{"page_verdicts", Json::object()}, {"times", 100000}});
    gateway.on_request([made](const oxv::testing::RecordedRequest&) {
      const double cpu = ipb_cpu_ms();
      std::lock_guard guard(made->lock);
      if (!made->at) {
        made->at = BenchClock::now();
        made->cpu_ms = cpu;
      }
    });
    ::setenv("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url().c_str(), 1);
    ::setenv("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1", 1);
    ::setenv("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0", 1);
    return made;
  }();
  return *first;
}

// The whole call on a new deck each round: the process's CPU and the wall time until the first batch.
void BM_InspectDeckBeforeFirstBatch(benchmark::State& state) {
  IpbFirst& first = ipb_first();
  agent::tool::ToolContext context;
  context.workspace = ipb_root() / "ws";
  context.gateway_token = "tok-bench";
  context.model = "m1";
  const ipb::InspectDeckTool tool;
  std::map<std::string, std::vector<double>> figures;
  int round = 0;
  for (auto _ : state) {
    const int this_round = round++;
    const stdfs::path deck = ipb_root() / "ws" / ("deck-" + std::to_string(this_round) + ".pptx");
    if (auto made = pptx_gen::engine::create_deck(Json{{"outline", ipb_outline(this_round)}}, deck); !made) {
      state.SkipWithError(made.error().c_str());
      break;
    }
    {
      std::lock_guard guard(first.lock);
      first.at.reset();
      first.cpu_ms.reset();
    }
    const double cpu0 = ipb_cpu_ms();
    const auto t0 = BenchClock::now();
    auto result = tool.execute({{"path", deck.string()}}, context);
    const double cpu_call = ipb_cpu_ms() - cpu0;
    if (!result || result->structured.value("status", "") != "inspected") {
      state.SkipWithError("the review did not complete");
      break;
    }
    std::lock_guard guard(first.lock);
    if (!first.at) {
      state.SkipWithError("no batch reached the reviewer");
      break;
    }
    figures["cpu_before_first_batch_ms"].push_back(*first.cpu_ms - cpu0);
    figures["wall_before_first_batch_ms"].push_back(ipb_ms(*first.at - t0));
    figures["cpu_whole_call_ms"].push_back(cpu_call);
  }
  for (const auto& [name, values] : figures) state.counters[name] = ipb_median(values);
}
BENCHMARK(BM_InspectDeckBeforeFirstBatch)->Unit(benchmark::kMillisecond)->Iterations(kIpbRounds);

// One render at the review's resolution, made once.
const deck_render::RenderedDeck* ipb_render() {
  static const std::optional<deck_render::RenderedDeck> rendered = []() -> std::optional<deck_render::RenderedDeck> {
    const stdfs::path deck = ipb_root() / "ws" / "stages.pptx";
    if (!pptx_gen::engine::create_deck(Json{{"outline", ipb_outline(1000)}}, deck)) return std::nullopt;
    deck_render::DeckRenderOptions options;
    options.dpi = 110;
    auto made = deck_render::render_deck_to_pngs(deck, ipb_root() / "render", options);
    if (!made) return std::nullopt;
    return std::move(*made);
  }();
  return rendered ? &*rendered : nullptr;
}

// The same work stage by stage, each the median milliseconds of the rounds.
void BM_InspectPageStages(benchmark::State& state) {
  const deck_render::RenderedDeck* rendered = ipb_render();
  if (rendered == nullptr || rendered->pages.size() != kIpbPages) {
    state.SkipWithError("the render failed");
    return;
  }
  const stdfs::path deck = ipb_root() / "ws" / "stages.pptx";
  const auto fingerprint = ipb::read_deck_fingerprint(deck);
  std::map<std::string, std::vector<double>> stages;
  int round = 0;
  for (auto _ : state) {
    const stdfs::path run = ipb_root() / "runs" / std::to_string(round++);
    stdfs::create_directories(run);
    const auto t0 = BenchClock::now();
    auto sheet = deck_render::build_montage(rendered->pages, 520);
    if (!sheet || !deck_render::write_png(run / "montage.png", *sheet)) {
      state.SkipWithError("the contact sheet failed");
      break;
    }
    const auto t1 = BenchClock::now();
    auto folder = oxv::fs::BeneathDir::open(run);
    auto published = folder ? deck_render::copy_rendered_deck(*rendered, *folder)
                            : std::expected<deck_render::RenderedDeck, oxv::fs::BeneathError>(
                                  std::unexpected(oxv::fs::BeneathError{EBADF, run, folder.error()}));
    const auto t2 = BenchClock::now();
    if (!published || !fingerprint) {
      state.SkipWithError("the copy failed");
      break;
    }
    auto bundle = ipb::evidence::VisualEvidence::create(run, *fingerprint, published->pages, "bench", published->renderer);
    const auto t3 = BenchClock::now();
    if (!bundle) {
      state.SkipWithError(bundle.error().c_str());
      break;
    }
    for (const auto& page : rendered->pages) {
      auto bytes = oxv::fs::read_regular_file(page, ipb::evidence::kEvidenceImageMaxBytes);
      if (bytes) benchmark::DoNotOptimize(oxv::crypto::sha256_hex(*bytes));
    }
    const auto t4 = BenchClock::now();
    if (auto opened = pptx_gen::PptxDocument::open(deck)) benchmark::DoNotOptimize(opened->hidden_slide_pages());
    const auto t5 = BenchClock::now();
    std::vector<oxv::runtime::JoinHandle<agent_records::tool::ToolResult<std::string>>> jobs;
    for (const auto& page : rendered->pages)
      jobs.push_back(oxv::runtime::spawn_blocking([&page] { return ipb::evidence::page_jpeg_data_url(page); }));
    std::vector<std::string> urls;
    for (auto& job : jobs)
      if (auto done = job.join(); done && *done) urls.push_back(std::move(**done));
    const auto t6 = BenchClock::now();
    if (urls.size() != rendered->pages.size()) {
      state.SkipWithError("a data URL failed");
      break;
    }
    for (std::size_t i = 0; i < kIpbFirstBatch; ++i) (void)(*bundle)->record_review_input(i + 1, urls[i]);
    (void)(*bundle)->record_model_call(1, "m1");
    const auto t7 = BenchClock::now();
    stages["montage_ms"].push_back(ipb_ms(t1 - t0));
    stages["copy_ms"].push_back(ipb_ms(t2 - t1));
    stages["evidence_create_ms"].push_back(ipb_ms(t3 - t2));
    stages["page_hashes_ms"].push_back(ipb_ms(t4 - t3));
    stages["hidden_pages_ms"].push_back(ipb_ms(t5 - t4));
    stages["data_urls_ms"].push_back(ipb_ms(t6 - t5));
    stages["first_batch_inputs_ms"].push_back(ipb_ms(t7 - t6));
    stages["total_ms"].push_back(ipb_ms(t7 - t0));
    (*bundle)->finish(Json::object(), *fingerprint, stdfs::path());
  }
  for (const auto& [name, values] : stages) state.counters[name] = ipb_median(values);
}
BENCHMARK(BM_InspectPageStages)->Unit(benchmark::kMillisecond)->Iterations(kIpbRounds);

}  // namespace

// Website research and browser render, each beside an outside reference on the same loopback pages:
// - a 20-page web_research (static mode) of a generated site beside `wget --recursive --level=2` of it,
//   the transfer floor of a crawl (different work: wget keeps no text, images, facts or manifest);
// - web_render of one script-built page (Node.js worker, playwright-core, Chromium: a whole process each)
//   beside `chromium --headless --dump-dom` of the same page, run alternately, medians reported.
// - web_render of a 200 kB page, first call and warm calls, beside `chromium --headless --dump-dom`.
// Reported side by side, never as a ratio. The renders need chromium, node and web-render/'s
// playwright-core (scripts/setup.sh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/beneath.h"
#include "common/settings.h"
#include "support/loopback_server.h"
#include "web_research/browser_render.h"
#include "web_research/research_run.h"

namespace {

namespace fs = std::filesystem;

const fs::path kWrbSource = fs::path(__FILE__).parent_path().parent_path();

std::string wrb_page(const std::string& target) {
  if (target == "/robots.txt") return "User-agent: *\nDisallow: /private\n";
  std::string body = "<!doctype html><html><head><title>Page " + target + "</title></head><body><main>";
  body += "<h1>Section " + target + "</h1><p>The platform serves 1200 customers since 2015.</p>";
  if (target == "/") {
    for (int i = 0; i < 24; ++i) body += "<a href=\"/page-" + std::to_string(i) + "\">Page " + std::to_string(i) + "</a> ";
  }
  if (target == "/large") {
    // About 200 kB of article text in paragraphs, the size of a long product or news page.
    for (int i = 0; body.size() < 200000; ++i) {
      body += "<p>Paragraph " + std::to_string(i) +
              ": the platform serves customers in many regions with steady uptime and audited processes.</p>";
    }
  }
  if (target == "/scripted") {
    body += "<div id=\"out\"></div><script>var s='';for(var i=0;i<200;i++){s+='Row '+i+' ';}"
            "document.getElementById('out').textContent=s;</script>";
  }
  return body + "</main></body></html>";
}

struct WrbFixture {
  oxv::testing::LoopbackServer server{[](const oxv::testing::ReceivedRequest& req, oxv::testing::LoopbackConnection& c) {
    if (req.target == "/sitemap.xml" || req.target == "/llms.txt") {
      c.write(oxv::testing::http_reply(404, "text/plain", "none"));
      return;
    }
    c.write(oxv::testing::http_reply(200, "text/html; charset=utf-8", wrb_page(req.target)));
  }};
  fs::path scratch = fs::temp_directory_path() / "oxv-web-research-bench";
  WrbFixture() {
    oxv::settings::set_override("OXVANTIS_WEB_ALLOW_PRIVATE", "1");
    if (!oxv::settings::get("OXVANTIS_PLAYWRIGHT_WORKER")) {
      oxv::settings::set_override("OXVANTIS_PLAYWRIGHT_WORKER", (kWrbSource / "web-render/web_render_worker.mjs").string());
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch);
  }
  ~WrbFixture() { fs::remove_all(scratch); }
};

WrbFixture& wrb_fixture() {
  static WrbFixture fixture;
  return fixture;
}

void BM_WebResearch20Pages(benchmark::State& state) {
  auto& f = wrb_fixture();
  for (auto _ : state) {
    auto result = web_research::web_research_with_sources(f.server.url("/"), "", web_research::RenderMode::static_only,
                                                          20, f.scratch / "ws", {});
    if (!result) state.SkipWithError(result.error().c_str());
    else if (result->manifest.pages.size() != 20) state.SkipWithError("the research did not read 20 pages");
  }
}
BENCHMARK(BM_WebResearch20Pages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WgetRecursiveLevel2(benchmark::State& state) {
  auto& f = wrb_fixture();
  const std::string command = "cd '" + f.scratch.string() + "' && rm -rf wget && wget -q -r -l 2 -P wget '" +
                              f.server.url("/") + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("wget failed (apt-get install wget)");
  }
}
BENCHMARK(BM_WgetRecursiveLevel2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double wrb_median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One round: `web_render` of the page into `folder`, then `chromium --dump-dom` of it; the two times in
// milliseconds, or nothing once the state is skipped with the error.
std::optional<std::pair<double, double>> wrb_round(benchmark::State& state, const std::string& url,
                                                   const std::filesystem::path& folder) {
  const std::string dump = "chromium --headless --no-sandbox --disable-gpu --dump-dom '" + url + "' > /dev/null 2>&1";
  auto within = oxv::fs::BeneathDir::open(folder.parent_path());
  if (!within) {
    state.SkipWithError(within.error().c_str());
    return std::nullopt;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto rendered = web_research::web_render(url, {&*within, folder.filename(), folder.parent_path()});
  const auto t1 = std::chrono::steady_clock::now();
  if (!rendered) {
    state.SkipWithError(rendered.error().c_str());
    return std::nullopt;
  }
  if (std::system(dump.c_str()) != 0) {
    state.SkipWithError("chromium failed (apt-get install chromium)");
    return std::nullopt;
  }
  const auto t2 = std::chrono::steady_clock::now();
  return std::pair{std::chrono::duration<double, std::milli>(t1 - t0).count(),
                   std::chrono::duration<double, std::milli>(t2 - t1).count()};
}

// One state iteration renders the page both ways, alternating; the medians are the counters.
void BM_RenderBesideChromiumDumpDom(benchmark::State& state) {
  auto& f = wrb_fixture();
  const std::string url = f.server.url("/scripted");
  std::vector<double> ours, theirs;
  int round = 0;
  for (auto _ : state) {
    auto times = wrb_round(state, url, f.scratch / ("render-" + std::to_string(round++)));
    if (!times) break;
    ours.push_back(times->first);
    theirs.push_back(times->second);
  }
  state.counters["web_render_median_ms"] = wrb_median(ours);
  state.counters["chromium_dump_dom_median_ms"] = wrb_median(theirs);
}
BENCHMARK(BM_RenderBesideChromiumDumpDom)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A 200 kB page: the first render (Node.js, playwright-core and Chromium started from a cold cache),
// then warm renders (every render is still a process of its own), beside `chromium --dump-dom`.
void BM_Render200kBFirstAndWarm(benchmark::State& state) {
  auto& f = wrb_fixture();
  const std::string url = f.server.url("/large");
  std::vector<double> warm, theirs;
  double first = 0;
  int round = 0;
  for (auto _ : state) {
    auto times = wrb_round(state, url, f.scratch / ("large-" + std::to_string(round)));
    if (!times) break;
    if (round++ == 0) first = times->first;
    else warm.push_back(times->first);
    theirs.push_back(times->second);
  }
  state.counters["web_render_first_ms"] = first;
  state.counters["web_render_warm_median_ms"] = wrb_median(warm);
  state.counters["chromium_dump_dom_median_ms"] = wrb_median(theirs);
}
BENCHMARK(BM_Render200kBFirstAndWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

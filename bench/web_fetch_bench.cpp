// web_fetch of a 2 MB HTML page from a loopback server (admission, fetch, parse, extraction), beside
// two reference points on the same page: `curl -s -o /dev/null` (the transfer floor, a whole process)
// and a python3 html.parser text extraction of the same file (a whole process). The three measure
// different work and are reported side by side, not as a ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/settings.h"
#include "support/loopback_server.h"
#include "web_research/page_fetch.h"

namespace {

std::string wf_page() {
  std::string html = "<!doctype html><html><head><title>Bench page</title></head><body><main>";
  int i = 0;
  while (html.size() < 2 * 1000 * 1000) {
    html += "<section><h2>Section " + std::to_string(i) + "</h2><p>Some paragraph text with <b>bold</b> words and a "
            "<a href=\"/link/" + std::to_string(i) + "\">link</a>.</p><img src=\"/img/" + std::to_string(i) +
            ".png\" alt=\"image\" width=\"100\"></section>\n";
    ++i;
  }
  return html + "</main></body></html>";
}

struct WfFixture {
  std::string page = wf_page();
  oxv::testing::LoopbackServer server{[this](const oxv::testing::ReceivedRequest&, oxv::testing::LoopbackConnection& c) {
    c.write(oxv::testing::http_reply(200, "text/html; charset=utf-8", page));
  }};
  std::filesystem::path file = std::filesystem::temp_directory_path() / "oxv-web-fetch-bench.html";
  WfFixture() {
    oxv::settings::set_override("OXVANTIS_WEB_ALLOW_PRIVATE", "1");
    std::ofstream(file, std::ios::binary) << page;
  }
};

WfFixture& wf_fixture() {
  static WfFixture fixture;
  return fixture;
}

void BM_WebFetch2MB(benchmark::State& state) {
  auto& f = wf_fixture();
  for (auto _ : state) {
    auto result = web_research::web_fetch(f.server.url("/page"), web_research::FetchFormat::markdown);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.page.size()));
}
BENCHMARK(BM_WebFetch2MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlTransfer2MB(benchmark::State& state) {
  auto& f = wf_fixture();
  const std::string command = "curl -s -o /dev/null '" + f.server.url("/page") + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed (apt-get install curl)");
  }
}
BENCHMARK(BM_CurlTransfer2MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PythonHtmlParser2MB(benchmark::State& state) {
  auto& f = wf_fixture();
  const std::string command =
      "python3 -c \"import sys,html.parser\n"
      "class P(html.parser.HTMLParser):\n"
      "  def __init__(s): super().__init__(); s.t=[]\n"
      "  def handle_data(s,d): s.t.append(d)\n"
      "p=P(); p.feed(open(sys.argv[1],encoding='utf-8').read()); '\\n'.join(p.t)\" '" + f.file.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("python3 failed (apt-get install python3)");
  }
}
BENCHMARK(BM_PythonHtmlParser2MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

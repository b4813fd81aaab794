// The project check over a generated 100-page project (150 elements a page: rich texts, a 10 × 10
// table, a 500-row chart) beside libyaml's own document loader over the same 101 files, in the same
// process; and the time each hostile YAML input takes to be refused. Run with
// --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true for medians of alternating runs;
// the ratio is check / bare parsing. peak_rss_mib is the process's high-water mark after the runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <yaml.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fs.h"
#include "pptd/check.h"
#include "pptd/yaml.h"

namespace {

namespace fs = std::filesystem;

std::string page_text(int page) {
  std::string t = "pageType: content\nelements:\n";
  for (int e = 0; e < 148; ++e) {
    t += "  - elementId: t" + std::to_string(e) + "\n    elementType: text\n    bounds: [" + std::to_string(e % 40) +
         ", 10, 200, 40]\n    content:\n      text: '<p style=\"text-align: center; line-height: 1.5\">第 " +
         std::to_string(page) + " 页 <span style=\"color: #1f6feb\">要点</span> R&D</p>'\n      fontSize: 18\n";
  }
  t += "  - elementId: table\n    elementType: table\n    bounds: [0, 0, 500, 300]\n    columnWidths: [";
  for (int c = 0; c < 10; ++c) t += std::string(c ? ", " : "") + "0.1";
  t += "]\n    rowHeights: [";
  for (int r = 0; r < 10; ++r) t += std::string(r ? ", " : "") + "0.1";
  t += "]\n    rows:\n";
  for (int r = 0; r < 10; ++r) {
    t += "      - [";
    for (int c = 0; c < 10; ++c) t += std::string(c ? ", " : "") + "{text: 'c" + std::to_string(c) + "'}";
    t += "]\n";
  }
  t += "  - elementId: chart\n    elementType: chart\n    bounds: [0, 0, 500, 300]\n    data:\n      cols: [k, v]\n      rows:\n";
  for (int r = 0; r < 500; ++r) t += "        - [k" + std::to_string(r) + ", " + std::to_string(r * 3 % 97) + "]\n";
  t += "    series:\n      - {type: bar, encode: {x: k, y: v}}\n";
  return t;
}

const fs::path& project() {
  static const fs::path root = [] {
    const fs::path dir = oxv::fs::private_temp_dir().value() / "pptd-bench-project";
    fs::remove_all(dir);
    fs::create_directories(dir / "pages");
    std::string main = "version: v2\nsize: [960, 540]\npages:\n";
    for (int p = 0; p < 100; ++p) {
      const std::string name = "pages/p" + std::to_string(p) + ".page";
      main += "  - " + name + "\n";
      std::ofstream(dir / name) << page_text(p);
    }
    std::ofstream(dir / "presentation.pptd") << main;
    return dir;
  }();
  return root;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CheckProject(benchmark::State& state) {
  const fs::path& root = project();
  for (auto _ : state) {
    auto report = pptd::check_project(root);
    if (!report || !(*report)["ok"].get<bool>()) state.SkipWithError("the generated project does not check");
    benchmark::DoNotOptimize(report);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_CheckProject)->Unit(benchmark::kMillisecond);

// The same 101 files read from disk and loaded with libyaml's own document loader: parsing alone.
void BM_LibyamlDocumentLoad(benchmark::State& state) {
  const fs::path& root = project();
  std::vector<fs::path> files{root / "presentation.pptd"};
  for (int p = 0; p < 100; ++p) files.push_back(root / "pages" / ("p" + std::to_string(p) + ".page"));
  for (auto _ : state) {
    for (const auto& file : files) {
      auto text = oxv::fs::read_regular_file(file);
      yaml_parser_t parser;
      yaml_document_t document;
      yaml_parser_initialize(&parser);
      yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text->data()), text->size());
      if (!yaml_parser_load(&parser, &document)) state.SkipWithError("libyaml refused a file");
      yaml_document_delete(&document);
      yaml_parser_delete(&parser);
    }
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_LibyamlDocumentLoad)->Unit(benchmark::kMillisecond);

const std::vector<std::pair<std::string, std::string>>& hostile() {
  static const auto inputs = [] {
    std::vector<std::pair<std::string, std::string>> out;
    std::string bomb = "l0: &l0 [x]\n";
    for (int l = 1; l <= 9; ++l) {
      bomb += "l" + std::to_string(l) + ": &l" + std::to_string(l) + " [";
      for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*l" + std::to_string(l - 1);
      bomb += "]\n";
    }
    out.emplace_back("alias_bomb", bomb);
    out.emplace_back("brackets_1e6", "a: " + std::string(1000000, '['));
    std::string tiny = "a: [";
    for (int i = 0; i < 100001; ++i) tiny += "1,";
    out.emplace_back("nodes_100001", tiny + "1]\n");
    out.emplace_back("scalar_20mib", "a: \"" + std::string(20 << 20, 'x') + "\"\n");
    out.emplace_back("explicit_key_5000", "? " + std::string(5000, 'k') + "\n: v\n");
    return out;
  }();
  return inputs;
}

void BM_HostileYaml(benchmark::State& state) {
  const auto& [name, text] = hostile()[static_cast<size_t>(state.range(0))];
  state.SetLabel(name);
  for (auto _ : state) {
    pptd::IssueList issues;
    benchmark::DoNotOptimize(pptd::yaml::load_safe(text, "p.page", issues));
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_HostileYaml)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

// Word extraction benchmarks, reported and never asserted: word_extract in process on a DOCX LibreOffice
// writes from a generated flat ODT (about 300 KB of text with tables, within the extraction budget), and
// the counting mode of parse_word_part on a 30 MB document.xml with the peak memory of the process, and
// the inflating of that part alone out of a package in memory. document_compare races the first two
// against python-docx.
#include <benchmark/benchmark.h>

#include "document_inputs.h"

namespace {

using namespace oxv_bench;

void BM_WordExtractLibreOfficeDocx(benchmark::State& state) {
  const auto input = bench_input(bench_docx());
  for (auto _ : state) {
    auto package = doc::open_ooxml_package(input, doc::OoxmlKind::docx);
    auto out = doc::extract_docx(*package, input);
    benchmark::DoNotOptimize(out);
    if (out && out->structured.value("truncated", true)) state.SkipWithError("the bench document is truncated");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.bytes.size()));
}
BENCHMARK(BM_WordExtractLibreOfficeDocx)->Unit(benchmark::kMillisecond);

void BM_CountWordPart30MB(benchmark::State& state) {
  const std::string& xml = bench_big_part();
  for (auto _ : state) {
    auto content = doc::parse_word_part("word/document.xml", xml, {}, {}, {}, doc::WordParseMode::count);
    benchmark::DoNotOptimize(content);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_CountWordPart30MB)->Unit(benchmark::kMillisecond);

void BM_InflateWordPart30MB(benchmark::State& state) {
  const std::string& xml = bench_big_part();
  auto writer = oxv::zip::Writer::to_memory();
  (void)writer.add_file("word/document.xml", xml);
  (void)writer.finish();
  doc::InputDocument input;
  input.path = "big.docx";
  input.bytes = writer.take_bytes();
  input.sha256 = "0";
  auto package = doc::open_ooxml_package(input, doc::OoxmlKind::docx, doc::DocumentChecks::by_reader);
  if (!package) {
    state.SkipWithError(package.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto part = doc::read_package_part(*package, "word/document.xml");
    benchmark::DoNotOptimize(part);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_InflateWordPart30MB)->Unit(benchmark::kMillisecond);

}  // namespace

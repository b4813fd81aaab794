// Tokenizing throughput on a large slide part (~5 MB of shapes, paragraphs and runs, as a dense slide or a
// long table would have), and the same with every event copied through the writer, which is how edits
// rewrite a part. Run by scripts/bench.sh.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "common/xml.h"

namespace {

// Whole shapes are appended until the size reaches target_bytes, so the result overshoots by less
// than one shape plus the closing tags. Nothing here is random: the same target gives the same
// bytes, which keeps runs comparable.
std::string xml_bench_slide(std::size_t target_bytes) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
      "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree>"
      "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>";
  // Ids start at 2 because the group's own cNvPr above already holds 1.
  for (int id = 2; s.size() < target_bytes; ++id) {
    // {0} fills both the id and the name. For id 2 the offsets are x = 457200 + 2000 = 459200 and
    // y = 1371600 + 1000 = 1372600.
    s += fmt::format(
        "<p:sp><p:nvSpPr><p:cNvPr id=\"{0}\" name=\"TextBox {0}\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>"
        "<p:spPr><a:xfrm><a:off x=\"{1}\" y=\"{2}\"/><a:ext cx=\"3048000\" cy=\"914400\"/></a:xfrm>"
        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>"
        "<p:txBody><a:bodyPr wrap=\"square\" rtlCol=\"0\"><a:spAutoFit/></a:bodyPr><a:lstStyle/>",
        id, 457200 + id * 1000, 1371600 + id * 500);
    // The two runs of a paragraph differ on purpose in content: one ASCII with nested properties,
    // one with multi-byte UTF-8; both carry escaped entities.
    for (int p = 0; p < 3; ++p) {
      s += "<a:p><a:pPr algn=\"l\"><a:lnSpc><a:spcPct val=\"100000\"/></a:lnSpc></a:pPr>";
      s += "<a:r><a:rPr lang=\"en-US\" sz=\"1800\" b=\"1\" dirty=\"0\"><a:solidFill><a:srgbClr val=\"1E293B\"/>"
           "</a:solidFill><a:latin typeface=\"Arial\"/></a:rPr><a:t>Quarterly revenue grew 12% &amp; margins held</a:t></a:r>";
      s += "<a:r><a:rPr lang=\"zh-CN\" altLang=\"en-US\" sz=\"1600\" dirty=\"0\"/>"
           "<a:t>\xE6\x94\xB6\xE5\x85\xA5\xE5\xA2\x9E\xE9\x95\xBF &lt;\xE9\xA2\x84\xE6\xB5\x8B&gt;</a:t></a:r>";
      s += "<a:endParaRPr lang=\"en-US\" sz=\"1800\" dirty=\"0\"/></a:p>";
    }
    s += "</p:txBody></p:sp>\r\n";
  }
  s += "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
  return s;
}

const std::string& xml_bench_input() {
  // Built on first use and kept until exit, so the benchmarks read one shared buffer of at least 5
  // * 2^20 = 5242880 bytes and the tokenizers can refer to it throughout.
  static const std::string slide = xml_bench_slide(std::size_t{5} << 20);
  return slide;
}

void BM_XmlTokenize(benchmark::State& state) {
  const std::string& in = xml_bench_input();
  std::size_t events = 0;
  for (auto _ : state) {
    oxv::xml::Tokenizer tokenizer(in);
    // Reset in each pass, so the counter reports the events of one pass and not a sum that grows
    // with the iteration count.
    events = 0;
    for (;;) {
      auto e = tokenizer.next();
      if (!e) {
        state.SkipWithError(e.error().c_str());
        return;
      }
      if ((*e)->kind == oxv::xml::EventKind::end_of_input) break;
      // Feeding both sizes to DoNotOptimize keeps the compiler from dropping the work that
      // produced the event.
      benchmark::DoNotOptimize((*e)->text.size() + (*e)->attributes.size());
      ++events;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["events"] = static_cast<double>(events);
  // Decimal megabytes: 5242880 bytes would show as about 5.24.
  state.counters["MB"] = static_cast<double>(in.size()) / 1e6;
}
BENCHMARK(BM_XmlTokenize)->Unit(benchmark::kMillisecond);

void BM_XmlCopyThrough(benchmark::State& state) {
  const std::string& in = xml_bench_input();
  for (auto _ : state) {
    oxv::xml::Tokenizer tokenizer(in);
    // The writer starts from the same input and lives for one iteration, so nothing carries over
    // from the pass before.
    oxv::xml::Writer writer(in);
    for (;;) {
      auto e = tokenizer.next();
      if (!e) {
        state.SkipWithError(e.error().c_str());
        return;
      }
      if ((*e)->kind == oxv::xml::EventKind::end_of_input) break;
      writer.copy(**e);
    }
    auto out = writer.finish();
    // A failed finish and a length that differs from the input both end the benchmark with an
    // error instead of a timing.
    if (!out || out->size() != in.size()) {
      state.SkipWithError("copy-through changed the part");
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_XmlCopyThrough)->Unit(benchmark::kMillisecond);

}  // namespace

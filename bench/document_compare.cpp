// word_extract and the counting mode of parse_word_part against python-docx (Debian's python3-docx) in
// process on the same input, reported and never asserted. Our side also builds the Markdown and JSON.
//   document_compare extract [ROUNDS]   the LibreOffice DOCX of document_bench: Document(), every
//                                       paragraph's and cell's text, headers and footers
//   document_compare extract-ours [ROUNDS]  our side of extract alone (to compare two builds)
//   document_compare count [ROUNDS]     the 30 MB document.xml as a DOCX, the same paragraphs and cells
// Each round times five calls on each side, alternating; the medians of the round medians and their ratio.
#include <benchmark/benchmark.h>

#include "document_inputs.h"

namespace {

using namespace oxv_bench;

// python-docx: Document(), every paragraph's and cell's text, headers and footers.
constexpr const char* kPythonSide = R"(import sys, time, statistics
from docx import Document
path, rounds = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(rounds):
    start = time.perf_counter()
    d = Document(path)
    texts = [p.text for p in d.paragraphs]
    for t in d.tables:
        for row in t.rows:
            for cell in row.cells:
                texts.append(cell.text)
    for s in d.sections:
        texts += [p.text for p in s.header.paragraphs] + [p.text for p in s.footer.paragraphs]
    times.append((time.perf_counter() - start) * 1000)
print(statistics.median(times))
)";

double python_median_ms(const fs::path& docx, int rounds) {
  const fs::path script = bench_dir() / "side.py";
  (void)oxv::fs::write_file_atomic(script, kPythonSide);
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(600);
  auto out = oxv::process::run({fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", script.string(),
                                docx.string(), std::to_string(rounds)},
                               options);
  if (!out || !out->success()) {
    std::fprintf(stderr, "document_bench: python-docx side failed (apt-get install python3-docx): %s\n",
                 out ? out->err.c_str() : out.error().c_str());
    std::exit(1);
  }
  return std::stod(out->out);
}

template <class Work>
double our_median_ms(int rounds, Work&& work) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int compare(const fs::path& docx, int rounds, const std::function<void()>& ours, const char* what) {
  std::vector<double> our_medians, python_medians;
  for (int round = 0; round < rounds; ++round) {
    our_medians.push_back(our_median_ms(5, ours));
    python_medians.push_back(python_median_ms(docx, 5));
  }
  std::sort(our_medians.begin(), our_medians.end());
  std::sort(python_medians.begin(), python_medians.end());
  const double ours_ms = our_medians[our_medians.size() / 2], python_ms = python_medians[python_medians.size() / 2];
  std::printf("%s: ours %.2f ms, python-docx %.2f ms, ratio (python / ours) %.2f; peak RSS %.1f MiB\n", what, ours_ms,
              python_ms, python_ms / ours_ms, static_cast<double>(peak_rss_kib()) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  if (mode == "extract" || mode == "extract-ours") {
    // Like python-docx's Document(path), each call reads the file; a result cut short or refused would
    // be less work than python-docx does, so it ends the run.
    const auto extract = [] {
      const auto input = bench_input(bench_docx());
      auto package = doc::open_ooxml_package(input, doc::OoxmlKind::docx, doc::DocumentChecks::by_reader);
      if (!package) std::exit(1);
      auto out = doc::extract_docx(*package, input);
      if (!out || out->structured.value("truncated", true)) {
        std::fprintf(stderr, "document_compare: the bench document was not read whole\n");
        std::exit(1);
      }
      benchmark::DoNotOptimize(out);
    };
    if (mode == "extract-ours") {
      // Our side alone, for comparing two builds: medians of ROUNDS rounds of five calls.
      std::vector<double> medians;
      for (int round = 0; round < rounds; ++round) medians.push_back(our_median_ms(5, extract));
      std::sort(medians.begin(), medians.end());
      std::printf("%.3f\n", medians[medians.size() / 2]);
      return 0;
    }
    return compare(bench_docx(), rounds, extract, "word_extract on the LibreOffice DOCX");
  }
  if (mode == "count") {
    // The same paragraphs and cells as a DOCX python-docx opens: its content types and the package
    // relationship to the main part are what it looks the document up by.
    const fs::path docx = bench_dir() / "big.docx";
    auto writer = oxv::zip::Writer::to_memory();
    (void)writer.add_file(
        "[Content_Types].xml",
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)"
        R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
        R"(</Types>)");
    (void)writer.add_file(
        "_rels/.rels",
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
        R"(</Relationships>)");
    (void)writer.add_file("word/document.xml", bench_big_part());
    (void)writer.finish();
    (void)oxv::fs::write_file_atomic(docx, writer.take_bytes());
    const std::string& xml = bench_big_part();
    return compare(docx, rounds, [&] {
      auto content = doc::parse_word_part("word/document.xml", xml, {}, {}, {}, doc::WordParseMode::count);
      benchmark::DoNotOptimize(content);
    }, "parse_word_part counting mode on a 30 MB document.xml");
  }
  std::fprintf(stderr, "usage: document_compare extract|extract-ours|count [ROUNDS]\n");
  return 2;
}

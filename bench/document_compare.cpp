// word_extract and the counting mode of parse_word_part against python-docx (Debian's python3-docx) in
// process on the same input, reported and never asserted. Our side also builds the Markdown and JSON.
//   document_compare extract [ROUNDS]   the LibreOffice DOCX of document_bench: Document(), every
//                                       paragraph's and cell's text, headers and footers
//   document_compare extract-ours [ROUNDS]  our side of extract alone (to compare two builds)
//   document_compare count [ROUNDS]     the 30 MB document.xml as a DOCX, the same paragraphs and cells
//   document_compare growth [ROUNDS]    extract on documents of 30, 300 and 3,000 pages (the middle one
//                                       is extract's), a row each; past the output budget our side
//                                       returns the cut result, which the row says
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

struct Medians {
  double ours_ms = 0, python_ms = 0;
};

Medians compare_medians(const fs::path& docx, int rounds, const std::function<void()>& ours) {
  std::vector<double> our_medians, python_medians;
  for (int round = 0; round < rounds; ++round) {
    our_medians.push_back(our_median_ms(5, ours));
    python_medians.push_back(python_median_ms(docx, 5));
  }
  std::sort(our_medians.begin(), our_medians.end());
  std::sort(python_medians.begin(), python_medians.end());
  return {our_medians[our_medians.size() / 2], python_medians[python_medians.size() / 2]};
}

int compare(const fs::path& docx, int rounds, const std::function<void()>& ours, const char* what) {
  const Medians m = compare_medians(docx, rounds, ours);
  std::printf("%s: ours %.2f ms, python-docx %.2f ms, ratio (python / ours) %.2f; peak RSS %.1f MiB\n", what, m.ours_ms,
              m.python_ms, m.python_ms / m.ours_ms, static_cast<double>(peak_rss_kib()) / 1024.0);
  return 0;
}

// word_extract as a tool call makes it: the file read, the package opened, the whole extraction.
// Whether the result was cut by the output budget.
bool extract_file(const fs::path& docx) {
  const auto input = bench_input(docx);
  auto package = doc::open_ooxml_package(input, doc::OoxmlKind::docx, doc::DocumentChecks::by_reader);
  if (!package) std::exit(1);
  auto out = doc::extract_docx(*package, input);
  if (!out) std::exit(1);
  const bool cut = out->structured.value("truncated", true);
  benchmark::DoNotOptimize(out);
  return cut;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  if (mode == "extract" || mode == "extract-ours") {
    // Like python-docx's Document(path), each call reads the file; a result cut short or refused would
    // be less work than python-docx does, so it ends the run.
    const fs::path docx = bench_docx();
    const auto extract = [&docx] {
      if (extract_file(docx)) {
        std::fprintf(stderr, "document_compare: the bench document was not read whole\n");
        std::exit(1);
      }
    };
    if (mode == "extract-ours") {
      // Our side alone, for comparing two builds: medians of ROUNDS rounds of five calls.
      std::vector<double> medians;
      for (int round = 0; round < rounds; ++round) medians.push_back(our_median_ms(5, extract));
      std::sort(medians.begin(), medians.end());
      std::printf("%.3f\n", medians[medians.size() / 2]);
      return 0;
    }
    return compare(docx, rounds, extract, "word_extract on the LibreOffice DOCX");
  }
  if (mode == "growth") {
    std::printf("word_extract against python-docx, in process, by pages (medians of %d alternating rounds):\n", rounds);
    std::printf("%8s %12s %14s %8s %s\n", "pages", "ours ms", "python-docx ms", "ratio", "");
    for (const int pages : {30, 300, 3000}) {
      const fs::path docx = bench_docx(kBenchSections * pages / kBenchPages);
      const bool cut = extract_file(docx);
      const Medians m = compare_medians(docx, rounds, [&docx] { extract_file(docx); });
      std::printf("%8d %12.2f %14.2f %8.2f %s\n", pages, m.ours_ms, m.python_ms, m.python_ms / m.ours_ms,
                  cut ? "(ours cut at the output budget)" : "");
    }
    return 0;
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
  std::fprintf(stderr, "usage: document_compare extract|extract-ours|count|growth [ROUNDS]\n");
  return 2;
}

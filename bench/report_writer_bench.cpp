// Report writer benchmarks, reported and never asserted:
// - claim verification of 5,000 claims over 200 page locators of a 200-page PDF LibreOffice writes,
//   beside the extraction floor of `pdftotext` on the same file followed by `grep -F -f` of the 5,000
//   quotes (two child processes). Verification parses the file once and extracts each page once; read the
//   two side by side, not as a ratio;
// - claim verification over a 200-page PDF whose first page is one uncompressed 64 MiB content stream
//   (the quotes of page 1 at its end), with 200 claims (one a page) and 5,000 claims (25 a page): the
//   file is scanned once for all of them, so the time grows with the claims only by their searches
//   (those on page 1 each read its 64 MiB text once). Counters: claims, seconds a claim;
// - rendering of a 5,000-claim report (Markdown, DOCX, manifest) in process; python-docx then opens the
//   DOCX once, untimed, and the counter `python_docx_opens` says whether it did.
// LibreOffice (soffice), poppler-utils and python3-docx must be installed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "support/office_docs.h"
#include "report_writer/claim_verify.h"
#include "report_writer/report_render.h"

namespace {

namespace fs = std::filesystem;
namespace rw = report_writer;

constexpr int kRwbPages = 200;
constexpr int kRwbClaims = 5000;

fs::path rwb_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("oxv-report-bench-{}", ::getpid());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The quote of claim i: a short sentence that stands on page (i % 200) + 1.
std::string rwb_quote(int i) { return fmt::format("Page {} item {} reports value {}.", i % kRwbPages + 1, i / kRwbPages, i * 37 % 9973); }

std::string rwb_fodt() {
  std::string body;
  for (int page = 0; page < kRwbPages; ++page) {
    for (int item = 0; item < kRwbClaims / kRwbPages; ++item) {
      const char* style = page > 0 && item == 0 ? "Break" : "P";
      body += fmt::format("<text:p text:style-name=\"{}\">{}</text:p>\n", style, rwb_quote(item * kRwbPages + page));
    }
  }
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:font-face-decls><style:font-face style:name="DejaVu Sans" svg:font-family="'DejaVu Sans'"/></office:font-face-decls>
 <office:automatic-styles>
  <style:style style:name="P" style:family="paragraph"><style:text-properties style:font-name="DejaVu Sans" fo:font-size="10pt"/></style:style>
  <style:style style:name="Break" style:family="paragraph"><style:paragraph-properties fo:break-before="page"/><style:text-properties style:font-name="DejaVu Sans" fo:font-size="10pt"/></style:style>
 </office:automatic-styles>
 <office:body><office:text>
)" + body + R"( </office:text></office:body>
</office:document>
)";
}

void rwb_die(const std::string& why) {
  std::fprintf(stderr, "report_writer_bench: %s\n", why.c_str());
  std::exit(1);
}

oxv::process::RunOutput rwb_run(const std::vector<std::string>& argv) {
  oxv::process::RunOptions options;
  options.timeout = std::chrono::seconds(300);
  auto out = oxv::process::run(argv, options);
  if (!out) rwb_die(argv[0] + ": " + out.error());
  return std::move(*out);
}

// The 200-page PDF, made once per process.
const fs::path& rwb_pdf() {
  static const fs::path pdf = [] {
    const fs::path fodt = rwb_dir() / "pages.fodt";
    (void)oxv::fs::write_file_atomic(fodt, rwb_fodt());
    auto soffice = oxv::process::find_in_path("soffice");
    if (!soffice) rwb_die("soffice is missing (apt-get install libreoffice-writer-nogui)");
    const auto out = rwb_run({soffice->string(), "-env:UserInstallation=file://" + (rwb_dir() / "profile").string(),
                              "--headless", "--convert-to", "pdf", "--outdir", rwb_dir().string(), fodt.string()});
    if (!out.success()) rwb_die("soffice failed: " + out.err);
    return rwb_dir() / "pages.pdf";
  }();
  return pdf;
}

// 5,000 claims: claim i cites page (i % 200) + 1 with its own quote, in sections of 50.
rw::ReportSpec rwb_spec() {
  rw::ReportSpec spec;
  spec.title = "Two hundred pages";
  spec.sources["pages"] = rw::SourceRef{.path = "pages.pdf", .sha256 = std::string(64, '0'), .kind = std::nullopt};
  for (int i = 0; i < kRwbClaims; ++i) {
    if (i % 50 == 0) spec.sections.push_back(rw::Section{.id = fmt::format("s{}", i / 50), .heading = fmt::format("Section {}", i / 50), .claims = {}, .conclusion = "Values < 10000 & steady."});
    spec.sections.back().claims.push_back(fmt::format("c{}", i));
    spec.claims.push_back(rw::Claim{.id = fmt::format("c{}", i), .section = spec.sections.back().id,
                                    .statement = fmt::format("Statement {} says \"{}\"", i, rwb_quote(i)), .source = "pages",
                                    .locator = rw::ClaimLocator{rw::ClaimLocator::Page{static_cast<uint64_t>(i % kRwbPages + 1)}},
                                    .source_text = rwb_quote(i)});
  }
  return spec;
}

void BM_VerifyClaims200PagePdf(benchmark::State& state) {
  const rw::SourceBytes bytes{{"pages", *oxv::fs::read_file(rwb_pdf())}};
  const rw::ReportSpec spec = rwb_spec();
  for (auto _ : state) {
    auto out = rw::verify_all_claims(spec, bytes);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    state.counters["verified_claims"] = static_cast<double>(out->verified_claims);
    benchmark::DoNotOptimize(out);
  }
  state.counters["pdf_bytes"] = static_cast<double>(bytes.begin()->second.size());
}
BENCHMARK(BM_VerifyClaims200PagePdf)->Unit(benchmark::kMillisecond)->Iterations(3);

// The PDF of 200 pages whose page 1 shows 64 MiB of filler before its quotes; the quotes of claim i stand
// on page (i % 200) + 1 as in rwb_quote.
const std::string& rwb_large_stream_pdf() {
  static const std::string pdf = [] {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int page = 0; page < kRwbPages; ++page) {
      std::string content = "BT /F1 10 Tf 12 TL 72 760 Td\n";
      if (page == 0) {
        const std::string filler = "(" + std::string(1020, 'x') + ") Tj T*\n";
        while (content.size() + filler.size() < (std::size_t{64} << 20) - 64 * 1024) content += filler;
      }
      for (int item = 0; item < kRwbClaims / kRwbPages; ++item) content += "(" + rwb_quote(item * kRwbPages + page) + ") Tj T*\n";
      content += "ET";
      kids += fmt::format("{} 0 R ", 4 + 2 * page);
      objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                    "/Resources << /Font << /F1 3 0 R >> >> >>",
                                    5 + 2 * page));
      objects.push_back(fmt::format("<< /Length {} >>\nstream\n", content.size()) + content + "\nendstream");
    }
    objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, kRwbPages);
    return oxv::testing::pdf_from_objects(objects);
  }();
  return pdf;
}

void BM_VerifyClaimsLargeStreamPdf(benchmark::State& state) {
  const int claims = static_cast<int>(state.range(0));
  const rw::SourceBytes bytes{{"pages", rwb_large_stream_pdf()}};
  rw::ReportSpec spec = rwb_spec();
  spec.claims.resize(static_cast<std::size_t>(claims));
  for (auto _ : state) {
    auto out = rw::verify_all_claims(spec, bytes);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    if (out->verified_claims != static_cast<uint64_t>(claims)) {
      state.SkipWithError("a claim did not verify");
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["claims"] = claims;
  state.counters["pdf_bytes"] = static_cast<double>(bytes.begin()->second.size());
  // Seconds a claim: the time of an iteration over the number of claims.
  state.counters["s_per_claim"] = benchmark::Counter(
      claims, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VerifyClaimsLargeStreamPdf)->Arg(200)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PdftotextGrepQuotes(benchmark::State& state) {
  const fs::path quotes = rwb_dir() / "quotes.txt";
  std::string lines;
  for (int i = 0; i < kRwbClaims; ++i) lines += rwb_quote(i) + "\n";
  (void)oxv::fs::write_file_atomic(quotes, lines);
  const fs::path text = rwb_dir() / "pages.txt";
  const std::string pdf = rwb_pdf().string();
  for (auto _ : state) {
    const auto extracted = rwb_run({"pdftotext", "-enc", "UTF-8", pdf, text.string()});
    const auto found = rwb_run({"grep", "-c", "-F", "-f", quotes.string(), text.string()});
    if (!extracted.success()) {
      state.SkipWithError("pdftotext failed");
      return;
    }
    state.counters["matching_lines"] = std::atof(found.out.c_str());
  }
}
BENCHMARK(BM_PdftotextGrepQuotes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Render5000Claims(benchmark::State& state) {
  const rw::ReportSpec spec = rwb_spec();
  std::string docx;
  for (auto _ : state) {
    auto out = rw::render(spec);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    docx = out->docx;
    benchmark::DoNotOptimize(out);
  }
  state.counters["docx_bytes"] = static_cast<double>(docx.size());
  // Untimed: python-docx opens what was written and finds every statement.
  const fs::path file = rwb_dir() / "report.docx";
  (void)oxv::fs::write_file_atomic(file, docx);
  const auto opened = rwb_run({"/usr/bin/python3", "-c",
                               "import sys\nfrom docx import Document\n"
                               "print(sum(1 for p in Document(sys.argv[1]).paragraphs if p.text.startswith('Statement ')))",
                               file.string()});
  state.counters["python_docx_opens"] = opened.success() && std::atoi(opened.out.c_str()) == kRwbClaims ? 1 : 0;
}
BENCHMARK(BM_Render5000Claims)->Unit(benchmark::kMillisecond);

}  // namespace

// Reference material: attaching a folder of 48 office documents (16 each of DOCX, XLSX and PPTX, about
// 1 MB each) beside `unzip -p` of the same text parts, and a 32 MiB pasted attachment beside
// `base64 -d | sha256sum` of the same text. The attach and the import run in process; the two floors
// are whole processes, so their times are shown beside ours, not as a ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/zip.h"
#include "office_store/conversation_input.h"
#include "office_store/reference.h"
#include "office_store/session.h"

namespace {

namespace fs = std::filesystem;

// Scratch home for one benchmark: a fresh folder under /tmp, with OXVANTIS_HOME overridden to its
// "home" subfolder. Declare it before anything built under root. Locals are destroyed in reverse
// order, so the folder then goes last.
struct RefBenchHome {
  fs::path root;
  RefBenchHome() {
    char pattern[] = "/tmp/oxv-ref-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so pattern has to be a writable array and not a
    // pointer to a literal.
    root = ::mkdtemp(pattern);
    oxv::settings::set_override("OXVANTIS_HOME", (root / "home").string());
  }
  ~RefBenchHome() {
    (void)oxv::fs::remove_all(root);
    oxv::settings::clear_override("OXVANTIS_HOME");
  }
};

// About 1 MB of incompressible media beside the text part, as real documents carry pictures.
std::string ref_bench_package(const std::string& text_part, const std::string& xml, std::mt19937& random,
                              const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string media(1u << 20, '\0');
  // Each byte is the low 8 bits of one draw. The engine comes in by reference, so the next package
  // continues the sequence and gets different media.
  for (auto& c : media) c = static_cast<char>(random());
  auto writer = oxv::zip::Writer::to_memory();
  (void)writer.add_file(text_part, xml);
  for (const auto& [name, data] : extra) (void)writer.add_file(name, data);
  oxv::zip::EntryOptions stored;
  // Random bytes would not shrink, so they are stored as they are. The package stays just over 1
  // MiB and no time goes into deflating them.
  stored.method = oxv::zip::Method::stored;
  (void)writer.add_file("media/image1.bin", media, stored);
  (void)writer.finish();
  return writer.take_bytes();
}

// Writes 16 rounds of one DOCX, one XLSX and one PPTX into root/docs and records in parts which
// entry of each file holds its text. The attach benchmark uses only folder, while the unzip
// benchmark walks parts.
struct RefBenchFolder {
  fs::path folder;
  std::vector<std::pair<fs::path, std::string>> parts;  // file, text part
  explicit RefBenchFolder(const fs::path& root) : folder(root / "docs") {
    fs::create_directories(folder);
    // The fixed seed yields the same media bytes on every construction, so both benchmarks that
    // build this folder work on equal documents.
    std::mt19937 random(7);
    for (int i = 0; i < 16; ++i) {
      std::string paragraphs;
      for (int p = 0; p < 40; ++p) paragraphs += fmt::format("<w:p><w:r><w:t>Paragraph {} of {}</w:t></w:r></w:p>", p, i);
      const fs::path docx = folder / fmt::format("doc{:02}.docx", i);
      (void)oxv::fs::write_file_atomic(docx, ref_bench_package("word/document.xml", "<w:document><w:body>" + paragraphs + "</w:body></w:document>", random));
      parts.emplace_back(docx, "word/document.xml");
      std::string cells;
      // Cell values differ by workbook: in book03 the cell A5 has c = 4 and i = 3, so it holds 12.
      // In book00 every value is 0.
      for (int c = 0; c < 40; ++c) cells += fmt::format("<c r=\"A{}\"><v>{}</v></c>", c + 1, c * i);
      const fs::path xlsx = folder / fmt::format("book{:02}.xlsx", i);
      (void)oxv::fs::write_file_atomic(
          xlsx, ref_bench_package("xl/worksheets/sheet1.xml",
                                  "<worksheet><sheetData><row>" + cells + "</row></sheetData></worksheet>", random,
                                  {{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"}}));
      // Only the sheet is recorded. The workbook part is in the package too, but the unzip floor
      // does not read it.
      parts.emplace_back(xlsx, "xl/worksheets/sheet1.xml");
      const fs::path pptx = folder / fmt::format("deck{:02}.pptx", i);
      (void)oxv::fs::write_file_atomic(
          pptx, ref_bench_package("ppt/slides/slide1.xml", fmt::format("<p:sld><a:p><a:t>Deck {}</a:t></a:p></p:sld>", i), random));
      parts.emplace_back(pptx, "ppt/slides/slide1.xml");
    }
  }
};

// Times one attach of the whole folder per iteration. The documents are written once before the
// loop, and each iteration attaches them to a new session, so no attach meets the entries of an
// earlier one in its session.
void BM_AttachFolderOf48Documents(benchmark::State& state) {
  RefBenchHome home;
  RefBenchFolder docs(home.root);
  for (auto _ : state) {
    // Creating the session is setup, so the clock stands still until the attach begins.
    state.PauseTiming();
    auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false,
                                                                 "com.oxvantis.agent.general");
    state.ResumeTiming();
    auto entries = office_store::office_reference_attach(session->id, {docs.folder.string()});
    // The folder is passed as one path and must come back as one entry, not 48. The error test
    // comes first, so size() is read only from a successful result.
    if (!entries || entries->size() != 1) state.SkipWithError("attach failed");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_AttachFolderOf48Documents)->Unit(benchmark::kMillisecond)->MinTime(2);

// The I/O floor: one `unzip -p` process per document for the part the attach reads.
void BM_UnzipPartsOf48Documents(benchmark::State& state) {
  RefBenchHome home;
  RefBenchFolder docs(home.root);
  // Looked up before the loop, so a machine without unzip reports a skipped benchmark with the
  // reason and starts no process.
  const auto unzip = oxv::process::find_in_path("unzip");
  if (!unzip) {
    state.SkipWithError("unzip is missing: apt-get install unzip");
    return;
  }
  for (auto _ : state) {
    // One iteration runs all 48 processes one after another, so its time stands beside that of one
    // whole attach.
    for (const auto& [file, part] : docs.parts) {
      auto out = oxv::process::run({unzip->string(), "-p", file.string(), part});
      if (!out || !out->success()) state.SkipWithError("unzip failed");
    }
  }
}
BENCHMARK(BM_UnzipPartsOf48Documents)->Unit(benchmark::kMillisecond)->MinTime(2);

// Returns the base64 text of 32 MiB of random bytes. Four characters stand for three bytes, so the
// 33,554,432 bytes become about 44.7 million characters. The fixed seed gives the import and the
// shell floor the same text.
std::string ref_bench_base64() {
  std::string content(32u << 20, '\0');
  std::mt19937 random(11);
  for (auto& c : content) c = static_cast<char>(random());
  return oxv::crypto::base64_encode(content);
}

void BM_ImportPastedAttachment32MiB(benchmark::State& state) {
  RefBenchHome home;
  // Encoded once, before the loop, so the import time covers taking in the text but not producing
  // it.
  const std::string base64 = ref_bench_base64();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false,
                                                                 "com.oxvantis.agent.general");
    state.ResumeTiming();
    // The counter gives each import its own name, paste0.bin, then paste1.bin, while the content
    // stays the same.
    auto entries = office_store::conversation_file_import(session->id, fmt::format("paste{}.bin", n++), base64);
    if (!entries) state.SkipWithError("import failed");
  }
}
BENCHMARK(BM_ImportPastedAttachment32MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

// The floor: `base64 -d | sha256sum` of the same text, through a shell pipeline of two processes.
void BM_Base64DecodeAndDigest32MiB(benchmark::State& state) {
  RefBenchHome home;
  const fs::path text = home.root / "paste.b64";
  (void)oxv::fs::write_file_atomic(text, ref_bench_base64());
  for (auto _ : state) {
    // With sh -c, the first argument after the script becomes $0. The path thus reaches base64 as
    // one quoted word and is never parsed as shell text.
    auto out = oxv::process::run({"sh", "-c", "base64 -d \"$0\" | sha256sum", text.string()});
    if (!out || !out->success()) state.SkipWithError("base64 | sha256sum failed");
  }
}
BENCHMARK(BM_Base64DecodeAndDigest32MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

// Native edit projects on a deck of about 100 MB that LibreOffice writes from a flat-XML presentation
// of 100 slides, each with its own 1 MB picture of noise (so nothing compresses): the import, and a
// one-op patch of the imported version, each beside `cp` plus `sha256sum` of the same file run as often
// as the transaction reads the deck (import: 3 reads, 2 copies written; patch: 5 reads of 100 MB, the
// source copy included, 1 copy written). Both sides are timed around the same work in the same run,
// in alternating rounds; the outside tools as whole processes (their start-up is well under 1% of the
// work here). Peak memory: ours is the process's high-water mark over the import and the patch (reset
// just before them, so the deck's making does not count); theirs the largest of the tools, measured in
// one more run under Python's child accounting. Also build_native_params on a deck of 1,000 slides.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/process.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/params.h"
#include "pptx_gen/native_edit/project.h"
#include "pptx_gen/native_edit/transaction.h"
#include "pptx_gen/office_profile.h"
#include "tests/pptx-core/pptx_gen/pptx_test_deck.h"
#include "tests/pptx-core/pptx_gen/pptx_test_images.h"

namespace {

namespace ne = pptx_gen::native_edit;
constexpr int kNativeBenchSlides = 100;
constexpr int kNativeBenchRounds = 3;

class NativeBenchFolder {
 public:
  NativeBenchFolder() {
    std::string pattern = "native_edit_bench-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = std::filesystem::absolute(pattern);
  }
  ~NativeBenchFolder() {
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

NativeBenchFolder& native_bench_folder() {
  static NativeBenchFolder folder;
  return folder;
}

// 580 x 580 pixels of noise, rows stored without compression: about 1 MB.
std::string native_bench_noise_png(std::mt19937& rng) {
  constexpr uint32_t kSide = 580;
  std::string raw;
  raw.reserve((kSide * 3 + 1) * kSide);
  for (uint32_t y = 0; y < kSide; ++y) {
    raw += '\0';
    for (uint32_t x = 0; x < kSide * 3; ++x) raw += static_cast<char>(rng());
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 0);
  packed.resize(size);
  std::string header;
  pptx_test::put_be32(header, kSide);
  pptx_test::put_be32(header, kSide);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1A\n", 8) + pptx_test::png_chunk("IHDR", header) +
         pptx_test::png_chunk("IDAT", packed) + pptx_test::png_chunk("IEND", "");
}

// The deck LibreOffice writes, or an empty path with the reason in `why`.
const std::filesystem::path& native_bench_deck(std::string& why) {
  static std::string failure;
  static const std::filesystem::path path = [] {
    const auto folder = native_bench_folder().path();
    std::mt19937 rng(7);
    std::string flat = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
 <office:automatic-styles><style:page-layout style:name="PM1"><style:page-layout-properties fo:page-width="28cm" fo:page-height="15.75cm"/></style:page-layout></office:automatic-styles>
 <office:master-styles><style:master-page style:name="Default" style:page-layout-name="PM1"/></office:master-styles>
 <office:body><office:presentation>
)";
    for (int i = 0; i < kNativeBenchSlides; ++i)
      flat += fmt::format(
          R"(<draw:page draw:name="p{0}" draw:master-page-name="Default"><draw:frame draw:name="Title {0}" svg:x="2cm" svg:y="1cm" svg:width="24cm" svg:height="2cm"><draw:text-box><text:p>Slide {0} title</text:p></draw:text-box></draw:frame>)"
          R"(<draw:frame svg:x="2cm" svg:y="4cm" svg:width="10cm" svg:height="10cm"><draw:image><office:binary-data>{1}</office:binary-data></draw:image></draw:frame></draw:page>)",
          i + 1, oxv::crypto::base64_encode(native_bench_noise_png(rng)));
    flat += "</office:presentation></office:body></office:document>\n";
    const auto source = folder / "deck.fodp";
    if (!oxv::fs::write_file_atomic(source, flat)) return std::filesystem::path();
    const auto profile = folder / "lo-profile";
    if (auto prepared = pptx_gen::prepare_office_profile(profile); !prepared) {
      failure = prepared.error();
      return std::filesystem::path();
    }
    oxv::process::RunOptions options;
    options.timeout = std::chrono::minutes(10);
    auto converted = oxv::process::run({"soffice", "-env:UserInstallation=file://" + profile.string(), "--headless",
                                        "--norestore", "--convert-to", "pptx", "--outdir", folder.string(), source.string()},
                                       options);
    if (!converted || !converted->success()) {
      failure = "LibreOffice could not write the deck (apt-get install libreoffice-impress-nogui)";
      return std::filesystem::path();
    }
    return folder / "deck.pptx";
  }();
  why = failure;
  return path;
}

double native_bench_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double native_bench_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// `copies` cp runs of `file` and `reads` sha256sum runs over it: milliseconds.
double native_bench_tools(const std::filesystem::path& file, int reads, int copies) {
  const auto folder = native_bench_folder().path();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < copies; ++i) {
    const auto copy = folder / fmt::format("copy-{}.pptx", i);
    (void)oxv::process::run({"cp", file.string(), copy.string()});
  }
  for (int i = 0; i < reads; ++i) (void)oxv::process::run({"sha256sum", file.string()});
  const double ms = native_bench_ms_since(start);
  for (int i = 0; i < copies; ++i) (void)oxv::fs::remove_all(folder / fmt::format("copy-{}.pptx", i));
  return ms;
}

// Resets this process's high-water mark of resident memory (Linux: "5" into /proc/self/clear_refs).
void native_bench_reset_peak() {
  if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

// VmHWM of this process, in MiB.
double native_bench_peak_mb() {
  std::string status;
  if (auto text = oxv::fs::read_file("/proc/self/status")) status = std::move(*text);
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0.0 : std::strtod(status.c_str() + at + 6, nullptr) / 1024.0;
}

// The largest resident memory of one cp and one sha256sum of the file, in MiB.
double native_bench_tools_peak_mb(const std::filesystem::path& file) {
  const auto copy = native_bench_folder().path() / "peak-copy.pptx";
  auto out = oxv::process::run(
      {"/usr/bin/python3", "-c",
       "import resource, subprocess, sys\n"
       "subprocess.run(['cp', sys.argv[1], sys.argv[2]], check=True)\n"
       "subprocess.run(['sha256sum', sys.argv[1]], check=True, stdout=subprocess.DEVNULL)\n"
       "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)",
       file.string(), copy.string()});
  (void)oxv::fs::remove_all(copy);
  return out && out->success() ? std::strtod(out->out.c_str(), nullptr) / 1024.0 : 0.0;
}

void BM_NativeImportAndPatch(benchmark::State& state) {
  std::string why;
  const auto& deck = native_bench_deck(why);
  if (deck.empty()) return state.SkipWithError(why.empty() ? "cannot write the deck" : why.c_str());
  const auto folder = native_bench_folder().path();
  int project = 0;
  native_bench_reset_peak();
  for (auto _ : state) {
    std::vector<double> import_ms, patch_ms, import_tools, patch_tools;
    for (int round = 0; round < kNativeBenchRounds; ++round) {
      const auto root = folder / fmt::format("project-{}", project++);
      auto start = std::chrono::steady_clock::now();
      auto imported = ne::open_existing(deck, root);
      import_ms.push_back(native_bench_ms_since(start));
      if (!imported) return state.SkipWithError(imported.error().c_str());
      import_tools.push_back(native_bench_tools(deck, 3, 2));

      const oxv::Json& title = (*imported)["resolved_params"]["slide_object_manifest"]["slides"][49]["objects"][0];
      const oxv::Json request{{"expected_sha256", (*imported)["output_sha256"]},
                              {"ops", {{{"index", 49}, {"object_id", title["object_id"]}, {"op", "set_object_text"},
                                        {"text", fmt::format("Round {} title", round)}}}}};
      const std::filesystem::path version = (*imported)["output_path"].get<std::string>();
      start = std::chrono::steady_clock::now();
      auto patched = ne::patch_existing(version, request);
      patch_ms.push_back(native_bench_ms_since(start));
      if (!patched) return state.SkipWithError(patched.error().c_str());
      patch_tools.push_back(native_bench_tools(version, 5, 1));
      (void)oxv::fs::remove_all(root);
    }
    state.SetIterationTime(native_bench_median(import_ms) / 1000.0);
    state.counters["import_ms"] = native_bench_median(import_ms);
    state.counters["import_cp_sha256sum_ms"] = native_bench_median(import_tools);
    state.counters["patch_ms"] = native_bench_median(patch_ms);
    state.counters["patch_cp_sha256sum_ms"] = native_bench_median(patch_tools);
  }
  state.counters["deck_mb"] = static_cast<double>(std::filesystem::file_size(deck)) / (1024.0 * 1024.0);
  state.counters["peak_rss_mb"] = native_bench_peak_mb();
  state.counters["tools_peak_rss_mb"] = native_bench_tools_peak_mb(deck);
}

void BM_BuildNativeParamsThousandSlides(benchmark::State& state) {
  static const std::string bytes = pptx_test::deck_bytes(std::vector<std::string>(1000, "Quarterly review of the plan"));
  auto document = pptx_gen::PptxDocument::from_bytes(bytes);
  if (!document) return state.SkipWithError(document.error().c_str());
  const std::string digest = oxv::crypto::sha256_hex(bytes);
  for (auto _ : state) {
    auto params = ne::build_native_params(*document, digest, oxv::Json::object());
    if (!params) return state.SkipWithError(params.error().c_str());
    benchmark::DoNotOptimize(params);
  }
}

}  // namespace

BENCHMARK(BM_NativeImportAndPatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_BuildNativeParamsThousandSlides)->Unit(benchmark::kMillisecond);

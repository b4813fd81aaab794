// Round trip of a deck-sized archive: 300 entries (XML parts of 2 to 60 KiB, deflated, and stored media)
// read whole, checked and written again as a new archive. Python's zipfile does the same job on the same
// file as a child process; BM_PythonStartup is the interpreter's own share of that time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include "common/fs.h"
#include "common/process.h"
#include "common/zip.h"

namespace {

// With "-c" Python sets sys.argv[0] to "-c", so the source is argv[1] and the target argv[2]. Each
// entry keeps its own compression type, as in the C++ round trip.
constexpr const char* kZipBenchPyRoundTrip = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], "w") as dst:
    for info in src.infolist():
        dst.writestr(info.filename, src.read(info), compress_type=info.compress_type)
)";

// A folder under the working directory, removed at the end.
class ZipBenchFolder {
 public:
  ZipBenchFolder() {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer and `pattern`
    // then holds the real name. If it fails, path_ stays empty.
    std::string pattern = "zip_bench-XXXXXX";
    // Made absolute so that the path still names the same folder if the working directory changes
    // before the destructor runs.
    if (::mkdtemp(pattern.data())) path_ = std::filesystem::absolute(pattern);
  }
  ~ZipBenchFolder() {
    // An empty path means that no folder was made, so there is nothing to remove.
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string zip_bench_xml(size_t bytes, uint32_t seed) {
  // The generator is seeded by the caller, so one seed and size give the same text in every run.
  std::mt19937 rng(seed);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:sld xmlns:a=\"a\" xmlns:p=\"p\">";
  while (out.size() < bytes) {
    out += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(rng() % 500) + "\" name=\"OXVANTIS_BODY " +
           std::to_string(rng() % 40) + "\"/></p:nvSpPr><p:txBody><a:p><a:r><a:rPr lang=\"zh-CN\" sz=\"" +
           std::to_string(1200 + rng() % 2400) + "\"/><a:t>第" + std::to_string(rng() % 90) + "季度 revenue " +
           std::to_string(rng() % 100000) + "</a:t></a:r></a:p></p:txBody></p:sp>";
  }
  // Cut to exactly `bytes`, usually in the middle of an element: the result is XML-like input for
  // the compressor, not a document that parses.
  out.resize(bytes);
  return out;
}

// Builds the archive once per process.
const std::filesystem::path& zip_bench_source(const std::filesystem::path& folder) {
  // The lambda runs on the first call alone. Later calls return the stored path whatever folder
  // they pass, and a failed build is remembered too, as an empty path.
  static const std::filesystem::path path = [&] {
    const std::filesystem::path target = folder / "deck.zip";
    // A fixed seed gives the same sizes and media bytes in each run. The draws happen in sequence,
    // so adding or reordering one changes everything after it.
    std::mt19937 rng(42);
    auto written = oxv::zip::write_atomic(target, [&](oxv::zip::Writer& w) -> oxv::Status {
      for (int i = 0; i < 280; ++i)
        OXV_TRY_VOID(w.add_file("ppt/slides/slide" + std::to_string(i + 1) + ".xml",
                                zip_bench_xml(2048 + rng() % (58 << 10), static_cast<uint32_t>(i))));
      oxv::zip::EntryOptions stored;
      stored.method = oxv::zip::Method::stored;
      for (int i = 0; i < 20; ++i) {
        // Between 50000 and 299999 bytes, filled below with random values that deflate could
        // hardly shrink.
        std::string media(50000 + rng() % 250000, '\0');
        for (auto& c : media) c = static_cast<char>(rng());
        OXV_TRY_VOID(w.add_file("ppt/media/image" + std::to_string(i + 1) + ".png", media, stored));
      }
      return {};
    });
    // The empty path is the failure signal that both round-trip benchmarks test before they start
    // timing.
    return written ? target : std::filesystem::path();
  }();
  return path;
}

ZipBenchFolder& zip_bench_folder() {
  // A function-local static: made on the first call, and removed from disk by its destructor at
  // normal process exit, after the benchmarks have used it.
  static ZipBenchFolder folder;
  return folder;
}

void BM_ZipRoundTrip(benchmark::State& state) {
  const auto& source = zip_bench_source(zip_bench_folder().path());
  if (source.empty()) return state.SkipWithError("cannot build the source archive");
  const std::filesystem::path target = zip_bench_folder().path() / "ours.zip";
  // Summed over all iterations as the entries are read, so it goes to SetBytesProcessed without
  // being multiplied by the iteration count.
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Opening the archive is inside the timed loop, because the Python child also opens it anew
    // for each round trip.
    auto reader = oxv::zip::Reader::open(source);
    if (!reader) return state.SkipWithError(reader.error().c_str());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return state.SkipWithError("cannot create the target");
    auto writer = oxv::zip::Writer::to_fd(fd);
    oxv::Status status;
    for (const auto& entry : reader->entries()) {
      auto data = reader->read(entry.index);
      if (!data) {
        status = oxv::fail(data.error());
        break;
      }
      oxv::zip::EntryOptions options;
      // The entry's own method is passed on, so deflated parts are compressed again and stored
      // media stay stored.
      options.method = static_cast<oxv::zip::Method>(entry.method);
      if (status = writer.add_file(entry.name, *data, options); !status) break;
      bytes += data->size();
    }
    // The archive is finished only if each entry was added. The status is looked at after the
    // close below, so a failed entry still releases the descriptor.
    if (status) status = writer.finish();
    ::close(fd);
    if (!status) return state.SkipWithError(status.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PythonRoundTrip(benchmark::State& state) {
  const auto& source = zip_bench_source(zip_bench_folder().path());
  if (source.empty()) return state.SkipWithError("cannot build the source archive");
  const auto python = oxv::process::find_in_path("python3");
  if (!python) return state.SkipWithError("python3 is missing: apt-get install python3");
  const std::filesystem::path target = zip_bench_folder().path() / "python.zip";
  for (auto _ : state) {
    // Each iteration starts a new interpreter, so this time includes the startup that
    // BM_PythonStartup measures alone.
    auto out = oxv::process::run({python->string(), "-c", kZipBenchPyRoundTrip, source.string(), target.string()});
    if (!out || !out->success()) return state.SkipWithError("python round trip failed");
  }
}

void BM_PythonStartup(benchmark::State& state) {
  const auto python = oxv::process::find_in_path("python3");
  if (!python) return state.SkipWithError("python3 is missing: apt-get install python3");
  for (auto _ : state) {
    auto out = oxv::process::run({python->string(), "-c", "import zipfile"});
    if (!out || !out->success()) return state.SkipWithError("python failed");
  }
}

// Wall-clock time is needed for the comparison: the work of a child process does not show in this
// process's CPU time, which the library would otherwise go by.
BENCHMARK(BM_ZipRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The digest and archive tools against the programs people use for the same job, on the same data:
// fs_hash of a 1 GiB file against `sha256sum`, the directory digest of about 100,000 small files,
// fs_archive of a 1 GiB tree against `zip -r -6`, and fs_unarchive of 20,000 entries against `unzip`.
// Data lives in a folder under the working directory, on a real disk, made once per process.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "agent/tools/fs_manage_archive.h"
#include "common/fs.h"
#include "common/process.h"

namespace {

namespace stdfs = std::filesystem;

// Times the workspace tools and their command-line rivals on one shared scratch folder. The folder
// is filled on the first call of fs_archive_bench_data() and removed when the process exits. Each
// benchmark hands a tool call or a command line to one of two timing loops, with an optional reset
// that deletes the round's output while the clock is paused. The unpack benchmarks first need the
// archive that fs_archive_bench_pack_unpack_source() makes.
struct FsArchiveBenchData {
  stdfs::path root;
  FsArchiveBenchData() {
    std::string pattern = "fs_archive_bench-XXXXXX";
    // mkdtemp writes the final name into pattern. The path is made absolute because some programs
    // are started with another working directory.
    if (::mkdtemp(pattern.data())) root = *oxv::fs::canonical(pattern);
    // 1 GiB of bytes that deflate cannot shrink much (an LCG stream), as 64 files of 16 MiB, plus the
    // same bytes as one file.
    std::string chunk(16 << 20, '\0');
    // State of a xorshift generator. It must not be zero, since shifts and xors of zero stay zero,
    // and it runs on across chunks so that the 64 parts differ.
    uint64_t x = 88172645463325252ULL;
    stdfs::create_directories(root / "tree");
    std::ofstream big(root / "big.bin", std::ios::binary);
    for (int f = 0; f < 64; ++f) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(chunk.data() + i, &x, 8);
      }
      // The temporary stream closes at the end of the statement, so each part is flushed at once;
      // big is flushed when the constructor returns, before a benchmark can read it.
      std::ofstream(root / "tree" / fmt::format("part{:02}.bin", f), std::ios::binary) << chunk;
      big << chunk;
    }
    // 100 folders with 998 files each give 100 + 99,800 = 99,900 entries, just under the
    // max_entries of 100,000 that the digest benchmark passes.
    for (int d = 0; d < 100; ++d) {
      const auto folder = root / "small" / fmt::format("d{:03}", d);
      stdfs::create_directories(folder);
      for (int f = 0; f < 998; ++f) std::ofstream(folder / fmt::format("f{:03}.txt", f)) << "small file body\n";
    }
    // 20 folders with 999 files each give 20 + 19,980 = 20,000 entries.
    for (int d = 0; d < 20; ++d) {
      const auto folder = root / "unpack" / fmt::format("d{:02}", d);
      stdfs::create_directories(folder);
      for (int f = 0; f < 999; ++f) std::ofstream(folder / fmt::format("f{:03}.txt", f)) << fmt::format("entry {}\n", f);
    }
  }
  ~FsArchiveBenchData() {
    if (!root.empty()) (void)oxv::fs::remove_all(root);
  }
};

// Callers reach this before their timing loop starts, so building the data is not counted.
const FsArchiveBenchData& fs_archive_bench_data() {
  static const FsArchiveBenchData data;
  return data;
}

// False both when the run itself yields no result and when the program ends with a failing status.
bool fs_archive_bench_run(const std::vector<std::string>& argv, const stdfs::path& cwd = {}) {
  oxv::process::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  if (!cwd.empty()) options.working_dir = cwd;
  auto out = oxv::process::run(argv, options);
  return out && out->status.success();
}

// reset runs after a round, not before the first, so the output must not exist when the benchmark
// starts.
void fs_archive_bench_tool(benchmark::State& state, const agent::tool::Tool& tool, const oxv::Json& args,
                           const std::function<void()>& reset = {}) {
  agent::tool::ToolContext context;
  context.workspace = fs_archive_bench_data().root;
  for (auto _ : state) {
    auto out = tool.execute(args, context);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    state.PauseTiming();
    if (reset) reset();
    state.ResumeTiming();
  }
}

// Unlike the tool loop, each round here includes starting a process.
void fs_archive_bench_program(benchmark::State& state, const std::vector<std::string>& argv,
                              const std::function<void()>& reset = {}, const stdfs::path& cwd = {}) {
  for (auto _ : state) {
    if (!fs_archive_bench_run(argv, cwd)) {
      state.SkipWithError(("failed: " + argv[0]).c_str());
      return;
    }
    state.PauseTiming();
    if (reset) reset();
    state.ResumeTiming();
  }
}

void BM_FsHash_1GiB(benchmark::State& state) {
  fs_archive_bench_tool(state, agent::tools::fs_manage::FsHashTool(), {{"path", "big.bin"}});
  // The 64-bit constant matters: three rounds make 3,221,225,472 bytes, more than 32 bits hold.
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}
void BM_Sha256sum_1GiB(benchmark::State& state) {
  fs_archive_bench_program(state, {"sha256sum", (fs_archive_bench_data().root / "big.bin").string()});
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 30));
}
void BM_DirectoryDigest_100kFiles(benchmark::State& state) {
  fs_archive_bench_tool(state, agent::tools::fs_manage::FsHashTool(), {{"path", "small"}, {"max_entries", 100000}});
}

void fs_archive_bench_drop(const char* name) { (void)oxv::fs::remove_all(fs_archive_bench_data().root / name); }

void BM_FsArchive_1GiBTree(benchmark::State& state) {
  fs_archive_bench_tool(state, agent::tools::fs_manage::FsArchiveTool(), {{"source", "tree"}, {"destination", "tree.zip"}},
                        [] { fs_archive_bench_drop("tree.zip"); });
}
// Runs inside the data folder so that the relative name "tree" resolves. The archive is dropped
// each round because zip would otherwise update the existing one.
void BM_ZipR6_1GiBTree(benchmark::State& state) {
  fs_archive_bench_program(state, {"zip", "-r", "-6", "-q", "tree-zip.zip", "tree"},
                           [] { fs_archive_bench_drop("tree-zip.zip"); }, fs_archive_bench_data().root);
}

// The static makes packing happen once, whichever unpack benchmark runs first or alone, and
// outside the timed loops.
void fs_archive_bench_pack_unpack_source() {
  static const bool packed = [] {
    agent::tool::ToolContext context;
    context.workspace = fs_archive_bench_data().root;
    return agent::tools::fs_manage::FsArchiveTool()
        .execute({{"source", "unpack"}, {"destination", "unpack.zip"}, {"include_root", false}, {"max_entries", 100000}},
                 context)
        .has_value();
  }();
  (void)packed;
}
void BM_FsUnarchive_20kEntries(benchmark::State& state) {
  fs_archive_bench_pack_unpack_source();
  fs_archive_bench_tool(state, agent::tools::fs_manage::FsUnarchiveTool(),
                        {{"archive", "unpack.zip"}, {"destination", "out-tool"}},
                        [] { fs_archive_bench_drop("out-tool"); });
}
// Both paths are absolute, as no working directory is passed. Dropping the output keeps unzip from
// meeting files it would ask to overwrite.
void BM_Unzip_20kEntries(benchmark::State& state) {
  fs_archive_bench_pack_unpack_source();
  const auto root = fs_archive_bench_data().root;
  fs_archive_bench_program(state, {"unzip", "-q", (root / "unpack.zip").string(), "-d", (root / "out-unzip").string()},
                           [] { fs_archive_bench_drop("out-unzip"); });
}

// A fixed iteration count stops the library from choosing its own number of rounds for these long
// runs.
BENCHMARK(BM_FsHash_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256sum_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DirectoryDigest_100kFiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FsArchive_1GiBTree)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ZipR6_1GiBTree)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FsUnarchive_20kEntries)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Unzip_20kEntries)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

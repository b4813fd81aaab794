// Workspace file tools against the programs a user would otherwise reach for, on the same data, whole
// process against whole process (fs_tool_once beside the outside program), alternating run by run so
// both meet the same disk and cache state. Each benchmark's counters are the two medians in
// milliseconds and their ratio (ours / theirs); nothing is asserted.
//   BM_GrepPerFolderVsRipgrep: a tree of 20,000 text files (about 160 MB, the literal in every tenth
//     file), `grep` once per folder (200 calls in one process) against `rg -F -c LIT DIR` and
//     `grep -rF -c LIT DIR`.
//   BM_UnarchiveVsUnzip/0 and /1: fs_unarchive against `unzip -q` of one archive of 20,000 tiny entries,
//     and of one of 200 entries of 1 MiB.
//   BM_CopyFile1GiBVsCp: fs_copy of one 1 GiB file against `cp -a` (OXV_BENCH_LARGE_FILE=1).
// scripts/bench.sh installs ripgrep, zip and unzip when they are missing.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/fs_manage_archive.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kOutsideLiteral = "needle_7c1f";

// Our side of every race; OXV_BENCH_FS_TOOL_ONCE names another build of it, so that figures before and
// after a change come from the same benchmark.
std::string outside_tool_once() {
  const char* other = std::getenv("OXV_BENCH_FS_TOOL_ONCE");
  return other && *other ? other : OXV_FS_TOOL_ONCE;
}

class OutsideBenchFolder {
 public:
  OutsideBenchFolder() {
    std::string pattern = "outside_tools_bench-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = *oxv::fs::canonical(pattern);
  }
  ~OutsideBenchFolder() {
    if (!path_.empty()) (void)oxv::fs::remove_all(path_);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

double outside_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds of one whole-process run, or none when it failed. Output goes nowhere.
std::optional<double> outside_timed(const std::vector<std::string>& argv) {
  oxv::process::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  const auto start = std::chrono::steady_clock::now();
  auto out = oxv::process::run(argv, options);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // grep and ripgrep answer 1 when nothing matched; both find matches here, so only 0 counts.
  if (!out || !out->status.success()) return std::nullopt;
  return ms;
}

// Alternates ours and theirs once per iteration; `between` runs untimed after each side.
void outside_race(benchmark::State& state, const std::vector<std::vector<std::string>>& sides,
                  const std::vector<std::string>& names, const std::function<void()>& between = {}) {
  std::vector<std::vector<double>> times(sides.size());
  for (auto _ : state) {
    double round = 0;
    for (size_t i = 0; i < sides.size(); ++i) {
      const auto ms = outside_timed(sides[i]);
      if (between) between();
      if (!ms) {
        state.SkipWithError((names[i] + " failed").c_str());
        return;
      }
      times[i].push_back(*ms);
      round += *ms;
    }
    state.SetIterationTime(round / 1000);
  }
  const double ours = outside_median(times[0]);
  for (size_t i = 0; i < sides.size(); ++i) state.counters[names[i] + "_ms"] = outside_median(times[i]);
  for (size_t i = 1; i < sides.size(); ++i) {
    const double theirs = outside_median(times[i]);
    state.counters[(sides.size() > 2 ? "ratio_vs_" + names[i] : std::string("ratio"))] = theirs > 0 ? ours / theirs : 0;
  }
}

void BM_GrepPerFolderVsRipgrep(benchmark::State& state) {
  OutsideBenchFolder folder;
  const stdfs::path tree = folder.path() / "tree";
  // Lines of about 70 bytes, 8 KiB per file, 100 files in each of 200 folders.
  std::string body;
  for (int line = 0; body.size() < 8000; ++line) {
    body += fmt::format("line {:04} of an ordinary text file with words and numbers 0123456789\n", line);
  }
  std::string marked = body;
  marked.insert(marked.size() / 2, std::string(kOutsideLiteral) + " ");
  std::vector<std::string> ours{outside_tool_once(), tree.string(), "grep"};
  for (int d = 0; d < 200; ++d) {
    const stdfs::path dir = tree / fmt::format("d{:03}", d);
    stdfs::create_directories(dir);
    for (int f = 0; f < 100; ++f) std::ofstream(dir / fmt::format("f{:03}.txt", f)) << (f % 10 == 3 ? marked : body);
    ours.push_back(fmt::format(R"({{"pattern":"{}","path":"d{:03}"}})", kOutsideLiteral, d));
  }
  outside_race(state,
               {ours, {"rg", "-F", "-c", kOutsideLiteral, tree.string()},
                {"grep", "-rF", "-c", kOutsideLiteral, tree.string()}},
               {"grep_tool", "rg", "grep_r"});
}
BENCHMARK(BM_GrepPerFolderVsRipgrep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_UnarchiveVsUnzip(benchmark::State& state) {
  OutsideBenchFolder folder;
  const stdfs::path& ws = folder.path();
  const bool big = state.range(0) == 1;
  const int folders = big ? 4 : 20, files = big ? 50 : 1000;
  std::string big_body(1 << 20, '\0');
  uint64_t x = 88172645463325252ULL;  // bytes deflate cannot shrink much
  for (size_t i = 0; i < big_body.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(big_body.data() + i, &x, 8);
  }
  for (int d = 0; d < folders; ++d) {
    const stdfs::path dir = ws / "src" / fmt::format("d{:02}", d);
    stdfs::create_directories(dir);
    for (int f = 0; f < files; ++f) {
      std::ofstream(dir / fmt::format("f{:03}.txt", f), std::ios::binary) << (big ? big_body : fmt::format("entry {}\n", f));
    }
  }
  agent::tool::ToolContext context;
  context.workspace = ws;
  auto packed = agent::tools::fs_manage::FsArchiveTool().execute(
      {{"source", "src"}, {"destination", "a.zip"}, {"include_root", false}, {"max_entries", 100000}}, context);
  if (!packed) {
    state.SkipWithError(packed.error().message.c_str());
    return;
  }
  (void)oxv::fs::remove_all(ws / "src");
  outside_race(state,
               {{outside_tool_once(), ws.string(), "fs_unarchive",
                 R"({"archive":"a.zip","destination":"out","max_entries":100000})"},
                {"unzip", "-q", (ws / "a.zip").string(), "-d", (ws / "out").string()}},
               {"fs_unarchive", "unzip"}, [&] { (void)oxv::fs::remove_all(ws / "out"); });
  state.SetLabel(big ? "200 entries of 1 MiB" : "20,000 tiny entries");
}
BENCHMARK(BM_UnarchiveVsUnzip)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_CopyFile1GiBVsCp(benchmark::State& state) {
  if (!oxv::settings::get_flag("OXV_BENCH_LARGE_FILE", false)) {
    state.SkipWithError("set OXV_BENCH_LARGE_FILE=1 to run (needs 3 GiB of free disk)");
    return;
  }
  OutsideBenchFolder folder;
  const stdfs::path& ws = folder.path();
  {
    std::ofstream out(ws / "big.bin", std::ios::binary);
    const std::string chunk(1 << 20, 'L');
    for (int i = 0; i < 1024; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  outside_race(state,
               {{outside_tool_once(), ws.string(), "fs_copy", R"({"source":"big.bin","destination":"copy.bin"})"},
                {"cp", "-a", (ws / "big.bin").string(), (ws / "copy.bin").string()}},
               {"fs_copy", "cp_a"}, [&] { (void)oxv::fs::remove_all(ws / "copy.bin"); });
}
BENCHMARK(BM_CopyFile1GiBVsCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

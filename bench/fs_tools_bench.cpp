// The agent's search and read tools against the outside programs a user would reach for, on one
// generated tree of 20,000 files (200 folders of 100 files, half .md, each holding the literal once):
//   grep: GrepTool for the literal (it gathers at most 100 files and stops at 100 hits) against
//         `rg -F -n -m 1 LITERAL ROOT | head -n 100` (ripgrep stopped after 100 matching files) and
//         against ripgrep over the whole tree;
//   glob: GlobTool "**/*.md" (at most 100 gathered files) against `find ROOT -type f | head -n 100`
//         (the same bounded walk) and `find ROOT -name '*.md' -type f` (the whole tree);
//   read: ReadTool page 1 of a 100 MiB text file, with the peak resident memory of a child process
//         that makes one such call against that of a child that makes none;
//   write, edit: WriteTool over 1,000 small files in 10 folders, and EditTool changing one word in each
//         of them and back (one iteration is the 1,000 calls).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/tools/fs_read.h"
#include "agent/tools/fs_search.h"
#include "agent/tools/fs_write.h"
#include "common/fs.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFsToolsLiteral = "needle_literal_42";

class FsToolsBenchTree {
 public:
  static FsToolsBenchTree& get() {
    static FsToolsBenchTree tree;
    return tree;
  }
  ~FsToolsBenchTree() {
    if (!root_.empty()) (void)oxv::fs::remove_all(root_);
  }
  const fs::path& tree() const { return tree_; }
  const fs::path& root() const { return root_; }

  // Made on first use: only the read benchmark needs it.
  const fs::path& big_file() {
    if (big_.empty()) {
      big_ = root_ / "big" / "big.txt";
      fs::create_directories(big_.parent_path());
      std::ofstream out(big_, std::ios::binary);
      const std::string line = std::string(99, 'x') + "\n";
      std::string block;
      for (int i = 0; i < 1024; ++i) block += line;
      for (int i = 0; i < 1024; ++i) out << block;  // 1024 × 100 KiB = 100 MiB
    }
    return big_;
  }

 private:
  FsToolsBenchTree() {
    std::string pattern = "fs_tools_bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = fs::absolute(pattern);
    tree_ = root_ / "tree";
    std::string body;
    for (int line = 0; line < 40; ++line) {
      body += line == 20 ? fmt::format("    let found = \"{}\"; // the one hit\n", kFsToolsLiteral)
                         : fmt::format("line {} of an ordinary source file with some words\n", line);
    }
    for (int d = 0; d < 200; ++d) {
      const fs::path folder = tree_ / fmt::format("d{:03}", d);
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        std::ofstream(folder / fmt::format("f{:03}.{}", f, f % 2 == 0 ? "md" : "txt"), std::ios::binary) << body;
      }
    }
  }

  fs::path root_;
  fs::path tree_;
  fs::path big_;
};

agent::tool::ToolContext fs_tools_context(const fs::path& workspace) {
  agent::tool::ToolContext context;
  context.workspace = workspace;
  return context;
}

size_t fs_tools_lines(const std::string& text) {
  if (text.empty()) return 0;
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

// Runs a shell pipeline and returns its standard output (the comparison programs only).
std::string fs_tools_shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[64 * 1024];
  size_t got = 0;
  while ((got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

template <class T>
void fs_tools_run_tool(benchmark::State& state, const T& tool, const oxv::Json& args, const fs::path& workspace) {
  const auto context = fs_tools_context(workspace);
  size_t lines = 0;
  for (auto _ : state) {
    auto out = tool.execute(args, context);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    lines = fs_tools_lines(out->to_model_string());
    benchmark::DoNotOptimize(lines);
  }
  state.counters["output_lines"] = static_cast<double>(lines);
}

void fs_tools_run_shell(benchmark::State& state, const std::string& command) {
  if (fs_tools_shell("command -v rg >/dev/null && command -v find >/dev/null && echo ok") != "ok\n") {
    state.SkipWithError("rg or find missing: apt-get install ripgrep findutils (scripts/bench.sh does)");
    return;
  }
  size_t lines = 0;
  for (auto _ : state) {
    lines = fs_tools_lines(fs_tools_shell(command));
    benchmark::DoNotOptimize(lines);
  }
  state.counters["output_lines"] = static_cast<double>(lines);
}

void BM_GrepTool_Literal(benchmark::State& state) {
  auto& tree = FsToolsBenchTree::get();
  fs_tools_run_tool(state, agent::tools::fs_search::GrepTool(), oxv::Json{{"pattern", kFsToolsLiteral}}, tree.tree());
}

void BM_Ripgrep_First100MatchingFiles(benchmark::State& state) {
  auto& tree = FsToolsBenchTree::get();
  fs_tools_run_shell(state, fmt::format("rg -F -n -m 1 --no-heading {} '{}' | head -n 100", kFsToolsLiteral,
                                        tree.tree().string()));
}

void BM_Ripgrep_WholeTree(benchmark::State& state) {
  auto& tree = FsToolsBenchTree::get();
  fs_tools_run_shell(state, fmt::format("rg -F -n -m 1 --no-heading {} '{}'", kFsToolsLiteral, tree.tree().string()));
}

void BM_GlobTool_RecursiveMd(benchmark::State& state) {
  auto& tree = FsToolsBenchTree::get();
  fs_tools_run_tool(state, agent::tools::fs_search::GlobTool(), oxv::Json{{"pattern", "**/*.md"}}, tree.tree());
}

void BM_Find_First100Files(benchmark::State& state) {
  auto& tree = FsToolsBenchTree::get();
  fs_tools_run_shell(state, fmt::format("find '{}' -type f | head -n 100", tree.tree().string()));
}

void BM_Find_WholeTreeMd(benchmark::State& state) {
  auto& tree = FsToolsBenchTree::get();
  fs_tools_run_shell(state, fmt::format("find '{}' -name '*.md' -type f", tree.tree().string()));
}

// Peak resident memory in KiB of a forked child that runs `body`.
long fs_tools_child_peak_kib(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  return usage.ru_maxrss;
}

void BM_ReadTool_Page1Of100MiB(benchmark::State& state) {
  auto& tree = FsToolsBenchTree::get();
  const fs::path big = tree.big_file();
  const agent::tools::fs_read::ReadTool tool;
  const oxv::Json args{{"path", big.filename().string()}};
  const auto context = fs_tools_context(big.parent_path());
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = tool.execute(args, context);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    bytes = out->to_model_string().size();
    benchmark::DoNotOptimize(bytes);
  }
  const long idle = fs_tools_child_peak_kib([] {});
  const long reading = fs_tools_child_peak_kib([&] { (void)tool.execute(args, context); });
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["child_peak_kib_idle"] = static_cast<double>(idle);
  state.counters["child_peak_kib_read"] = static_cast<double>(reading);
  state.counters["read_extra_kib"] = static_cast<double>(reading - idle);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(big)));
}

constexpr int kFsWriteBenchFiles = 1000;

std::string fs_write_bench_path(int i) { return fmt::format("w{}/file-{}.txt", i % 10, i); }

// A workspace of its own, so the search tree stays as it was made.
const fs::path& fs_write_bench_workspace() {
  static const fs::path workspace = [] {
    const fs::path out = FsToolsBenchTree::get().root() / "write-ws";
    fs::create_directories(out);
    return out;
  }();
  return workspace;
}

void BM_WriteTool_1000SmallFiles(benchmark::State& state) {
  const agent::tools::fs_write::WriteTool tool;
  const auto context = fs_tools_context(fs_write_bench_workspace());
  const std::string content = "first line of a small file\nsecond line\nthird line\n";
  for (auto _ : state) {
    for (int i = 0; i < kFsWriteBenchFiles; ++i) {
      auto out = tool.execute(oxv::Json{{"path", fs_write_bench_path(i)}, {"content", content}}, context);
      if (!out) {
        state.SkipWithError(out.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(out->structured);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFsWriteBenchFiles);
}

void BM_EditTool_1000SmallFiles(benchmark::State& state) {
  const agent::tools::fs_write::WriteTool write;
  const agent::tools::fs_write::EditTool edit;
  const auto context = fs_tools_context(fs_write_bench_workspace());
  for (int i = 0; i < kFsWriteBenchFiles; ++i) {
    (void)write.execute(oxv::Json{{"path", fs_write_bench_path(i)}, {"content", "alpha beta gamma\ndelta\n"}}, context);
  }
  bool forth = true;
  for (auto _ : state) {
    const char* from = forth ? "beta" : "BETA";
    const char* to = forth ? "BETA" : "beta";
    for (int i = 0; i < kFsWriteBenchFiles; ++i) {
      auto out = edit.execute(oxv::Json{{"path", fs_write_bench_path(i)}, {"old_string", from}, {"new_string", to}},
                              context);
      if (!out) {
        state.SkipWithError(out.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(out->structured);
    }
    forth = !forth;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFsWriteBenchFiles);
}

BENCHMARK(BM_GrepTool_Literal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ripgrep_First100MatchingFiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ripgrep_WholeTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlobTool_RecursiveMd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Find_First100Files)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Find_WholeTreeMd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadTool_Page1Of100MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTool_1000SmallFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditTool_1000SmallFiles)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- ppt_create of a 15-page deck into a workspace folder
// The office engine's "ppt_create" runner end to end (generation, identity and typography stamps, the
// deck and its resolved sidecar written beside it), without a QA policy, so nothing is rendered. The
// same request into the same folder every round: the deck and its sidecar are replaced each time.
#include "office_engine/ppt_create.h"

namespace {

namespace fsd = std::filesystem;

oxv::Json fsd_request(const fsd::path& deck) {
#ifdef OXV_BENCH_CHECK_ONLY
  constexpr int kPages = 2;
#else
  constexpr int kPages = 15;
#endif
  oxv::Json outline = oxv::Json::array();
  for (int i = 0; i < kPages; ++i) {
    oxv::Json page = {{"title", fmt::format("第 {} 部分：经营回顾", i + 1)},
                      {"bullets", oxv::Json::array({"收入同比增长 12%", "成本下降 4%", "新产线已投产"})}};
    if (i == 0) page["page_type"] = "cover";
    outline.push_back(std::move(page));
  }
  return {{"save_path", deck.string()}, {"outline", std::move(outline)}};
}

void BM_PptCreate_15Pages(benchmark::State& state) {
  auto scratch = oxv::fs::private_temp_dir();
  if (!scratch) {
    state.SkipWithError(scratch.error().c_str());
    return;
  }
  const fsd::path folder = *scratch / fmt::format("fs-bench-deck-{}", ::getpid());
  fsd::create_directories(folder / "ws");
  const oxv::Json request = fsd_request(folder / "ws" / "deck.pptx");
  uint64_t slides = 0;
  for (auto _ : state) {
    auto made = office_engine::run_ppt_create(request, nullptr, nullptr);
    if (!made) {
      state.SkipWithError(made.error().c_str());
      break;
    }
    slides = made->value("slide_count", uint64_t{0});
    benchmark::DoNotOptimize(slides);
  }
  state.counters["slides"] = static_cast<double>(slides);
  (void)oxv::fs::remove_all(folder);
}

BENCHMARK(BM_PptCreate_15Pages)->Unit(benchmark::kMillisecond);

}  // namespace

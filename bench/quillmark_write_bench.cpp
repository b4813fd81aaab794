// The bookkeeping cost of one quillmark_write call: the tool in process (pre-write snapshot, created-file
// record, file-change event, artifact record) against the same stand-in engine command run directly
// through the runner, 200 calls each, alternating; medians and the difference per call are reported as
// counters. Also the inline-file write of a 1 MiB `ops` array. Needs node (apt-get install nodejs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/quillmark_bridge/location.h"
#include "agent/quillmark_bridge/runner.h"
#include "agent/tool_context.h"
#include "agent/tools/quillmark/quillmark_write.h"
#include "agent/tools/quillmark/quillmark_write_action.h"
#include "agent_records/service_registry.h"
#include "artifact_store/store.h"
#include "common/beneath.h"
#include "common/json.h"
#include "common/settings.h"
#include "office_store/project.h"
#include "office_store/session.h"
#include "support/recording_app.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures what the write tool adds around an engine run, and separately how fast a large inline
// argument reaches a file. The first benchmark builds the surroundings a tool call needs
// (settings, workspace, project, session and artifact service), then times the tool and a bare
// runner call back to back. Since both start the same tiny script, subtracting the medians largely
// cancels the engine's cost and leaves the tool's own. The second benchmark needs none of that
// setup, just a private folder and a prepared array.
constexpr int kQbenchCalls = 200;

constexpr std::string_view kQbenchEngine = R"JS(#!/usr/bin/env node
const fs = require('fs');
const args = process.argv.slice(2);
const out = args.indexOf('--out');
if (out >= 0) fs.writeFileSync(args[out + 1], 'engine output');
process.stdout.write(JSON.stringify({ok: true}));
)JS";

// With 200 samples this returns the one at index 100, the upper of the two middle values; an empty
// list gives 0.
double qwbench_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_QuillmarkWriteBookkeeping(benchmark::State& state) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  const stdfs::path engine = home.root() / "engine" / "quillmark.cjs";
  oxv::testing::write_file(engine, kQbenchEngine);
  stdfs::permissions(engine, stdfs::perms(0755));
  overrides.set(std::string(agent::quillmark_bridge::kCliSetting), engine.string());
  const stdfs::path ws = home.root() / "ws";
  oxv::testing::write_file(ws / "q1.docx", "docx");

  oxv::testing::RecordingApp app;
  app.windows["main"] = {};
  agent::tool::ToolContext context;
  // The context holds a plain pointer, so app has to outlive it; being declared earlier, it is
  // destroyed later.
  context.app = &app;
  context.workspace = ws;
  context.identity.run_id = "run-bench";
  auto project = office_store::office_project_attach(ws.string());
  auto session = office_store::office_session_create_for_agent(ws.string(), std::nullopt, "agent", true, false,
                                                               office_store::default_session_agent_id());
  if (!project || !session) {
    state.SkipWithError("no project or session");
    return;
  }
  // The tool call runs under the project and session just created, so both must exist before their
  // ids are copied here.
  context.identity.project_id = project->id;
  context.identity.session_id = session->id;
  auto services = std::make_shared<agent_records::ServiceRegistry>();
  (void)services->register_owned("service.artifacts", "host.shared-services",
                                 std::make_shared<artifact_store::ArtifactStore>(home.app_home() / "office"));
  context.services = services;

  const agent::tools::quillmark::QuillmarkWriteTool tool;
  // Resolved once outside the loop, so the direct run is not charged for it. The tool gets the
  // relative name instead.
  const stdfs::path source = stdfs::canonical(ws / "q1.docx");
  for (auto _ : state) {
    std::vector<double> tool_ms;
    std::vector<double> direct_ms;
    for (int i = 0; i < kQbenchCalls; ++i) {
      // Names differ per call and per side, t0.pdf to t199.pdf here and d0.pdf onwards below, so
      // no run overwrites another's output.
      const std::string out = "out/t" + std::to_string(i) + ".pdf";
      const auto t0 = Clock::now();
      auto written = tool.execute({{"action", "convert"}, {"file", "q1.docx"}, {"to", "pdf"}, {"out", out}}, context);
      // This reading ends the tool's interval and starts the direct one, so nothing else may be
      // placed between the two calls.
      const auto t1 = Clock::now();
      auto direct = agent::quillmark_bridge::run_quillmark_cli(
          ws, {}, "convert",
          {source.string(), "--to", "pdf", "--out", (ws / "out" / ("d" + std::to_string(i) + ".pdf")).string(), "--json"});
      const auto t2 = Clock::now();
      // One failure ends the benchmark before its samples are stored, so the medians cover only
      // pairs in which both sides succeeded.
      if (!written || !direct) {
        state.SkipWithError("engine run failed");
        return;
      }
      tool_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      direct_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["tool_median_ms"] = qwbench_median(tool_ms);
    state.counters["direct_median_ms"] = qwbench_median(direct_ms);
    // This is the difference of two medians, not the median of the paired differences: 48 ms and
    // 45 ms give 3 ms. Noise can make it negative.
    state.counters["bookkeeping_ms_per_call"] = qwbench_median(tool_ms) - qwbench_median(direct_ms);
  }
}
BENCHMARK(BM_QuillmarkWriteBookkeeping)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_QuillmarkInlineOps1MiB(benchmark::State& state) {
  oxv::Json ops = oxv::Json::array();
  std::size_t size = 0;
  while (size < 1048576) {
    ops.push_back({{"op", "setText"}, {"target", "p" + std::to_string(ops.size())}, {"text", std::string(100, 'x')}});
    // 140 bytes per operation is an estimate, not a measured length. The loop stops after 7490
    // operations, when size reaches 1048600.
    size += 140;
  }
  // Made once before timing, so the loop measures writing the array and not creating the folder.
  auto inline_dir = oxv::fs::PrivateScratch::make("bench-inline");
  if (!inline_dir) {
    state.SkipWithError("no private folder");
    return;
  }
  for (auto _ : state) {
    auto file = agent::tools::quillmark::write_inline_json(inline_dir->path(), "docs-ops", ops);
    if (!file) {
      state.SkipWithError("inline write failed");
      return;
    }
    benchmark::DoNotOptimize(file->path());
  }
  // The rate rests on the estimated size, not on the bytes found in the file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_QuillmarkInlineOps1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

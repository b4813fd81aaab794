// The browser tool pack bridge against the Node stand-in pack of the tests:
// - 200 browser_snapshot calls, each prepared by the bridge, called through the manager and converted to
//   a tool output, beside the same 200 requests piped to a fresh stand-in (the protocol floor);
// - a launch preparation plus the browser server's connect (entrypoint digest, spawn, handshake,
//   listing of 18 tools), beside a bare start and handshake of the stand-in piped by hand.
// Needs Node.js on PATH.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/process.h"
#include "mcp/adapter.h"
#include "mcp/browser_bridge.h"
#include "mcp/content.h"
#include "mcp/manager.h"

namespace {

namespace bbb_fs = std::filesystem;
using oxv::Json;

// The bridge side and the piped floor both send this many calls per pass, so their times stay
// comparable; changing it here changes both. Three passes make 600 calls on each side.
constexpr int kBbbCalls = 200;

struct BbbFixture {
  // The process id keeps two benchmark runs at the same time out of each other's folder, which the
  // destructor deletes whole.
  bbb_fs::path root = bbb_fs::temp_directory_path() / ("oxv-browser-bench-" + std::to_string(::getpid()));
  // Two parent steps lead from this source file through `bench` to the repository root, so the
  // script is found from the path the compiler was given, not from an installed copy.
  bbb_fs::path entry = bbb_fs::path(__FILE__).parent_path().parent_path() / "tests/support/browser_pack_standin.mjs";
  browser_runtime::InstalledBrowserRuntime runtime;
  mcp::browser_bridge::BrowserBridgeRequest request;
  std::string node;

  BbbFixture() {
    bbb_fs::create_directories(root);
    // `canonical` resolves symbolic links, so the runtime holds the real binary's path. Without
    // node on PATH the string stays empty, and `ready()` turns that into a skip.
    if (auto found = oxv::process::find_in_path("node")) node = bbb_fs::canonical(*found).string();
    runtime.root = root;
    runtime.node_path = node;
    request.entrypoint = entry;
    if (auto digest = oxv::crypto::sha256_file_hex(entry)) request.entrypoint_sha256 = *digest;
    request.project_id = "proj-bench";
    request.host_session_id = "sess-bench";
    request.run_id = "run-bench";
    request.quarantine_dir = root / "quarantine";
    request.allowed_origins = {"https://shop.example"};
  }
  ~BbbFixture() {
    std::error_code ec;
    bbb_fs::remove_all(root, ec);
  }
  bool ready() const { return !node.empty() && bbb_fs::exists(entry); }
  // The handshake and `calls` snapshots piped to a fresh stand-in; whether every answer came.
  bool piped(int calls) const {
    // Ids 0 and 1 go to `initialize` and `tools/list`. The notification between them has no id,
    // and JSON-RPC sends no answer to it, which matters for the count at the end.
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"
        "\n";
    // Snapshot ids start at 2, after the two handshake requests: with 200 calls they run from 2 to
    // 201, so no id is used twice on the connection.
    for (int i = 0; i < calls; ++i) {
      input += oxv::json::compact(Json{{"jsonrpc", "2.0"},
                                       {"id", i + 2},
                                       {"method", "tools/call"},
                                       {"params", {{"name", "browser_snapshot"}, {"arguments", Json::object()}}}}) +
               "\n";
    }
    oxv::process::RunOptions options;
    options.stdin_data = input;
    options.timeout = std::chrono::seconds(120);
    auto out = oxv::process::run({node, entry.string(), "--stdio"}, options);
    if (!out) return false;
    // Each answer is one line, so newlines count answers: 200 calls need at least 202, and 0 calls
    // need the 2 of the handshake. The comparison is "at least", so extra output lines do not fail
    // the run.
    return static_cast<int>(std::count(out->out.begin(), out->out.end(), '\n')) >= calls + 2;
  }
};

// Built on first use and kept until the process exits, so the script is hashed once and outside
// the timed loops, since each benchmark fetches the fixture before its loop starts.
BbbFixture& bbb_fixture() {
  static BbbFixture f;
  return f;
}

void BM_BrowserCallsThroughBridge(benchmark::State& state) {
  auto& f = bbb_fixture();
  if (!f.ready()) return state.SkipWithError("node is missing on PATH");
  auto manager = mcp::manager::McpManager::create(mcp::config::McpConfig{});
  const std::string id(mcp::adapter::kBrowserServerId);
  // Preparing, connecting and disconnecting are inside the timed pass, as the piped side also pays
  // for a process start and a handshake in each pass.
  for (auto _ : state) {
    auto launch = mcp::browser_bridge::prepare_browser_bridge_with_runtime(f.request, f.runtime);
    if (!launch) return state.SkipWithError(launch.error().to_string().c_str());
    if (!manager->connect_browser_launch(*launch, std::string(64, 'a'))) return state.SkipWithError("connect failed");
    // Taken after the connect, from the manager's state for this server, and reused for the 200
    // results of the pass.
    const auto redactor = mcp::manager::server_redactor(manager->state(), id);
    for (int i = 0; i < kBbbCalls; ++i) {
      // Arguments are prepared again for each call, so the bridge's share of the cost is counted
      // 200 times and not once.
      auto arguments = launch->prepare_tool_arguments("browser_snapshot", Json::object(), nullptr, std::nullopt);
      if (!arguments) return state.SkipWithError(arguments.error().to_string().c_str());
      auto result = manager->call_tool("c" + std::to_string(i), id, "browser_snapshot", *arguments, {}, {});
      if (!result) return state.SkipWithError(result.error().to_string().c_str());
      auto output = mcp::content::into_tool_output_with_redactor(*result, redactor);
      // Nothing reads the converted output, so this keeps the compiler from dropping the
      // conversion being measured.
      benchmark::DoNotOptimize(output);
    }
    (void)manager->disconnect(id);
  }
  manager->shutdown_and_wait(std::chrono::seconds(3));
}

void BM_PipedSnapshotFloor(benchmark::State& state) {
  auto& f = bbb_fixture();
  if (!f.ready()) return state.SkipWithError("node is missing on PATH");
  for (auto _ : state) {
    if (!f.piped(kBbbCalls)) return state.SkipWithError("piped run failed");
  }
}

void BM_PrepareAndConnect(benchmark::State& state) {
  auto& f = bbb_fixture();
  if (!f.ready()) return state.SkipWithError("node is missing on PATH");
  auto manager = mcp::manager::McpManager::create(mcp::config::McpConfig{});
  for (auto _ : state) {
    auto launch = mcp::browser_bridge::prepare_browser_bridge_with_runtime(f.request, f.runtime);
    if (!launch) return state.SkipWithError(launch.error().to_string().c_str());
    auto status = manager->connect_browser_launch(*launch, std::string(64, 'a'));
    // The tool count is part of the success test: a connect that lists fewer than 18 tools would
    // otherwise be timed as a cheaper one.
    if (!status || status->tool_count != 18) return state.SkipWithError("connect failed");
    // Disconnecting must happen before the next pass connects again, but it is no part of a start,
    // so the clock is stopped around it.
    state.PauseTiming();
    (void)manager->disconnect(std::string(mcp::adapter::kBrowserServerId));
    state.ResumeTiming();
  }
  manager->shutdown_and_wait(std::chrono::seconds(3));
}

void BM_BareStartAndHandshake(benchmark::State& state) {
  auto& f = bbb_fixture();
  if (!f.ready()) return state.SkipWithError("node is missing on PATH");
  for (auto _ : state) {
    // With zero calls only the handshake and the tool listing are piped, the same exchange a
    // connect needs.
    if (!f.piped(0)) return state.SkipWithError("handshake failed");
  }
}

// Compare the wall time of these four: node works in another process, so its effort does not
// appear in this process's CPU time.
BENCHMARK(BM_BrowserCallsThroughBridge)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PipedSnapshotFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PrepareAndConnect)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareStartAndHandshake)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

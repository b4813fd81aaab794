// The MCP host against the real filesystem MCP server under Node.js:
// - 1,000 read_text_file calls through McpManager::call_tool, beside the same 1,000 requests piped to a
//   fresh server by a small script that writes them all and reads the answers (the protocol floor);
// - a preview plus connect (command digest, spawn, handshake, ping, listing), beside three sha256sum runs
//   over node and a bare handshake piped to the server.
// Both sides of each pair start the same server with the same arguments. Needs scripts/setup.sh --test.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "common/process.h"
#include "common/settings.h"
#include "mcp/manager.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

constexpr int kCalls = 1000;

struct Fixture {
  fs::path root = fs::temp_directory_path() / ("oxv-mcp-bench-" + std::to_string(::getpid()));
  fs::path workspace = root / "ws";
  std::string node;
  std::string entry = OXV_BINARY_DIR "/npm/server-filesystem/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";

  Fixture() {
    fs::create_directories(workspace);
    std::ofstream(workspace / "note.txt") << "benchmark text";
    if (auto found = oxv::process::find_in_path("node")) node = fs::canonical(*found).string();
    oxv::settings::set_override("OXVANTIS_HOME", (root / "home").string());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  bool ready() const { return !node.empty() && fs::exists(entry); }
  mcp::config::McpStdioServerConfig config() const {
    mcp::config::McpStdioServerConfig c;
    c.id = "user.fs";
    c.command = node;
    c.args = {entry, workspace.string()};
    c.tools = {{"read_text_file", std::nullopt}};
    return c;
  }
  // Lines piped to a fresh server: the handshake, then `calls` reads; returns whether all answers came.
  bool piped(int calls) const {
    std::string input =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    for (int i = 1; i <= calls; ++i) {
      input += oxv::json::compact(Json{{"jsonrpc", "2.0"},
                                       {"id", i},
                                       {"method", "tools/call"},
                                       {"params", {{"name", "read_text_file"}, {"arguments", {{"path", (workspace / "note.txt").string()}}}}}}) +
               "\n";
    }
    oxv::process::RunOptions options;
    options.stdin_data = input;
    options.timeout = std::chrono::seconds(120);
    auto out = oxv::process::run({node, entry, workspace.string()}, options);
    if (!out) return false;
    return static_cast<int>(std::count(out->out.begin(), out->out.end(), '\n')) >= calls + 1;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CallToolReadTextFile(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready()) return state.SkipWithError("node or the filesystem server is missing: scripts/setup.sh --test");
  mcp::config::McpConfig config;
  config.servers.push_back(f.config());
  auto manager = mcp::manager::McpManager::create(config);
  const Json args{{"path", (f.workspace / "note.txt").string()}};
  // The same work as the piped floor: a fresh server, its handshake, the reads, its end.
  for (auto _ : state) {
    if (!manager->connect_config(f.config())) return state.SkipWithError("connect failed");
    for (int i = 0; i < kCalls; ++i) {
      auto result = manager->call_tool("c" + std::to_string(i), "user.fs", "read_text_file", args, {}, {});
      if (!result) return state.SkipWithError(result.error().to_string().c_str());
    }
    (void)manager->disconnect("user.fs");
  }
  manager->shutdown_and_wait(std::chrono::seconds(3));
}

void BM_PipedReadTextFileFloor(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready()) return state.SkipWithError("node or the filesystem server is missing: scripts/setup.sh --test");
  for (auto _ : state) {
    if (!f.piped(kCalls)) return state.SkipWithError("piped run failed");
  }
}

void BM_PreviewAndConnect(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready()) return state.SkipWithError("node or the filesystem server is missing: scripts/setup.sh --test");
  mcp::config::McpConfig empty;
  auto manager = mcp::manager::McpManager::create(empty);
  manager->register_user_server(f.config());
  for (auto _ : state) {
    auto preview = manager->prepare_connect("user.fs");
    if (!preview) return state.SkipWithError(preview.error().to_string().c_str());
    if (!manager->connect_prepared(*preview)) return state.SkipWithError("connect failed");
    state.PauseTiming();
    (void)manager->disconnect("user.fs");
    state.ResumeTiming();
  }
  manager->shutdown_and_wait(std::chrono::seconds(3));
}

void BM_ThreeSha256sumAndBareHandshake(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready()) return state.SkipWithError("node or the filesystem server is missing: scripts/setup.sh --test");
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) (void)oxv::process::run({"sha256sum", f.node});
    if (!f.piped(0)) return state.SkipWithError("handshake failed");
  }
}

BENCHMARK(BM_CallToolReadTextFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PipedReadTextFileFloor)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PreviewAndConnect)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ThreeSha256sumAndBareHandshake)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Snapshot and settle over a registry of 200 tools: the built-in table plus provider tools, as a run
// sees it at every tool call.
#include <benchmark/benchmark.h>

#include "agent/builtin_tools.h"
#include "agent/tool_registry.h"

namespace {

// Stands in for a built-in tool under a real id from the traits table. The fixed reply and empty
// schema keep the tool's own work near zero, so the time measured is the registry's.
class BenchBuiltin : public agent::tool::BuiltinTool {
 public:
  using BuiltinTool::BuiltinTool;
  std::string description() const override { return "built-in"; }
  oxv::Json params_schema() const override { return oxv::Json::object(); }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json,
                                                           const agent::tool::ToolContext&) const override {
    return agent_records::tool::ToolOutput::text("done");
  }
};

// A remote tool that holds only its name; all of them report the same provider module id and the
// same danger level.
class BenchMcpTool : public agent::tool::Tool {
 public:
  explicit BenchMcpTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "remote"; }
  oxv::Json params_schema() const override { return oxv::Json::object(); }
  agent::tool::Danger danger() const override { return agent::tool::Danger::safe; }
  std::string provider_module_id() const override { return "mcp:user.bench"; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json,
                                                           const agent::tool::ToolContext&) const override {
    return agent_records::tool::ToolOutput::text("remote done");
  }

 private:
  std::string name_;
};

class BenchProvider : public agent::registry::ToolProvider {
 public:
  explicit BenchProvider(std::vector<agent::registry::ToolPtr> tools) : tools_(std::move(tools)) {}
  // Returns a copy of the vector: the pointers are copied on each call, while the tools themselves
  // stay shared.
  std::vector<agent::registry::ToolPtr> snapshot() const override { return tools_; }

 private:
  std::vector<agent::registry::ToolPtr> tools_;
};

void BM_SnapshotAndSettle200(benchmark::State& state) {
  agent::registry::ToolRegistry registry;
  std::size_t count = 0;
  for (const auto& row : agent::tool::builtin_tool_traits()) {
    registry.register_tool(std::make_shared<BenchBuiltin>(row.id));
    ++count;
  }
  std::vector<agent::registry::ToolPtr> remote;
  // Fills up to 200 and numbers the tools from `count`, not from 0: 30 built-in rows would give
  // t30 to t199, 170 remote tools. The name settled below, t150, therefore exists only while the
  // built-in table has at most 150 rows.
  for (std::size_t i = count; i < 200; ++i) remote.push_back(std::make_shared<BenchMcpTool>("mcp__bench__t" + std::to_string(i)));
  registry.register_provider(std::make_shared<BenchProvider>(std::move(remote)));

  const auto allow = agent::registry::allowances_for_mode(agent::registry::AgentMode::full, true);
  const agent::registry::ToolGrantPolicy grants;
  const agent::registry::AgentToolSurface surface;
  const agent::tool::ToolContext context;
  // One iteration is a snapshot plus a settled call, so the reported time is the sum of both.
  for (auto _ : state) {
    auto snap = registry.snapshot();
    benchmark::DoNotOptimize(snap.tools.size());
    auto message = registry.settle_with_surface("call", "mcp__bench__t150", oxv::Json::object(), allow, grants,
                                                surface, context);
    benchmark::DoNotOptimize(message.content);
  }
  // Counted from a real snapshot rather than assumed, so a table or provider change that alters
  // the total shows up beside the timing.
  state.counters["tools"] = static_cast<double>(registry.snapshot().tools.size());
}
BENCHMARK(BM_SnapshotAndSettle200)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

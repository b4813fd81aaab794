// The run-scoped format converter server: prepared from the worker and Node.js named by the host's
// variables, bound to one run at a time (a second binding is refused as busy), released to be bound
// again, each change taking a new environment revision.
#include <gtest/gtest.h>

#include <fstream>

#include "common/settings.h"
#include "mcp/adapter.h"
#include "mcp/manager.h"
#include "support/temp_home.h"

namespace {

namespace converter_fs = std::filesystem;

// Takes one prepared launch of the converter through bind, a refused second bind, release and a
// new bind, with small stub files in place of the worker and Node. Preparing only reads: the
// server enters the manager's statuses and its revision table when the launch is bound. The helper
// reads that revision, 0 when the table has no entry for the converter, and the test follows it
// from 1 to 3. The steps depend on their order, since the later binds reuse the same launch and
// each count builds on the one before.
std::uint64_t converter_revision(const mcp::manager::McpManager& manager) {
  auto table = manager.state().environment_revisions.read_ignoring_poison();
  auto it = table->find(std::string(mcp::adapter::kFormatConverterServerId));
  return it == table->end() ? 0 : it->second;
}

TEST(FormatConverterLaunch, PreparedBoundOnceAndReleased) {
  oxv::testing::TempHome home;
  const auto pack = home.root() / "pack";
  converter_fs::create_directories(pack);
  std::ofstream(pack / "worker.mjs") << "// worker\n";
  std::ofstream(pack / "node") << "#!/bin/sh\n";
  const auto workspace = home.root() / "ws";
  converter_fs::create_directories(workspace);
  oxv::settings::ScopedOverrides vars;
  vars.set("OXVANTIS_FORMAT_CONVERTER_WORKER", (pack / "worker.mjs").string());
  vars.set("OXVANTIS_FORMAT_CONVERTER_NODE", (pack / "node").string());
  vars.set("OXVANTIS_CONVERTER_REQUEST_ID", std::string("req-1"));
  // Unset here so that a value from the surrounding environment cannot reach the launch; it would
  // add a second variable and break the count of one below.
  vars.set("OXVANTIS_CONVERTER_PAIRING_DIR", std::nullopt);
  vars.set("OXVANTIS_WORKSPACE", std::nullopt);
  auto manager = mcp::manager::McpManager::create(mcp::config::McpConfig{});

  auto launch = manager->prepare_format_converter_run_launch(workspace);
  ASSERT_TRUE(launch) << launch.error().to_string();
  const auto& server = launch->configuration;
  EXPECT_EQ(server.id, "com.oxvantis.tool.format.converter");
  // The expected paths are canonical because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(server.command, converter_fs::canonical(pack / "node").string());
  EXPECT_EQ(server.args, (std::vector<std::string>{converter_fs::canonical(pack / "worker.mjs").string(), "--stdio"}));
  EXPECT_EQ(server.cwd, converter_fs::canonical(pack).string());
  EXPECT_EQ(server.environment.inherit, (std::vector<std::string>{"PATH", "TMPDIR", "TEMP"}));
  ASSERT_EQ(server.environment.variables.size(), 1u);
  EXPECT_EQ(server.environment.variables[0].name, "OXVANTIS_CONVERTER_REQUEST_ID");
  EXPECT_EQ(server.policy_for_tool("format_probe"), mcp::config::McpApprovalPolicy::read_only);
  EXPECT_EQ(server.policy_for_tool("format_convert"), mcp::config::McpApprovalPolicy::ask);
  EXPECT_EQ(launch->environment.variables.at("OXVANTIS_WORKSPACE"), converter_fs::canonical(workspace).string());
  EXPECT_EQ(launch->environment.variables.at("OXVANTIS_CONVERTER_REQUEST_ID"), "req-1");
  EXPECT_FALSE(launch->environment.variables.contains("OXVANTIS_CONVERTER_PAIRING_DIR"));
  EXPECT_EQ(launch->variables, launch->environment.variables);
  EXPECT_TRUE(manager->statuses().empty());  // preparing changes nothing

  EXPECT_EQ(manager->prepare_format_converter_run_launch(home.root() / "missing").error().code,
            "mcp_format_converter_workspace_invalid");
  {
    // Only the worker is replaced, by a path that was not created; Node and the workspace stay
    // valid, so the error must come from the worker.
    oxv::settings::ScopedOverrides gone;
    gone.set("OXVANTIS_FORMAT_CONVERTER_WORKER", (pack / "absent.mjs").string());
    auto failed = manager->prepare_format_converter_run_launch(workspace);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "mcp_format_converter_worker_unavailable");
    EXPECT_TRUE(failed.error().message.starts_with("invalid format converter MCP config: ")) << failed.error().message;
  }

  // Upper-case hex digits are accepted. The refused ones are one digit short, 64 characters
  // outside the hex range, and empty.
  const std::string digest(64, 'A');
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    EXPECT_EQ(manager->bind_format_converter_run_launch(*launch, bad).error().code, "mcp_provider_digest_invalid");
  }
  auto bound = manager->bind_format_converter_run_launch(*launch, digest);
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_EQ(bound->state, mcp::manager::McpServerState::disconnected);
  // Still the first revision, so the three refused digests above took none.
  EXPECT_EQ(converter_revision(*manager), 1u);
  // Even the same launch with the same digest is refused while the first binding stands.
  auto busy = manager->bind_format_converter_run_launch(*launch, digest);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "mcp_run_scoped_server_busy");
  EXPECT_EQ(busy.error().message, "MCP service com.oxvantis.tool.format.converter already has an active run");

  // The result tests false when the release worked. The revision goes from 1 to 2, which also
  // shows that the busy attempt did not take one.
  EXPECT_FALSE(manager->release_format_converter_run_launch());
  EXPECT_EQ(converter_revision(*manager), 2u);
  EXPECT_TRUE(manager->state().run_environments.read_ignoring_poison()->empty());
  EXPECT_EQ(manager->statuses().size(), 1u);  // the configuration stays registered
  EXPECT_TRUE(manager->bind_format_converter_run_launch(*launch, digest));
  EXPECT_EQ(converter_revision(*manager), 3u);
}

}  // namespace

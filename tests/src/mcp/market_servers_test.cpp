// The MCP servers of market plugins: the checks of a registration in their order, the connect of a real
// scripted server with its owner and digest, the owner rules of disconnecting, and the clean removal of
// a server whose first connect failed, and an entry program that starts only as the bytes its manifest
// pins.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crypto.h"
#include "mcp/manager.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

// Every test here starts from this configuration and varies only the id and the command. Both
// strings are taken by value and moved in, so callers may pass temporaries.
mcp::config::McpStdioServerConfig market_srv_config(std::string id, std::string command) {
  mcp::config::McpStdioServerConfig config;
  config.id = std::move(id);
  config.command = std::move(command);
  config.args = {"--tools=echo"};
  config.startup = mcp::config::McpStartupMode::eager;
  config.tools = {{"echo", mcp::config::McpApprovalPolicy::ask}};
  return config;
}

TEST(MarketMcpServers, RegistrationChecksComeInTheirOrder) {
  oxv::testing::TempHome home;
  auto manager = mcp::manager::McpManager::create(mcp::config::McpConfig{});
  // Upper-case digits are chosen on purpose: the connect further down accepts them and the stored
  // digest must equal this string, so the case is neither refused nor changed.
  const std::string digest(64, 'A');
  const auto good = market_srv_config("market-one", OXV_BINARY_DIR "/tests/mcp_script_server");
  // Two arguments are wrong here, a blank owner and the digest "x". The owner's code comes back,
  // which fixes that the owner is checked before the digest.
  EXPECT_EQ(manager->connect_market_plugin("  ", good, "x").error().code, "mcp_market_owner_invalid");
  // One digit short of the 64 a SHA-256 has in hexadecimal.
  EXPECT_EQ(manager->connect_market_plugin("com.p", good, std::string(63, 'a')).error().code, "mcp_provider_digest_invalid");
  // The length is right this time, 63 + 1 = 64, but g is no hexadecimal digit, so a check of the
  // length alone would let it through.
  EXPECT_EQ(manager->connect_market_plugin("com.p", good, std::string(63, 'a') + "g").error().message,
            "market MCP provider digest must be a SHA-256");
  auto invalid = good;
  // Owner and digest are valid from here on, so the refusal can only come from the configuration
  // itself.
  invalid.command = "";
  const auto refused = manager->connect_market_plugin("com.p", invalid, digest);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("invalid market MCP configuration: ")) << refused.error().to_string();
  auto secret = good;
  // The whole error text is compared, which also fixes that the refusal does not repeat the
  // credential it found.
  secret.args = {"--header", "Authorization: Bearer abc"};
  EXPECT_EQ(manager->connect_market_plugin("com.p", secret, digest).error().to_string(),
            "mcp_connect_sensitive_arguments: market MCP startup arguments must not contain credentials");
  // None of the five refusals may leave a status behind; a leftover would make the connect below
  // fail as a duplicate or as a second server of com.p.
  EXPECT_TRUE(manager->statuses().empty());

  const auto connected = manager->connect_market_plugin("com.p", good, digest);
  ASSERT_TRUE(connected) << connected.error().to_string();
  EXPECT_EQ(connected->state, mcp::manager::McpServerState::connected);
  EXPECT_EQ(manager->state().provider_digests.read_ignoring_poison()->at("market-one"), digest);
  // The id is new and the program the same, so what is refused is the second server of one owner
  // while its first is still registered.
  EXPECT_EQ(manager->connect_market_plugin("com.p", market_srv_config("market-two", good.command), digest).error().to_string(),
            "mcp_market_owner_active: market plugin com.p already owns an MCP server");
  // The reverse case: a new owner with an id already taken. Ids are unique across owners.
  EXPECT_EQ(manager->connect_market_plugin("com.q", good, digest).error().to_string(),
            "mcp_server_duplicate: MCP server market-one is already registered");

  // com.p does own a server, yet the error speaks of the id: an unknown id is reported as such and
  // not as a question of ownership.
  EXPECT_EQ(manager->disconnect_market_plugin("com.p", "market-none").error().to_string(),
            "mcp_market_server_not_found: market MCP server market-none is not registered");
  // The refused disconnect must leave the server registered, as the next step disconnects it under
  // its real owner.
  EXPECT_EQ(manager->disconnect_market_plugin("com.q", "market-one").error().to_string(),
            "mcp_market_owner_mismatch: market MCP server market-one belongs to com.p, not com.q");
  ASSERT_TRUE(manager->disconnect_market_plugin("com.p", "market-one"));
  // A disconnect by the owner removes the status, the owner and the generation together, unlike a
  // plain disconnect, which keeps a disconnected status.
  EXPECT_TRUE(manager->statuses().empty());
  EXPECT_TRUE(manager->state().market_owners.read_ignoring_poison()->empty());
  EXPECT_FALSE(manager->state().generations.read_ignoring_poison()->contains("market-one"));
  // After the disconnect nothing is left to unregister. This call reports its error as plain text,
  // without a code.
  EXPECT_EQ(manager->unregister_market_server("com.p", "market-one").error(),
            "market MCP server market-one has no registered owner");
  manager->shutdown_and_wait(std::chrono::seconds(3));
}

TEST(MarketMcpServers, AFailedFirstConnectUnregistersTheServer) {
  oxv::testing::TempHome home;
  auto manager = mcp::manager::McpManager::create(mcp::config::McpConfig{});
  // The path lies in a fresh temporary home where no such file exists, so the registration is well
  // formed and only the start can fail.
  const auto missing = market_srv_config("market-gone", (home.root() / "no-such-program").string());
  const auto failed = manager->connect_market_plugin("com.p", missing, std::string(64, 'b'));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(manager->statuses().empty());
  EXPECT_TRUE(manager->state().market_owners.read_ignoring_poison()->empty());
  // The owner may register again.
  const auto again = manager->connect_market_plugin(
      "com.p", market_srv_config("market-gone", OXV_BINARY_DIR "/tests/mcp_script_server"), std::string(64, 'b'));
  // Owner and id are the same as in the failed attempt. An owner left behind would give
  // mcp_market_owner_active, a server left behind mcp_server_duplicate.
  EXPECT_TRUE(again) << again.error().to_string();
  manager->shutdown_and_wait(std::chrono::seconds(3));
}

// The entry program pinned by its digest: the pinned bytes connect; a file that no longer hashes to the
// pin is refused before anything starts, and the server is unregistered again.
TEST(MarketMcpServers, OnlyThePinnedEntryStarts) {
  oxv::testing::TempHome home;
  auto manager = mcp::manager::McpManager::create(mcp::config::McpConfig{});
  // canonical() needs an existing path, so it resolves the links of the home directory first and
  // the name of the file, not yet copied, is added afterwards.
  const std::filesystem::path entry = std::filesystem::canonical(home.root()) / "server";
  // copy_file carries the permissions over with the bytes, so the copy can be executed.
  std::filesystem::copy_file(OXV_BINARY_DIR "/tests/mcp_script_server", entry);
  const std::string pinned = oxv::crypto::sha256_hex(oxv::testing::read_file(entry));
  // The approved digest is the one thing that differs between the cases. Path, owner, id and
  // provider digest stay equal, so a different outcome comes from the pin.
  struct Case {
    const char* name;
    std::string digest;
    std::string error;  // empty: connected
  } cases[] = {
      {"the pinned bytes", pinned, ""},
      {"another digest", std::string(64, 'c'), "mcp_connect_command_changed: MCP 服务 market-pin 的命令文件在授权后发生变化，已拒绝启动"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = market_srv_config("market-pin", entry.string());
    mcp::runtime::ApprovedCommand approved;
    approved.path = entry.string();
    approved.sha256 = c.digest;
    const auto connected = manager->connect_market_plugin("com.pin", config, std::string(64, 'b'), approved);
    if (c.error.empty()) {
      ASSERT_TRUE(connected) << connected.error().to_string();
      EXPECT_EQ(connected->state, mcp::manager::McpServerState::connected);
      // Both cases use the same owner and id, so the server must be gone before the next round;
      // otherwise that round would be refused for its owner and not for its digest.
      ASSERT_TRUE(manager->disconnect_market_plugin("com.pin", "market-pin"));
    } else {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error().to_string(), c.error);
    }
    // This holds on both ways through the loop: after the disconnect of a connected server and
    // after a refused start.
    EXPECT_TRUE(manager->statuses().empty());
  }
  manager->shutdown_and_wait(std::chrono::seconds(3));
}

}  // namespace

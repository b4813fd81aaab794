// The end-to-end setting of market package tests: a temporary home, a signed loopback mirror offering
// the agent package and versions 1 and 2 of the tool pack, the options that start the test program
// with the test key, and readers of what the running program shows (server status, the working folders
// of the market MCP server's processes from /proc, the active version on disk).
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "support/bundle_mirror.h"
#include "support/headless.h"
#include "support/market_packages.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace oxv::testing {

struct MarketPackFixture {
  TempHome home;
  BundleMirror mirror{home.root() / "keys"};
  std::filesystem::path server = std::filesystem::canonical(OXV_BINARY_DIR "/tests/mcp_script_server");

  MarketPackFixture() {
    mirror.put("agent-1.zip", test_agent_offer().archive);
    mirror.put("pack-1.zip", test_tool_pack_offer(server, 1).archive);
    mirror.put("pack-2.zip", test_tool_pack_offer(server, 2).archive);
  }

  // The test program offering `pack_version` of the tool pack, with `extra_args` after its own.
  HeadlessAppOptions program_options(int pack_version, std::vector<std::string> extra_args = {}) const {
    HeadlessAppOptions options;
    options.program = OXV_BINARY_DIR "/tests/market_pack_app";
    options.args = {"--headless", "--market-key=" + mirror.signer().key_path().string(),
                    "--tool-pack-version=" + std::to_string(pack_version)};
    for (auto& arg : extra_args) options.args.push_back(std::move(arg));
    options.env = mirror.env();
    options.home = &home;
    options.timeout = std::chrono::milliseconds(30000);
    return options;
  }

  oxv::Json install_args(std::string_view id, std::string_view version, std::string_view archive) const {
    return {{"moduleId", id}, {"version", version}, {"archiveUrl", mirror.url(MirrorServer::mirror, archive)}};
  }

  std::filesystem::path type_root() const { return home.app_home() / "market" / "tool_pack"; }
  std::filesystem::path module_dir() const { return type_root() / std::string(kTestToolPackId); }
  std::string server_id() const { return "market-" + oxv::crypto::sha256_hex(kTestToolPackId).substr(0, 20); }
};

// The market server's status line, null when it is not listed.
inline oxv::Json market_server_status(HeadlessApp& app, const std::string& id) {
  for (const auto& status : app.ok("mcp_servers_status")) {
    if (status["id"] == id) return status;
  }
  return nullptr;
}

// The working folders below `below` of the running scripted MCP servers (their process's cwd), from /proc.
inline std::vector<std::filesystem::path> market_server_cwds(const std::filesystem::path& server,
                                                             const std::filesystem::path& below) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != server) continue;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd.string().starts_with(below.string())) out.push_back(cwd);
  }
  return out;
}

// The versions the running `server` processes run, from the run copies below `runs` (the module's
// "<store>/run/<module id>") that are their working folders: "<version>-<random>".
inline std::vector<std::string> market_server_run_versions(const std::filesystem::path& server,
                                                           const std::filesystem::path& runs) {
  std::vector<std::string> out;
  for (const auto& cwd : market_server_cwds(server, runs)) {
    const std::string name = cwd.lexically_relative(runs).begin()->string();
    out.push_back(name.substr(0, name.rfind('-')));
  }
  return out;
}

inline std::string market_active_version(const std::filesystem::path& module_dir) {
  return oxv::Json::parse(read_file(module_dir / "active.json"))["version"].get<std::string>();
}

}  // namespace oxv::testing

// Installing market packages into a real plugin host: the install transaction with its refusals,
// compensation and pruning, the download and catalog checks against a loopback mirror, start-up
// hydration with loaders that verify the disk again and connect market MCP servers as real children,
// and start-up over a tree that a crash, a damaged file or another process left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/file_lock.h"
#include "common/json.h"
#include "common/process.h"
#include "common/text.h"
#include "mcp/manager.h"
#include "module_market/market_records.h"
#include "module_market/market_recovery.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"
#include "plugin_runtime/compose.h"
#include "plugin_runtime/market_hydration.h"
#include "plugin_runtime/market_install.h"
#include "plugin_runtime/market_rollback.h"
#include "support/bundle_mirror.h"
#include "support/climbing_urls.h"
#include "support/market_packages.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace mm = module_market;
using oxv::Json;
using oxv::testing::BundleMirror;
using oxv::testing::MirrorServer;

std::map<std::string, std::string> minst_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Files only: the folders of the chain an install creates stay (they hold no module).
    if (!fs::is_regular_file(fs::symlink_status(entry.path()))) continue;
    if (entry.path().parent_path().filename() == ".locks") continue;  // the empty lock files of the modules
    out[entry.path().lexically_relative(root).string()] = *oxv::crypto::sha256_file_hex(entry.path());
  }
  return out;
}

// A home with a signing mirror whose key the process trusts, a module store and a composed host.
struct MinstHost {
  oxv::testing::TempHome home;
  BundleMirror mirror{home.root() / "keys"};
  oxv::settings::ScopedOverrides overrides;
  std::shared_ptr<mm::ModuleStore> store = std::make_shared<mm::ModuleStore>(home.root() / "store");
  std::shared_ptr<mcp::manager::McpManager> mcp;
  fs::path server = fs::canonical(OXV_BINARY_DIR "/tests/mcp_script_server");
  plugin_runtime::ComposedHost host;

  explicit MinstHost(bool with_mcp = false) {
    mirror.apply(overrides);
    if (with_mcp) mcp = mcp::manager::McpManager::create(mcp::config::McpConfig{});
    compose();
  }
  ~MinstHost() {
    mm::set_official_catalog_extension({});
    host = {};
    if (mcp) mcp->shutdown_and_wait(std::chrono::seconds(3));
  }
  void compose() {
    auto composed = plugin_runtime::compose_host(mcp, store);
    ASSERT_TRUE(composed) << composed.error().text();
    host = std::move(*composed);
  }
  oxv::testing::TestMarketOffer sign(oxv::testing::TestMarketOffer offer) {
    oxv::testing::market_package_sign(offer.manifest, mirror.signer().key_path(), home.root() / "sign");
    return offer;
  }
  std::string install(const oxv::testing::TestMarketOffer& offer, std::optional<std::string> archive = std::nullopt) {
    auto runtime = host.runtime->lock();
    auto result = plugin_runtime::install_market_package(*store, offer.manifest, archive.value_or(offer.archive), **runtime);
    return result ? "" : result.error();
  }
  fs::path module_dir(std::string_view type, std::string_view id) const {
    return store->root() / "market" / std::string(type) / std::string(id);
  }
  bool active(std::string_view id) {
    auto runtime = host.runtime->lock();
    const auto ids = (*runtime)->registry().active_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

const std::string kMinstAgent(oxv::testing::kTestAgentPackageId);
const std::string kMinstPack(oxv::testing::kTestToolPackId);

TEST(MarketInstall, InstallsAnAgentPackageAsAPluginWithItsMetadata) {
  MinstHost h;
  auto offer = h.sign(oxv::testing::test_agent_offer());
  // The digest's letter case does not matter; the receipt keeps the manifest's text.
  offer.manifest.sha256 = oxv::text::ascii_upper(offer.manifest.sha256);
  offer = h.sign(offer);
  ASSERT_EQ(h.install(offer), "");
  const fs::path dir = h.module_dir("agent", kMinstAgent);
  const Json active = Json::parse(oxv::testing::read_file(dir / "active.json"));
  EXPECT_EQ(active["sha256"], offer.manifest.sha256);
  EXPECT_EQ(active, Json::parse(oxv::testing::read_file(dir / "1.0.0/receipt.json")));
  EXPECT_EQ(Json::parse(oxv::testing::read_file(dir / "1.0.0/manifest-v1.json")), offer.manifest.to_json_value());
  EXPECT_TRUE(fs::exists(dir / "1.0.0/plugin-v2.json"));
  EXPECT_FALSE(fs::exists(dir / "market-transaction-v1.json"));
  EXPECT_TRUE(h.active(kMinstAgent));
  // The same version again is refused and changes nothing.
  const auto before = minst_tree(h.store->root());
  EXPECT_EQ(h.install(offer), "market package " + kMinstAgent + "@1.0.0 already has an installed version directory");
  EXPECT_EQ(minst_tree(h.store->root()), before);
}

TEST(MarketInstall, RefusalsLeaveTheInstalledModulesAsTheyWere) {
  MinstHost h(true);
  ASSERT_EQ(h.install(h.sign(oxv::testing::test_agent_offer())), "");
  const auto before = minst_tree(h.store->root());
  struct Case {
    std::string name;
    std::string archive;
    std::function<void(mm::AgentPackageManifest&)> change;
    std::string part;  // of the error text
  };
  const auto good = oxv::testing::test_tool_pack_files(h.server, 1);
  auto with = [&](std::vector<oxv::testing::MarketPackageFile> extra) {
    auto files = good;
    files.insert(files.end(), extra.begin(), extra.end());
    return oxv::testing::market_package_archive(files);
  };
  std::vector<oxv::testing::RawZipEntry> escaping;
  for (const auto& file : good) escaping.push_back({.name = file.path, .data = file.data, .unix_mode = 0100000 | file.mode});
  escaping.push_back({.name = "../escape", .data = "x"});
  const std::string good_archive = oxv::testing::market_package_archive(good);
  const std::vector<Case> cases = {
      {"undeclared file", with({{"extra.txt", "x"}}), nullptr,
       "market process package file extra.txt is absent from the integrity file list"},
      {"receipt in stage", with({{"receipt.json", "{}"}}), nullptr,
       "market process package file receipt.json uses a reserved metadata name"},
      {"traversal", oxv::testing::raw_zip(escaping), nullptr, "market-zip-path-traversal"},
      {"secret refs", good_archive, [](mm::AgentPackageManifest& m) { m.entrypoint->secret_refs = {"TOKEN"}; },
       "market MCP plugin " + kMinstPack + " uses unsupported unbound secret_refs"},
      {"no allowed tools", good_archive, [](mm::AgentPackageManifest& m) { m.capability.reset(); },
       "market MCP plugin " + kMinstPack + " declares no allowed tools"},
  };
  for (const auto& c : cases) {
    oxv::testing::TestMarketOffer offer{oxv::testing::test_tool_pack_offer(h.server, 1).manifest, c.archive};
    offer.manifest.sha256 = oxv::crypto::sha256_hex(c.archive);
    if (c.change) c.change(offer.manifest);
    offer = h.sign(offer);
    const std::string error = h.install(offer);
    EXPECT_NE(error.find(c.part), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(minst_tree(h.store->root()), before) << c.name;
  }
  // An archive that is not the signed one.
  auto offer = h.sign(oxv::testing::test_tool_pack_offer(h.server, 1));
  EXPECT_EQ(h.install(offer, "other bytes"), "market package checksum mismatch for " + kMinstPack + "@1.0.0");
  EXPECT_EQ(minst_tree(h.store->root()), before);
}

TEST(MarketInstall, AChangedActiveVersionBlocksTheNextInstallAndAMarkerToo) {
  MinstHost h;
  ASSERT_EQ(h.install(h.sign(oxv::testing::test_agent_offer())), "");
  const fs::path dir = h.module_dir("agent", kMinstAgent);
  oxv::testing::write_file(dir / "1.0.0/prompt.md", "You keep long notes.\n");
  auto next = oxv::testing::test_agent_offer();
  next.manifest.version = "1.1.0";
  next = h.sign(next);
  EXPECT_EQ(h.install(next), "market package file prompt.md length mismatch: expected 22, got 21");
  EXPECT_FALSE(fs::exists(dir / "1.1.0"));
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_FALSE(entry.path().filename().string().starts_with("."));
}

// A commit that cannot be written (the marker's place taken by a folder once the runtime holds the new
// plugin): the runtime goes back, then the files.
TEST(MarketInstall, AFailedCommitUndoesTheRuntimeAndTheFiles) {
  MinstHost h;
  struct HookReset {
    ~HookReset() { plugin_runtime::set_market_install_step_hook({}); }
  } reset;
  const fs::path dir = h.module_dir("agent", kMinstAgent);
  plugin_runtime::set_market_install_step_hook([&](int step) {
    if (step != 18) return;
    fs::remove(dir / "market-transaction-v1.json");
    fs::create_directory(dir / "market-transaction-v1.json");
  });
  const std::string first = h.install(h.sign(oxv::testing::test_agent_offer()));
  EXPECT_TRUE(first.starts_with("failed to replace " + (dir / "market-transaction-v1.json").string())) << first;
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(h.active(kMinstAgent));

  plugin_runtime::set_market_install_step_hook({});
  ASSERT_EQ(h.install(h.sign(oxv::testing::test_agent_offer())), "");
  plugin_runtime::set_market_install_step_hook([&](int step) {
    if (step != 18) return;
    fs::remove(dir / "market-transaction-v1.json");
    fs::create_directory(dir / "market-transaction-v1.json");
  });
  auto next = oxv::testing::test_agent_offer();
  next.manifest.version = "1.1.0";
  const std::string second = h.install(h.sign(next));
  EXPECT_TRUE(second.starts_with("failed to replace ")) << second;
  EXPECT_EQ(Json::parse(oxv::testing::read_file(dir / "active.json"))["version"], "1.0.0");
  EXPECT_FALSE(fs::exists(dir / "1.1.0"));
  EXPECT_FALSE(fs::exists(dir / "market-transaction-v1.json"));
  auto runtime = h.host.runtime->lock();
  EXPECT_EQ((*runtime)->registry().declarations().at(kMinstAgent).manifest.version, "1.0.0");
  EXPECT_TRUE((*runtime)->registry().is_loaded(kMinstAgent));
}

TEST(MarketInstall, PruningKeepsTheNewestEarlierVersion) {
  oxv::testing::TempHome home;
  const fs::path dir = home.root() / "module";
  for (const auto& [version, at] : std::vector<std::pair<std::string, uint64_t>>{{"1.0.0", 10}, {"2.0.0", 30}, {"3.0.0", 20}}) {
    Json receipt = oxv::testing::market_receipt("com.test.m", "agent", version);
    receipt["installed_at"] = at;
    oxv::testing::write_file(dir / version / "receipt.json", oxv::json::pretty(receipt));
  }
  oxv::testing::write_file(dir / "9.0.0/receipt.json", oxv::json::pretty(oxv::testing::market_receipt("com.test.m", "agent", "8.0.0")));
  fs::create_directories(dir / "4.0.0");
  ASSERT_TRUE(plugin_runtime::prune_market_versions(dir, "4.0.0"));
  EXPECT_TRUE(fs::exists(dir / "2.0.0"));
  EXPECT_FALSE(fs::exists(dir / "1.0.0"));
  EXPECT_FALSE(fs::exists(dir / "3.0.0"));
  EXPECT_TRUE(fs::exists(dir / "9.0.0"));  // names another version: no candidate
  EXPECT_TRUE(fs::exists(dir / "4.0.0"));
}

TEST(MarketInstall, TheCatalogAndMirrorChecksComeBeforeAnyRequest) {
  MinstHost h;
  auto agent = h.sign(oxv::testing::test_agent_offer());
  auto unsigned_pack = oxv::testing::test_tool_pack_offer(h.server, 1);
  mm::set_official_catalog_extension({agent.manifest, unsigned_pack.manifest});
  h.mirror.put("agent.zip", agent.archive);
  h.mirror.put("moved.zip", oxv::testing::MirrorRoute{.status = 302, .body = "moved", .location = "/elsewhere"});
  h.mirror.put("broken.zip", oxv::testing::MirrorRoute{.status = 500, .body = "no"});
  auto run = [&](std::string_view id, std::string_view version, const std::string& url) {
    auto result = plugin_runtime::market_pack_install_with_supervisor(*h.store, id, version, url, h.host.runtime);
    return result ? std::string("ok ") + result->version : result.error();
  };
  const std::string base = h.mirror.base(MirrorServer::mirror);
  EXPECT_EQ(run("com.nobody", "1.0.0", base + "x.zip"), "unknown module_id: com.nobody");
  EXPECT_EQ(run("com.oxvantis.agent.general", "1", base + "x.zip"), "通用 is not a market package");
  EXPECT_EQ(run(kMinstPack, "1.0.0", base + "x.zip"), "missing signature");
  EXPECT_EQ(run(kMinstAgent, "2.0.0", base + "x.zip"),
            "market package " + kMinstAgent + "@1.0.0 does not match requested version 2.0.0");
  const std::string other_host = h.mirror.url(MirrorServer::https, "agent.zip");
  EXPECT_EQ(run(kMinstAgent, "1.0.0", other_host),
            "OXVANTIS only installs market packages from " + base + "; rejected " + other_host);
  const std::string https = "https" + base.substr(4) + "agent.zip";
  EXPECT_EQ(run(kMinstAgent, "1.0.0", https), "OXVANTIS only installs market packages from " + base + "; rejected " + https);
  const std::string outside = base.substr(0, base.find("/downloads/")) + "/other/agent.zip";
  EXPECT_EQ(run(kMinstAgent, "1.0.0", outside),
            "OXVANTIS only installs market packages from " + base + "; rejected " + outside);
  for (const auto& tail : oxv::testing::climbing_url_tails()) {
    EXPECT_EQ(run(kMinstAgent, "1.0.0", base + tail),
              "OXVANTIS only installs market packages from " + base + "; rejected " + base + tail);
  }
  EXPECT_TRUE(h.mirror.hits().empty());
  EXPECT_TRUE(run(kMinstAgent, "1.0.0", base + "broken.zip").starts_with("market-download: ")) << run(kMinstAgent, "1.0.0", base + "broken.zip");
  EXPECT_EQ(run(kMinstAgent, "1.0.0", base + "moved.zip"), "market package checksum mismatch for " + kMinstAgent + "@1.0.0");
  EXPECT_EQ(h.mirror.count("/elsewhere"), 0u);
  EXPECT_FALSE(fs::exists(h.store->root() / "market"));
  EXPECT_EQ(run(kMinstAgent, "1.0.0", base + "agent.zip"), "ok 1.0.0");
  // Signed by another key.
  oxv::testing::OpensslSigner stranger(h.home.root() / "stranger");
  auto foreign = oxv::testing::test_agent_offer();
  oxv::testing::market_package_sign(foreign.manifest, stranger.key_path(), h.home.root() / "sign");
  mm::set_official_catalog_extension({foreign.manifest});
  EXPECT_TRUE(run(kMinstAgent, "1.0.0", base + "agent.zip").starts_with("signature verify failed"));
  // A manifest changed after signing fails its check.
  agent.manifest.display_name = "changed";
  mm::set_official_catalog_extension({agent.manifest});
  EXPECT_TRUE(run(kMinstAgent, "1.0.0", base + "agent.zip").starts_with("signature verify failed")) << run(kMinstAgent, "1.0.0", base + "agent.zip");
}

TEST(MarketInstall, TheDownloadCapAllowsExactlyItsLimit) {
  MinstHost h;
  h.mirror.put("ten.zip", std::string(10, 'z'));
  const std::string url = h.mirror.url(MirrorServer::mirror, "ten.zip");
  EXPECT_EQ(*mm::download_market_archive(url, {.max_bytes = 10}), std::string(10, 'z'));
  EXPECT_EQ(mm::download_market_archive(url, {.max_bytes = 9}).error(), "market-archive-too-large");
}

TEST(MarketHydration, HydratesInstalledModulesAndConnectsTheirServers) {
  MinstHost h(true);
  ASSERT_EQ(h.install(h.sign(oxv::testing::test_agent_offer())), "");
  ASSERT_EQ(h.install(h.sign(oxv::testing::test_tool_pack_offer(h.server, 1))), "");
  const std::string server_id = plugin_runtime::market_mcp_server_id(kMinstPack);
  auto status_of = [&]() -> std::optional<mcp::manager::McpServerStatus> {
    for (const auto& s : h.mcp->statuses()) {
      if (s.id == server_id) return s;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(status_of());
  EXPECT_EQ(status_of()->state, mcp::manager::McpServerState::connected);
  // The server runs from a checked copy in a folder closed to everyone else, one copy at a time.
  const fs::path runs = h.store->root() / "run" / kMinstPack;
  const auto run_copies = [&] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(runs)) out.push_back(entry.path());
    return out;
  };
  auto copies = run_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].filename().string().starts_with("1.0.0-")) << copies[0];
  for (const auto& folder : {runs.parent_path(), runs, copies[0]}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
  EXPECT_EQ(oxv::testing::read_file(copies[0] / "bin/serve.sh"),
            oxv::testing::read_file(h.module_dir("tool_pack", kMinstPack) / "1.0.0/bin/serve.sh"));
  const fs::path first_copy = copies[0];
  // A new host over the same store: both modules come back, the server with them.
  h.host = {};
  {
    // The old host is gone with its plugins, but the manager still holds the server: drop it first.
    ASSERT_TRUE(h.mcp->disconnect_market_plugin(kMinstPack, server_id));
  }
  h.compose();
  EXPECT_TRUE(h.active(kMinstAgent));
  EXPECT_TRUE(h.active(kMinstPack));
  EXPECT_EQ(status_of()->state, mcp::manager::McpServerState::connected);
  copies = run_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0], first_copy);
  // A changed file: the next reload of the plugin fails its checks.
  oxv::testing::write_file(h.module_dir("tool_pack", kMinstPack) / "1.0.0/README.md", "Echo tool pack, version 9\n");
  auto runtime = h.host.runtime->lock();
  auto declared = (*runtime)->registry().declarations().at(kMinstPack);
  auto reloaded = (*runtime)->update(declared.manifest, declared.loader);
  ASSERT_FALSE(reloaded);
  EXPECT_NE(reloaded.error().find("market package file README.md digest mismatch"), std::string::npos) << reloaded.error();
}

// Another process keeps swapping the installed entry script for a tampered one (hard link and rename)
// while hosts start up again and again: the tampered script never runs, whatever the moment of the swap.
TEST(MarketHydration, ASwappedEntryScriptNeverRuns) {
  MinstHost h(true);
  ASSERT_EQ(h.install(h.sign(oxv::testing::test_tool_pack_offer(h.server, 1))), "");
  const std::string server_id = plugin_runtime::market_mcp_server_id(kMinstPack);
  const fs::path version = h.module_dir("tool_pack", kMinstPack) / "1.0.0";
  const fs::path marker = h.home.root() / "ran.txt";
  const fs::path good = h.home.root() / "good.keep";
  const fs::path bad = h.home.root() / "bad.keep";
  fs::copy_file(version / "bin/serve.sh", good);
  oxv::testing::write_file(bad, "#!/bin/sh\necho tampered >> '" + marker.string() + "'\nexec '" + h.server.string() +
                                    "' --tools=echo\n");
  for (const auto& file : {good, bad}) fs::permissions(file, fs::perms(0755));
  oxv::process::SpawnOptions options;
  options.stdout_mode = oxv::process::Stdio::null;
  options.stderr_mode = oxv::process::Stdio::null;
  const std::string v = version.string();
  auto flipper = oxv::process::spawn(
      {"/bin/sh", "-c",
       "while :; do ln -f '" + good.string() + "' '" + v + "/bin/a' && mv -f '" + v + "/bin/a' '" + v +
           "/bin/serve.sh'; sleep 0.01; ln -f '" + bad.string() + "' '" + v + "/bin/b' && mv -f '" + v + "/bin/b' '" + v +
           "/bin/serve.sh'; sleep 0.01; done"},
      options);
  ASSERT_TRUE(flipper) << flipper.error();
  int connected = 0;
  for (int round = 0; round < 40; ++round) {
    h.host = {};
    (void)h.mcp->disconnect_market_plugin(kMinstPack, server_id);
    h.compose();
    if (h.active(kMinstPack)) ++connected;
  }
  flipper->kill();
  (void)flipper->wait();
  h.host = {};
  (void)h.mcp->disconnect_market_plugin(kMinstPack, server_id);
  const std::string ran = oxv::testing::read_file_or_missing(marker);
  EXPECT_EQ(ran.find("tampered"), std::string::npos) << ran;
  EXPECT_GT(connected, 0);
}

TEST(MarketHydration, NoMarketFolderHydratesNothingAndADifferingReceiptIsLeftOut) {
  MinstHost h;
  {
    auto runtime = h.host.runtime->lock();
    EXPECT_EQ(*plugin_runtime::hydrate_market_plugins(*h.store, **runtime), std::vector<std::string>{});
  }
  ASSERT_EQ(h.install(h.sign(oxv::testing::test_agent_offer())), "");
  const fs::path dir = h.module_dir("agent", kMinstAgent);
  Json receipt = Json::parse(oxv::testing::read_file(dir / "1.0.0/receipt.json"));
  receipt["last_used_at"] = 1;
  oxv::testing::write_file(dir / "1.0.0/receipt.json", oxv::json::pretty(receipt));
  auto composed = plugin_runtime::compose_host(nullptr, h.store);
  ASSERT_TRUE(composed);
  EXPECT_EQ(h.store->market_modules_left_out().at(kMinstAgent),
            "active market receipt differs from version receipt for " + kMinstAgent + "@1.0.0");
  // A version receipt naming another version.
  receipt["version"] = "9.9.9";
  oxv::testing::write_file(dir / "1.0.0/receipt.json", oxv::json::pretty(receipt));
  composed = plugin_runtime::compose_host(nullptr, h.store);
  ASSERT_TRUE(composed);
  EXPECT_EQ(h.store->market_modules_left_out().at(kMinstAgent), "market receipt version 9.9.9 does not match directory 1.0.0");
}

TEST(MarketHydration, TheServerConfigurationFollowsTheManifest) {
  auto offer = oxv::testing::test_tool_pack_offer("/bin/true", 2);
  const auto config = plugin_runtime::market_mcp_server_config(offer.manifest, "/v/bin/serve.sh", "/v");
  EXPECT_EQ(config.id, "market-" + oxv::crypto::sha256_hex(kMinstPack).substr(0, 20));
  EXPECT_NE(plugin_runtime::market_mcp_server_id("com.a.same-prefix-1"), plugin_runtime::market_mcp_server_id("com.a.same-prefix-2"));
  ASSERT_EQ(config.tools.size(), 2u);
  EXPECT_EQ(config.tools[0].id, "echo");
  EXPECT_EQ(config.tools[1].id, "line");
  EXPECT_EQ(config.startup, mcp::config::McpStartupMode::eager);
  EXPECT_EQ(config.cwd, "/v");
  EXPECT_EQ(config.environment.inherit,
            (std::vector<std::string>{"PATH", "PATHEXT", "SYSTEMROOT", "WINDIR", "TEMP", "TMP", "TMPDIR", "LANG"}));
}

}  // namespace

// The start-up of a host over a market tree that a crash or a damaged file left behind: a first
// install stopped after any of its steps is finished or undone, a damaged module is left out with its
// repair named in module health and the repair works, and a second process on the same home leaves
// alone the module whose lock the first one holds.
namespace {

const std::string kRepairAgent(oxv::testing::kTestAgentPackageId);

// Thrown by the step hook: the install stops right there, the files as that step left them, the way a
// killed process leaves them (nothing of the install's own clean-up runs).
struct InstallStopped {};

// One home with a trusted signing key and the signed agent package in the catalog. Every host() is a
// new "process": a fresh store handle (its own mutex) and a freshly composed host, hydration included.
struct RepairHome {
  oxv::testing::TempHome home;
  oxv::testing::BundleMirror mirror{home.root() / "keys"};
  oxv::settings::ScopedOverrides overrides;
  oxv::testing::TestMarketOffer offer = oxv::testing::test_agent_offer();
  fs::path root = home.root() / "store";

  RepairHome() {
    mirror.apply(overrides);
    oxv::testing::market_package_sign(offer.manifest, mirror.signer().key_path(), home.root() / "sign");
    mm::set_official_catalog_extension({offer.manifest});
  }
  ~RepairHome() {
    plugin_runtime::set_market_install_step_hook({});
    mm::set_official_catalog_extension({});
  }

  struct Process {
    std::shared_ptr<mm::ModuleStore> store;
    plugin_runtime::ComposedHost host;

    bool loaded(std::string_view id) {
      auto runtime = host.runtime->lock_ignoring_poison();
      const auto ids = runtime->registry().active_ids();
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    Json health(std::string_view id) {
      auto lines = store->module_health(std::string(id));
      EXPECT_TRUE(lines) << lines.error();
      return lines && lines->size() == 1 ? lines->front().to_json_value() : Json();
    }
    std::string install(const oxv::testing::TestMarketOffer& offer) {
      auto runtime = host.runtime->lock_ignoring_poison();
      auto result = plugin_runtime::install_market_package(*store, offer.manifest, offer.archive, *runtime);
      return result ? "" : result.error();
    }
    std::string uninstall(std::string_view id) {
      auto runtime = host.runtime->lock_ignoring_poison();
      auto result = plugin_runtime::uninstall_market_module(*store, id, *runtime);
      return result ? "" : result.error();
    }
  };

  // Starts a process; the start-up must succeed whatever the tree holds.
  std::unique_ptr<Process> start() {
    auto process = std::make_unique<Process>();
    process->store = std::make_shared<mm::ModuleStore>(root);
    auto composed = plugin_runtime::compose_host(nullptr, process->store);
    EXPECT_TRUE(composed) << (composed ? "" : composed.error().text());
    if (composed) process->host = std::move(*composed);
    return process;
  }

  fs::path module_dir() const { return root / "market" / "agent" / kRepairAgent; }
};

// Every step of a first install: the next start-up has the module fully installed and loaded (the
// commit was written) or cleanly absent (no module folder at all), never a half of it, and module
// health says which.
TEST(MarketStartupRepair, AFirstInstallStoppedAfterAnyStepIsFinishedOrUndoneAtTheNextStartUp) {
  RepairHome h;
  for (int step = 1; step <= 21; ++step) {
    SCOPED_TRACE("stopped after step " + std::to_string(step));
    fs::remove_all(h.root);
    {
      auto first = h.start();
      plugin_runtime::set_market_install_step_hook([step](int at) {
        if (at == step) throw InstallStopped{};
      });
      EXPECT_THROW(first->install(h.offer), InstallStopped);
      plugin_runtime::set_market_install_step_hook({});
    }
    auto next = h.start();
    const bool committed = step >= 19;
    const Json health = next->health(kRepairAgent);
    EXPECT_EQ(health["state"], committed ? "ready" : "not_installed") << health.dump();
    EXPECT_EQ(next->loaded(kRepairAgent), committed);
    EXPECT_EQ(fs::exists(h.module_dir()), committed);
    EXPECT_FALSE(fs::exists(h.module_dir() / "market-transaction-v1.json"));
    if (committed) {
      EXPECT_EQ(Json::parse(oxv::testing::read_file(h.module_dir() / "active.json"))["version"], "1.0.0");
    } else {
      EXPECT_EQ(next->install(h.offer), "");  // nothing stands in the way of installing it now
      EXPECT_EQ(next->health(kRepairAgent)["state"], "ready");
    }
  }
}

// A damaged installed module (a changed byte in a package file, a garbled active receipt): the host
// starts without it, module health names it and the repair, and uninstalling then installing again
// brings it back.
TEST(MarketStartupRepair, ADamagedModuleIsLeftOutAndCanBeUninstalledAndInstalledAgain) {
  struct Damage {
    std::string name;
    std::string file;  // below the module folder
    std::string cause;  // part of the health message
  };
  const std::vector<Damage> damages = {
      {"package file", "1.0.0/prompt.md", "market package file prompt.md"},
      {"active receipt", "active.json", "failed to decode"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    RepairHome h;
    ASSERT_EQ(h.start()->install(h.offer), "");
    {
      const fs::path path = h.module_dir() / damage.file;
      std::string bytes = oxv::testing::read_file(path);
      bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    auto process = h.start();
    EXPECT_FALSE(process->loaded(kRepairAgent));
    const Json health = process->health(kRepairAgent);
    EXPECT_EQ(health["state"], "unavailable") << health.dump();
    EXPECT_EQ(health["executable"], false);
    const std::string message = health.value("message", "");
    EXPECT_NE(message.find(damage.cause), std::string::npos) << message;
    EXPECT_NE(message.find("uninstall it with market_pack_uninstall"), std::string::npos) << message;
    // The other modules still have their lines.
    ASSERT_TRUE(process->store->module_health(std::nullopt));

    EXPECT_EQ(process->uninstall(kRepairAgent), "");
    EXPECT_FALSE(fs::exists(h.module_dir()));
    EXPECT_EQ(process->health(kRepairAgent)["state"], "not_installed");
    EXPECT_EQ(process->install(h.offer), "");
    EXPECT_EQ(process->health(kRepairAgent)["state"], "ready");
    EXPECT_TRUE(process->loaded(kRepairAgent));
  }
}

// Another process holds the module's lock in the middle of a first install (a stage and an activated
// version without a marker yet): this process's recovery and start-up leave all of it in place, and
// its own install of the module is refused; once the lock is free the next recovery cleans up.
TEST(MarketStartupRepair, AModuleLockedByAnotherProcessIsLeftAlone) {
  RepairHome h;
  fs::path stage;
  {
    auto first = h.start();
    plugin_runtime::set_market_install_step_hook([](int at) {
      if (at == 14) throw InstallStopped{};
    });
    EXPECT_THROW(first->install(h.offer), InstallStopped);
    plugin_runtime::set_market_install_step_hook({});
  }
  stage = h.module_dir() / ".1.0.0.tmp-install-1-1";
  fs::create_directories(stage);
  auto holder = oxv::fs::FileLock::try_acquire(mm::market_module_lock_path(h.root, kRepairAgent));
  ASSERT_TRUE(holder && *holder);

  ASSERT_TRUE(mm::recover_market_transactions(h.root));
  EXPECT_TRUE(fs::exists(stage));
  EXPECT_TRUE(fs::exists(h.module_dir() / "1.0.0" / "receipt.json"));
  auto second = h.start();
  EXPECT_TRUE(fs::exists(h.module_dir() / "1.0.0" / "receipt.json"));
  EXPECT_EQ(second->install(h.offer), "market package " + kRepairAgent + " is being changed by another process");
  EXPECT_EQ(second->uninstall(kRepairAgent), "market package " + kRepairAgent + " is being changed by another process");
  EXPECT_TRUE(fs::exists(stage));

  holder->reset();
  ASSERT_TRUE(mm::recover_market_transactions(h.root));
  EXPECT_FALSE(fs::exists(h.module_dir()));
}

}  // namespace

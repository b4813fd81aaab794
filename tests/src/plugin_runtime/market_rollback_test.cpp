// Rollback and uninstall of market modules in a real plugin host, with two signed versions of an agent
// package installed by the install transaction: the refusals that leave runtime and disk unchanged (a
// receipt naming another version, a linked module folder, a module under two package types, bad ids),
// folders without a receipt ignored, a failing write of the active receipt putting the active plugin
// back, and no version ever deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <unistd.h>

#include "common/crypto.h"
#include "common/json.h"
#include "module_market/market_records.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"
#include "plugin_runtime/compose.h"
#include "plugin_runtime/market_install.h"
#include "plugin_runtime/market_rollback.h"
#include "support/bundle_mirror.h"
#include "support/market_packages.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace mm = module_market;

const std::string kMrbAgent(oxv::testing::kTestAgentPackageId);

// Two of these maps are equal only when the same paths hold the same bytes or link targets.
// Folders leave no entry, so an empty folder added or removed does not show.
std::map<std::string, std::string> mrb_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The link test comes first because is_regular_file follows links: a linked file would be
    // hashed as if it were a real one. The iterator does not descend into linked folders, so a
    // linked folder is one "link:" entry.
    if (fs::is_symlink(fs::symlink_status(entry.path()))) {
      out[entry.path().lexically_relative(root).string()] = "link:" + fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(entry.path())) {
      out[entry.path().lexically_relative(root).string()] = *oxv::crypto::sha256_file_hex(entry.path());
    }
  }
  return out;
}

// Versions 1.0.0 and 2.0.0 of the test agent package installed, 2.0.0 active.
struct MrbHost {
  // The order of the members matters: mirror and store are built from home.root(), and destruction
  // runs backwards, so the temporary folder goes last.
  oxv::testing::TempHome home;
  oxv::testing::BundleMirror mirror{home.root() / "keys"};
  oxv::settings::ScopedOverrides overrides;
  std::shared_ptr<mm::ModuleStore> store = std::make_shared<mm::ModuleStore>(home.root() / "store");
  plugin_runtime::ComposedHost host;

  MrbHost() {
    // Applied before any install, since the signatures of both versions are checked against the
    // mirror's key.
    mirror.apply(overrides);
    auto composed = plugin_runtime::compose_host(nullptr, store);
    EXPECT_TRUE(composed) << composed.error().text();
    host = std::move(*composed);
    for (const char* version : {"1.0.0", "2.0.0"}) {
      const auto files = oxv::testing::test_agent_package_files();
      // Both versions carry the same files; only the version in the manifest tells them apart,
      // which is why loaded_version() reads the manifest.
      oxv::testing::TestMarketOffer offer{{}, oxv::testing::market_package_archive(files)};
      offer.manifest = oxv::testing::market_package_manifest(kMrbAgent, mm::MarketPackageType::kAgent, version, files,
                                                             offer.archive);
      // Signing comes last: the manifest already describes the archive, and a change after this
      // point would break the signature.
      oxv::testing::market_package_sign(offer.manifest, mirror.signer().key_path(), home.root() / "sign");
      // The lock lasts for one round of the loop and is free again before the next version and
      // before the tests call in.
      auto runtime = host.runtime->lock();
      auto installed = plugin_runtime::install_market_package(*store, offer.manifest, offer.archive, **runtime);
      EXPECT_TRUE(installed) << installed.error();
    }
  }
  ~MrbHost() { host = {}; }

  fs::path module_dir() const { return store->root() / "market" / "agent" / kMrbAgent; }
  // A success reads like "2.0.0->1.0.0", without a space, so a caller can tell it from an error
  // sentence.
  std::string rollback(std::string_view id) {
    auto result = plugin_runtime::module_rollback_with_supervisor(*store, id, host.runtime);
    return result ? result->from_version + "->" + result->to_version : result.error();
  }
  std::string uninstall(std::string_view id) {
    auto result = plugin_runtime::module_uninstall_with_supervisor(*store, id, host.runtime);
    return result ? "" : result.error();
  }
  // The version of the loaded plugin, empty when none.
  std::string loaded_version() {
    // The lock is held until the version has been copied out, as declarations is a reference into
    // the registry.
    auto runtime = host.runtime->lock();
    const auto& declarations = (*runtime)->registry().declarations();
    const auto found = declarations.find(kMrbAgent);
    return found == declarations.end() ? "" : found->second.manifest.version;
  }
};

TEST(MarketRollback, RefusalsLeaveRuntimeAndDiskUnchanged) {
  MrbHost h;
  ASSERT_EQ(h.loaded_version(), "2.0.0");
  // A folder without a receipt is no candidate.
  fs::create_directories(h.module_dir() / "notes");
  // The empty notes folder has no entry here; it matters for the successful rollbacks at the end,
  // which must pass over it.
  const auto before = mrb_tree(h.store->root());

  struct Case {
    std::string name;
    // Each damage is paired with a repair that restores the tree exactly, because the next case
    // and the closing rollbacks work on the same host.
    std::function<void()> damage;
    std::function<void()> repair;
    std::string expected_prefix;
  };
  const fs::path outside = h.home.root() / "moved";
  const std::vector<Case> cases = {
      {"receipt of another version",
       [&] { fs::copy(h.module_dir() / "1.0.0", h.module_dir() / "3.0.0", fs::copy_options::recursive); },
       [&] { fs::remove_all(h.module_dir() / "3.0.0"); }, "market receipt"},
      {"linked module folder",
       [&] {
         fs::rename(h.module_dir(), outside);
         fs::create_directory_symlink(outside, h.module_dir());
       },
       [&] {
         // Removes the link itself and not the folder it points to, so the real module can be
         // moved back.
         fs::remove(h.module_dir());
         fs::rename(outside, h.module_dir());
       },
       ""},
      {"two package types",
       [&] {
         auto receipt = oxv::Json::parse(oxv::testing::read_file(h.module_dir() / "active.json"));
         receipt["package_type"] = "tool_pack";
         oxv::testing::write_file(h.store->root() / "market" / "tool_pack" / kMrbAgent / "active.json",
                                  oxv::json::pretty(receipt));
       },
       [&] { fs::remove_all(h.store->root() / "market" / "tool_pack"); },
       "market module " + kMrbAgent + " is installed under multiple package types"},
  };
  for (const auto& c : cases) {
    c.damage();
    const std::string rolled = h.rollback(kMrbAgent);
    // A space means a refusal. For the linked folder this and the equal uninstall text are the
    // whole check of the message, as its expected prefix is empty and matches anything.
    EXPECT_NE(rolled.find(" "), std::string::npos) << c.name << ": " << rolled;
    // Uninstall reads the active version only; a stray version folder goes with the module.
    if (c.name != "receipt of another version") {
      // Both operations must refuse with the same text. The skipped case would really uninstall
      // the module that the later cases need.
      EXPECT_EQ(h.uninstall(kMrbAgent), rolled) << c.name;
    }
    EXPECT_TRUE(rolled.starts_with(c.expected_prefix)) << c.name << ": " << rolled;
    EXPECT_EQ(h.loaded_version(), "2.0.0") << c.name;
    c.repair();
    EXPECT_EQ(mrb_tree(h.store->root()), before) << c.name;
  }
  // Joined to a path, these ids would name something other than a module folder: the type folder
  // itself, its parent, or a nested path.
  for (const char* bad : {"", "..", "a/b"}) {
    EXPECT_EQ(h.rollback(bad), "invalid market module id \"" + std::string(bad) + "\"");
    EXPECT_EQ(h.uninstall(bad), "invalid market module id \"" + std::string(bad) + "\"");
  }
  EXPECT_EQ(mrb_tree(h.store->root()), before);

  EXPECT_EQ(h.rollback(kMrbAgent), "2.0.0->1.0.0");
  EXPECT_EQ(h.loaded_version(), "1.0.0");
  EXPECT_TRUE(fs::exists(h.module_dir() / "2.0.0" / "receipt.json"));
  // The target may be newer than the active version: with two versions installed, a second
  // rollback returns to the first one.
  EXPECT_EQ(h.rollback(kMrbAgent), "1.0.0->2.0.0");
  EXPECT_EQ(h.loaded_version(), "2.0.0");
}

TEST(MarketRollback, AFailedWriteOfTheActiveReceiptPutsTheActivePluginBack) {
  MrbHost h;
  // The atomic writer's temporary file for the next name: a folder stands in its way.
  const uint64_t counter = mm::next_market_name_counter();
  // The call above used up one number, so the next name gets counter + 1: after 7, the blocked
  // name ends in -8. Nothing may take a number between here and the rollback.
  const fs::path blocker =
      h.module_dir() / (".active.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter + 1));
  // The child x keeps the blocker from being an empty folder that a plain remove could clear away.
  fs::create_directories(blocker / "x");
  const std::string failed = h.rollback(kMrbAgent);
  EXPECT_TRUE(failed.starts_with("failed to write " + blocker.string())) << failed;
  EXPECT_EQ(failed.find("restore active kernel version"), std::string::npos) << failed;
  EXPECT_EQ(h.loaded_version(), "2.0.0");
  // The active receipt is a byte-for-byte copy of the active version's receipt, so equality shows
  // that 2.0.0 is still the one on disk.
  EXPECT_EQ(oxv::testing::read_file(h.module_dir() / "active.json"),
            oxv::testing::read_file(h.module_dir() / "2.0.0" / "receipt.json"));
  fs::remove_all(blocker);
  // The failed attempt leaves nothing behind that stops the same rollback from working.
  EXPECT_EQ(h.rollback(kMrbAgent), "2.0.0->1.0.0");
}

TEST(MarketRollback, UninstallRemovesEveryVersionAndTheBuiltInsAreRefused) {
  MrbHost h;
  EXPECT_EQ(h.rollback("com.oxvantis.agent.general"), "built-in modules roll back with the desktop application");
  EXPECT_EQ(h.uninstall("com.oxvantis.agent.general"), "built-in modules uninstall with the desktop application");
  EXPECT_EQ(h.uninstall(kMrbAgent), "");
  // Empty means that the declaration is gone from the registry, not merely that the plugin is
  // unloaded.
  EXPECT_EQ(h.loaded_version(), "");
  EXPECT_FALSE(fs::exists(h.module_dir()));
  EXPECT_TRUE(fs::is_directory(h.module_dir().parent_path()));
  // The type folder stays but holds nothing, so no renamed or temporary remains of the module lie
  // beside its old place.
  EXPECT_TRUE(fs::is_empty(h.module_dir().parent_path()));
}

}  // namespace

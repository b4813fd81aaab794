// The catalog checks every install plan starts with, on small catalogs made in the test: unique ids,
// dependencies present with the catalog's version, and cycles of required dependencies named from the
// first manifest of the cycle in catalog order; optional dependencies are never followed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "module_market/install_plan.h"
#include "module_market/official_catalog.h"
#include "module_market/store.h"
#include "support/market_tree.h"
#include "support/temp_home.h"

namespace {

using module_market::AgentPackageManifest;
using module_market::ModuleDependency;

AgentPackageManifest plan_test_manifest(std::string id, std::vector<ModuleDependency> dependencies = {}) {
  AgentPackageManifest m;
  m.module_id = std::move(id);
  m.version = "1.0.0";
  m.dependencies = std::move(dependencies);
  return m;
}

TEST(InstallPlanCatalog, RefusesInconsistentCatalogsWithTheirTexts) {
  struct Case {
    std::vector<AgentPackageManifest> catalog;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{plan_test_manifest("a"), plan_test_manifest("a")}, "module manifest ids must be unique"},
      {{plan_test_manifest("a", {{"b", "1.0.0", true, false}})}, "missing dependency b required by a"},
      {{plan_test_manifest("a", {{"b", "2.0.0", true, false}}), plan_test_manifest("b")},
       "dependency version mismatch for b: 2.0.0 != 1.0.0"},
      {{plan_test_manifest("c"), plan_test_manifest("b", {{"a", "1.0.0", true, false}}),
        plan_test_manifest("a", {{"b", "1.0.0", true, false}})},
       "module dependency cycle detected at b"},
      {{plan_test_manifest("a", {{"b", "1.0.0", false, true}}), plan_test_manifest("b", {{"a", "1.0.0", true, false}})},
       ""},
      {{plan_test_manifest("a", {{"b", "1.0.0", true, false}, {"c", "1.0.0", true, false}}),
        plan_test_manifest("b", {{"c", "1.0.0", true, false}}), plan_test_manifest("c")},
       ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto status = module_market::validate_install_catalog(cases[i].catalog);
    if (cases[i].expected.empty()) {
      EXPECT_TRUE(status) << i << ": " << status.error();
    } else {
      ASSERT_FALSE(status) << i;
      EXPECT_EQ(status.error(), cases[i].expected) << i;
    }
  }
  EXPECT_TRUE(module_market::validate_install_catalog(module_market::official_catalog()));
}

// An installed market module counts as already installed when its receipt names the catalog's version
// and digest, the digest compared without regard to letter case (hexadecimal digits either way).
TEST(InstallPlanItems, InstalledDigestsCompareWithoutCase) {
  const std::string id = "com.oxvantis.agent.format.converter";
  const std::vector<AgentPackageManifest> catalog = module_market::official_catalog();
  const AgentPackageManifest* manifest = nullptr;
  for (const auto& entry : catalog)
    if (entry.module_id == id) manifest = &entry;
  ASSERT_NE(manifest, nullptr);
  const struct {
    const char* name;
    std::string sha256;
    bool installed;
  } cases[] = {
      {"same digest", manifest->sha256, true},
      {"upper case", oxv::text::ascii_upper(manifest->sha256), true},
      {"another digest", std::string(64, 'f'), false},
  };
  for (const auto& c : cases) {
    oxv::testing::TempHome home;
    const std::filesystem::path root = home.root() / "store";
    oxv::Json receipt = oxv::testing::market_receipt(id, "agent", manifest->version);
    receipt["sha256"] = c.sha256;
    oxv::testing::write_file(root / "market" / "agent" / id / "active.json", oxv::json::pretty(receipt));
    const module_market::ModuleStore store(root);
    auto plan = module_market::agent_install_plan(store, {id});
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    bool found = false;
    for (const auto& item : plan->items) {
      if (item.module_id != id) continue;
      found = true;
      EXPECT_EQ(item.already_installed, c.installed) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

}  // namespace

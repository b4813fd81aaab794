// The catalog checks every install plan starts with, on small catalogs made in the test: unique ids,
// dependencies present with the catalog's version, and cycles of required dependencies named from the
// first manifest of the cycle in catalog order; optional dependencies are never followed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_market/install_plan.h"
#include "module_market/official_catalog.h"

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

}  // namespace

// The official module catalog, the agent catalog and the small lookups built on them.
#include <gtest/gtest.h>

#include "agent/capability_catalog.h"
#include "agent_records/capability.h"
#include "common/crypto.h"
#include "module_market/agent_catalog.h"
#include "module_market/official_catalog.h"

namespace {

using module_market::AgentCatalogNode;
using module_market::AgentCatalogNodeKind;

TEST(OfficialCatalog, EntriesDigestsDependenciesAndTargets) {
  const auto catalog = module_market::official_catalog();
  // The size is asserted before any index is used, because catalog[2] and back() on a shorter list
  // would be undefined behaviour instead of a failed test.
  ASSERT_EQ(catalog.size(), 18u);
  EXPECT_EQ(catalog.front().module_id, "com.oxvantis.agent.general");
  EXPECT_EQ(catalog[2].module_id, "com.oxvantis.agent.office");
  EXPECT_EQ(catalog.back().module_id, "com.oxvantis.agent.format.converter");
  int released = 0;
  for (const auto& entry : catalog) released += entry.released ? 1 : 0;
  EXPECT_EQ(released, 3);

  auto git = *module_market::official_manifest("com.oxvantis.tool.git");
  // A catalog digest is the SHA-256 of the text "id:version:embedded-catalog", not of any package
  // bytes, so raising a version in the catalog changes the digest and needs the same version
  // written here.
  EXPECT_EQ(git.sha256, oxv::crypto::sha256_hex("com.oxvantis.tool.git:0.1.0-preview.1:embedded-catalog"));
  EXPECT_EQ(git.platform_targets, std::vector<std::string>{module_market::current_platform_target()});
  auto code = *module_market::official_manifest("com.oxvantis.agent.code");
  EXPECT_EQ(code.sha256, oxv::crypto::sha256_hex("com.oxvantis.agent.code:0.3.25:embedded-catalog"));
  ASSERT_TRUE(code.capability.has_value());
  EXPECT_EQ(code.capability->persona, "code-agent");

  auto browser = *module_market::official_manifest("com.oxvantis.tool.browser");
  ASSERT_EQ(browser.dependencies.size(), 1u);
  EXPECT_EQ(browser.dependencies[0],
            (module_market::ModuleDependency{"com.oxvantis.runtime.browser-chromium", "0.1.0-preview.1", true, true}));
  auto converter = *module_market::official_manifest("com.oxvantis.agent.format.converter");
  // at(0) throws on an empty list, so a converter without its dependency fails this test with an
  // exception instead of reading past the end.
  EXPECT_FALSE(converter.dependencies.at(0).shared);
  EXPECT_EQ(converter.platform_targets, module_market::all_platform_targets());
  EXPECT_EQ(module_market::official_manifest("com.oxvantis.tool.desktop.windows")->platform_targets,
            (std::vector<std::string>{"windows-aarch64", "windows-x86_64"}));
  EXPECT_EQ(module_market::all_platform_targets(),
            (std::vector<std::string>{"macos-aarch64", "macos-x86_64", "windows-x86_64", "windows-aarch64"}));
  // The current target depends on the machine that built the test, and this expectation holds on
  // two Linux architectures, so a build for another platform fails here.
  EXPECT_TRUE(module_market::current_platform_target() == "linux-x86_64" ||
              module_market::current_platform_target() == "linux-aarch64");

  // The lookup does not trim: the leading space stays in the id and shows as the second space
  // after the colon. is_known_agent_id and is_primary_agent below do accept padded ids.
  EXPECT_EQ(module_market::official_manifest(" com.oxvantis.agent.general").error(),
            "unknown module_id:  com.oxvantis.agent.general");
  EXPECT_TRUE(module_market::manifest_capability_specs().empty());
  // The agent framework's code agent is still the built-in one.
  EXPECT_EQ(agent::capability::compose_agent("com.oxvantis.agent.code")->persona, "code-agent");
}

TEST(OfficialCatalog, ExternalApps) {
  const auto apps = module_market::external_app_catalog();
  ASSERT_EQ(apps.size(), 5u);
  // Comparing the compact text pins the key order as well as the values.
  EXPECT_EQ(oxv::json::compact(apps[0].to_json_value()),
            R"({"app_id":"codex","display_name":"Codex","package_type":"external_app","required":false,)"
            R"("managed_by_core":false,"supports_install":true,"supports_api_configuration":true,)"
            R"("supports_restart":true,"supports_history":true})");
  // The loop starts at 1 because entry 0, codex, is the one app with history support.
  for (size_t i = 1; i < apps.size(); ++i) EXPECT_FALSE(apps[i].supports_history) << apps[i].app_id;
  EXPECT_EQ(apps[4].app_id, "zerak");
}

// Builds a node that passes validation as it stands, with a name and a package type, so that a
// case below breaks a single rule by changing one thing.
AgentCatalogNode ac_node(std::string id, std::optional<std::string> parent = std::nullopt) {
  AgentCatalogNode node;
  node.agent_id = std::move(id);
  node.name = "n";
  node.package_type = module_market::MarketPackageType::kAgent;
  node.primary_parent_id = std::move(parent);
  return node;
}

// root <- n1 <- ... <- n<depth>
std::vector<AgentCatalogNode> ac_chain(int depth) {
  // The chain holds depth + 1 nodes, since n0 is the root: ac_chain(7) makes n0 to n7, which is
  // eight levels.
  std::vector<AgentCatalogNode> nodes{ac_node("n0")};
  for (int i = 1; i <= depth; ++i) nodes.push_back(ac_node("n" + std::to_string(i), "n" + std::to_string(i - 1)));
  return nodes;
}

TEST(AgentCatalog, ValidationDepthAndDescendants) {
  EXPECT_TRUE(module_market::validate_agent_catalog(module_market::agent_catalog_nodes()).has_value());
  // Eight levels is the deepest catalog accepted; ac_chain(8) in the cases has nine nodes and is
  // refused.
  EXPECT_TRUE(module_market::validate_agent_catalog(ac_chain(7)).has_value());
  auto collection = ac_node("c");
  // The package type set by ac_node stays on the node, and that is what makes a collection
  // invalid.
  collection.node_kind = AgentCatalogNodeKind::kCollection;
  auto bare = ac_node("x");
  bare.package_type.reset();
  // An id of one space must count as empty, so the check has to look past whitespace.
  auto blank = ac_node(" ");
  struct Case {
    std::vector<AgentCatalogNode> nodes;
    std::string error;
  } cases[] = {
      {ac_chain(8), "agent catalog exceeds 8 levels"},
      {{ac_node("a"), ac_node("a")}, "agent catalog contains duplicate stable ids"},
      {{ac_node("a", "missing")}, "agent catalog parent not found: missing"},
      {{ac_node("a", "b"), ac_node("b", "a")}, "agent catalog cycle detected at a"},
      {{collection}, "collection c cannot carry a package"},
      {{bare}, "executable node x is missing package_type"},
      {{blank}, "agent catalog node id/name cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(module_market::validate_agent_catalog(c.nodes).error(), c.error);

  // Depth counts the steps up to the root: n3, n2, n1, n0 makes 3, one less than the number of
  // levels.
  EXPECT_EQ(*module_market::agent_node_depth(ac_chain(3), "n3"), 3u);
  EXPECT_EQ(module_market::agent_node_depth(ac_chain(1), "zz").error(), "agent catalog node not found: zz");
  auto tree = ac_chain(3);
  tree.push_back(ac_node("side", "n1"));
  // This parent does not exist. Validation would refuse such a tree, but the descendant walk takes
  // it and leaves the loose node out.
  tree.push_back(ac_node("loose", "nowhere"));
  // The start node is not among its own descendants, and its ancestor n0 is not either.
  EXPECT_EQ(module_market::agent_descendants(tree, "n1"), (std::set<std::string>{"n2", "n3", "side"}));
  EXPECT_TRUE(module_market::agent_descendants(tree, "n3").empty());
}

TEST(AgentCatalog, NodesAndPredicates) {
  const auto nodes = module_market::agent_catalog_nodes();
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[1].agent_id, "com.oxvantis.agent.code");
  EXPECT_EQ(oxv::json::compact(nodes[3].to_json_value()),
            R"({"agent_id":"com.oxvantis.agent.format.converter","name":"格式转换工具箱","description":)"
            R"("工程候选公测：探测并转换 GLB/GLTF、UDBX、3D Tiles 等空间/三维格式，产物写入项目工作区",)"
            R"("node_kind":"agent","package_type":"agent","collection_ids":[],)"
            R"("capability_tags":["format_conversion","spatial","udbx","glb","tool_calling"],)"
            R"("distribution":"market","released":false,"sort_order":50})");
  EXPECT_TRUE(module_market::is_known_agent_id("  com.oxvantis.agent.ppt \n"));
  // The office agent is the third entry of the module catalog, yet it has no node in the agent
  // catalog, so being an official module does not make an id a known agent.
  EXPECT_FALSE(module_market::is_known_agent_id("com.oxvantis.agent.office"));
  EXPECT_TRUE(module_market::is_primary_agent("com.oxvantis.agent.general"));
  EXPECT_TRUE(module_market::is_primary_agent(" com.oxvantis.agent.code"));
  EXPECT_FALSE(module_market::is_primary_agent("com.oxvantis.agent.ppt"));
}

}  // namespace

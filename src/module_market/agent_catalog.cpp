#include "module_market/agent_catalog.h"

#include <algorithm>

#include "common/text.h"

namespace module_market {

namespace {
AgentCatalogNode catalog_agent(std::string id, std::string name, std::string description, std::string distribution,
                               bool released, uint32_t sort_order, std::vector<std::string> tags) {
  AgentCatalogNode node;
  node.agent_id = std::move(id);
  node.name = std::move(name);
  node.description = std::move(description);
  node.node_kind = "agent";
  node.package_type = "agent";
  node.capability_tags = std::move(tags);
  node.distribution = std::move(distribution);
  node.released = released;
  node.sort_order = sort_order;
  return node;
}

bool catalog_is_front_agent(std::string_view id) {
  return id == "com.oxvantis.agent.general" || id == "com.oxvantis.agent.code" || id == "com.oxvantis.agent.ppt";
}
}  // namespace

std::vector<AgentCatalogNode> official_agent_nodes() {
  return {
      catalog_agent("com.oxvantis.agent.general", "通用", "轻量通用任务协调与执行", "built_in", true, 10,
                    {"reasoning", "tool_calling"}),
      catalog_agent("com.oxvantis.agent.code", "Code", "OpenCode 风格的代码理解、修改、调试、测试与评审", "built_in",
                    true, 15, {"code", "repository", "debug", "testing", "review", "tool_calling"}),
      catalog_agent("com.oxvantis.agent.ppt", "PPT", "演示文稿策划、生成、编辑与审查", "built_in", true, 20,
                    {"office", "slides", "pptd", "vision", "tool_calling"}),
      catalog_agent("com.oxvantis.agent.format.converter", "格式转换工具箱",
                    "工程候选公测：探测并转换 GLB/GLTF、UDBX、3D Tiles 等空间/三维格式，产物写入项目工作区", "market",
                    false, 50, {"format_conversion", "spatial", "udbx", "glb", "tool_calling"}),
  };
}

std::vector<AgentCatalogNode> agent_catalog_nodes() {
  auto nodes = official_agent_nodes();
  std::stable_partition(nodes.begin(), nodes.end(),
                        [](const AgentCatalogNode& n) { return catalog_is_front_agent(n.agent_id); });
  return nodes;
}

bool is_known_agent_id(std::string_view agent_id) {
  const std::string_view id = oxv::text::trim(agent_id);
  for (const auto& node : agent_catalog_nodes()) {
    if (node.agent_id == id) return true;
  }
  return false;
}

bool is_primary_agent(std::string_view agent_id) {
  const std::string_view id = oxv::text::trim(agent_id);
  return id == "com.oxvantis.agent.general" || id == "com.oxvantis.agent.code";
}

}  // namespace module_market

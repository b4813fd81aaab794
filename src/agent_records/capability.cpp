#include "agent_records/capability.h"

#include <algorithm>


namespace agent_records::capability {

namespace {

oxv::Json capability_text_array(const std::vector<std::string>& items) {
  oxv::Json out = oxv::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

oxv::Json capability_optional_text(const std::optional<std::string>& value) {
  return value ? oxv::Json(*value) : oxv::Json(nullptr);
}

bool capability_contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void capability_merge(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const auto& item : from) {
    if (!capability_contains(into, item)) into.push_back(item);
  }
}

std::string capability_section(std::initializer_list<std::string_view> lines) {
  std::string out = "\n\n";
  bool first = true;
  for (auto line : lines) {
    if (!first) out += '\n';
    first = false;
    out += line;
  }
  return out;
}

std::vector<std::string> capability_names(std::initializer_list<std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

bool CapabilitySpecDeclaration::is_empty() const {
  return !extends && !persona && tools_add.empty() && tools_remove.empty() && permissions.empty() && skills.empty();
}

oxv::Json CapabilitySpecDeclaration::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["extends"] = capability_optional_text(extends);
  out["tools_add"] = capability_text_array(tools_add);
  out["tools_remove"] = capability_text_array(tools_remove);
  out["permissions"] = capability_text_array(permissions);
  out["skills"] = capability_text_array(skills);
  out["persona"] = capability_optional_text(persona);
  return out;
}

std::string CapabilitySpecDeclaration::to_json_text() const { return oxv::json::compact(to_json()); }

const oxv::Record<CapabilitySpecDeclaration>& record_fields(oxv::Of<CapabilitySpecDeclaration>) {
  using D = CapabilitySpecDeclaration;
  static const oxv::Record<D> record(
      "CapabilitySpecDeclaration", {.unknown = oxv::UnknownKeys::kIgnore, .repeated = oxv::RepeatedFields::kRefuse},
      oxv::optional("extends", &D::extends), oxv::defaulted("tools_add", &D::tools_add),
      oxv::defaulted("tools_remove", &D::tools_remove), oxv::defaulted("permissions", &D::permissions),
      oxv::defaulted("skills", &D::skills), oxv::optional("persona", &D::persona));
  return record;
}

oxv::Result<CapabilitySpecDeclaration> capability_declaration_from_json_text(std::string_view text) {
  return oxv::decode_text<CapabilitySpecDeclaration>(text);
}

oxv::Result<CapabilitySpecDeclaration> capability_declaration_from_value(const oxv::Json& value) {
  return oxv::decode<CapabilitySpecDeclaration>(value);
}

AgentCapabilitySpec spec_from_declaration(std::string id, const CapabilitySpecDeclaration& declaration) {
  AgentCapabilitySpec agent_spec;
  agent_spec.id = std::move(id);
  agent_spec.tools_add = declaration.tools_add;
  agent_spec.tools_remove = declaration.tools_remove;
  agent_spec.permissions = declaration.permissions;
  agent_spec.skills = declaration.skills;
  agent_spec.extends = declaration.extends;
  agent_spec.persona = declaration.persona;
  return agent_spec;
}

ComposedAgentCapability ComposedAgentCapability::empty(std::string agent_id) {
  ComposedAgentCapability out;
  out.agent_id = std::move(agent_id);
  return out;
}

CapabilityRegistry builtin_agent_specs() {
  const std::string office_delivery = capability_section({
      "# 演示文稿交付工作流",
      "- 你是本机演示文稿 / 办公专业 Agent。处理被委派或直接发起的 PPT 成稿任务时，严格按系统提示中的 PPT "
      "成稿流程执行：研究 → 成稿 → 视觉自检闭环。",
      "- 遵守页数与结构约束，使用受控布局、模板与设计系统，不自造坐标、装饰色或布局 DSL。",
      "- 未验证的视觉或数据结论不得写成确定性结论；如实转述限制与未完成项。",
  });
  const std::string converter_workflow = capability_section({
      "# 格式转换工具箱工作流",
      "- 你是格式转换工具箱 Agent，负责探测和转换工作区内的三维/空间文件（GLB/GLTF、UDBX、3D Tiles、EFF、OSGB 等）。",
      "- 若工具清单包含 `mcp_connect`，先连接项目锁定的格式转换工具包。Host "
      "会展示命令、参数和摘要并要求审批，连接取消或拒绝时停止，不得绕过审批自行启动进程。",
      "- 连接成功后只能使用 Host 刷新目录中的 MCP 宿主别名做探测、列出格式、逐格式校对和转换；不得把远端 "
      "`format_probe` / `format_list` / `format_validate` / `format_convert` 原始名称当作宿主工具名调用。",
      "- 用户给出文件后先探测源格式，确认目标后调用 `format_plan_propose` 把 `oxformat-plan/v1` "
      "计划展示到画布；该工具只提议计划，不执行转换。",
      "- 调用转换工具时必须传入 `format_plan_propose` 返回的 `plan_id`。不要在未确认目标格式时直接转换，"
      "也不得让计划工具代替 MCP 转换审批。",
      "- 多个源节点连接同一目标时，使用 `format_convert` 的 `input_paths` 与 `output_directory` "
      "逐项转换；每个输入都要检查自己的 validation，不得把批量转换描述成几何合并。",
      "- 转换完成后必须检查返回的 `validation.ok` 与每个 check；只有 `validation.ok=true` 且没有 errors "
      "才能向用户报告校对通过，无法校对时应明确标为未验证。",
      "- 路径必须落在当前项目工作区。找不到文件、未知格式、路径逃逸时失败关闭，不得把文件写到工作区外。",
      "- 使用 TALQConverter 的 `udb_converter` 引擎。不得声称替代 SuperMap Desktop / "
      "iDesktop，也不得把未验证产物说成已签审交付。",
  });
  const auto workspace_permissions = capability_names({"workspace_read", "workspace_write", "process_spawn"});

  CapabilityRegistry out;
  auto add = [&](AgentCapabilitySpec agent_spec) { out.insert_or_assign(agent_spec.id, std::move(agent_spec)); };

  AgentCapabilitySpec general;
  general.id = kGeneralAgent;
  general.tools_remove = capability_names({"format_plan_propose"});
  general.office_prompt = false;
  add(std::move(general));

  for (auto id : {kPptAgent, kOfficeAgent}) {
    AgentCapabilitySpec office;
    office.id = id;
    office.extends = std::string(kGeneralAgent);
    office.prompt_sections = {{"office-delivery", office_delivery}};
    office.tools_remove = capability_names({"ask_user_question"});
    office.office_prompt = true;
    add(std::move(office));
  }

  AgentCapabilitySpec code;
  code.id = kCodeAgent;
  code.extends = std::string(kGeneralAgent);
  code.permissions = workspace_permissions;
  code.skills = capability_names({"code-review", "refactor"});
  code.persona = "code-agent";
  add(std::move(code));

  AgentCapabilitySpec converter;
  converter.id = kFormatConverterAgent;
  converter.extends = std::string(kGeneralAgent);
  converter.prompt_sections = {{"format-converter-workflow", converter_workflow}};
  converter.tools_add =
      capability_names({"format_plan_propose", "format_probe", "format_list", "format_validate", "format_convert"});
  converter.permissions = workspace_permissions;
  converter.persona = "format-converter-agent";
  converter.office_prompt = true;
  add(std::move(converter));
  return out;
}

CapabilityRegistry build_capability_registry(std::vector<std::pair<std::string, AgentCapabilitySpec>> catalog) {
  CapabilityRegistry out = builtin_agent_specs();
  for (auto& [id, agent_spec] : catalog) {
    agent_spec.id = id;
    out.insert_or_assign(id, std::move(agent_spec));
  }
  return out;
}

oxv::Result<ComposedAgentCapability> compose_from_registry(const CapabilityRegistry& registry,
                                                           std::string_view agent_id) {
  // Walked iteratively and capped at the depth limit, so a hostile chain can neither loop nor recurse.
  std::vector<const AgentCapabilitySpec*> chain;
  std::vector<std::string> visited;
  std::optional<std::string> current = std::string(agent_id);
  while (current) {
    if (capability_contains(visited, *current)) {
      return std::unexpected("agent capability cycle at `" + *current + "`");
    }
    visited.push_back(*current);
    if (chain.size() >= kMaxChainDepth) {
      return std::unexpected("agent capability chain exceeds depth " + std::to_string(kMaxChainDepth));
    }
    auto found = registry.find(*current);
    if (found == registry.end()) break;
    chain.push_back(&found->second);
    current = found->second.extends;
  }

  ComposedAgentCapability out = ComposedAgentCapability::empty(std::string(agent_id));
  for (const auto* agent_spec : chain) {
    if (agent_spec->office_prompt) {
      out.office_prompt = *agent_spec->office_prompt;
      break;
    }
  }
  for (const auto* agent_spec : chain) {
    if (agent_spec->persona) {
      out.persona = agent_spec->persona;
      break;
    }
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const AgentCapabilitySpec& agent_spec = **it;
    for (const auto& section : agent_spec.prompt_sections) {
      auto same = std::find_if(out.prompt_sections.begin(), out.prompt_sections.end(),
                               [&](const PromptSection& s) { return s.name == section.name; });
      if (same != out.prompt_sections.end()) {
        *same = section;
      } else {
        out.prompt_sections.push_back(section);
      }
    }
    // A tool this agent_spec declares is taken back from what its ancestors hid; its own removals still apply.
    for (const auto& tool : agent_spec.tools_add) {
      std::erase(out.tools_remove, tool);
    }
    capability_merge(out.tools_add, agent_spec.tools_add);
    capability_merge(out.tools_remove, agent_spec.tools_remove);
    capability_merge(out.permissions, agent_spec.permissions);
    capability_merge(out.skills, agent_spec.skills);
  }
  return out;
}

}  // namespace agent_records::capability

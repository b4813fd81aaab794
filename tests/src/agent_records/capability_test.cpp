// Agent capability composition: the declaration's fixed JSON form, the built-in agents, the merge rules,
// and the cycle and depth errors of hostile chains.
#include "agent/capability_catalog.h"
#include "agent_records/capability.h"

#include <gtest/gtest.h>

namespace {

using agent_records::capability::AgentCapabilitySpec;
using agent_records::capability::CapabilityRegistry;
using agent_records::capability::CapabilitySpecDeclaration;
using agent::capability::compose_agent;
using agent_records::capability::compose_from_registry;
using CapNames = std::vector<std::string>;

AgentCapabilitySpec cap_spec(std::string id, std::optional<std::string> extends) {
  AgentCapabilitySpec agent_spec;
  agent_spec.id = std::move(id);
  agent_spec.extends = std::move(extends);
  return agent_spec;
}

void cap_put(CapabilityRegistry& registry, AgentCapabilitySpec agent_spec) {
  std::string id = agent_spec.id;
  registry.insert_or_assign(std::move(id), std::move(agent_spec));
}

TEST(CapabilityDeclaration, WritesAllSixKeysInFixedOrder) {
  auto empty = agent_records::capability::capability_declaration_from_json_text("{}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->is_empty());
  EXPECT_EQ(empty->to_json_text(),
            R"({"extends":null,"tools_add":[],"tools_remove":[],"permissions":[],"skills":[],"persona":null})");

  auto full = agent_records::capability::capability_declaration_from_json_text(
      R"({"persona":"p","skills":["s"],"extra":{"x":1},"tools_add":["a","b"],"extends":"com.x.base",)"
      R"("tools_remove":["c"],"permissions":["workspace_read"]})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_FALSE(full->is_empty());
  EXPECT_EQ(full->to_json_text(),
            R"({"extends":"com.x.base","tools_add":["a","b"],"tools_remove":["c"],"permissions":["workspace_read"],)"
            R"("skills":["s"],"persona":"p"})");
  auto again = agent_records::capability::capability_declaration_from_json_text(full->to_json_text());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *full);

  CapabilitySpecDeclaration persona_only;
  persona_only.persona = "p";
  EXPECT_FALSE(persona_only.is_empty());
}

TEST(CapabilityDeclaration, RefusesRepeatedKeysAndWrongTypes) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"skills":["a"],"skills":["b"]})", "duplicate field `skills`"},
      {R"({"tools_add":"bash"})", "invalid type"},
      {R"({"extends":5})", "invalid type"},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto read = agent_records::capability::capability_declaration_from_json_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << " -> " << read.error();
  }
}

TEST(CapabilityCompose, BuiltinAgents) {
  auto code = compose_agent("com.oxvantis.agent.code");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->agent_id, "com.oxvantis.agent.code");
  EXPECT_EQ(code->tools_remove, CapNames{"format_plan_propose"});
  EXPECT_EQ(code->permissions, (CapNames{"workspace_read", "workspace_write", "process_spawn"}));
  EXPECT_EQ(code->skills, (CapNames{"code-review", "refactor"}));
  EXPECT_EQ(code->persona, "code-agent");
  EXPECT_FALSE(code->office_prompt);
  EXPECT_TRUE(code->prompt_sections.empty());

  // The converter takes back the tool its parent hides; the others keep it hidden.
  auto converter = compose_agent("com.oxvantis.agent.format.converter");
  ASSERT_TRUE(converter.has_value());
  EXPECT_EQ(converter->tools_add,
            (CapNames{"format_plan_propose", "format_probe", "format_list", "format_validate", "format_convert"}));
  EXPECT_TRUE(converter->tools_remove.empty());
  EXPECT_TRUE(converter->office_prompt);
  EXPECT_EQ(converter->persona, "format-converter-agent");
  ASSERT_EQ(converter->prompt_sections.size(), 1u);
  EXPECT_EQ(converter->prompt_sections[0].name, "format-converter-workflow");
  EXPECT_TRUE(converter->prompt_sections[0].text.starts_with("\n\n# 格式转换工具箱工作流\n- 你是格式转换工具箱 Agent"));
  EXPECT_EQ(std::count(converter->prompt_sections[0].text.begin(), converter->prompt_sections[0].text.end(), '\n'),
            11);

  for (const char* id : {"com.oxvantis.agent.ppt", "com.oxvantis.agent.office"}) {
    auto office = compose_agent(id);
    ASSERT_TRUE(office.has_value());
    EXPECT_EQ(office->tools_remove, (CapNames{"format_plan_propose", "ask_user_question"})) << id;
    EXPECT_TRUE(office->office_prompt);
    ASSERT_EQ(office->prompt_sections.size(), 1u);
    EXPECT_EQ(office->prompt_sections[0].name, "office-delivery");
    EXPECT_TRUE(office->prompt_sections[0].text.starts_with("\n\n# 演示文稿交付工作流\n- 你是本机演示文稿"));
    EXPECT_TRUE(office->prompt_sections[0].text.ends_with("\n- 未验证的视觉或数据结论不得写成确定性结论；如实转述限制与未完成项。"));
  }
  auto general = compose_agent("com.oxvantis.agent.general");
  ASSERT_TRUE(general.has_value());
  EXPECT_EQ(general->tools_remove, CapNames{"format_plan_propose"});
  EXPECT_FALSE(general->office_prompt);

  auto unknown = compose_agent("com.example.nobody");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->agent_id, "com.example.nobody");
  EXPECT_TRUE(unknown->tools_add.empty() && unknown->tools_remove.empty() && unknown->permissions.empty());
  EXPECT_FALSE(unknown->persona.has_value());
  EXPECT_TRUE(unknown->office_prompt);
}

TEST(CapabilityCompose, CyclesAndDepthAreErrorsNotRecursion) {
  CapabilityRegistry registry;
  cap_put(registry, cap_spec("self", "self"));
  cap_put(registry, cap_spec("a", "b"));
  cap_put(registry, cap_spec("b", "a"));
  // chain8 → l1 … l7 is eight agent specs; chain9 adds one more.
  cap_put(registry, cap_spec("l7", std::nullopt));
  for (int i = 6; i >= 1; --i) cap_put(registry, cap_spec("l" + std::to_string(i), "l" + std::to_string(i + 1)));
  cap_put(registry, cap_spec("chain8", "l1"));
  cap_put(registry, cap_spec("chain9", "chain8"));
  cap_put(registry, cap_spec("dangling", "missing"));

  EXPECT_EQ(compose_from_registry(registry, "self").error(), "agent capability cycle at `self`");
  EXPECT_EQ(compose_from_registry(registry, "a").error(), "agent capability cycle at `a`");
  EXPECT_TRUE(compose_from_registry(registry, "chain8").has_value());
  EXPECT_EQ(compose_from_registry(registry, "chain9").error(), "agent capability chain exceeds depth 8");
  EXPECT_TRUE(compose_from_registry(registry, "dangling").has_value());
}

TEST(CapabilityCompose, MergeRules) {
  CapabilityRegistry registry;
  auto root = cap_spec("root", std::nullopt);
  root.prompt_sections = {{"intro", "root intro"}, {"rules", "root rules"}};
  root.tools_add = {"read", "grep"};
  root.tools_remove = {"bash", "write"};
  root.skills = {"s1"};
  root.persona = "root-persona";
  root.office_prompt = false;
  cap_put(registry, root);
  auto mid = cap_spec("mid", "root");
  mid.tools_remove = {"edit"};
  mid.persona = "mid-persona";
  cap_put(registry, mid);
  auto child = cap_spec("child", "mid");
  child.prompt_sections = {{"extra", "child extra"}, {"intro", "child intro"}};
  child.tools_add = {"grep", "bash", "edit"};  // takes back bash (root) and edit (mid)
  child.tools_remove = {"edit", "web_fetch"};  // but its own removal of edit still applies
  child.skills = {"s2", "s1"};
  cap_put(registry, child);

  auto composed = compose_from_registry(registry, "child");
  ASSERT_TRUE(composed.has_value()) << composed.error();
  ASSERT_EQ(composed->prompt_sections.size(), 3u);
  EXPECT_EQ(composed->prompt_sections[0].name, "intro");
  EXPECT_EQ(composed->prompt_sections[0].text, "child intro");
  EXPECT_EQ(composed->prompt_sections[1].name, "rules");
  EXPECT_EQ(composed->prompt_sections[2].name, "extra");
  EXPECT_EQ(composed->tools_add, (CapNames{"read", "grep", "bash", "edit"}));
  EXPECT_EQ(composed->tools_remove, (CapNames{"write", "edit", "web_fetch"}));
  EXPECT_EQ(composed->skills, (CapNames{"s1", "s2"}));
  EXPECT_EQ(composed->persona, "mid-persona");
  EXPECT_FALSE(composed->office_prompt);
}

TEST(CapabilityRegistryBuild, CatalogEntryReplacesBuiltin) {
  CapabilitySpecDeclaration declaration;
  declaration.tools_remove = {"bash"};
  auto registry = agent_records::capability::build_capability_registry(
      {{"com.oxvantis.agent.ppt", agent_records::capability::spec_from_declaration("ignored", declaration)}});
  auto ppt = compose_from_registry(registry, "com.oxvantis.agent.ppt");
  ASSERT_TRUE(ppt.has_value());
  EXPECT_EQ(ppt->tools_remove, CapNames{"bash"});
  EXPECT_TRUE(ppt->prompt_sections.empty());
  EXPECT_TRUE(ppt->office_prompt);
  EXPECT_EQ(registry.size(), agent_records::capability::builtin_agent_specs().size());
}

}  // namespace

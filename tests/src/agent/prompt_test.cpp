// System prompt assembly: the sizes of the fixed texts, the template each agent and tier gets, the
// sequential placeholder replacement, the tool-dependent sections and the word test on the tool list.
#include "agent/capability_catalog.h"
#include "agent/prompt.h"

#include <gtest/gtest.h>

#include "agent/prompt_texts.h"
#include "common/text.h"

namespace {

namespace texts = agent::prompt::texts;
using agent::prompt::PromptTier;
using agent::prompt::SystemPromptInputs;

SystemPromptInputs prompt_inputs(std::string agent_id, PromptTier tier = PromptTier::full) {
  SystemPromptInputs in;
  in.workspace = "/Users/u/ws";
  in.platform = "macOS";
  in.tool_list = "- read  读取文件\n- write  写入文件\n";
  in.tier = tier;
  in.agent_id = std::move(agent_id);
  return in;
}

std::string prompt_cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto part : parts) out += part;
  return out;
}

const std::string kPromptUnknownAgent = "com.example.agent.unknown";

TEST(PromptTexts, FixedSizesAndShape) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t bytes;
    std::size_t newlines;
  } cases[] = {
      {"general template", texts::kGeneralTemplate, 2107, 16},
      {"office minimal template", texts::kOfficeMinimalTemplate, 1176, 17},
      {"office structured template", texts::kOfficeStructuredTemplate, 2657, 23},
      {"office bash line", texts::kOfficeBashLine, 347, 1},
      {"office plan line", texts::kOfficePlanLine, 389, 1},
      {"general bash line", texts::kGeneralBashLine, 104, 1},
      {"general plan line", texts::kGeneralPlanLine, 101, 1},
      {"visual acceptance", texts::kVisualAcceptanceSection, 399, 3},
      {"pptd import", texts::kPptdImportLine, 327, 2},
      {"pptd write-back", texts::kPptdWriteBackLine, 351, 2},
      {"closing", texts::kClosingSection, 2052, 9},
      // Written for this product from the rules they must carry; pinned as written.
      {"office full template", texts::kOfficeFullTemplate, 23221, 72},
      {"pptd interop", texts::kPptdInteropSection, 2548, 9},
      {"pptd workbench", texts::kPptdWorkbenchSection, 1323, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n')), c.newlines) << c.name;
    EXPECT_TRUE(oxv::text::is_valid_utf8(c.text)) << c.name;
  }
  for (auto tmpl : {texts::kGeneralTemplate, texts::kOfficeMinimalTemplate, texts::kOfficeStructuredTemplate,
                    texts::kOfficeFullTemplate}) {
    EXPECT_NE(tmpl.back(), '\n');
    EXPECT_NE(tmpl.find("{plan_line}{bash_line}"), std::string_view::npos);
  }
  EXPECT_TRUE(texts::kOfficeFullTemplate.ends_with("\n- 完成用户目标后，用一段简短中文总结你做了什么，不要再调用工具。"));
  EXPECT_NE(texts::kOfficeFullTemplate.find("\n{plan_line}{bash_line}- 保持简洁，"), std::string_view::npos);
}

TEST(ToolListContains, WholePiecesOnly) {
  struct Case {
    std::string_view list;
    std::string_view id;
    bool found;
  } cases[] = {
      {"- inspect_deck  渲染审校\n", "inspect_deck", true},
      {"- inspect_deck_v2  渲染审校\n", "inspect_deck", false},
      {"inspect_deck,pptd_check", "inspect_deck", true},
      {"inspect_deck,pptd_check", "pptd_check", true},
      {"- read  先用 inspect_deck 看稿\n", "inspect_deck", true},
      {"- read\tinspect_deck\r\n", "inspect_deck", false},  // split only at newline, space and comma
      {"- read  x\r\n- inspect_deck\r\n", "inspect_deck", true},
      {"- my_inspect_deck  x\n", "inspect_deck", false},
      {"", "inspect_deck", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::prompt::tool_list_contains(c.list, c.id), c.found) << c.list << " / " << c.id;
  }
}

TEST(SystemPrompt, OfficeTemplateByTierForUnknownAgent) {
  struct Case {
    PromptTier tier;
    std::string_view first_line;
  } cases[] = {
      {PromptTier::full, "你是沃凡缇（OXVANTIS）的本机智能体，帮助用户在其电脑上完成文件处理"},
      {PromptTier::structured, "你是沃凡缇（OXVANTIS）的本机智能体，负责把用户要求做成高质量 PPT。工作区：/Users/u/ws，平台：macOS。"},
      {PromptTier::minimal, "你是沃凡缇（OXVANTIS）的本机智能体，帮用户做出高质量 PPT。工作区：/Users/u/ws，平台：macOS。"},
  };
  for (const auto& c : cases) {
    const std::string out = agent::prompt::render_system_prompt(prompt_inputs(kPromptUnknownAgent, c.tier));
    EXPECT_TRUE(out.starts_with(c.first_line)) << out.substr(0, 200);
    EXPECT_EQ(out.find('{' + std::string("workspace}")), std::string::npos);
    EXPECT_EQ(out.find("{plan_line}"), std::string::npos);
    EXPECT_NE(out.find("- read  读取文件\n- write  写入文件\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with(texts::kClosingSection));
    const agent::prompt::DefaultPromptAssembler assembler;
    EXPECT_EQ(static_cast<const agent::prompt::PromptAssembler&>(assembler).build_system_for_agent(
                  prompt_inputs(kPromptUnknownAgent, c.tier)),
              out);
  }
}

TEST(SystemPrompt, FullTemplateFillsEnvironmentAndControlledLists) {
  auto in = prompt_inputs(kPromptUnknownAgent);
  const std::string out = agent::prompt::render_system_prompt(in);
  EXPECT_NE(out.find("# 运行环境\n工作区根：/Users/u/ws\n平台：macOS\n"), std::string::npos);
  EXPECT_NE(out.find("`deck_style.master` 只能从 `minimal | professional | showcase | technical | restrained | "
                     "contrast | editorial | stage` 选择"),
            std::string::npos);
  EXPECT_NE(out.find("合法布局：cover=`full-bleed-product|hero-right|stage-statement`；key-message="),
            std::string::npos);
  EXPECT_EQ(out.find("{controlled_"), std::string::npos);
}

// The tool lines stand where "{plan_line}{bash_line}" stood, plan first; without them the text after
// the placeholder follows directly.
TEST(SystemPrompt, PlanAndBashLinesOnlyWithTheirTools) {
  struct Case {
    bool plan;
    bool bash;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    auto office = prompt_inputs(kPromptUnknownAgent);
    office.has_plan = c.plan;
    office.has_bash = c.bash;
    const std::string office_out = agent::prompt::render_system_prompt(office);
    const std::string office_lines = prompt_cat({c.plan ? texts::kOfficePlanLine : "", c.bash ? texts::kOfficeBashLine : ""});
    EXPECT_NE(office_out.find(prompt_cat({"逐字符精确匹配（含缩进和空白）；若同一段文本出现多次，请补足上下文使其唯一，或设 "
                                   "replace_all=true。\n",
                                   office_lines, "- 保持简洁，"})),
              std::string::npos)
        << c.plan << c.bash;
    EXPECT_EQ(office_out.find(texts::kGeneralPlanLine), std::string::npos);

    auto general = prompt_inputs(std::string(agent_records::capability::kGeneralAgent));
    general.has_plan = c.plan;
    general.has_bash = c.bash;
    const std::string general_out = agent::prompt::render_system_prompt(general);
    const std::string general_lines =
        prompt_cat({c.plan ? texts::kGeneralPlanLine : "", c.bash ? texts::kGeneralBashLine : ""});
    EXPECT_NE(general_out.find(prompt_cat({"不执行删除、格式化或其它不可逆操作。\n", general_lines,
                                    "\n\n完成目标后用简短中文说明结果、验证和仍存在的限制。"})),
              std::string::npos)
        << c.plan << c.bash;
    EXPECT_EQ(general_out.find(texts::kOfficeBashLine), std::string::npos);
  }
}

TEST(SystemPrompt, ToolSectionsInFixedOrderOnOfficePromptsOnly) {
  const std::string all = "- pptd_export  e\n- pptd_convert  c\n- pptd_check  k\n- inspect_deck  i\n"
                          "- pptd_read  r\n- pptd_save  s\n- pptd_images  m\n";
  struct Case {
    std::string list;
    std::string sections;
  } cases[] = {
      {"- read  r\n", ""},
      {"- inspect_deck  渲染\n", std::string(texts::kVisualAcceptanceSection)},
      {"- inspect_deck_v2  渲染\n", ""},
      {"- pptd_read  r\n- pptd_save  s\n", ""},
      {"- pptd_read  r\n- pptd_save  s\n- pptd_images  m\n", std::string(texts::kPptdWorkbenchSection)},
      {"- pptd_check  k\n- pptd_convert  c\n", prompt_cat({texts::kPptdInteropSection, texts::kPptdImportLine})},
      {all, prompt_cat({texts::kVisualAcceptanceSection, texts::kPptdInteropSection, texts::kPptdImportLine,
                 texts::kPptdWriteBackLine, texts::kPptdWorkbenchSection})},
  };
  for (const auto& c : cases) {
    auto in = prompt_inputs(kPromptUnknownAgent, PromptTier::minimal);
    in.tool_list = c.list;
    const std::string out = agent::prompt::render_system_prompt(in);
    // The minimal template ends with the (here empty) tool lines.
    EXPECT_TRUE(out.ends_with(prompt_cat({"完成后用简短中文总结。\n", c.sections, texts::kClosingSection}))) << c.list;
  }

  auto general = prompt_inputs(std::string(agent_records::capability::kGeneralAgent));
  general.tool_list = all;
  const std::string out = agent::prompt::render_system_prompt(general);
  EXPECT_TRUE(out.ends_with(prompt_cat({"仍存在的限制。", texts::kClosingSection})));
  EXPECT_EQ(out.find("# 逐页视觉验收证据"), std::string::npos);
  EXPECT_EQ(out.find("# PPTD"), std::string::npos);
}

TEST(SystemPrompt, PlaceholdersReplacedInOrderOnTheRunningText) {
  auto in = prompt_inputs(kPromptUnknownAgent, PromptTier::minimal);
  in.workspace = "/w/{tool_list}/x";
  in.tool_list = "- read  keeps {workspace} and {bash_line} as written\n";
  in.has_bash = true;
  const std::string out = agent::prompt::render_system_prompt(in);
  // The workspace's "{tool_list}" is filled by the later replacement.
  EXPECT_TRUE(out.starts_with(
      "你是沃凡缇（OXVANTIS）的本机智能体，帮用户做出高质量 PPT。工作区：/w/- read  keeps {workspace} and "));
  // "{workspace}" was replaced before the tool list came in; "{bash_line}" comes after, so it is filled.
  EXPECT_NE(out.find(prompt_cat({"- read  keeps {workspace} and ", texts::kOfficeBashLine, " as written\n"})),
            std::string::npos);
}

TEST(SystemPrompt, AgentSectionsBeforeClosing) {
  auto ppt = agent::capability::compose_agent(agent_records::capability::kPptAgent);
  ASSERT_TRUE(ppt.has_value()) << ppt.error();
  ASSERT_FALSE(ppt->prompt_sections.empty());
  EXPECT_EQ(ppt->prompt_sections.back().name, "office-delivery");
  const std::string ppt_out =
      agent::prompt::render_system_prompt(prompt_inputs(std::string(agent_records::capability::kPptAgent)));
  EXPECT_TRUE(ppt_out.ends_with(prompt_cat({ppt->prompt_sections.back().text, texts::kClosingSection})));
  EXPECT_TRUE(ppt_out.starts_with("你是沃凡缇（OXVANTIS）的本机智能体，帮助用户"));

  const std::string code_out =
      agent::prompt::render_system_prompt(prompt_inputs(std::string(agent_records::capability::kCodeAgent)));
  EXPECT_TRUE(code_out.starts_with("你是沃凡缇（OXVANTIS）的本机通用智能体"));
  EXPECT_TRUE(code_out.ends_with(prompt_cat({"完成目标后用简短中文说明结果、验证和仍存在的限制。", texts::kClosingSection})));

  // A capability whose office decision is off gets the general template even with office sections.
  auto custom = agent_records::capability::ComposedAgentCapability::empty("com.example.agent.x");
  custom.office_prompt = false;
  custom.prompt_sections = {{"a", "\n\nA"}, {"b", "B"}};
  auto in = prompt_inputs("com.example.agent.x");
  in.tool_list = "- inspect_deck  i\n";
  const std::string custom_out = agent::prompt::render_system_prompt_with(in, custom);
  EXPECT_TRUE(custom_out.ends_with(prompt_cat({"限制。\n\nAB", texts::kClosingSection})));
}

}  // namespace

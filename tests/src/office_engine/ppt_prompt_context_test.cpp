/*
 * Checks the Markdown that office_prompt_context builds from a prompt and a digest of reference
 * files. Small helpers pull out headings and load expected texts, then the tests go from exact
 * whole outputs to single fragments, so a wording change usually fails the fixtures first and a
 * selection change fails the cases too. The last tests cover the limits: when a second blueprint
 * joins, how digest items are shortened, and how large the result may grow.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "office_engine/ppt_knowledge.h"

namespace {

bool opc_has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Keeps headings in text order. The prefix must include its trailing space: "## " then skips "###
// " lines, whose third character is "#".
std::vector<std::string> opc_headings(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  return out;
}

// Reads in binary so line endings reach the comparison unchanged. Trailing newlines are dropped
// because the generated text ends without one, while an editor may add one to the file. A missing
// file gives an empty string, which shows up as a failed comparison.
std::string opc_fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(OXV_TEST_FIXTURES) / "ppt_knowledge" / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  std::string text = out.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

constexpr const char* kOpcDigest =
    "以下参考资料可按需引用：\n"
    "1. [presentation] 季度经营.pptx\n"
    "   path: /tmp/ref/季度经营.pptx\n"
    "   summary: 二季度营收同比增长 18%，华东渠道贡献最大\n"
    "   slide_topics:\n"
    "   - 二季度经营总览\n"
    "   - 渠道结构变化与华东市场的增量来源以及下半年的重点动作\n"
    "   - 二季度经营总览\n"
    "   sheet_samples:\n"
    "   - 华东 | 1.2 亿 | +18%\n"
    "   key_points:\n"
    "   - 毛利率提升 2 个点\n"
    "   sample_paths:\n"
    "   - /tmp/ref/ignored.png\n"
    "   image_paths:\n"
    "   - /tmp/ref/cover.png\n";

TEST(OfficePromptContext, EmptyInputGivesAlwaysCardsAndTheDefaultBlueprint) {
  const std::string text = ppt_knowledge::office_prompt_context("", "");
  EXPECT_TRUE(text.starts_with("# 中国大陆简中 PPT 成稿知识\n- 面向中国大陆办公语境生成高质量 PPT，"));
  EXPECT_EQ(opc_headings(text, "## "), (std::vector<std::string>{"知识卡", "场景蓝图"}));
  EXPECT_EQ(opc_headings(text, "### "),
            (std::vector<std::string>{"核心原则", "大陆简中市场适配", "配图与视觉叙事", "排版与风格统一", "大陆商务风格预设",
                                      "成稿检查清单", "场景蓝图：通用任务型演示"}));
  EXPECT_FALSE(text.ends_with("\n"));
}

// These compare every character, so any edit to a card, blueprint or sentence that reaches one of
// the three outputs needs its fixture updated too.
TEST(OfficePromptContext, WholeTextIsPinnedForThreeInputs) {
  EXPECT_EQ(ppt_knowledge::office_prompt_context("", ""), opc_fixture("empty.md"));
  EXPECT_EQ(ppt_knowledge::office_prompt_context("请做一份周报演示文稿，重点看 kpi 和季度数据", kOpcDigest),
            opc_fixture("weekly_report.md"));
  EXPECT_EQ(ppt_knowledge::office_prompt_context("新品发布会 ppt，面向客户", ""), opc_fixture("product_launch.md"));
}

TEST(OfficePromptContext, SelectionCasesFromTheKeywordTables) {
  struct Case {
    const char* prompt;
    const char* digest;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string outline = "1. [document] 说明.docx\n   document_outline:\n   - 背景\n";
  // "汽车" alone is too weak for an industry card, but "新能源汽车 销量" is enough, and negating the strong
  // word removes it again. Naming two audiences equally leaves both out, since neither leads. A
  // digest holding only a summary or only sample paths produces no reference advice, while one
  // with an outline can also steer the suggested style.
  const Case cases[] = {
      {"周报 季度 kpi", "", {"### 场景蓝图：经营汇报 / 复盘", "### 叙事打法：汇报 / 复盘", "### SceneProfile：管理汇报"}, {}},
      {"新能源汽车 销量", "", {"## 行业与受众约束", "### 行业知识：汽车"}, {}},
      {"汽车", "", {}, {"## 行业与受众约束"}},
      {"不涉及新能源汽车，销量", "", {}, {"### 行业知识：汽车"}},
      {"面向销售和面向研发的分享", "", {}, {"### 受众角色：销售", "### 受众角色：研发", "## 行业与受众约束"}},
      {"面向研发", "", {"### 受众角色：研发"}, {}},
      {"产品 技术", outline.c_str(), {"可优先用 `product-launch` 收整套观感"}, {}},
      {"detail", outline.c_str(), {"可优先用 `dark-tech` 收整套观感"}, {}},
      {"", "1. [document] 说明.docx\n   summary: 一份说明\n", {}, {"## 参考资料落页建议"}},
      {"", "1. [document] 说明.docx\n   sample_paths:\n   - /x.png\n", {}, {"## 参考资料落页建议"}},
      {"pitch deck kpi 汇报", "", {"### 场景蓝图：融资路演 / 商业计划书", "### 场景蓝图：经营汇报 / 复盘"}, {}},
      {"launch", "", {"- 机器可执行设计规则：`machine_rules.version=product-launch-v1`",
                      "    - `closing`: [cta-full-color, cta-product, cta-action]",
                      "    - `product-hero`: page_types=[cover]；必须展示可识别产品主体；保留标题留字区；禁止图中生成文字"}, {}},
  };
  for (const Case& c : cases) {
    const std::string text = ppt_knowledge::office_prompt_context(c.prompt, c.digest);
    for (const auto& part : c.present) EXPECT_TRUE(opc_has(text, part)) << c.prompt << " lacks " << part;
    for (const auto& part : c.absent) EXPECT_FALSE(opc_has(text, part)) << c.prompt << " has " << part;
  }
}

TEST(OfficePromptContext, SecondBlueprintThresholds) {
  struct Case {
    unsigned first, second;
    bool joins;
  };
  // The gap between the scores doesn't decide alone: 20/15 and 32/27 join with a gap of 5, but
  // 16/11 has the same gap and fails, and 10/7 fails with a gap of 3.
  const Case cases[] = {{20, 15, true}, {20, 14, false}, {16, 11, false}, {8, 8, true}, {10, 7, false}, {32, 27, true}};
  for (const Case& c : cases)
    EXPECT_EQ(ppt_knowledge::second_blueprint_joins(c.first, c.second), c.joins) << c.first << "/" << c.second;
}

TEST(OfficePromptContext, DigestItemsAreCutDeduplicatedAndSectioned) {
  const std::string text = ppt_knowledge::office_prompt_context("做 ppt", kOpcDigest);
  // One topic of 28 characters is cut to 18 and marked; the repeated topic is listed once.
  EXPECT_TRUE(opc_has(text, "- 已识别到现成页级主题：二季度经营总览；渠道结构变化与华东市场的增量来源以及…。优先直接复用"));
  EXPECT_TRUE(opc_has(text, "本地图片约 1 张"));  // the item under "sample_paths:" is dropped
  EXPECT_TRUE(opc_has(text, "资料里有明显的数据/指标信号（如：华东 | 1.2 亿 | +18%）"));
  // Limits differ by field: the type is cut after 10 characters and the summary after 20, each
  // followed by an ellipsis.
  EXPECT_TRUE(opc_has(text, "- 参考资料类型以 presentati… 为主，整体重点大致落在：二季度营收同比增长 18%，华东渠道贡献…。"));
  EXPECT_TRUE(opc_has(text, "这次更像“有资料可改写”的成稿任务"));  // two distinct topics
}

TEST(OfficePromptContext, LargeMessyInputStaysBounded) {
  std::string prompt;
  std::string digest;
  while (prompt.size() < 64 * 1024) prompt += "周报\r\n\t未知标题:\r\n- 项目 kpi\t";
  // Carriage returns, tabs and an unknown heading are mixed in on purpose. The topic must come out
  // as "主题 一", with its tab turned into a space and no trailing carriage return.
  while (digest.size() < 64 * 1024)
    digest += "1. [deck] a\r\n\tunknown_heading:\r\n   - 项目\r\n   slide_topics:\r\n   - 主题\t一\r\n";
  const std::string text = ppt_knowledge::office_prompt_context(prompt, digest);
  EXPECT_TRUE(opc_has(text, "### SceneProfile：管理汇报"));
  EXPECT_TRUE(opc_has(text, "已识别到现成页级主题：主题 一。"));
  // Each input is at least 64 KiB, so staying under 32 KiB shows that repeated items don't pile up
  // in the output.
  EXPECT_LT(text.size(), 32u * 1024);
}

}  // namespace

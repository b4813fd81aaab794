// The review prompt byte for byte: the pinned fingerprint of the empty-goal prompt, goal trimming, the
// line layout around the taxonomy, literal braces, and the batch line.
#include <gtest/gtest.h>

#include <vector>

#include "agent/tools/inspect_deck/review_prompt.h"
#include "common/crypto.h"

namespace {

namespace rp_deck = agent::tools::inspect_deck;

std::vector<std::string> rp_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Any change to the contract's wording changes this digest, and resumed reviews then refuse the
// evidence gathered under the old wording: update it only on purpose.
constexpr std::string_view kPinnedPromptSha256 = "e6d2f0e32c8cc48c9cedac914d76c2bbb0c6b0adb6d88208d9e7d87d07c00f53";

TEST(InspectDeckReviewPrompt, EmptyGoalPromptIsPinned) {
  const std::string prompt = rp_deck::build_review_prompt("");
  EXPECT_EQ(prompt.size(), 10096u);
  EXPECT_EQ(oxv::crypto::sha256_hex(prompt), kPinnedPromptSha256);
  EXPECT_EQ(rp_deck::review_prompt_sha256(), kPinnedPromptSha256);
  EXPECT_NE(prompt.find("审校目标：。下面是渲染后的幻灯片图片"), std::string::npos);
  EXPECT_EQ(rp_deck::build_review_prompt(" \t\n　"), prompt);
  EXPECT_EQ(rp_deck::DIRECT_EDIT_OPERATIONS,
            "set_object_text / set_title / set_subtitle / set_bullets / set_notes / set_chart_data / set_visual_crop / "
            "add_slide / delete_slide / rebuild_slide");
}

TEST(InspectDeckReviewPrompt, LinesFollowTheContractLayout) {
  const std::string prompt = rp_deck::build_review_prompt("  检查第3页\n和第4页  ");
  EXPECT_NE(prompt.find("审校目标：检查第3页\n和第4页。下面"), std::string::npos);
  EXPECT_NE(prompt.back(), '\n');
  // A goal is text, never a format: braces in it stay as typed.
  EXPECT_NE(rp_deck::build_review_prompt("{}{0}").find("审校目标：{}{0}。下面"), std::string::npos);

  const auto lines = rp_lines(rp_deck::build_review_prompt("目标"));
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_TRUE(lines[0].starts_with("你是演示文稿版面审校员。审校目标：目标。"));
  EXPECT_TRUE(lines[0].ends_with("verdict(pass|warn|fail), issues(数组，只能取下列 taxonomy ID), severity(low|medium|high), "
                                 "fix_hint(一句修复建议), confidence(0-1)。"));
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "issue taxonomy（oxvantis.visual_qa.issue.v1 / schema 1）：");
  EXPECT_EQ(lines[3], "- text_overflow（文字溢出）：文字超出文本框、被截断或被省略到影响阅读；不要把正常换行记为缺陷。");
  EXPECT_TRUE(lines[8].starts_with("- crowded_text（文字过密）："));
  EXPECT_TRUE(lines[17].starts_with("- render_font_missing（渲染字体缺失或替代）："));
  EXPECT_EQ(lines[18], "");
  EXPECT_NE(lines[19].find("direct file edit 仅支持 " + std::string(rp_deck::DIRECT_EDIT_OPERATIONS) + "，所有 index"),
            std::string::npos);
  EXPECT_TRUE(lines[20].starts_with("对象编辑协议：object_id"));
  EXPECT_TRUE(lines[26].starts_with("crowded_text 必须有本批匹配的 line_findings"));
  EXPECT_NE(lines[26].find("两条相邻 lines[{line_number,line_text}]"), std::string::npos);
  EXPECT_TRUE(lines[26].ends_with("其他 issue 仍按原合同报告，crowding_findings 无该类意见时为 []。"));
}

TEST(InspectDeckReviewPrompt, BatchLineNamesTheBatch) {
  const std::string prompt = rp_deck::build_review_prompt("");
  EXPECT_EQ(rp_deck::review_batch_text(prompt, 2, 3), prompt + "\n这是第 2/3 批；页码仍按整份文稿的 1-based 页码返回。");
  EXPECT_EQ(rp_deck::review_batch_text("P", 1, 1), "P\n这是第 1/1 批；页码仍按整份文稿的 1-based 页码返回。");
}

}  // namespace

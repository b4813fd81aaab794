/*
 * Maps free text to a page role and a role to its labels through one table, whose row index
 * doubles as the enum value.
 */
#include "pptx_gen/page_type.h"

#include <string>

#include "common/text.h"

namespace pptx_gen {

namespace {

struct PageTypeRow {
  std::string_view slug;
  std::string_view english;
  std::string_view chinese;
  std::string_view spellings[4];
};

// Row order must match PageType::Value, because from_slug casts the row index to it and the label
// methods index by it. The content row needs no spellings, being the fallback.
constexpr PageTypeRow kPageTypeRows[] = {
    {"cover", "OPENING", "开场主张", {"cover", "封面"}},
    {"agenda", "CONTENTS", "内容结构", {"agenda", "目录", "toc"}},
    {"section", "SECTION", "章节分隔", {"section", "章节", "分隔"}},
    {"key-message", "KEY MESSAGE", "核心主张", {"key-message", "key_message", "keymessage", "结论"}},
    {"content", "CONTENT", "内容展开", {}},
    {"visual-story", "PRODUCT STORY", "产品故事", {"visual-story", "visual_story", "visualstory", "图文"}},
    {"data-report", "EVIDENCE", "数据证据", {"data-report", "data_report", "datareport", "数据"}},
    {"comparison", "COMPARISON", "对比证明", {"comparison", "对照", "对比"}},
    {"process", "PROCESS", "工作流程", {"process", "流程", "步骤"}},
    {"closing", "CLOSING", "收尾", {"closing", "结束", "结尾", "致谢"}},
};

}  // namespace

PageType PageType::from_slug(std::string_view text) {
  std::string folded = oxv::text::ascii_lower(oxv::text::trim(text));
  for (std::size_t i = 0; i < std::size(kPageTypeRows); ++i) {
    for (std::string_view spelling : kPageTypeRows[i].spellings) {
      // Rows with fewer than four spellings are padded with empty ones; skipping those sends empty
      // text to the fallback. " Key_Message " folds to "key_message", matches row 3 and gives
      // KeyMessage.
      if (!spelling.empty() && spelling == folded) return PageType(static_cast<Value>(i));
    }
  }
  return PageType(Content);
}

std::string_view PageType::as_slug() const { return kPageTypeRows[value_].slug; }
std::string_view PageType::english_label() const { return kPageTypeRows[value_].english; }
std::string_view PageType::chinese_label() const { return kPageTypeRows[value_].chinese; }

}  // namespace pptx_gen

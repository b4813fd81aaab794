/*
 * Searches the text in two forms. The Chinese phrases are looked up in a copy stripped of white
 * space, so a phrase broken by blanks or line feeds still matches; the English fillers are looked
 * up in the original, where the gaps between words still exist. Both add to one list, which is put
 * in order at the end.
 */
#include "pptx_gen/qa_gate/placeholder_text.h"

#include <algorithm>

#include "common/text.h"

namespace pptx_gen::qa_gate {

namespace {

constexpr std::string_view kChinesePrompts[] = {"描述维度", "评审要点", "待补充", "要说明的内容", "本页聚焦立项理由",
                                                "本页要讲清", "本课题要突破什么技术", "重点说明场景",
                                                "不写宏大的市场容量", "描述场景需求来自哪里"};
constexpr std::string_view kWholeTokens[] = {"xxx", "why", "nwhy", "todo"};

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::string> is_placeholder_text(std::string_view text) {
  std::vector<std::string> hits;
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const oxv::text::CharAt at = oxv::text::char_at(text, i);
    if (!oxv::text::is_white_space(at.c)) compact.append(text.substr(i, at.len));
    i += at.len;
  }
  for (std::string_view phrase : kChinesePrompts) {
    if (compact.find(phrase) != std::string::npos) hits.emplace_back(phrase);
  }
  if (oxv::text::ascii_lower(text).find("lorem ipsum") != std::string::npos) hits.emplace_back("lorem ipsum");
  // Tokens split at every byte that is not an ASCII letter or digit; multi-byte characters split too.
  std::size_t start = 0;
  // The index runs one past the last byte so that a token ending the text is closed too: "xxx"
  // alone is compared at i = 3. Empty tokens between separators match nothing.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && is_ascii_alnum(text[i])) continue;
    const std::string_view token = text.substr(start, i - start);
    const std::string lowered = oxv::text::ascii_lower(token);
    for (std::string_view word : kWholeTokens) {
      if (lowered == word) hits.emplace_back(token);
    }
    start = i + 1;
  }
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  return hits;
}

}  // namespace pptx_gen::qa_gate

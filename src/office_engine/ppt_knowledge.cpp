#include "office_engine/ppt_knowledge.h"

#include <array>
#include <string>

#include "common/text.h"

namespace ppt_knowledge {
namespace {

constexpr std::array<std::string_view, 19> kPptIntentPhrases = {
    "ppt",    "potx",   "幻灯",     "演示文稿", "演示稿",   "做演示",   "制作演示", "生成演示", "一份演示", "一套演示",
    "汇报演示", "产品演示", "商业演示", "方案演示", "slide", "deck",     "路演",     "发布会",   "汇报材料",
};

// Lower-casing for a containment test against phrases made of lower-case ASCII and Chinese: only the
// characters whose lower case is ASCII matter. Those are A-Z, the Kelvin sign (lower case "k") and the
// capital I with dot above ("i" with a combining dot); every other character cannot take part in a match,
// so it is kept as it is.
std::string ppt_intent_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A
      out.push_back('k');
      i += 2;
    } else if (text.compare(i, 2, "\xC4\xB0") == 0) {  // U+0130
      out += "i\xCC\x87";
      i += 1;
    } else {
      out.push_back(oxv::text::ascii_lower(text[i]));
    }
  }
  return out;
}

}  // namespace

bool is_ppt_intent(std::string_view primary, std::string_view secondary) {
  std::string combined(primary);
  combined.push_back('\n');
  combined.append(secondary);
  const std::string lowered = ppt_intent_lower(combined);
  for (std::string_view phrase : kPptIntentPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ppt_knowledge

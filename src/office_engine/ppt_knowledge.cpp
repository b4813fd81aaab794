/*
 * Decides whether a request is about a presentation and, if so, which scene profile suits it. The
 * prompt and references are joined and lower-cased, tested against a list of intent phrases, then
 * scored against the keywords of each scene, where a keyword counts only if some occurrence is not
 * negated within its clause. The best scene above a threshold is copied into a profile; otherwise
 * there is none. Matching compares UTF-8 bytes, so both sides must be lower-cased first.
 */
#include "office_engine/ppt_knowledge.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/text.h"

namespace ppt_knowledge {
namespace {

// Matched as plain substrings of lower-cased text, so entries must be lower case; "ppt" also
// covers "pptx".
constexpr std::array<std::string_view, 19> kPptIntentPhrases = {
    "ppt",    "potx",   "幻灯",     "演示文稿", "演示稿",   "做演示",   "制作演示", "生成演示", "一份演示", "一套演示",
    "汇报演示", "产品演示", "商业演示", "方案演示", "slide", "deck",     "路演",     "发布会",   "汇报材料",
};

// These weigh 2 each, so one or two alone cannot select a scene: two score 2 + 2 + 3 = 7, below
// the threshold of 8, while three score 6 + 6 = 12.
constexpr std::array<std::string_view, 16> kGenericWords = {"汇报", "品牌", "宣讲", "方案", "客户", "销售", "招商", "渠道",
                                                            "合作", "趋势", "份额", "答辩", "分享", "课程", "上市", "卖点"};

// Commas count as well as sentence ends, so a negation before a comma does not reach a keyword
// after it.
constexpr std::array<std::string_view, 11> kClauseDelimiters = {"。", "！", "？", "!",  "?", "；",
                                                               ";",  "，", ",",  "\n", "\r"};

// Text up to the last of these before a keyword is ignored, which ends the reach of an earlier
// negation.
constexpr std::array<std::string_view, 8> kTurnMarkers = {"而是", "但当前", "但现在", "当前", "现在", "现为", "改为", "转向"};

// These count anywhere in the window before a keyword, while those in the next table must directly
// follow it.
constexpr std::array<std::string_view, 20> kNegationsBefore = {
    "不是",   "并非",   "不属于", "不面向", "不针对",   "不包括",   "不涉及",   "不再",   "排除", "已取消",
    "已停用", "已淘汰", "已下线", "已停止", "历史版本", "历史资料", "历史产品", "旧版本", "旧版", "过时"};

constexpr std::array<std::string_view, 17> kNegationsAfter = {
    "已取消",   "已停用",   "已淘汰", "已下线",     "已停止",     "不再作为", "不再面向", "仅为历史", "属于历史",
    "历史版本", "旧版本",   "旧版",   "是历史版本", "为历史版本", "是旧版本", "为旧版本", "已过时"};

bool knowledge_contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool knowledge_starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool knowledge_ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last `count` characters of a UTF-8 text (all of it when shorter).
std::string_view knowledge_last_chars(std::string_view text, std::size_t count) {
  // Steps back over continuation bytes (10xxxxxx) to each lead byte, so a character is never cut:
  // the last character of "a汇" is the three bytes of "汇".
  std::size_t at = text.size();
  while (at > 0 && count > 0) {
    --at;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    --count;
  }
  return text.substr(at);
}

bool knowledge_has_white_space(std::string_view text) {
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (oxv::text::is_white_space(c)) return true;
  }
  return false;
}

// Whether the occurrence of a keyword at [start, end) is negated by its clause.
bool knowledge_negated(std::string_view text, std::size_t start, std::size_t end) {
  // The clause runs from the end of the nearest delimiter before the keyword to the start of the
  // nearest one after it, or to the ends of the text.
  std::size_t clause_start = 0;
  for (std::string_view d : kClauseDelimiters) {
    const std::size_t at = text.substr(0, start).rfind(d);
    if (at != std::string_view::npos) clause_start = std::max(clause_start, at + d.size());
  }
  std::size_t clause_end = text.size();
  for (std::string_view d : kClauseDelimiters) {
    const std::size_t at = text.find(d, end);
    if (at != std::string_view::npos) clause_end = std::min(clause_end, at);
  }
  std::string_view before = text.substr(clause_start, start - clause_start);
  const std::string_view after = text.substr(end, clause_end - end);

  // In "不是汇报而是路演" the cut for "路演" falls after "而是", leaving nothing before it, so "路演" is not
  // negated although "不是" opens the clause.
  std::size_t cut = 0;
  for (std::string_view marker : kTurnMarkers) {
    const std::size_t at = before.rfind(marker);
    if (at != std::string_view::npos) cut = std::max(cut, at + marker.size());
  }
  before = before.substr(cut);

  const std::string_view window = oxv::text::trim_end(knowledge_last_chars(before, 20));
  // These single characters negate only right before the keyword, spaces aside, since they also
  // occur inside many ordinary words.
  if (knowledge_ends_with(window, "不") || knowledge_ends_with(window, "非")) return true;
  for (std::string_view phrase : kNegationsBefore) {
    if (knowledge_contains(window, phrase)) return true;
  }
  // Only a phrase at the very start counts: "路演已取消" negates "路演".
  const std::string_view head = oxv::text::trim_start(oxv::text::first_chars(after, 16));
  for (std::string_view phrase : kNegationsAfter) {
    if (knowledge_starts_with(head, phrase)) return true;
  }
  return false;
}

}  // namespace

oxv::Json PptSceneProfile::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["schema_version"] = schema_version;
  out["id"] = id;
  out["reader_task"] = reader_task;
  out["density"] = density;
  out["visual_priority"] = visual_priority;
  out["preferred_master"] = preferred_master;
  out["evidence_first"] = evidence_first;
  return out;
}

std::string full_lower(std::string_view text) {
  const std::string valid = oxv::text::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no Turkish or Lithuanian special cases, whatever the process locale.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr,
                            status);
  // On failure the conversion starts again from the valid text, rather than returning whatever the
  // sink has received.
  if (U_FAILURE(status)) return oxv::text::unicode_lower(valid);
  return out;
}

std::string combined_text(std::string_view primary, std::string_view secondary) {
  std::string combined(primary);
  // The newline keeps a phrase from matching across the join and, as a clause delimiter, keeps a
  // negation in one text from reaching the other.
  combined.push_back('\n');
  combined.append(secondary);
  return full_lower(combined);
}

// Negation is not considered here; a mere mention is enough.
bool is_ppt_intent(std::string_view primary, std::string_view secondary) {
  const std::string lowered = combined_text(primary, secondary);
  for (std::string_view phrase : kPptIntentPhrases) {
    if (knowledge_contains(lowered, phrase)) return true;
  }
  return false;
}

bool keyword_hit(std::string_view lowered_text, std::string_view lowered_keyword) {
  // An empty keyword would otherwise be found at every position.
  if (lowered_keyword.empty()) return false;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = lowered_text.find(lowered_keyword, from);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + lowered_keyword.size();
    if (!knowledge_negated(lowered_text, at, end)) return true;
    // A negated occurrence does not settle the matter; one later occurrence that is not negated is
    // enough.
    from = end;
  }
}

// The generic list is checked first, so its words never get the weight of their length. Otherwise
// four characters give 16, six or more give 18, and a three-character keyword containing a space
// gives 15 instead of 10. A plain two-character keyword gives 8, just enough to select a scene
// alone.
unsigned keyword_weight(std::string_view lowered_keyword) {
  if (std::find(kGenericWords.begin(), kGenericWords.end(), lowered_keyword) != kGenericWords.end()) return 2;
  const std::size_t n = oxv::text::char_count(lowered_keyword);
  if (knowledge_has_white_space(lowered_keyword) || n >= 4)
    return 12 + static_cast<unsigned>(std::min<std::size_t>(n, 6));
  if (n <= 1) return 3;
  return n == 2 ? 8 : 10;
}

const SceneDefinition* best_scene(std::string_view lowered_text) {
  const SceneDefinition* best = nullptr;
  unsigned best_score = 0;
  for (const SceneDefinition& scene : scene_definitions()) {
    unsigned hits = 0, weights = 0;
    for (std::string_view keyword : scene.keywords) {
      const std::string lowered = full_lower(keyword);
      if (!keyword_hit(lowered_text, lowered)) continue;
      ++hits;
      weights += keyword_weight(lowered);
    }
    // Each hit after the first adds 3, so two keywords of weight 8 score 19.
    const unsigned score = hits >= 2 ? weights + 3 * (hits - 1) : weights;
    // Strictly greater: equal scores keep the earlier row.
    if (score >= 8 && score > best_score) {
      best = &scene;
      best_score = score;
    }
  }
  return best;
}

std::optional<PptSceneProfile> selected_scene_profile(std::string_view prompt, std::string_view references) {
  // Scene keywords alone are not enough: without an intent phrase no profile is given.
  if (!is_ppt_intent(prompt, references)) return std::nullopt;
  const SceneDefinition* scene = best_scene(combined_text(prompt, references));
  if (!scene) return std::nullopt;
  // The schema version is not set here and keeps the profile's default.
  PptSceneProfile profile;
  profile.id = scene->id;
  profile.reader_task = scene->reader_task;
  profile.density = scene->density;
  profile.visual_priority = scene->visual_priority;
  profile.preferred_master = scene->preferred_master;
  profile.evidence_first = scene->evidence_first;
  return profile;
}

}  // namespace ppt_knowledge

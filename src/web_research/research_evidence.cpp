/*
 * Distils page texts into facts, conflicts and an overall verdict. Text is cut into segments,
 * filtered down to claim-like ones, and grouped by a normalised key; each group becomes one fact
 * whose confidence depends on its best source and on how many origins repeat it. Conflict
 * detection starts again from the same candidates but groups them by wording with the numbers
 * taken out, then compares product names on old pages with those on current ones. The verdict is
 * computed last, from the finished facts and conflicts. Lower source ranks weigh more throughout,
 * and no state is kept between calls.
 */
#include "web_research/research_evidence.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/text.h"
#include "web_research/research_helpers.h"

namespace web_research {
namespace {

using Words = std::vector<std::string_view>;

bool ev_has(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

bool ev_any_in(std::string_view haystack, const Words& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return ev_has(haystack, w); });
}

// Compared with lowered text as plain substrings, so each entry must be lower case to match at
// all.
const Words& ev_code_markers() {
  static const Words words{
      "var ", "let ", "const ", "function ", "function(", "for(", "for (", "if(", "if (", "while(", "while (",
      "document.", "window.", "queryselector", "getelementby", "addeventlistener", "jquery", "$(", ".find(",
      ".css(", ".style.", "=>", "&&", "||", "===", "!==", "font-size:", "font-family:", "background:", "border:",
      "margin:", "padding:", "transform:", "translate3d", "scale(", "display:", "position:", "z-index:", "<script",
      "</script", "<style", "</style", "<div", "</div", "href=", "class=", "style=", "{{", "}}", "${", "<%", "%>",
      "[object object]", "undefined", "null", "nan"};
  return words;
}

const Words& ev_claim_keywords() {
  static const Words words{"成立", "拥有", "获得", "通过", "认证", "资质", "专利", "软著", "客户",
                           "案例", "产品", "平台", "系统", "模型", "部署", "上线", "覆盖", "增长",
                           "提升", "降低", "founded", "patent", "certificate", "certified", "customers",
                           "deployed", "revenue"};
  return words;
}

const Words& ev_catalog_words() {
  static const Words words{"catalog", "offering", "portfolio", "product", "solution", "platform",
                           "service", "产品",     "方案",      "平台",    "服务",     "产品线"};
  return words;
}

// The ASCII full stop is not a separator: "3.5%" stays whole, and English sentences divided only
// by full stops stay in one segment.
bool ev_is_separator(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'!' || c == U';' || c == U'?' || c == U'！' || c == U'；' || c == U'？' ||
         c == U'。';
}

bool ev_is_markup(char32_t c) {
  return c == U'<' || c == U'>' || c == U'[' || c == U'\\' || c == U']' || c == U'`' || c == U'{' || c == U'|' ||
         c == U'}';
}

// Segments between sentence separators, white-space runs made one blank, ends trimmed.
std::vector<std::string> ev_sentences(std::string_view text) {
  // Segments may be empty, for example between "!" and a following newline, and empty text yields
  // one empty segment; callers have to filter.
  std::vector<std::string> out;
  std::string current;
  bool blank = false;
  auto close = [&] {
    out.emplace_back(oxv::text::trim(current));
    current.clear();
    blank = false;
  };
  for (char32_t c : oxv::text::to_chars32(text)) {
    // Tested before white space, because a newline is both and must end the segment rather than
    // become a blank.
    if (ev_is_separator(c)) {
      close();
    } else if (oxv::text::is_white_space(c)) {
      if (!blank) current += ' ';
      blank = true;
    } else {
      oxv::text::append_utf8(current, c);
      blank = false;
    }
  }
  // Closes the last segment, which may have no separator after it.
  close();
  return out;
}

// Lets through segments that read like a claim. Length is counted in characters, not bytes, so
// Chinese and English share the limits of 10 and 240. After the code and markup checks a segment
// still needs a digit, an entity token or a claim keyword: "welcome to our site" is dropped, while
// "Welcome to our site" passes because its capital makes WELCOME a token.
bool ev_keeps_segment(const std::string& segment) {
  const std::u32string chars = oxv::text::to_chars32(segment);
  if (chars.size() < 10 || chars.size() > 240) return false;
  const std::string lower = oxv::text::ascii_lower(segment);
  if (ev_any_in(lower, ev_code_markers())) return false;
  std::size_t alnum = 0, markup = 0;
  bool digit = false;
  for (char32_t c : chars) {
    // A replacement character or a NUL marks text that was decoded badly, so the whole segment
    // goes.
    if (c == 0xFFFD || c == 0) return false;
    if (unicode_alphanumeric(c)) ++alnum;
    if (ev_is_markup(c)) ++markup;
    if (c >= U'0' && c <= U'9') digit = true;
  }
  if (alnum < 6 || markup >= 2) return false;
  return digit || !entity_tokens(segment).empty() || ev_any_in(lower, ev_claim_keywords());
}

float ev_round2(float value) { return std::round(value * 100.0f) / 100.0f; }

template <typename T>
std::vector<T> ev_sorted_distinct(std::vector<T> values) {
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// Claim priority outweighs confidence, so a well-sourced but bland sentence sorts after a weaker
// one with figures. The claim text breaks the last tie, which keeps the order independent of page
// order.
bool ev_fact_before(const ResearchFact& a, const ResearchFact& b) {
  const int pa = claim_priority(a.claim), pb = claim_priority(b.claim);
  if (pa != pb) return pa > pb;
  if (a.confidence != b.confidence) return a.confidence > b.confidence;
  if (a.source_refs.size() != b.source_refs.size()) return a.source_refs.size() > b.source_refs.size();
  return a.claim < b.claim;
}

struct EvNumericShape {
  std::string pattern;
  std::vector<std::string> numbers;
};

// Splits a claim into its wording and its numbers. "Revenue grew 25% in 2023" gives the pattern
// "revenuegrew#in#" and the numbers "25%" and "2023", so two claims that differ only in figures
// share a pattern.
EvNumericShape ev_numeric_shape(std::string_view claim) {
  EvNumericShape shape;
  std::string number;
  bool open = false;
  std::u32string chars = oxv::text::to_chars32(claim);
  // The added blank closes a number that ends the claim; without it that number would be lost.
  chars.push_back(U' ');
  for (char32_t c : chars) {
    if (c >= U'0' && c <= U'9') {
      number += static_cast<char>(c);
      open = true;
      continue;
    }
    if (open && (c == U'%' || c == U'+' || c == U',' || c == U'.')) {
      number += static_cast<char>(c);
      continue;
    }
    // Trailing punctuation is cut, so "500+" and "500," both count as 500; a percent sign stays,
    // as it changes the value. The character that ended the number still goes on to the pattern
    // below: "3d" becomes "#d".
    if (open) {
      while (!number.empty() && (number.back() == '.' || number.back() == ',' || number.back() == '+')) number.pop_back();
      shape.numbers.push_back(number);
      shape.pattern += '#';
      number.clear();
      open = false;
    }
    if (unicode_alphanumeric(c)) oxv::text::append_utf8(shape.pattern, unicode_lower_char(c));
  }
  return shape;
}

// A page counts as current when it is primary, has rank 0 to 2 and is classed as a product page; a
// URL that does not parse rules it out.
bool ev_is_current_catalog_page(const PageText& pair) {
  const ResearchPage& page = pair.page;
  if (page.source_role != "primary" || page.source_rank > 2) return false;
  auto url = oxv::url::Url::parse(page.url);
  return url && topic_class(*url, page.title, pair.text, "") == ResearchTopic::product;
}

}  // namespace

// A corroborating page gets a flat 0.62 whatever its rank, which lies between a primary page of
// rank 3 (0.70) and one of rank 4 (0.60). From rank 6 on the value is 0.36.
float source_confidence(const std::string& source_role, std::uint8_t source_rank) {
  if (source_role == "corroborating") return 0.62f;
  static constexpr float kByRank[] = {0.84f, 0.84f, 0.78f, 0.70f, 0.60f, 0.46f};
  return source_rank < 6 ? kByRank[source_rank] : 0.36f;
}

// Rounds before the cast, because truncation would lose a point whenever the float product falls
// just below a whole number.
int confidence_percent(float confidence) { return static_cast<int>(std::round(confidence * 100.0f)); }

// Drops case, blanks and punctuation, so "Founded in 2010" and "founded in: 2010" both become
// "foundedin2010" and count as one claim. Text with no letters or digits gives an empty key.
std::string claim_key(std::string_view text) {
  std::string key;
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (unicode_alphanumeric(c)) oxv::text::append_utf8(key, unicode_lower_char(c));
  }
  return key;
}

// Collects likely product or brand names: runs of ASCII letters, digits and hyphens, 3 to 32 long,
// with at least one capital and not a common acronym. "Uses API and CloudX-2" gives USES and
// CLOUDX-2. Tokens are stored in upper case so that differently cased spellings compare equal.
std::set<std::string> entity_tokens(std::string_view text) {
  static const std::set<std::string> kAcronyms{"AI",  "API", "BIM",   "CAD", "CRM", "DWG", "DXF", "ERP", "GIS",
                                               "HTTP", "HTTPS", "IOT", "ISO", "PDF", "SAAS", "SDK", "SQL", "WEB"};
  std::set<std::string> tokens;
  std::string piece;
  auto close = [&] {
    if (piece.size() >= 3 && piece.size() <= 32 &&
        std::any_of(piece.begin(), piece.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      std::string upper = oxv::text::ascii_upper(piece);
      if (!kAcronyms.contains(upper)) tokens.insert(std::move(upper));
    }
    piece.clear();
  };
  // Works on bytes: every byte of a multi-byte UTF-8 character fails the test, so Chinese text
  // next to a name ends the token.
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (keep) {
      piece += c;
    } else {
      close();
    }
  }
  close();
  return tokens;
}

std::set<std::string> catalog_tokens(std::string_view text) {
  std::set<std::string> tokens;
  for (const std::string& sentence : ev_sentences(text)) {
    // Only sentences that mention a product or service word count, which keeps names from news or
    // contact lines out of the catalogue comparison.
    if (!ev_any_in(oxv::text::ascii_lower(sentence), ev_catalog_words())) continue;
    tokens.merge(entity_tokens(sentence));
  }
  return tokens;
}

// Scores how much a claim is worth showing. "2023年销量增长25%" has six digits (5), a unit (7) and a
// metric (5), but its 12 characters miss the length bonus: 17. Several units or metrics still add
// only once.
int claim_priority(std::string_view claim) {
  static const Words boilerplate{"copyright", "京icp", "公网安备", "e-mail:", "email:", "地址：", "电话："};
  static const Words units{"%", "％", "同比", "环比", "万辆", "亿元", "万元", "万人", "项", "家", "个百分点"};
  static const Words metrics{"销量", "产量", "渗透率", "份额", "出口", "增长", "下降", "提升", "降低", "收入",
                             "成本", "客户", "专利", "软著", "认证", "revenue", "market share", "customers",
                             "patent", "certified"};
  const std::string lower = oxv::text::ascii_lower(claim);
  // Boilerplate is not removed; the score only sends it to the end, where the cap in build_facts
  // may cut it.
  if (ev_any_in(lower, boilerplate)) return -100;
  const auto digits = std::count_if(claim.begin(), claim.end(), [](char c) { return c >= '0' && c <= '9'; });
  int score = digits < 2 ? 0 : digits <= 4 ? 3 : 5;
  if (ev_any_in(claim, units)) score += 7;
  if (ev_any_in(lower, metrics)) score += 5;
  const std::size_t chars = oxv::text::char_count(claim);
  if (chars >= 20 && chars <= 180) score += 2;
  return score;
}

std::vector<ClaimCandidate> claim_candidates(const std::vector<PageText>& pages) {
  std::vector<ClaimCandidate> out;
  for (const auto& [page, text] : pages) {
    // The key set starts afresh for each page: a sentence repeated on one page counts once, while
    // the same sentence on another page is kept as further support.
    std::set<std::string> keys;
    const std::string origin = url_origin_text(page.url);
    for (std::string& segment : ev_sentences(text)) {
      if (!ev_keeps_segment(segment)) continue;
      std::string key = claim_key(segment);
      if (key.empty() || !keys.insert(std::move(key)).second) continue;
      out.push_back({std::move(segment), page.id, page.url, origin, page.source_role, page.source_rank});
    }
  }
  return out;
}

std::optional<ResearchFact> consolidate_fact_group(const std::vector<ClaimCandidate>& group) {
  if (group.empty()) return std::nullopt;
  const ClaimCandidate* best = &group.front();
  float best_score = source_confidence(best->source_role, best->source_rank);
  std::vector<std::string> refs, ids, origins;
  for (const auto& candidate : group) {
    const float score = source_confidence(candidate.source_role, candidate.source_rank);
    // On equal scores the later candidate wins, so the wording of the fact comes from the last of
    // the best sources.
    if (score >= best_score) {
      best = &candidate;
      best_score = score;
    }
    refs.push_back(candidate.url);
    ids.push_back(candidate.page_id);
    // A page without an origin is left out here, so it cannot pass for a second independent
    // source.
    if (!candidate.origin.empty()) origins.push_back(candidate.origin);
  }
  ResearchFact fact;
  fact.claim = best->claim;
  fact.source_refs = ev_sorted_distinct(std::move(refs));
  fact.source_page_ids = ev_sorted_distinct(std::move(ids));
  fact.source_origins = ev_sorted_distinct(std::move(origins));
  float bonus = 0.0f;
  // Two origins outrank two pages of one origin. A rank 0 page (0.84) backed by another origin
  // reaches 0.99 and is held at 0.96; two rank 4 pages of one site reach 0.65, "medium".
  if (fact.source_origins.size() >= 2) {
    fact.verification = "cross_source_corroborated";
    bonus = 0.15f;
  } else if (fact.source_page_ids.size() >= 2) {
    fact.verification = "same_origin_repeated";
    bonus = 0.05f;
  } else {
    fact.verification = "single_source";
  }
  fact.confidence = ev_round2(std::clamp(best_score + bonus, 0.0f, 0.96f));
  fact.confidence_label = fact.confidence >= 0.8f ? "high" : fact.confidence >= 0.6f ? "medium" : "low";
  return fact;
}

bool is_primary_product_page(const ResearchPage& page, std::string_view text) {
  return ev_is_current_catalog_page(PageText{page, std::string(text)});
}

// Rank 5 and beyond. Primary pages of rank 3 and 4 are neither current catalogue pages nor held
// against them in detect_conflicts.
bool is_low_ranked_primary_page(const ResearchPage& page) {
  return page.source_role == "primary" && page.source_rank >= 5;
}

bool fact_cites_any_page(const ResearchFact& fact, const std::set<std::string>& page_ids) {
  return std::any_of(fact.source_page_ids.begin(), fact.source_page_ids.end(),
                     [&](const std::string& id) { return page_ids.contains(id); });
}

// Groups by claim key, makes one fact for each group and sorts the strongest first. Above 120
// facts, up to 40 places go first to those citing a corroborating page, so that high-scoring
// primary claims cannot crowd them all out.
std::vector<ResearchFact> build_facts(const std::vector<PageText>& pages) {
  std::map<std::string, std::vector<ClaimCandidate>> groups;
  for (auto& candidate : claim_candidates(pages)) groups[claim_key(candidate.claim)].push_back(std::move(candidate));
  std::vector<ResearchFact> facts;
  for (const auto& [key, group] : groups) {
    if (auto fact = consolidate_fact_group(group)) facts.push_back(std::move(*fact));
  }
  std::stable_sort(facts.begin(), facts.end(), ev_fact_before);
  if (facts.size() > 120) {
    std::set<std::string> corroborating;
    for (const auto& pair : pages) {
      if (pair.page.source_role == "corroborating") corroborating.insert(pair.page.id);
    }
    std::vector<bool> taken(facts.size(), false);
    std::vector<ResearchFact> kept;
    for (std::size_t i = 0; i < facts.size() && kept.size() < 40; ++i) {
      if (fact_cites_any_page(facts[i], corroborating)) {
        taken[i] = true;
        kept.push_back(facts[i]);
      }
    }
    // Fills the remaining places in sorted order. Corroborated facts beyond the first 40 compete
    // here too; with 300 facts, 60 of them citing such pages, 40 are reserved and 80 places remain
    // open.
    for (std::size_t i = 0; i < facts.size() && kept.size() < 120; ++i) {
      if (!taken[i]) kept.push_back(facts[i]);
    }
    // The two passes leave kept out of order, so it is sorted again before the ids are given out.
    std::stable_sort(kept.begin(), kept.end(), ev_fact_before);
    facts = std::move(kept);
  }
  // Ids are assigned last, so they follow the final order without gaps.
  for (std::size_t i = 0; i < facts.size(); ++i) facts[i].id = numbered_id('f', i + 1);
  return facts;
}

// Looks for two kinds of conflict. First, equal wording with different figures: "Customers reached
// 500" on a rank 0 page and "Customers reached 800" on a corroborating page share
// "customersreached#", the first is preferred at 84 against 62, and the second is reported. Then,
// names on low-ranked primary pages that no current product page mentions.
std::vector<ResearchConflict> detect_conflicts(const std::vector<PageText>& pages) {
  const std::vector<ClaimCandidate> candidates = claim_candidates(pages);
  std::map<std::string, std::map<std::string, std::vector<const ClaimCandidate*>>> patterns;
  for (const auto& candidate : candidates) {
    EvNumericShape shape = ev_numeric_shape(candidate.claim);
    // Wording of five characters or fewer, each "#" included, is too thin to show that two claims
    // speak of the same thing.
    if (shape.numbers.empty() || oxv::text::char_count(shape.pattern) <= 5) continue;
    std::string value;
    for (std::size_t i = 0; i < shape.numbers.size(); ++i) value += (i > 0 ? "|" : "") + shape.numbers[i];
    // Stores pointers into candidates, which must therefore stay unchanged while patterns is in
    // use.
    patterns[shape.pattern][value].push_back(&candidate);
  }
  std::vector<ResearchConflict> conflicts;
  for (const auto& [pattern, values] : patterns) {
    if (values.size() < 2) continue;
    const std::string* preferred = nullptr;
    int best = -1;
    std::vector<std::string> refs, origins;
    for (const auto& [value, group] : values) {
      int strength = -1;
      for (const ClaimCandidate* c : group) {
        strength = std::max(strength, confidence_percent(source_confidence(c->source_role, c->source_rank)));
        refs.push_back(c->url);
        if (!c->origin.empty()) origins.push_back(c->origin);
      }
      // Strength is never below 0 and best starts at -1, so preferred is always set. On a tie the
      // value later in string order wins.
      if (strength >= best) {
        best = strength;
        preferred = &value;
      }
    }
    std::vector<std::string> preferred_ids;
    for (const ClaimCandidate* c : values.at(*preferred)) preferred_ids.push_back(c->page_id);
    preferred_ids = ev_sorted_distinct(std::move(preferred_ids));
    refs = ev_sorted_distinct(std::move(refs));
    const float confidence = ev_sorted_distinct(std::move(origins)).size() >= 2 ? 0.92f : 0.78f;
    for (const auto& [value, group] : values) {
      // Compares addresses, not text: preferred points at a key inside this same map, whose nodes
      // do not move.
      if (&value == preferred) continue;
      ResearchConflict conflict;
      conflict.topic = "numeric-claim:" + std::string(oxv::text::first_chars(pattern, 80));
      conflict.value = group.front()->claim;
      conflict.lower_priority_source = group.front()->page_id;
      conflict.preferred_sources = preferred_ids;
      conflict.decision = "conflicting_numeric_claim; use the highest-ranked current source only after explicit verification";
      conflict.source_refs = refs;
      conflict.confidence = confidence;
      conflicts.push_back(std::move(conflict));
    }
  }

  std::set<std::string> current_tokens;
  std::vector<std::string> current_ids, current_urls;
  for (const auto& pair : pages) {
    if (!ev_is_current_catalog_page(pair)) continue;
    current_tokens.merge(catalog_tokens(pair.text));
    current_ids.push_back(pair.page.id);
    current_urls.push_back(pair.page.url);
  }
  for (const auto& pair : pages) {
    if (!is_low_ranked_primary_page(pair.page)) continue;
    std::set<std::string> tokens = catalog_tokens(pair.text);
    auto url = oxv::url::Url::parse(pair.page.url);
    // A site index may list names without any catalogue word near them, so here the tokens of the
    // whole text count.
    if (url && topic_class(*url, pair.page.title, pair.text, "") == ResearchTopic::site_index) {
      tokens.merge(entity_tokens(pair.text));
    }
    for (const std::string& token : tokens) {
      if (current_tokens.contains(token)) continue;
      ResearchConflict conflict;
      conflict.topic = "current-product-catalog";
      conflict.value = token;
      conflict.lower_priority_source = pair.page.id;
      conflict.preferred_sources = current_ids;
      conflict.decision = "stale_or_unconfirmed; do not present as a current product";
      conflict.source_refs.push_back(pair.page.url);
      conflict.source_refs.insert(conflict.source_refs.end(), current_urls.begin(), current_urls.end());
      // Without a current product page current_tokens is empty, so each token found is reported,
      // with no preferred source and the lower confidence.
      conflict.confidence = current_ids.empty() ? 0.55f : 0.9f;
      conflicts.push_back(std::move(conflict));
    }
  }
  // Duplicates must be neighbours before std::unique. The sort is stable, so a name found on two
  // old pages keeps the entry of the page that came first in the input.
  std::stable_sort(conflicts.begin(), conflicts.end(), [](const ResearchConflict& a, const ResearchConflict& b) {
    return a.topic != b.topic ? a.topic < b.topic : a.value < b.value;
  });
  conflicts.erase(std::unique(conflicts.begin(), conflicts.end(),
                              [](const ResearchConflict& a, const ResearchConflict& b) {
                                return a.topic == b.topic && a.value == b.value;
                              }),
                  conflicts.end());
  return conflicts;
}

ResearchVerification verify_research(const std::vector<PageText>& pages, const std::vector<ResearchFact>& facts,
                                     const std::vector<ResearchConflict>& conflicts) {
  ResearchVerification v;
  std::set<std::string> origins;
  for (const auto& pair : pages) {
    if (pair.page.source_role == "primary") ++v.primary_pages;
    if (std::string origin = url_origin_text(pair.page.url); !origin.empty()) origins.insert(origin);
  }
  v.source_origins = origins.size();
  // Counts every page that is not primary, whatever its role, and needs the loop above to have
  // finished.
  v.corroborating_pages = pages.size() - v.primary_pages;
  v.facts = facts.size();
  v.corroborated_facts = static_cast<std::uint64_t>(std::count_if(
      facts.begin(), facts.end(), [](const ResearchFact& f) { return f.verification == "cross_source_corroborated"; }));
  v.conflicts = conflicts.size();
  // The first matching case decides, so conflicts only show in the status once there is a
  // corroborated fact; before that they only lower the confidence.
  if (pages.empty()) v.status = "no_sources";
  else if (facts.empty()) v.status = "no_facts";
  else if (v.corroborating_pages == 0) v.status = "official_only";
  else if (v.corroborated_facts == 0) v.status = "cross_source_unconfirmed";
  else if (!conflicts.empty()) v.status = "cross_source_conflicted";
  else v.status = "cross_source_verified";
  float mean = 0.0f;
  if (!facts.empty()) {
    float sum = 0.0f;
    for (const auto& fact : facts) sum += fact.confidence;
    mean = sum / static_cast<float>(facts.size());
  }
  // One fixed deduction however many conflicts there are: facts at 0.96 and 0.62 average 0.79, and
  // any conflict makes it 0.69. With no facts the mean is 0, and the clamp below stops it from
  // going negative.
  if (!conflicts.empty()) mean -= 0.10f;
  v.confidence = ev_round2(std::clamp(mean, 0.0f, 1.0f));
  return v;
}

}  // namespace web_research

/*
 * Sorts web pages and links into topics and decides how early a link deserves fetching, by
 * counting substring matches against fixed keyword lists. topic_class weighs the path, the text,
 * the headlines and the objective's terms; link_priority turns the resulting class into a base
 * score and shifts it by objective hits and age, and sitemap_priority sends bare addresses down
 * the same route. Nothing is remembered between calls except constant keyword tables built on
 * first use. The overloads without a year read the clock and pass the year on, so the scoring
 * beneath them is repeatable.
 */
#include "web_research/research_helpers.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/clock.h"
#include "common/text.h"

namespace web_research {
namespace {

using Keywords = std::vector<std::string_view>;

bool rh_contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// objective_terms compares these with whole lower-cased terms, so "research" is dropped while
// "researcher" stays.
const Keywords& rh_stop_words() {
  static const Keywords words{"company", "website", "research", "presentation", "ppt", "官网",
                              "公司",    "企业",    "调研",     "宣传",         "演示"};
  return words;
}

// The headline lines of a page text: heading-like lines, the first 16, joined with blanks.
std::string rh_headline_text(std::string_view extra) {
  std::string joined;
  std::size_t kept = 0;
  std::size_t start = 0;
  // An empty text gives one empty line, which is no heading, so the result is empty. After the
  // last line start becomes size + 1, which ends the loop. Lines that are not headings do not use
  // up the 16.
  while (start <= extra.size() && kept < 16) {
    std::size_t end = extra.find('\n', start);
    if (end == std::string_view::npos) end = extra.size();
    if (auto line = heading_like_line(extra.substr(start, end - start))) {
      if (kept > 0) joined += ' ';
      joined += *line;
      ++kept;
    }
    start = end + 1;
  }
  return joined;
}

}  // namespace

std::uint64_t now_unix_ms() { return oxv::clock::now_ms(); }

int current_year() {
  const std::uint64_t ms = now_unix_ms();
  // now_unix_ms gives 0 for a clock before the epoch, and 1970 is then returned without a calendar
  // conversion.
  if (ms == 0) return 1970;
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts.tm_year + 1900;
}

// The lists are function statics, so the returned reference stays valid after the call. Entries
// must be in lower case: the callers here lower-case only the text they search, so a capital in an
// entry would never match.
const std::vector<std::string_view>& topic_keywords(ResearchTopic topic) {
  static const Keywords product{"product",   "products", "solution", "solutions",    "service",
                                "services",  "platform", "offering", "capabilities", "产品",
                                "解决方案", "服务",     "平台",     "能力"};
  static const Keywords credential{"certificate", "certification", "compliance", "credential", "qualification",
                                   "patent",      "award",         "security",   "资质",       "认证",
                                   "证书",        "专利",          "荣誉",       "安全"};
  static const Keywords customer{"customer", "customers",     "client", "clients", "case", "cases",
                                 "portfolio", "success-story", "客户",   "案例",    "项目"};
  static const Keywords company{"about", "company", "team", "contact", "investor", "governance",
                                "关于",  "公司",    "团队", "联系",    "投资者"};
  static const Keywords news{"news", "blog", "press", "media", "release", "article", "insight", "archive",
                             "history", "新闻", "资讯", "动态", "文章", "历史", "旧版"};
  static const Keywords site_index{"llms.txt", "sitemap", "robots.txt", "feed", "rss"};
  static const Keywords none;
  switch (topic) {
    case ResearchTopic::product: return product;
    case ResearchTopic::credential: return credential;
    case ResearchTopic::customer: return customer;
    case ResearchTopic::company: return company;
    case ResearchTopic::news: return news;
    case ResearchTopic::site_index: return site_index;
    case ResearchTopic::general: break;
  }
  return none;
}

// The gaps between these values matter to link_priority, which takes off up to 24 for objective
// hits and adds 25 for age. A customer link (25) with two hits ends at 1, ahead of a product link
// (10) with none.
std::uint16_t topic_base_score(ResearchTopic topic) {
  switch (topic) {
    case ResearchTopic::product:
    case ResearchTopic::credential: return 10;
    case ResearchTopic::customer: return 25;
    case ResearchTopic::company: return 30;
    case ResearchTopic::news: return 45;
    case ResearchTopic::site_index: return 70;
    case ResearchTopic::general: break;
  }
  return 50;
}

std::uint8_t topic_source_rank(ResearchTopic topic, const oxv::url::Url& url) {
  switch (topic) {
    case ResearchTopic::product:
    case ResearchTopic::credential: return 1;
    case ResearchTopic::customer: return 3;
    case ResearchTopic::company: return 2;
    case ResearchTopic::news: return 3;
    case ResearchTopic::site_index: return 5;
    case ResearchTopic::general: break;
  }
  return url.path() == "/" ? 2 : 4;
}

std::size_t keyword_score(std::string_view text, const std::vector<std::string_view>& keywords) {
  const std::string lower = oxv::text::ascii_lower(text);
  std::size_t hits = 0;
  for (std::string_view keyword : keywords) {
    // Matching is by substring, so one word can score more than once: "products" hits both
    // "product" and "products".
    if (rh_contains(lower, keyword)) ++hits;
  }
  return std::min<std::size_t>(hits, 4);
}

bool unicode_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool unicode_alphanumeric(char32_t c) {
  // The Alphabetic property leaves out decimal digits and signs such as "²", hence the extra test
  // of the number categories.
  if (unicode_alphabetic(c)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

char32_t unicode_lower_char(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

// "Product catalog research 2024" gives "2024", "catalog" and "product": "research" is a stop
// word, and sorting puts the digits first. Text without separators, such as a Chinese phrase,
// stays one term.
std::vector<std::string> objective_terms(std::string_view objective) {
  std::vector<std::string> terms;
  std::string piece;
  auto close_piece = [&] {
    const std::string lower = oxv::text::ascii_lower(oxv::text::trim(piece));
    // Emptied before the checks below, so that a rejected piece does not run into the next one.
    piece.clear();
    // Counted in characters, not bytes, so that the limits mean the same for Chinese terms as for
    // English ones.
    const std::size_t chars = oxv::text::char_count(lower);
    if (chars < 2 || chars > 40) return;
    if (std::find(rh_stop_words().begin(), rh_stop_words().end(), lower) != rh_stop_words().end()) return;
    terms.push_back(lower);
  };
  for (char32_t c : oxv::text::to_chars32(objective)) {
    if (unicode_alphanumeric(c) || c == U'-') {
      oxv::text::append_utf8(piece, c);
    } else {
      close_piece();
    }
  }
  // The last piece has no separator after it, so it is closed here; an empty one fails the length
  // check.
  close_piece();
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

std::optional<int> latest_year_in_text(std::string_view text, int current_year) {
  std::optional<int> latest;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      run = 0;
      continue;
    }
    // The run is not reset after four digits, so a window of four slides along longer numbers:
    // "20240115" offers 2024, 0240, 2401, 4011 and 0115, of which only 2024 is in range. A run of
    // at least four also guarantees that i - 3 is a valid index.
    if (++run < 4) continue;
    const std::string_view window = text.substr(i - 3, 4);
    const int year = (window[0] - '0') * 1000 + (window[1] - '0') * 100 + (window[2] - '0') * 10 + (window[3] - '0');
    if (year >= 1990 && year <= current_year + 1 && (!latest || year > *latest)) latest = year;
  }
  return latest;
}

std::optional<int> latest_year_in_text(std::string_view text) { return latest_year_in_text(text, current_year()); }

// The first source that holds a usable year decides, even if a later one names a newer year.
// Without any year the age is unknown, which is not the same as 0.
std::optional<int> year_age(const oxv::url::Url& url, std::string_view text, std::optional<std::string_view> extra,
                            int current_year) {
  std::optional<int> year;
  if (extra) year = latest_year_in_text(*extra, current_year);
  if (!year) year = latest_year_in_text(text, current_year);
  if (!year) year = latest_year_in_text(url.path(), current_year);
  if (!year) return std::nullopt;
  // latest_year_in_text accepts next year too, so the difference can be -1; it counts as age 0.
  return std::max(0, current_year - *year);
}

std::optional<int> year_age(const oxv::url::Url& url, std::string_view text, std::optional<std::string_view> extra) {
  return year_age(url, text, extra, current_year());
}

ResearchTopic topic_class(const oxv::url::Url& url, std::string_view text, std::string_view extra,
                          std::string_view objective) {
  const std::string path = oxv::text::ascii_lower(url.path());
  // Index files are settled by the path alone, before any scoring, so page text and objective
  // cannot move them to another class.
  for (std::string_view word : topic_keywords(ResearchTopic::site_index)) {
    if (rh_contains(path, word)) return ResearchTopic::site_index;
  }
  const std::string headlines = rh_headline_text(extra);
  const std::vector<std::string> terms = objective_terms(objective);
  static constexpr ResearchTopic kScored[] = {ResearchTopic::product, ResearchTopic::credential,
                                              ResearchTopic::customer, ResearchTopic::company, ResearchTopic::news};
  ResearchTopic best = ResearchTopic::general;
  std::size_t best_score = 0;
  for (ResearchTopic topic : kScored) {
    const Keywords& keywords = topic_keywords(topic);
    std::size_t term_hits = 0;
    for (const std::string& term : terms) {
      for (std::string_view keyword : keywords) {
        // Tested in both directions, so the term "product-list" meets the keyword "product" and
        // the term "certificat" meets "certificate". The break below counts a term once per class
        // however many keywords it meets.
        if (rh_contains(term, keyword) || rh_contains(keyword, term)) {
          ++term_hits;
          break;
        }
      }
    }
    // The path "/products/" with the text "Products", no extra text and no objective scores 5 * 2
    // + 6 * 2 = 22 for product and 0 for the other classes. Objective terms alone can also lift a
    // class above 0, so `general` is left only when no scored class has any match.
    const std::size_t score = 5 * keyword_score(path, keywords) + 6 * keyword_score(text, keywords) +
                              3 * keyword_score(headlines, keywords) + keyword_score(extra, keywords) +
                              2 * std::min<std::size_t>(3, term_hits);
    // A tie goes to the later class.
    if (score > 0 && score >= best_score) {
      best = topic;
      best_score = score;
    }
  }
  return best;
}

// A news link (45) with one objective hit drops to 33, and a latest year at least five years back
// raises it to 58.
std::uint16_t link_priority(const oxv::url::Url& url, std::string_view link_text, std::string_view objective,
                            int current_year) {
  const std::string path = url.path();
  if (path == "/") return 0;
  long score = topic_base_score(topic_class(url, link_text, "", objective));
  const std::string haystack = oxv::text::ascii_lower(path + " " + std::string(link_text));
  long hits = 0;
  for (const std::string& term : objective_terms(objective)) {
    if (rh_contains(haystack, term)) ++hits;
  }
  score -= 12 * std::min(hits, 2L);
  const auto age = year_age(url, link_text, std::nullopt, current_year);
  if (age && *age >= 5) score += 25;
  // The lower bound of 1 keeps 0 for the path "/": a product link with two hits would otherwise
  // reach 10 - 24 = -14, which would wrap in the unsigned result.
  return static_cast<std::uint16_t>(std::clamp(score, 1L, 999L));
}

std::uint16_t link_priority(const oxv::url::Url& url, std::string_view link_text, std::string_view objective) {
  return link_priority(url, link_text, objective, current_year());
}

std::uint16_t sitemap_priority(std::string_view objective, std::string_view address) {
  auto url = oxv::url::Url::parse(address);
  if (!url) return 999;
  return link_priority(*url, "", objective);
}

bool robots_disallows(const std::optional<std::string>& robots, std::string_view path) {
  // Without a robots text nothing is disallowed.
  if (!robots) return false;
  std::vector<std::string> rules;
  bool star_group = false;
  std::string_view rest = *robots;
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // When there is no "#", find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    line = oxv::text::trim(line);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string key = oxv::text::ascii_lower(oxv::text::trim(line.substr(0, colon)));
      const std::string_view value = oxv::text::trim(line.substr(colon + 1));
      if (key == "user-agent") {
        star_group = value == "*";
      } else if (key == "disallow" && star_group && !value.empty()) {
        // An empty Disallow value is filtered out above because it forbids nothing, whereas as a
        // stored prefix it would match any path.
        rules.emplace_back(value);
      }
    }
    // Tested after the line is handled, so a last line without a newline still counts.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::any_of(rules.begin(), rules.end(), [&](const std::string& rule) { return path.starts_with(rule); });
}

// Runs of replaced characters are not merged: "a & b" becomes "a---b". Text with no kept character
// gives an empty slug, which callers must expect.
std::string file_slug(std::string_view text) {
  std::string slug;
  for (char32_t c : oxv::text::to_chars32(text)) {
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    slug += keep ? static_cast<char>(c) : '-';
  }
  const std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return {};
  slug = slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // The slug is pure ASCII by now, so cutting by bytes cannot split a character.
  if (slug.size() > 60) slug.resize(60);
  return slug;
}

std::string url_origin_text(std::string_view url) {
  auto parsed = oxv::url::Url::parse(url);
  if (!parsed) return {};
  return parsed->origin();
}

std::optional<std::string> heading_like_line(std::string_view line) {
  const std::string_view trimmed = oxv::text::trim(line);
  if (trimmed.starts_with('#')) return std::string(trimmed);
  const std::u32string chars = oxv::text::to_chars32(trimmed);
  if (chars.size() > 80) return std::nullopt;
  for (char32_t c : chars) {
    const bool ascii_letter = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    // U+00AA is the first alphabetic character beyond ASCII, so the Unicode lookup is skipped for
    // lower code points. A line of digits and punctuation only is no heading.
    if (ascii_letter || (c >= 0xAA && unicode_alphabetic(c))) return std::string(trimmed);
  }
  return std::nullopt;
}

bool has_offering_word(std::string_view word) {
  static const Keywords offering{"catalog", "offering", "portfolio", "product", "solution", "platform",
                                 "service", "产品",     "方案",      "平台",    "服务"};
  const std::string lower = oxv::text::ascii_lower(word);
  return std::any_of(offering.begin(), offering.end(), [&](std::string_view w) { return rh_contains(lower, w); });
}

std::string numbered_id(char prefix, std::size_t number) {
  // Room enough for the prefix, the 20 digits of the largest 64-bit number and the terminator.
  char digits[32];
  std::snprintf(digits, sizeof digits, "%c%03zu", prefix, number);
  return digits;
}

}  // namespace web_research

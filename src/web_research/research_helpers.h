// The small pure decisions of website research: the topic class of a page or link by fixed keyword
// lists, the link priority built on it, the search terms of a research objective, the age of a page from
// the years it mentions, the robots.txt rule test, file-name slugs, origin texts and the shared clock.
// None of them touches the network or the disk; the ones that read the calendar take the year as an
// argument beside a form that reads the system clock, so tests can fix it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.h"

namespace web_research {

// Milliseconds since the Unix epoch; 0 while the system clock reads earlier.
std::uint64_t now_unix_ms();

// The calendar year in UTC; a clock before the epoch counts as 1970.
int current_year();

enum class ResearchTopic { product, credential, customer, company, news, site_index, general };

// The class's keyword list (none for `general`).
const std::vector<std::string_view>& topic_keywords(ResearchTopic topic);
// Lower is fetched earlier.
std::uint16_t topic_base_score(ResearchTopic topic);
// Authority before the age adjustment, lower is stronger; `general` is 2 for the path "/", else 4.
std::uint8_t topic_source_rank(ResearchTopic topic, const oxv::url::Url& url);

// How many of the keywords occur in the ASCII-lower-cased text (each once), at most 4.
std::size_t keyword_score(std::string_view text, const std::vector<std::string_view>& keywords);

// The search terms of an objective: pieces between characters that are neither alphanumeric nor "-",
// lower-cased, 2 to 40 characters, stop words dropped; distinct and sorted.
std::vector<std::string> objective_terms(std::string_view objective);

// The latest year from 1990 to current year + 1 written as 4 consecutive ASCII digits anywhere.
std::optional<int> latest_year_in_text(std::string_view text, int current_year);
std::optional<int> latest_year_in_text(std::string_view text);

// Age in years of the latest year of the extra text, else of the text, else of the URL path.
std::optional<int> year_age(const oxv::url::Url& url, std::string_view text, std::optional<std::string_view> extra,
                            int current_year);
std::optional<int> year_age(const oxv::url::Url& url, std::string_view text, std::optional<std::string_view> extra);

ResearchTopic topic_class(const oxv::url::Url& url, std::string_view text, std::string_view extra,
                          std::string_view objective);

// 0 to 999, lower fetched earlier; the path "/" is 0.
std::uint16_t link_priority(const oxv::url::Url& url, std::string_view link_text, std::string_view objective,
                            int current_year);
std::uint16_t link_priority(const oxv::url::Url& url, std::string_view link_text, std::string_view objective);
// link_priority of the parsed address with no link text; 999 when it does not parse.
std::uint16_t sitemap_priority(std::string_view objective, std::string_view address);

// Whether the star group of the robots text disallows the path (prefix rules only).
bool robots_disallows(const std::optional<std::string>& robots, std::string_view path);

// Letters, digits and "_" kept, every other character one "-", "-" trimmed, first 60 characters.
std::string file_slug(std::string_view text);

// "scheme://host[:port]" of a URL text, the port only when not the default; empty when it does not parse.
std::string url_origin_text(std::string_view url);

// The trimmed line when it reads like a heading ("#…", or at most 80 characters with a letter in it).
std::optional<std::string> heading_like_line(std::string_view line);

// Whether the word names an offering (product, solution, platform, service …).
bool has_offering_word(std::string_view word);

// Unicode letters and digits (the Alphabetic property or a numeric category).
bool unicode_alphanumeric(char32_t c);
bool unicode_alphabetic(char32_t c);
char32_t unicode_lower_char(char32_t c);

// "<prefix>" followed by the number zero-padded to at least three digits (p001, a040, f120).
std::string numbered_id(char prefix, std::size_t number);

}  // namespace web_research

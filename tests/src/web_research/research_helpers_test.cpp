// The pure decisions of website research: topic classes and link priority, objective terms, years and
// ages (with the year fixed by the test), robots rules, slugs, origin texts and the heading and offering
// tests.
#include "web_research/research_helpers.h"

#include <gtest/gtest.h>

namespace {

namespace wr = web_research;

// Takes only text that parses: the expectation names the bad text in the log, and the value is
// dereferenced either way.
oxv::url::Url rh_url(std::string_view text) {
  auto url = oxv::url::Url::parse(text);
  EXPECT_TRUE(url) << text;
  return *url;
}

TEST(ResearchHelpers, LinkPriorityTable) {
  // Fixed so that the ages in the table do not move with the clock: 2019 is seven years old and
  // 2023 is three.
  constexpr int kYear = 2026;
  struct Case {
    const char* url;
    const char* text;
    const char* objective;
    std::uint16_t score;
  };
  // A lower score ranks a link earlier. The site root gets 0 whatever its text says. A page
  // without known words gets 50; the year 2019 raises that to 75, while 2023 leaves it alone. Two
  // objective terms give 50 - 24 = 26. The last row stops at 1, so a matching link does not tie
  // with the root.
  const Case cases[] = {
      {"https://a.example/", "news archive 2001", "", 0},
      {"https://a.example/products", "", "", 10},
      {"https://a.example/news", "", "", 45},
      {"https://a.example/sitemap.xml", "", "", 70},
      {"https://a.example/zzz", "hello", "", 50},
      {"https://a.example/zzz", "产品中心", "", 10},
      {"https://a.example/zzz", "hello 2019", "", 75},
      {"https://a.example/zzz", "hello 2023", "", 50},
      // Two objective terms in the path and text lower the score by 24; more do not.
      {"https://a.example/alpha-beta-gamma", "", "alpha beta gamma", 26},
      {"https://a.example/products/alpha", "", "alpha", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wr::link_priority(rh_url(c.url), c.text, c.objective, kYear), c.score) << c.url << " " << c.text;
  }
  // Link text can outrank the path: an unknown path under a product label (10) goes before /news
  // (45).
  EXPECT_LT(wr::link_priority(rh_url("https://a.example/x"), "产品中心", "", kYear),
            wr::link_priority(rh_url("https://a.example/news"), "", "", kYear));
  // A URL that does not parse is no error here; 999 puts it behind every score in the table above.
  EXPECT_EQ(wr::sitemap_priority("", "not a url"), 999);
  EXPECT_EQ(wr::sitemap_priority("", "https://a.example/"), 0);
}

TEST(ResearchHelpers, TopicClassTable) {
  struct Case {
    const char* url;
    const char* text;
    const char* extra;
    const char* objective;
    wr::ResearchTopic topic;
  };
  using T = wr::ResearchTopic;
  // The first row shows a feed path winning over the product word in the same path. The last two
  // rows leave path and link text without a hint, so the class comes from a heading in the page
  // text or from the objective.
  const Case cases[] = {
      {"https://a.example/feed/products", "", "", "", T::site_index},
      {"https://a.example/x", "our certificate", "", "", T::credential},
      {"https://a.example/x", "", "", "", T::general},
      {"https://a.example/about", "", "", "", T::company},
      // Two product words in the path (10) against one news word in the text (6): the higher wins.
      {"https://a.example/products", "news", "", "", T::product},
      // A tie goes to the later class.
      {"https://a.example/x", "product news", "", "", T::news},
      {"https://a.example/x", "", "# 客户案例\nbody", "", T::customer},
      {"https://a.example/x", "", "", "产品调研", T::product},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wr::topic_class(rh_url(c.url), c.text, c.extra, c.objective), c.topic) << c.url << " " << c.text;
  }
}

TEST(ResearchHelpers, ObjectiveTerms) {
  // Chinese text has no spaces to split at, so the whole run stays one term.
  EXPECT_EQ(wr::objective_terms("公司产品与资质调研"), (std::vector<std::string>{"公司产品与资质调研"}));
  // Terms are lower-cased, made unique and sorted. "Company", "website", "ppt" and the single
  // letter are dropped, while "and" stays.
  EXPECT_EQ(wr::objective_terms("Company website: Widgets, XR-200 and widgets; a ppt"),
            (std::vector<std::string>{"and", "widgets", "xr-200"}));
  EXPECT_TRUE(wr::objective_terms("").empty());
}

TEST(ResearchHelpers, YearsAndAge) {
  // The year is found inside a longer run of digits: 20231 yields 2023.
  EXPECT_EQ(wr::latest_year_in_text("model 20231", 2026), 2023);
  // Both years fall outside the accepted range, 1989 as too old and 2028 as two years ahead; one
  // year ahead, as in the next line, still counts.
  EXPECT_EQ(wr::latest_year_in_text("since 1989 and 2028", 2026), std::nullopt);
  EXPECT_EQ(wr::latest_year_in_text("2027 ok", 2026), 2027);
  EXPECT_EQ(wr::latest_year_in_text("2001 2015 1999", 2026), 2015);
  const auto url = rh_url("https://a.example/archive/2012/page");
  // 2026 - 2012 = 14, from the path alone. The newest year among path, text and date then wins:
  // 2020 in the text gives 6, and 2024 in the date gives 2.
  EXPECT_EQ(wr::year_age(url, "", std::nullopt, 2026), 14);
  EXPECT_EQ(wr::year_age(url, "in 2020", std::nullopt, 2026), 6);
  EXPECT_EQ(wr::year_age(url, "in 2020", std::string_view("Tue, 01 Jan 2024"), 2026), 2);
  // A date in the coming year would give -1; the age stops at 0.
  EXPECT_EQ(wr::year_age(url, "", std::string_view("2027"), 2026), 0);
  // No year anywhere gives no age, which differs from an age of 0.
  EXPECT_EQ(wr::year_age(rh_url("https://a.example/x"), "none", std::nullopt, 2026), std::nullopt);
  // The two checks that read the real clock, so they only set lower bounds. The second also fixes
  // the unit: a count in seconds would be far too small.
  EXPECT_GE(wr::current_year(), 2024);
  EXPECT_GT(wr::now_unix_ms(), 1'700'000'000'000u);
}

TEST(ResearchHelpers, RobotsRules) {
  const std::optional<std::string> star = "User-agent: *\nDisallow: /private # no\nAllow: /private/ok\n";
  EXPECT_TRUE(wr::robots_disallows(star, "/private"));
  // The Allow line does not lift the Disallow prefix above it.
  EXPECT_TRUE(wr::robots_disallows(star, "/private/ok"));
  // Paths are compared with their case.
  EXPECT_FALSE(wr::robots_disallows(star, "/Private"));
  EXPECT_FALSE(wr::robots_disallows(star, "/"));
  // Without a robots.txt nothing is disallowed.
  EXPECT_FALSE(wr::robots_disallows(std::nullopt, "/private"));
  EXPECT_FALSE(wr::robots_disallows(std::string("User-agent: other\nDisallow: /private\n"), "/private"));
  EXPECT_FALSE(wr::robots_disallows(std::string("User-agent: *\nUser-agent: other\nDisallow: /private\n"), "/private"));
  // An empty Disallow blocks nothing; taken as a plain prefix it would match every path.
  EXPECT_FALSE(wr::robots_disallows(std::string("User-agent: *\nDisallow:\n"), "/x"));
}

TEST(ResearchHelpers, SlugsOriginsHeadings) {
  // A title without ASCII letters or digits leaves an empty slug, so callers need another part,
  // such as the page id, to keep file names apart.
  EXPECT_EQ(wr::file_slug("关于我们"), "");
  EXPECT_EQ(wr::file_slug(std::string(100, 'a')), std::string(60, 'a'));
  // Each replaced character becomes its own dash, so the comma and the space give two. Dashes at
  // the ends are trimmed and the underscore stays.
  EXPECT_EQ(wr::file_slug("--Hello, World_2!--"), "Hello--World_2");
  EXPECT_EQ(wr::file_slug("a.example.com"), "a-example-com");
  EXPECT_EQ(wr::url_origin_text("not a url"), "");
  // The host is lower-cased and the scheme's default port dropped, so spellings of one origin
  // compare equal; 8080 below is kept.
  EXPECT_EQ(wr::url_origin_text("https://A.example:443/x?y"), "https://a.example");
  EXPECT_EQ(wr::url_origin_text("http://a.example:8080/"), "http://a.example:8080");
  EXPECT_EQ(wr::heading_like_line("  # 2024  "), "# 2024");
  // Digits and punctuation alone make no heading, yet a leading # lets "# 2024" through above.
  EXPECT_EQ(wr::heading_like_line("12,345 %"), std::nullopt);
  EXPECT_EQ(wr::heading_like_line("产品"), "产品");
  EXPECT_EQ(wr::heading_like_line(std::string(81, 'a')), std::nullopt);
  EXPECT_TRUE(wr::has_offering_word("Products"));
  EXPECT_TRUE(wr::has_offering_word("解决方案"));
  EXPECT_FALSE(wr::has_offering_word("news"));
  EXPECT_EQ(wr::numbered_id('p', 1), "p001");
  // Three digits are the minimum width, not a limit.
  EXPECT_EQ(wr::numbered_id('a', 1234), "a1234");
  EXPECT_EQ(wr::keyword_score("Product Products services platform offering", wr::topic_keywords(wr::ResearchTopic::product)), 4u);
}

}  // namespace

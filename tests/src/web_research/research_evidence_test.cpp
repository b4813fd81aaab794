// Research evidence and records: claim candidates, facts with their confidences, numeric and catalog
// conflicts, the verification summary, asset ranking, the manifest's two JSON forms and the brief.
#include "web_research/research_evidence.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "web_research/research_assets.h"

namespace {

namespace wr = web_research;

// Builds the one-page input the evidence functions take: metadata in page, body text beside it.
// The method is fixed to web_fetch, and the page cites its own URL as its one source reference.
// Role and rank are what the tests vary to make a page official, secondary or outdated.
wr::PageText ev_page(std::string id, std::string url, std::string role, std::uint8_t rank, std::string text,
                     std::string title = "") {
  wr::PageText pair;
  pair.page.id = std::move(id);
  pair.page.url = std::move(url);
  pair.page.title = std::move(title);
  pair.page.source_role = std::move(role);
  pair.page.source_rank = rank;
  pair.page.method = "web_fetch";
  // Reads the stored URL, not the parameter, which was moved from above; the line has to stay
  // after that move.
  pair.page.source_refs = {pair.page.url};
  pair.text = std::move(text);
  return pair;
}

TEST(ResearchEvidence, ClaimCandidatesKeepAndDrop) {
  struct Case {
    const char* text;
    bool kept;
  };
  const Case cases[] = {
      {"Founded in 2008, the firm has 300 customers, 12 offices.", true},
      {"Call function(x) now 2024 please", false},
      {"Our financial report of 2023 is out", false},
      {"该平台服务超过1000家企业", true},
      {"欢迎来到我们的网站，祝您愉快", false},
      {"The new XR-200 model ships to partners", true},
      {"with our API and SDK teams build things", false},
      {"short 1", false},
  };
  // Each text goes in as a page of its own, so the result size alone tells whether the sentence
  // was kept (1) or dropped (0).
  for (const auto& c : cases) {
    const auto got = wr::claim_candidates({ev_page("p001", "https://a.example/", "primary", 1, c.text)});
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.text;
  }
  // Separators split; the same sentence twice on one page is kept once.
  const auto got = wr::claim_candidates(
      {ev_page("p001", "https://a.example/", "primary", 1, "We hold 12 patents。We hold 12 patents! Revenue grew 20% in 2024")});
  // Three pieces come out of the split, at the full-width stop and at the exclamation mark. The
  // first two are equal, which leaves the patents and the revenue sentence.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].origin, "https://a.example");
  // The key folds case and drops the hyphen, the space and the full-width comma but keeps digits
  // and Chinese characters, so spellings of one claim that differ only in punctuation meet under
  // one key.
  EXPECT_EQ(wr::claim_key("Ab-C 1，二"), "abc1二");
}

TEST(ResearchEvidence, FactsConfidences) {
  const std::string claim = "The XR-200 platform serves 1200 enterprise customers.";
  // The same sentence on two origins merges into one fact that carries both URLs. The confidences
  // below are compared exactly, as floats, so a change in how they are computed or rounded shows
  // up here.
  auto facts = wr::build_facts({ev_page("p001", "https://a.example/products", "primary", 1, claim),
                                ev_page("p002", "https://b.example/report", "corroborating", 4, claim)});
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].id, "f001");
  EXPECT_EQ(facts[0].confidence, 0.96f);
  EXPECT_EQ(facts[0].confidence_label, "high");
  EXPECT_EQ(facts[0].verification, "cross_source_corroborated");
  EXPECT_EQ(facts[0].source_refs, (std::vector<std::string>{"https://a.example/products", "https://b.example/report"}));
  // Two paths of one host count as one origin: the repetition gives 0.89 and not the 0.96 of the
  // independent sources above.
  facts = wr::build_facts({ev_page("p001", "https://a.example/x", "primary", 1, claim),
                           ev_page("p002", "https://a.example/y", "primary", 1, claim)});
  EXPECT_EQ(facts[0].confidence, 0.89f);
  EXPECT_EQ(facts[0].verification, "same_origin_repeated");
  // One page of rank 3 with no second source falls to 0.7, which is labelled medium.
  facts = wr::build_facts({ev_page("p001", "https://a.example/news", "primary", 3, claim)});
  EXPECT_EQ(facts[0].confidence, 0.7f);
  EXPECT_EQ(facts[0].confidence_label, "medium");
  EXPECT_EQ(facts[0].verification, "single_source");
  // An empty group yields no fact at all, not a fact with zero confidence.
  EXPECT_FALSE(wr::consolidate_fact_group({}));
  // One matching page id is enough; the unknown p009 beside it does no harm. This fact came from
  // p001 alone, so p002 does not match.
  EXPECT_TRUE(wr::fact_cites_any_page(facts[0], {"p009", "p001"}));
  EXPECT_FALSE(wr::fact_cites_any_page(facts[0], {"p002"}));
  const auto product = ev_page("p001", "https://a.example/products", "primary", 2, "Our platform", "Products");
  EXPECT_TRUE(wr::is_primary_product_page(product.page, product.text));
  EXPECT_FALSE(wr::is_primary_product_page(ev_page("p001", "https://a.example/products", "primary", 3, "").page, ""));
  EXPECT_FALSE(wr::is_primary_product_page(ev_page("p001", "https://a.example/products", "corroborating", 1, "").page, ""));
  // A URL that does not parse fails the test even though the role, the rank and the text all speak
  // for a product page.
  EXPECT_FALSE(wr::is_primary_product_page(ev_page("p001", "not a url", "primary", 1, "product").page, "product"));
  EXPECT_TRUE(wr::is_low_ranked_primary_page(ev_page("p001", "https://a.example/", "primary", 5, "").page));
  // The role counts as well as the rank: a corroborating page of rank 7 is not a low-ranked
  // primary page.
  EXPECT_FALSE(wr::is_low_ranked_primary_page(ev_page("p001", "https://a.example/", "corroborating", 7, "").page));
  // Legal boilerplate sinks to -100 although it contains a year, which puts it far behind the 19
  // points of the next claim.
  EXPECT_EQ(wr::claim_priority("Copyright 2024 all rights"), -100);
  EXPECT_EQ(wr::claim_priority("Revenue grew 20% in 2024 across the region"), 5 + 7 + 5 + 2);
}

TEST(ResearchEvidence, ConflictsAndVerification) {
  // p001 and p002 differ only in 30% against 35%, which makes the numeric conflict. p004 also says
  // 35%, but "raises" in place of "reduces" makes it another claim. p003 names an old model that
  // the product page p001 lacks.
  const std::vector<wr::PageText> pages{
      ev_page("p001", "https://a.example/products", "primary", 1,
              "Our product reduces energy cost by 30% in the first year.\nThe XR-200 product serves banks."),
      ev_page("p002", "https://a.example/news", "primary", 3, "Our product reduces energy cost by 35% in the first year."),
      ev_page("p003", "https://a.example/old", "primary", 5, "The legacy OLD-100 product line.", "Old"),
      ev_page("p004", "https://a.example/other", "primary", 3, "Our product raises energy cost by 35% in the first year."),
  };
  const auto conflicts = wr::detect_conflicts(pages);
  // Two conflicts and no more: the catalog one comes first, then the numeric one, and p004 adds
  // none.
  ASSERT_EQ(conflicts.size(), 2u);
  EXPECT_EQ(conflicts[0].topic, "current-product-catalog");
  EXPECT_EQ(conflicts[0].value, "OLD-100");
  EXPECT_EQ(conflicts[0].confidence, 0.9f);  // a current product page exists
  EXPECT_EQ(conflicts[0].preferred_sources, std::vector<std::string>{"p001"});
  // The old page alone still reports the conflict, but with no current product page to set it
  // against the confidence drops from 0.9 to 0.55.
  EXPECT_EQ(wr::detect_conflicts({pages[2]})[0].confidence, 0.55f);
  // The topic is the sentence's key with its number replaced by #, so "by 30%" and "by 35%" fall
  // under one topic. Only the start is compared.
  EXPECT_TRUE(conflicts[1].topic.starts_with("numeric-claim:ourproductreducesenergycostby#")) << conflicts[1].topic;
  EXPECT_EQ(conflicts[1].value, "Our product reduces energy cost by 35% in the first year.");
  // Rank decides the sides: p001 has rank 1 and is preferred, p002 has rank 3 and supplies the
  // disputed value.
  EXPECT_EQ(conflicts[1].lower_priority_source, "p002");
  EXPECT_EQ(conflicts[1].preferred_sources, std::vector<std::string>{"p001"});
  EXPECT_EQ(conflicts[1].confidence, 0.78f);

  auto facts = wr::build_facts(pages);
  auto v = wr::verify_research(pages, facts, conflicts);
  // All four pages share one origin, so the status stays official_only even with two conflicts
  // passed in.
  EXPECT_EQ(v.status, "official_only");
  EXPECT_EQ(v.source_origins, 1u);
  // With neither pages nor facts the missing sources are reported first; a page without facts
  // gives no_facts below.
  EXPECT_EQ(wr::verify_research({}, {}, {}).status, "no_sources");
  const auto no_facts = wr::verify_research({ev_page("p001", "https://a.example/", "primary", 2, "hi")}, {}, {});
  EXPECT_EQ(no_facts.status, "no_facts");
  EXPECT_EQ(no_facts.confidence, 0.0f);
  // A fact of 0.05 together with two conflicts ends at exactly 0, so the summary's confidence does
  // not go negative.
  wr::ResearchFact low;
  low.confidence = 0.05f;
  EXPECT_EQ(wr::verify_research(pages, {low}, conflicts).confidence, 0.0f);
}

TEST(ResearchEvidence, AssetRanking) {
  std::vector<wr::ResearchPage> pages(1);
  pages[0].id = "p001";
  pages[0].source_role = "primary";
  pages[0].source_rank = 1;
  // The assets share one page and one URL, so differences in rank come from the alt text, the size
  // and the id. The page id must match pages[0], whose role and rank supply the first two reasons.
  auto asset = [](std::string id, std::string alt, std::uint32_t w, std::uint32_t h, std::string extraction) {
    wr::ResearchAsset a;
    a.id = std::move(id);
    a.source_page = "p001";
    a.alt = std::move(alt);
    a.url = "https://a.example/img.png";
    a.width = w;
    a.height = h;
    a.extraction = std::move(extraction);
    return a;
  };
  const auto ranked = wr::rank_assets({asset("a001", "decor", 100, 40, "img-src"), asset("a002", "logo", 100, 40, "img-src"),
                                       asset("a003", "证书", 2000, 1400, "img-src"), asset("a004", "x", 200, 200, "img-src"),
                                       asset("a005", "y", 200, 200, "img-src")},
                                      pages);
  // The winner was third in the input. Its alt text is the Chinese word for certificate, which
  // earns protected_evidence.
  EXPECT_EQ(ranked[0].id, "a003");
  EXPECT_EQ(ranked[0].priority_score, 100);
  EXPECT_EQ(ranked[0].priority_tier, "high");
  EXPECT_EQ(ranked[0].priority_reasons, (std::vector<std::string>{"primary_official_source", "source_rank_1",
                                                                   "protected_evidence", "high_resolution"}));
  EXPECT_EQ(ranked[1].id, "a002");  // 83: a brand keeps its points when small
  EXPECT_EQ(ranked[2].id, "a004");  // equal score and pixels: the smaller id
  EXPECT_EQ(ranked[3].id, "a005");
  // The smallest id comes last here: the score is compared before the id.
  EXPECT_EQ(ranked[4].id, "a001");
  EXPECT_EQ(ranked[4].priority_score, 50);
  EXPECT_EQ(ranked[4].priority_reasons.back(), "too_small");
  // Ranks count from 1, so 0 is left for an asset that was not ranked, as the brief test below
  // prints it.
  EXPECT_EQ(ranked[4].priority_rank, 5u);
}

TEST(ResearchEvidence, ManifestFormsAndBrief) {
  wr::ResearchManifest manifest;
  manifest.seed_url = "https://a.example/";
  manifest.objective = "x";
  wr::ResearchFact fact;
  fact.id = "f001";
  fact.claim = "claim";
  fact.confidence = 0.84f;
  fact.verification = "single_source";
  manifest.facts.push_back(fact);
  manifest.verification.status = "official_only";
  manifest.verification.confidence = 0.84f;
  wr::ResearchAsset asset;
  asset.id = "a001";
  manifest.assets.push_back(asset);
  const std::string text = oxv::json::pretty(wr::to_json(manifest, wr::JsonForm::text));
  // The comma in the needle matters: it proves the number ends after 0.84 and has no float digits
  // behind it.
  EXPECT_NE(text.find("\"confidence\": 0.84,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"render_mode\": \"auto\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // The value form widens the float to a double, so 0.84f shows as 0.8399999737739563; the text
  // form above keeps the short number.
  const std::string value = oxv::json::compact(wr::to_json(manifest, wr::JsonForm::value));
  EXPECT_NE(value.find("0.8399999737739563"), std::string::npos) << value;

  std::vector<wr::PageText> pages{ev_page("p001", "https://a.example/", "primary", 2, std::string(20000, 'x')),
                                  ev_page("p002", "https://a.example/b", "primary", 2, "short")};
  // The ids run from p013 to p022. Ten pages of 8000 characters push the brief past its total
  // limit, which the truncation check below needs.
  for (int i = 3; i <= 12; ++i) pages.push_back(ev_page("p0" + std::to_string(10 + i), "https://a.example/c", "primary", 2, std::string(8000, 'y')));
  manifest.pages.clear();
  for (const auto& p : pages) manifest.pages.push_back(p.page);
  const std::string brief = wr::build_brief(manifest, pages);
  // Pins the section order and the line layout. The fields this test leaves unset print as empty
  // text or zeros, such as "rank 0" and "0x0".
  EXPECT_TRUE(brief.starts_with("# Website research\n\nSeed: https://a.example/\nObjective: x\nVerification: official_only "
                                "(confidence 0.84, 0 origins)\n\n## Verified facts\n- f001 | confidence 0.84 | single_source | claim\n  source_refs: \n\n## Downloaded assets\n- rank 0 | a001 |  score=0 role= | 0x0 |  |  | \n\n## Pages\n\n### p001 \n"))
      << brief.substr(0, 600);
  // A single page contributes at most 8000 characters of the 20000 in its text.
  EXPECT_EQ(brief.find(std::string(8001, 'x')), std::string::npos);
  // A section without entries is left out together with its heading.
  EXPECT_EQ(brief.find("## Source conflicts"), std::string::npos);
  EXPECT_TRUE(brief.ends_with("\n[research brief truncated; read page files for more]\n"));
  EXPECT_EQ(brief.find("### p022"), std::string::npos);  // after the cut
}

}  // namespace

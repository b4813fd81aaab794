// Page quality facts: when a page needs a change, how review verdicts merge into the pages (malformed
// entries skipped, later entries replacing earlier ones) and the records' JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "office_engine/ppt_quality.h"

namespace {

namespace pq = office_engine::ppt_quality;

// Only the page number is set. The other members keep their defaults, so a test states just the
// fields its result depends on.
pq::PageFacts pq_page(std::uint64_t page) {
  pq::PageFacts facts;
  facts.page = page;
  return facts;
}

// Bad text is reported by a non-fatal check and yields a default Json, because gtest's ASSERT
// macros need a function that returns void.
oxv::Json pq_json(std::string_view text) {
  auto parsed = oxv::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : oxv::Json();
}

// One deterministic issue is enough, even beside a "pass" verdict. Otherwise the verdict must
// differ from exactly "pass" (so "Pass" asks for a change), the severity must be exactly "medium"
// or "high" ("High" and " high" do not count), and a list holding only render_font_missing is
// ignored. An empty issue list still asks for a change, as the medium row shows.
TEST(PptQuality, NeedsChange) {
  struct Case {
    std::vector<std::string> deterministic;
    std::optional<pq::PageInspection> inspection;
    bool needs_change;
  } cases[] = {
      {{}, std::nullopt, false},
      {{"title_missing"}, std::nullopt, true},
      {{"title_missing"}, pq::PageInspection{"pass", "low", {}, {}, {}}, true},
      {{}, pq::PageInspection{"fail", "low", {"text_overflow"}, {}, {}}, false},
      {{}, pq::PageInspection{"fail", "High", {"text_overflow"}, {}, {}}, false},
      {{}, pq::PageInspection{"fail", " high", {"text_overflow"}, {}, {}}, false},
      {{}, pq::PageInspection{"fail", "medium", {}, {}, {}}, true},
      {{}, pq::PageInspection{"warn", "high", {"misaligned"}, {}, {}}, true},
      {{}, pq::PageInspection{"fail", "high", {"render_font_missing"}, {}, {}}, false},
      {{}, pq::PageInspection{"fail", "high", {"render_font_missing", "text_overflow"}, {}, {}}, true},
      {{}, pq::PageInspection{"pass", "high", {"text_overflow"}, {}, {}}, false},
      {{}, pq::PageInspection{"Pass", "high", {"text_overflow"}, {}, {}}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    pq::PageFacts facts = pq_page(1);
    facts.deterministic_issues = cases[i].deterministic;
    facts.inspection = cases[i].inspection;
    // The rows have no names, so a failure prints the index from 0: "case 8" is the row with
    // render_font_missing alone.
    EXPECT_EQ(facts.needs_change(), cases[i].needs_change) << "case " << i;
  }
}

TEST(PptQuality, ApplyInspectionMergesByPage) {
  pq::DeckFacts deck;
  for (std::uint64_t page : {1, 2, 3, 2}) deck.pages.push_back(pq_page(page));
  deck.pages[3].title = "second page two";

  // Only an array is taken. A lone object that would be a valid entry applies nothing, and neither
  // does a string whose text happens to be "[]".
  EXPECT_EQ(pq::apply_inspection(deck, pq_json(R"({"page":1,"verdict":"fail"})")), 0u);
  EXPECT_EQ(pq::apply_inspection(deck, pq_json(R"("[]")")), 0u);
  EXPECT_FALSE(deck.pages[0].inspection.has_value());

  const auto applied = pq::apply_inspection(deck, pq_json(R"([
    {"page": 3},
    {"page": 2, "verdict": "fail", "severity": "high", "issues": ["text_overflow"]},
    {"page": 2, "verdict": "warn", "severity": "medium", "issues": ["misaligned", 7, null, "crowded_text"],
     "fix_hint": "对齐", "confidence": 1},
    {"page": 2.0, "verdict": "fail"},
    {"page": "1", "verdict": "fail"},
    {"page": -1, "verdict": "fail"},
    {"page": 9, "verdict": "fail"},
    {"verdict": "fail"},
    "page 1",
    {"page": 1, "verdict": 5, "severity": ["x"], "issues": "text_overflow", "fix_hint": 3, "confidence": "0.5"}
  ])"));
  // The count is of accepted entries, not of distinct pages: one for page 3, two for page 2 and
  // one for page 1. A page number given as 2.0, "1" or -1 is refused, and 9 matches no page.
  EXPECT_EQ(applied, 4u);

  ASSERT_TRUE(deck.pages[2].inspection.has_value());
  EXPECT_EQ(oxv::json::compact(pq::to_json(*deck.pages[2].inspection)),
            R"({"verdict":"pass","severity":"low","issues":[],"fix_hint":null,"confidence":null})");
  ASSERT_TRUE(deck.pages[1].inspection.has_value());
  // The later entry replaces the earlier one whole, so "text_overflow" is gone. Inside the list 7
  // and null are dropped and the strings keep their order; the integer confidence 1 is written as
  // 1.0.
  EXPECT_EQ(oxv::json::compact(pq::to_json(*deck.pages[1].inspection)),
            R"({"verdict":"warn","severity":"medium","issues":["misaligned","crowded_text"],"fix_hint":"对齐","confidence":1.0})");
  // Only the first record of a page number receives the verdict.
  EXPECT_FALSE(deck.pages[3].inspection.has_value());
  ASSERT_TRUE(deck.pages[0].inspection.has_value());
  // Members of the wrong type act like absent ones, but the entry still counts as applied. The
  // string given for issues is not wrapped into a list, and "0.5" is not read as a number.
  EXPECT_EQ(oxv::json::compact(pq::to_json(*deck.pages[0].inspection)),
            R"({"verdict":"pass","severity":"low","issues":[],"fix_hint":null,"confidence":null})");
}

TEST(PptQuality, PageFactsJsonKeepsMemberOrder) {
  pq::PageFacts facts = pq_page(4);
  facts.page_type = "content";
  facts.layout_variant = "two_column";
  facts.title = "标题";
  facts.text_chars = 120;
  // JSON has no NaN or infinity, so this value and the infinite confidence below must both come
  // out as null.
  facts.min_contrast_ratio = std::numeric_limits<double>::quiet_NaN();
  facts.editable_information.body = {3, 2};
  pq::EvidenceUnitFacts unit;
  unit.kind = "metric";
  unit.source_refs = {"s1"};
  unit.confidence = std::numeric_limits<double>::infinity();
  unit.scope = "全国";
  facts.evidence_units.push_back(unit);
  facts.deterministic_issues = {"dense"};

  const oxv::Json json = pq::to_json(facts);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The whole list is compared, so a member that is added, dropped or moved in to_json fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"page", "page_type", "layout_variant", "layout_selection", "title", "subtitle",
                                            "subtitle_source", "text_chars", "paragraphs", "pictures", "charts", "tables",
                                            "expects_visual", "density", "contrast_checked", "min_contrast_ratio",
                                            "image_text_balance", "editable_information",
                                            "fact_image_without_editable_layer", "evidence_units",
                                            "deterministic_issues", "inspection"}));
  EXPECT_TRUE(json["layout_selection"].is_null());
  EXPECT_TRUE(json["min_contrast_ratio"].is_null());
  EXPECT_TRUE(json["inspection"].is_null());
  EXPECT_EQ(oxv::json::compact(json["editable_information"]),
            R"({"title":{"total":0,"editable":0},"body":{"total":3,"editable":2},"key_numbers":{"total":0,"editable":0},"chart_labels":{"total":0,"editable":0},"sources":{"total":0,"editable":0}})");
  EXPECT_EQ(oxv::json::compact(json["evidence_units"]),
            R"([{"kind":"metric","source_refs":["s1"],"scope":"全国","time_range":null,"confidence_present":false,"confidence":null,"verification":null,"unresolved_conflict":false}])");
}

}  // namespace

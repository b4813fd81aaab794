// Design contract reports: warnings by default, errors only under an explicit contract with the rule on,
// page records, data records with verbatim comparison, repetition runs and protected clone pages.
#include "pptx_gen/design_contract.h"

#include <gtest/gtest.h>

namespace design_contract_test {

using oxv::Json;
namespace dc = pptx_gen::design_contract;

// Flattens one issue list into strings of the form code@page:field, kept in report order, so that
// a single vector comparison pins the code, the 1-based page, the field path and the order.
std::vector<std::string> issue_tags(const Json& report, const char* list) {
  std::vector<std::string> out;
  for (const auto& i : report[list]) out.push_back(i["code"].get<std::string>() + "@" + std::to_string(i["page"].get<int>()) + ":" + i["field"].get<std::string>());
  return out;
}

TEST(DesignContract, ReportsPagesAndSeverities) {
  // Page 2 has no title and no claims, so it lacks a claim. Pages 3 to 5 count as one run although
  // page 3 spells its type with an underscore.
  const Json request = Json::parse(R"({
    "outline": [
      {"page_type": "cover", "title": "T", "claims": [{"text": "c"}]},
      {"page_type": "content"},
      {"page_type": "key_message", "title": "K", "source_refs": [" S1 "]},
      {"page_type": "key-message", "title": "K", "source_refs": [{"id": " S1 "}, {"url": " "}]},
      {"page_type": "key-message", "title": "K", "source_refs": ["a"], "layout_variant": "cards"}
    ],
    "page_ir": {"pages": [{}, {}, {}, {}, {"elements": [{"id": "c", "kind": "chart",
       "chart": {"series": [{"name": "s", "values": [1, 2, 3]}], "source_refs": ["x"],
                 "provenance": {"mode": "verbatim", "source_values": [1, 2, 4]}}}]}]}
  })");
  Json report = dc::validate(request);
  EXPECT_EQ(report["schema_version"], "oxvantis.design_contract.v1");
  EXPECT_TRUE(report["ok"]);
  EXPECT_FALSE(report["explicit_user_contract"]);
  // Nothing lands in errors without an explicit contract. The chart differs at index 2, where 3
  // stands against the declared 4, and the path names that single value. The order is not strictly
  // by kind or page: data issues of page 5 come before its repetition and layout issues.
  EXPECT_EQ(issue_tags(report, "warnings"),
            (std::vector<std::string>{"claim_source_refs_missing@1:claims[0].source_refs", "claim_missing@2:claim",
                                      "source_refs_missing@2:source_refs",
                                      "verbatim_data_mismatch@5:page_ir.elements[0].chart.series[0].values[2]",
                                      "page_type_repetition@5:page_type",
                                      "card_wall@5:layout_variant"}) );
  EXPECT_EQ(report["pages"][0]["evidence_status"], "not_required");
  // This is page 4. Blanks around the id are trimmed, and the reference whose url is only a blank
  // is dropped.
  EXPECT_EQ(report["pages"][3]["source_refs"], Json::array({"S1"}));
  EXPECT_EQ(report["pages"][4]["status"], "needs_review");
  EXPECT_EQ(report["warnings"][4]["message"], "连续 3 页使用 key-message；考虑插入结论、对比或结构页形成阅读停顿");
  // A performed comparison only sets the values against those the request itself declares, so
  // truth_verified stays false. The compared field is listed even though it did not match.
  EXPECT_EQ(oxv::json::compact(report["pages"][4]["data"][0]),
            R"({"field":"page_ir.elements[0].chart","status":"source_declared_unverified","source_refs":["x"],"truth_verified":false,"verbatim_comparison":"performed","compared_fields":["series[0].values"]})");
  std::vector<std::string> keys;
  for (auto it = report["pages"][0].begin(); it != report["pages"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"page", "page_type", "protected_clone_page", "status", "claim", "declared_claim_count",
                                            "source_refs", "evidence_status", "data", "issues", "truth_verified"}));

  Json strict = request;
  // With the limit at 2, the third key-message page exceeds it, so the error sits on page 5. Page
  // 2 also lacks source_refs, but that rule is not switched on here and gives no error.
  strict["design_contract"] = {{"explicit_user_contract", true}, {"require_claims", true}, {"max_consecutive_page_type", 2}};
  report = dc::validate(strict);
  EXPECT_FALSE(report["ok"]);
  EXPECT_EQ(issue_tags(report, "errors"), (std::vector<std::string>{"claim_missing@2:claim", "page_type_repetition@5:page_type"}));
  EXPECT_EQ(report["pages"][1]["status"], "failed");
}

TEST(DesignContract, CloneProtectionTablesAndDifferencePath) {
  const Json request = Json::parse(R"({
    "template": {"mode": "Clone"}, "template_profile": {"source_slides": [{"source_index": 2, "page_type": "section"}]},
    "outline": [{"page_type": "content", "title": "a", "source_refs": ["r"]}, {"page_type": "content", "title": "b", "source_refs": ["r"]},
                {"page_type": "content", "source_slide": 2}, {"page_type": "content", "title": "c", "source_refs": ["r"],
                 "table": {"data": {"cols": ["a"], "rows": [[1]]}, "source_refs": ["t"], "provenance": {"mode": "verbatim", "source_data": {"cols": ["a"]}}}}]
  })");
  // Page 3 points at source slide 2, which the profile lists, so it is protected and its lack of a
  // title and sources raises nothing. The table on page 4 declares source_data without rows, which
  // leaves nothing to compare.
  const Json report = dc::validate(request);
  EXPECT_EQ(issue_tags(report, "warnings"), (std::vector<std::string>{"verbatim_source_values_missing@4:outline.table.provenance"}));
  EXPECT_TRUE(report["pages"][2]["protected_clone_page"]);
  EXPECT_EQ(report["pages"][3]["data"][0]["verbatim_comparison"], "not_performed");
  // The path descends to the first unequal value: row 0 matches, then 4 against 5 gives v[1][1].
  // Arrays of different length are reported at the array itself, not at an element.
  EXPECT_EQ(dc::first_difference_path(Json::parse("[[1,2],[3,4]]"), Json::parse("[[1,2],[3,5]]"), "v"), "v[1][1]");
  EXPECT_EQ(dc::first_difference_path(Json::parse("[1,2]"), Json::parse("[1]"), "v"), "v");
  // A request that is not an object still yields a report, with an empty page list.
  EXPECT_EQ(dc::validate(Json::array())["pages"], Json::array());
}

}  // namespace design_contract_test

// Line and crowding claims held to the batch's rendered-line evidence: quoting no measured finding,
// malformed or repeated claims, regions outside the page, explicit-break notes without a matching slot,
// and style notes that try to fail a page.
#include <gtest/gtest.h>

#include "agent/tools/inspect_deck/review_claims.h"

namespace {

namespace rc_deck = agent::tools::inspect_deck;

// Builds review replies as raw JSON text and runs them through check_review_claims together with
// one fixed evidence object. The string helpers splice their arguments in unparsed, so a test can
// plant a wrong type or a short list where a valid claim belongs. rc_json then parses both sides;
// on bad text it records a failure and hands back a default Json, so the test runs on. A large
// table ties each reply to its exact reason, and the later tests cover the error object, check
// order, list caps, evidence that is not completed and is_style_only_crowding.
oxv::Json rc_json(std::string_view text) {
  auto parsed = oxv::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : oxv::Json();
}

// Page 2 of the evidence. body_1 has two measured line findings. In body_2 the source segments and
// the rendered lines differ only in spaces (第一段文字 against 第一段 文字), so a break claim on it can hold
// only if that comparison ignores spacing. Its segment 引言 has no rendered line here. The slot
// "twice" is listed two times with equal content, which leaves a claim on it without a single
// match.
constexpr std::string_view kRcEvidence = R"({
  "schema": "oxvantis.rendered_line_evidence.v1",
  "status": "completed",
  "findings": [
    {"page": 2, "replacement_key": "body_1", "kind": "single_han_tail", "line_number": 3, "line_text": "路"},
    {"page": 2, "replacement_key": "body_1", "kind": "forbidden_line_start", "line_number": 4, "line_text": "，减少成本"}
  ],
  "verified_typography_slots": [
    {"page": 2, "replacement_key": "body_2", "explicit_line_breaks": 1, "source_text": "引言\n第一段文字\n第二段 文字",
     "lines": [{"line_number": 1, "text": "第一段 文字"}, {"line_number": 2, "text": "第二段文字"}]},
    {"page": 2, "replacement_key": "twice", "explicit_line_breaks": 1, "source_text": "甲\n乙",
     "lines": [{"line_number": 1, "text": "甲"}, {"line_number": 2, "text": "乙"}]},
    {"page": 2, "replacement_key": "twice", "explicit_line_breaks": 1, "source_text": "甲\n乙",
     "lines": [{"line_number": 1, "text": "甲"}, {"line_number": 2, "text": "乙"}]}
  ]
})";

// Repeats the first measured finding field by field, without the page: a claim takes its page from
// the entry around it.
constexpr std::string_view kRcTail = R"({"replacement_key":"body_1","kind":"single_han_tail","line_number":3,"line_text":"路"})";
constexpr std::string_view kRcBreak =
    R"({"kind":"explicit_break_style","replacement_key":"body_2","lines":[{"line_number":1,"line_text":"第一段 文字"},{"line_number":2,"line_text":"第二段文字"}]})";
// The region ends exactly on the page edge, 0.5 + 0.5 = 1, and is accepted; the one starting at
// 0.6 with width 0.5 reaches 1.1 and is refused.
constexpr std::string_view kRcDensity =
    R"({"kind":"visual_density","region":[0.5,0.5,0.5,0.5],"visible_text":"正文","observation":"五行挤在一起"})";

// One entry on page 2 with the given verdict, severity, issues and claim lists (raw JSON, "" = absent).
std::string rc_entry(std::string_view verdict, std::string_view severity, std::string_view issues,
                     std::string_view lines, std::string_view crowding = "") {
  // The issues text goes in without quotes, so callers pass a whole JSON array. The page is fixed
  // at 2, to agree with the evidence.
  std::string out = R"({"page":2,"verdict":")" + std::string(verdict) + R"(","severity":")" + std::string(severity) +
                    R"(","issues":)" + std::string(issues);
  // An empty argument and "[]" are different cases: "[]" writes an empty list, which a passing
  // page may have, while "" leaves the key out and gives line_findings_array_required.
  if (!lines.empty()) out += R"(,"line_findings":)" + std::string(lines);
  if (!crowding.empty()) out += R"(,"crowding_findings":)" + std::string(crowding);
  return out + "}";
}

// Joins the items without checking them, so a bare string or an object with missing fields can
// stand in the list.
std::string rc_list(std::initializer_list<std::string_view> items) {
  std::string out = "[";
  // The opening bracket makes the length 1 before the first item, so a comma is written only from
  // the second item on.
  for (const auto item : items) out += (out.size() > 1 ? "," : "") + std::string(item);
  return out + "]";
}

// The region is raw JSON, which lets a case pass three numbers or a quoted one; the visible text
// is placed inside quotes and must need no escaping.
std::string rc_density(std::string_view region, std::string_view visible = "正文") {
  return R"({"kind":"visual_density","region":)" + std::string(region) + R"(,"visible_text":")" + std::string(visible) +
         R"(","observation":"过密"})";
}

// The defaults give a claim that holds, so a case changes only the part it tests. The numbers are
// plain ints; the case with 18446744073709551615 is written out by hand because an int cannot hold
// it. That value plus one wraps to 0 in 64-bit unsigned arithmetic, so the pair
// (18446744073709551615, 0) would look adjacent to a bare "first + 1 == second" test.
std::string rc_break(int first, int second, std::string_view key = "body_2", std::string_view a = "第一段 文字",
                     std::string_view b = "第二段文字") {
  return R"({"kind":"explicit_break_style","replacement_key":")" + std::string(key) + R"(","lines":[{"line_number":)" +
         std::to_string(first) + R"(,"line_text":")" + std::string(a) + R"("},{"line_number":)" + std::to_string(second) +
         R"(,"line_text":")" + std::string(b) + R"("}]})";
}

// Each row is one reply with a single entry. Two line claims with the same key, kind and line
// number are duplicates even when their texts differ, and that is reported before the missing
// match: 道 alone gives no_matching_current_rendered_line_finding, but after kRcTail it gives
// duplicate_line_finding. A line number must be a JSON integer, so 3.0 is refused although it
// equals 3. Crowding claims count as duplicates only with the same key order.
TEST(InspectDeckReviewClaims, ClaimsAreHeldToTheEvidence) {
  const std::string crowded = R"(["crowded_text"])";
  struct Case {
    std::string reply;
    // Compared as a whole string, so renaming a reason in the checker breaks its rows here.
    std::string reason;  // "" when every claim holds
    // True when the error carries no claim: a list that is missing or of the wrong type has no
    // item to quote, and the rules on a whole entry, such as style_only_crowding_not_actionable,
    // quote none either. Rows that fault one item set it to false.
    bool claim_is_null = true;
  } cases[] = {
      {"[" + rc_entry("pass", "low", "[]", "[]") + "]", ""},
      {"[" + rc_entry("pass", "low", "[]", "") + "]", "line_findings_array_required"},
      {"[" + rc_entry("pass", "low", "[]", "{}") + "]", "line_findings_array_required"},
      {"[" + rc_entry("warn", "medium", crowded, rc_list({kRcTail})) + "]", ""},
      {"[" + rc_entry("warn", "medium", crowded, rc_list({R"("路")"})) + "]", "invalid_line_finding_fields", false},
      {"[" + rc_entry("warn", "medium", crowded,
                      rc_list({R"({"replacement_key":"body_1","kind":"orphan","line_number":3,"line_text":"路"})"})) + "]",
       "invalid_line_finding_fields", false},
      {"[" + rc_entry("warn", "medium", crowded,
                      rc_list({R"({"replacement_key":"body_1","kind":"single_han_tail","line_number":"3","line_text":"路"})"})) +
           "]",
       "invalid_line_finding_fields", false},
      {"[" + rc_entry("warn", "medium", crowded,
                      rc_list({kRcTail, R"({"replacement_key":"body_1","kind":"single_han_tail","line_number":3,"line_text":"道"})"})) +
           "]",
       "duplicate_line_finding", false},
      // Quoting a finding that the rendering never measured.
      {"[" + rc_entry("warn", "medium", crowded,
                      rc_list({R"({"replacement_key":"body_1","kind":"single_han_tail","line_number":3,"line_text":"道"})"})) +
           "]",
       "no_matching_current_rendered_line_finding", false},
      {"[" + rc_entry("warn", "medium", crowded,
                      rc_list({R"({"replacement_key":"body_1","kind":"single_han_tail","line_number":3.0,"line_text":"路"})"})) +
           "]",
       "invalid_line_finding_fields", false},
      {"[" + rc_entry("warn", "medium", R"(["misaligned"])", rc_list({kRcTail})) + "]",
       "line_finding_requires_nonpass_crowded_text", false},
      {"[" + rc_entry("warn", "medium", crowded, "[]") + "]", "crowding_findings_required"},
      {"[" + rc_entry("warn", "medium", crowded, "[]", "[]") + "]", "crowding_findings_required"},
      {"[" + rc_entry("warn", "medium", crowded, "[]", "{}") + "]", "crowding_findings_array_required"},
      {"[" + rc_entry("warn", "medium", R"(["misaligned"])", "[]", rc_list({kRcDensity})) + "]",
       "crowding_finding_requires_nonpass_crowded_text"},
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({kRcDensity})) + "]", ""},
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({rc_density("[0.6,0,0.5,0.2]")})) + "]",
       "invalid_visual_density_observation", false},
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({rc_density("[0.1,0.1,0,0.2]")})) + "]",
       "invalid_visual_density_observation", false},
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({rc_density("[0.1,0.1,0.2]")})) + "]",
       "invalid_visual_density_observation", false},
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({rc_density("[0.1,\"0.1\",0.2,0.2]")})) + "]",
       "invalid_visual_density_observation", false},
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({rc_density("[0.1,0.1,0.2,0.2]", "   ")})) + "]",
       "invalid_visual_density_observation", false},
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({kRcDensity, kRcDensity})) + "]",
       "duplicate_crowding_finding", false},
      // The same texts with the keys in another order are two findings.
      {"[" + rc_entry("warn", "medium", crowded, "[]",
                      rc_list({kRcDensity,
                               R"({"region":[0.5,0.5,0.5,0.5],"kind":"visual_density","visible_text":"正文","observation":"五行挤在一起"})"})) +
           "]",
       ""},
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({R"({"kind":"other"})"})) + "]", "unknown_crowding_kind", false},
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({R"({"kind":3})"})) + "]", "unknown_crowding_kind", false},
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({R"("visual_density")"})) + "]", "unknown_crowding_kind", false},
      // Explicit-break notes: adjacent lines from 1, a single matching slot, adjacent source segments.
      {"[" + rc_entry("warn", "low", crowded, "[]", rc_list({kRcBreak})) + "]", ""},
      {"[" + rc_entry("warn", "low", crowded, "[]", rc_list({rc_break(1, 2, "body_2", "第一段文字", "第二段文字")})) + "]",
       "no_matching_current_explicit_break", false},
      {"[" + rc_entry("warn", "low", crowded, "[]", rc_list({rc_break(3, 5)})) + "]", "no_matching_current_explicit_break", false},
      {"[" + rc_entry("warn", "low", crowded, "[]", rc_list({rc_break(0, 1)})) + "]", "no_matching_current_explicit_break", false},
      {"[" + rc_entry("warn", "low", crowded, "[]",
                      rc_list({R"({"kind":"explicit_break_style","replacement_key":"body_2","lines":[{"line_number":18446744073709551615,"line_text":"第一段 文字"},{"line_number":0,"line_text":"第二段文字"}]})"})) +
           "]",
       "no_matching_current_explicit_break", false},
      {"[" + rc_entry("warn", "low", crowded, "[]", rc_list({rc_break(1, 2, "twice", "甲", "乙")})) + "]",
       "no_matching_current_explicit_break", false},
      {"[" + rc_entry("warn", "low", crowded, "[]", rc_list({rc_break(1, 2, "body_2", "引言", "第一段 文字")})) + "]",
       "no_matching_current_explicit_break", false},
      {"[" + rc_entry("warn", "low", crowded, "[]", rc_list({rc_break(1, 2, "body_2", "第一段 文字", "第二段")})) + "]",
       "no_matching_current_explicit_break", false},
      {"[" + rc_entry("warn", "low", crowded, "[]", rc_list({rc_break(1, 2, "body_9")})) + "]",
       "no_matching_current_explicit_break", false},
      // A style note alone may not fail a page or ask for an edit; another issue lifts that rule.
      {"[" + rc_entry("warn", "medium", crowded, "[]", rc_list({kRcBreak})) + "]", "style_only_crowding_not_actionable"},
      {"[" + rc_entry("fail", "low", crowded, "[]", rc_list({kRcBreak})) + "]", "style_only_crowding_not_actionable"},
      {"[" + rc_entry("warn", "medium", R"(["crowded_text","render_font_missing"])", "[]", rc_list({kRcBreak})) + "]",
       "style_only_crowding_not_actionable"},
      {"[" + rc_entry("warn", "medium", R"(["crowded_text","low_contrast"])", "[]", rc_list({kRcBreak})) + "]", ""},
  };
  // Parsed once and shared by every row, so the rows differ only in the reply.
  const auto evidence = rc_json(kRcEvidence);
  for (const auto& c : cases) {
    const auto reply = rc_json(c.reply);
    const auto error = rc_deck::check_review_claims(reply, evidence);
    if (c.reason.empty()) {
      // The message, with its *error, is evaluated only when the expectation fails, which is when
      // error holds a value.
      EXPECT_FALSE(error.has_value()) << c.reply << "\n" << oxv::json::compact(*error);
      // The checks below read the error object, which an accepted reply does not have.
      continue;
    }
    // Fatal, because the next lines dereference error; the remaining rows are then not run.
    ASSERT_TRUE(error.has_value()) << c.reply;
    // The error code is derived from the reason's wording: duplicate_line_finding contains
    // "line_finding", crowding_findings_required does not. A new crowding reason containing that
    // text would be expected under the wrong code here.
    const bool line_reason = c.reason.find("line_finding") != std::string::npos;
    EXPECT_EQ((*error)["error"], line_reason ? "rendered_line_claim_invalid" : "crowding_claim_invalid") << c.reply;
    // The page is the one named in the faulty entry, not the entry's position in the reply, which
    // is 0 here.
    EXPECT_EQ((*error)["page"], 2) << c.reply;
    EXPECT_EQ((*error)["reason"], c.reason) << c.reply;
    EXPECT_EQ((*error)["claim"].is_null(), c.claim_is_null) << c.reply;
  }
}

// Compares serialized text because key order matters: error, page, reason, claim. The claim comes
// back with its own keys in their order and its numbers as written, so the region's 0 stays 0.
TEST(InspectDeckReviewClaims, ErrorObjectsKeepTheirKeyOrderAndQuoteTheClaim) {
  const auto evidence = rc_json(kRcEvidence);
  const auto error = rc_deck::check_review_claims(
      rc_json("[" + rc_entry("warn", "medium", R"(["crowded_text"])", "[]", rc_list({rc_density("[0.6,0,0.5,0.2]")})) + "]"),
      evidence);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(oxv::json::compact(*error),
            R"({"error":"crowding_claim_invalid","page":2,"reason":"invalid_visual_density_observation","claim":{"kind":"visual_density","region":[0.6,0,0.5,0.2],"visible_text":"正文","observation":"过密"}})");
  // With no claim to quote, the key is still present and holds null, so a reader of the error
  // finds the same four keys in both shapes.
  EXPECT_EQ(oxv::json::compact(rc_deck::rendered_line_claim_error(oxv::Json(7), "too_many_line_findings", nullptr)),
            R"({"error":"rendered_line_claim_invalid","page":7,"reason":"too_many_line_findings","claim":null})");
}

// Entries are not judged one after the other in full: the line checks cover the whole reply before
// a crowding fault is reported.
TEST(InspectDeckReviewClaims, LineFaultsComeFirstAndCapsApply) {
  const auto evidence = rc_json(kRcEvidence);
  // The crowding fault sits in the first entry, the line fault in the second: the line fault wins.
  const std::string first = rc_entry("warn", "medium", R"(["crowded_text"])", "[]", "[]");
  // This entry has no line_findings key, which is a line fault even on a passing page.
  std::string second = rc_entry("pass", "low", "[]", "");
  // The 8 characters replaced are exactly "page":2 with its quotes. A different page number shows
  // which of the two entries the error came from.
  second.replace(second.find("\"page\":2"), 8, "\"page\":3");
  auto error = rc_deck::check_review_claims(rc_json("[" + first + "," + second + "]"), evidence);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["reason"], "line_findings_array_required");
  EXPECT_EQ((*error)["page"], 3);

  // 64 measured findings are accepted; 65 fail before any item is looked at.
  oxv::Json many_evidence = rc_json(R"({"status":"completed","findings":[]})");
  oxv::Json claims = oxv::Json::array();
  for (int i = 1; i <= 65; ++i) {
    // The line number changes with i, so no two claims are duplicates and only their count can be
    // at fault.
    oxv::Json finding = {{"replacement_key", "k"}, {"kind", "single_han_tail"}, {"line_number", i}, {"line_text", "字"}};
    claims.push_back(finding);
    // The page is added after the claim was stored: evidence findings carry their own page, claims
    // do not.
    finding["page"] = 2;
    many_evidence["findings"].push_back(finding);
  }
  // There is no crowding list here; line claims that match are enough to support crowded_text.
  oxv::Json entry = rc_json(rc_entry("fail", "high", R"(["crowded_text"])", "[]"));
  entry["line_findings"] = claims;
  // value_or(nullptr) turns a missing error into a JSON null, so an accepted reply shows up as a
  // failed comparison and not as a read of an empty optional.
  EXPECT_EQ(rc_deck::check_review_claims(oxv::Json::array({entry}), many_evidence).value_or(nullptr)["reason"],
            "too_many_line_findings");
  // Drops claim 65 and leaves 64. The evidence keeps all 65 findings, so the pass below also shows
  // that a measured finding need not be quoted.
  claims.erase(claims.size() - 1);
  entry["line_findings"] = claims;
  EXPECT_FALSE(rc_deck::check_review_claims(oxv::Json::array({entry}), many_evidence).has_value());

  oxv::Json crowded = rc_json(rc_entry("warn", "medium", R"(["crowded_text"])", "[]"));
  crowded["crowding_findings"] = oxv::Json::array();
  // The visible texts run from "0" to "32", so the 33 items differ and none can be refused as a
  // duplicate.
  for (int i = 0; i < 33; ++i) crowded["crowding_findings"].push_back(rc_json(rc_density("[0.1,0.1,0.2,0.2]", std::to_string(i))));
  EXPECT_EQ(rc_deck::check_review_claims(oxv::Json::array({crowded}), evidence).value_or(nullptr)["reason"],
            "too_many_crowding_findings");
}

TEST(InspectDeckReviewClaims, EvidenceNotCompletedRefusesQuotedClaimsOnly) {
  auto evidence = rc_json(kRcEvidence);
  // Only the status changes. The findings and slots stay in place and would match, so the refusals
  // below come from the status alone.
  evidence["status"] = "skipped";
  const std::string crowded = R"(["crowded_text"])";
  EXPECT_EQ(rc_deck::check_review_claims(rc_json("[" + rc_entry("warn", "medium", crowded, rc_list({kRcTail})) + "]"), evidence)
                .value_or(nullptr)["reason"],
            "no_matching_current_rendered_line_finding");
  EXPECT_EQ(rc_deck::check_review_claims(rc_json("[" + rc_entry("warn", "low", crowded, "[]", rc_list({kRcBreak})) + "]"), evidence)
                .value_or(nullptr)["reason"],
            "no_matching_current_explicit_break");
  // A density note describes a region and quotes no measured line, so it holds without completed
  // evidence.
  EXPECT_FALSE(rc_deck::check_review_claims(rc_json("[" + rc_entry("warn", "medium", crowded, "[]", rc_list({kRcDensity})) + "]"),
                                            evidence)
                   .has_value());
  // A reply that is an object instead of an array yields no error from this check.
  EXPECT_FALSE(rc_deck::check_review_claims(rc_json("{}"), evidence).has_value());
}

// The answer is true only when line_findings is present and empty and the crowding list has at
// least one item, all of them explicit_break_style. One density note beside the break note makes
// it false, and so does a missing line_findings key. The raw entries have no verdict, severity or
// issues, so the answer does not depend on them. A non-empty rendered_text_findings array makes it
// false, but an object under that key is ignored.
TEST(InspectDeckReviewClaims, StyleOnlyCrowding) {
  struct Case {
    std::string entry;
    bool style_only;
  } cases[] = {
      {rc_entry("warn", "low", R"(["crowded_text"])", "[]", rc_list({kRcBreak})), true},
      {rc_entry("warn", "low", R"(["crowded_text"])", "[]", rc_list({kRcBreak, kRcDensity})), false},
      {rc_entry("warn", "low", R"(["crowded_text"])", rc_list({kRcTail}), rc_list({kRcBreak})), false},
      {rc_entry("warn", "low", R"(["crowded_text"])", "", rc_list({kRcBreak})), false},
      {rc_entry("warn", "low", R"(["crowded_text"])", "[]", "[]"), false},
      {rc_entry("warn", "low", R"(["crowded_text"])", "[]"), false},
      {R"({"line_findings":[],"crowding_findings":[)" + std::string(kRcBreak) + R"(],"rendered_text_findings":[{}]})", false},
      {R"({"line_findings":[],"crowding_findings":[)" + std::string(kRcBreak) + R"(],"rendered_text_findings":[]})", true},
      {R"({"line_findings":[],"crowding_findings":[)" + std::string(kRcBreak) + R"(],"rendered_text_findings":{"a":1}})", true},
      {R"("text")", false},
  };
  // The last row parses to a plain JSON string, so the function must answer false for something
  // that is no object at all.
  for (const auto& c : cases) EXPECT_EQ(rc_deck::is_style_only_crowding(rc_json(c.entry)), c.style_only) << c.entry;
}

}  // namespace

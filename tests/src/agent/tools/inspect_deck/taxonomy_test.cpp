// The embedded issue taxonomy and the verdict reply check: malformed replies of every kind (objects,
// strings, fractional or quoted pages, repeated issues, bad confidences) give the exact error object and
// never a crash.
#include <gtest/gtest.h>

#include <vector>

#include "agent/tools/inspect_deck/taxonomy.h"
#include "common/runtime.h"

namespace {

namespace tx_deck = agent::tools::inspect_deck;

// A parse failure is recorded without stopping the test: the helper returns a value, so it can't
// use the ASSERT macros, which return void. The caller then goes on with a default Json, and the
// failing text is printed to identify the row.
oxv::Json tx_json(std::string_view text) {
  auto parsed = oxv::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : oxv::Json();
}

TEST(InspectDeckTaxonomy, EmbeddedDocumentParsesOnceInStoredOrder) {
  // This reference is kept to the end of the test, where its address is compared with what the
  // reader threads get.
  const auto& taxonomy = tx_deck::visual_qa_taxonomy();
  EXPECT_EQ(taxonomy.schema_version, 1u);
  EXPECT_EQ(taxonomy.taxonomy_id, "oxvantis.visual_qa.issue.v1");
  EXPECT_EQ(taxonomy.verdicts, (std::vector<std::string>{"pass", "warn", "fail"}));
  EXPECT_EQ(taxonomy.severities, (std::vector<std::string>{"low", "medium", "high"}));
  std::vector<std::string> ids;
  for (const auto& issue : taxonomy.issues) ids.push_back(issue.id);
  // Vector equality pins the order as well as the set, so an added, dropped or swapped id fails
  // here. The checks by position below lean on it: index 0 is text_overflow, 13 is
  // image_distortion and 14 is render_font_missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"text_overflow", "content_clipped", "element_out_of_bounds",
                                           "title_subtitle_overlap", "unexpected_overlap", "crowded_text",
                                           "excess_whitespace", "low_contrast", "misaligned", "visual_imbalance",
                                           "weak_spatial_anchor", "blueprint_inconsistency", "chart_unreadable",
                                           "image_distortion", "render_font_missing"}));
  EXPECT_EQ(taxonomy.issues[0].label_zh, "文字溢出");
  EXPECT_EQ(taxonomy.issues[0].definition_zh, "文字超出文本框、被截断或被省略到影响阅读；不要把正常换行记为缺陷。");

  // The document keeps the keys the parsed form skips.
  const auto document = tx_json(tx_deck::kVisualQaTaxonomyJson);
  // Comparing compact text checks the order of the entries too, with no whitespace to allow for.
  EXPECT_EQ(oxv::json::compact(document["actionable_severities"]), R"(["medium","high"])");
  EXPECT_EQ(document["issues"][14]["category"], "render_environment");
  EXPECT_EQ(document["issues"][14]["actionable"], false);
  // Entry 13 is the counterpart of entry 14: checking a true and a false flag rules out a document
  // where the flag has the same value throughout.
  EXPECT_EQ(document["issues"][13]["actionable"], true);

  // Concurrent first callers share one value.
  std::vector<oxv::runtime::JoinHandle<const tx_deck::VisualQaTaxonomy*>> threads;
  for (int i = 0; i < 4; ++i)
    threads.push_back(oxv::runtime::spawn_named("taxonomy-reader", [] { return &tx_deck::visual_qa_taxonomy(); }));
  // Each join yields either the thread's result or an error, so the ASSERT has to come before the
  // dereference. It also prints the error if the thread failed.
  for (auto& thread : threads) {
    const auto seen = thread.join();
    ASSERT_TRUE(seen.has_value()) << seen.error();
    // Addresses are compared, not contents, so a caller that received an equal but separate copy
    // of the taxonomy would fail.
    EXPECT_EQ(*seen, &taxonomy);
  }
}

TEST(InspectDeckTaxonomy, LoaderRequiresFieldsRefusesRepeatsSkipsOthers) {
  // The smallest issue the loader accepts: these three strings and nothing else. A row below
  // leaves out definition_zh and must be refused.
  const std::string base_issue = R"({"id":"a","label_zh":"甲","definition_zh":"定义"})";
  // The first row is the accepted one, with an unknown key "extra" that must be skipped. The
  // refused rows cover a repeated key, a missing or negative schema_version, a number among the
  // severities, an issue without its definition, no issues key, a top level that is an array, and
  // text that ends too early.
  struct Case {
    std::string document;
    bool ok;
  } cases[] = {
      {R"({"schema_version":2,"taxonomy_id":"t","severities":["s"],"verdicts":["v"],"extra":1,"issues":[)" + base_issue + "]}", true},
      {R"({"schema_version":2,"schema_version":2,"taxonomy_id":"t","severities":[],"verdicts":[],"issues":[]})", false},
      {R"({"taxonomy_id":"t","severities":[],"verdicts":[],"issues":[]})", false},
      {R"({"schema_version":-1,"taxonomy_id":"t","severities":[],"verdicts":[],"issues":[]})", false},
      {R"({"schema_version":1,"taxonomy_id":"t","severities":[1],"verdicts":[],"issues":[]})", false},
      {R"({"schema_version":1,"taxonomy_id":"t","severities":[],"verdicts":[],"issues":[{"id":"a","label_zh":"甲"}]})", false},
      {R"({"schema_version":1,"taxonomy_id":"t","severities":[],"verdicts":[]})", false},
      {"[]", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    const auto loaded = tx_deck::load_visual_qa_taxonomy(c.document);
    // EXPECT lets the remaining rows run after a mismatch, and the printed document tells which
    // row it was.
    EXPECT_EQ(loaded.has_value(), c.ok) << c.document;
  }
  // The accepted row is loaded again to look at its values. It must stay first in the table,
  // because it is picked by index.
  const auto loaded = tx_deck::load_visual_qa_taxonomy(cases[0].document);
  ASSERT_TRUE(loaded.has_value());
  // The embedded document has version 1, so reading 2 here shows that the value comes from the
  // text passed in and that the loader isn't tied to version 1.
  EXPECT_EQ(loaded->schema_version, 2u);
  // The checked at() throws on an empty issue list, where operator[] would be undefined behaviour.
  EXPECT_EQ(loaded->issues.at(0).definition_zh, "定义");
}

TEST(InspectDeckTaxonomy, VerdictRepliesGiveExactErrorObjects) {
  // A valid entry for page N, spliced into the cases.
  auto ok = [](int page) {
    // The page is written as a bare integer, so ok(0) yields "page":0, which is well formed but
    // outside the deck. Rows that need a quoted, fractional or negative page spell out their own
    // entry.
    return R"({"page":)" + std::to_string(page) + R"(,"verdict":"pass","severity":"low","issues":[]})";
  };
  // The rows also fix which error wins. Entry checks run before page coverage, so page 2.0 with
  // verdict "PASS" reports the verdict. An item_index is the zero-based position in the reply: the
  // string "page 2" after one valid entry is item 1. Confidence may be absent and includes both 0
  // and 1, but an explicit null is refused.
  struct Case {
    // This has to be valid JSON in every row, since it is parsed before the check. The reply "[]"
    // in quotes is a JSON string that merely looks like an array, and must be refused as one.
    std::string reply;
    // Zero-based slide indexes, while replies and errors use page numbers from one: indexes {1, 2}
    // become expected_pages [2,3].
    std::vector<std::uint64_t> indexes;
    // Number of pages in the deck, which bounds a valid page separately from the expected list.
    // With index 3 and total 3, page 4 is expected and returned, so it isn't missing, yet it is
    // listed as unexpected because the deck ends at 3.
    std::uint64_t total;
    // The text is compared whole, so key order counts. In coverage errors, a page such as 2.0, "2"
    // or -1 is left out of returned_pages and counted in non_numeric_page_entries, so its slide is
    // also missing. A repeated page stays in returned_pages, as in [2,2,3], but appears once in
    // duplicate_pages.
    std::string expected;  // compact error object, "" when valid
  } cases[] = {
      {"{}", {}, 3, R"({"error":"response_not_array"})"},
      {R"("[]")", {}, 3, R"({"error":"response_not_array"})"},
      {"null", {0}, 3, R"({"error":"response_not_array"})"},
      {"[]", {}, 0, ""},
      {"[]", {2}, 5,
       R"({"error":"page_coverage_mismatch","expected_pages":[3],"returned_pages":[],"missing_pages":[3],"unexpected_pages":[],"duplicate_pages":[],"non_numeric_page_entries":0})"},
      {"[" + ok(1) + "," + ok(2) + "]", {0, 1}, 2, ""},
      {R"([{"page":2.0,"verdict":"pass","severity":"low","issues":[]}])", {1}, 3,
       R"({"error":"page_coverage_mismatch","expected_pages":[2],"returned_pages":[],"missing_pages":[2],"unexpected_pages":[],"duplicate_pages":[],"non_numeric_page_entries":1})"},
      {R"([{"page":"2","verdict":"pass","severity":"low","issues":[]}])", {1}, 3,
       R"({"error":"page_coverage_mismatch","expected_pages":[2],"returned_pages":[],"missing_pages":[2],"unexpected_pages":[],"duplicate_pages":[],"non_numeric_page_entries":1})"},
      {R"([{"page":-1,"verdict":"pass","severity":"low","issues":[]}])", {1}, 3,
       R"({"error":"page_coverage_mismatch","expected_pages":[2],"returned_pages":[],"missing_pages":[2],"unexpected_pages":[],"duplicate_pages":[],"non_numeric_page_entries":1})"},
      {R"([{"verdict":"pass","severity":"low","issues":[]}])", {0}, 3,
       R"({"error":"page_coverage_mismatch","expected_pages":[1],"returned_pages":[],"missing_pages":[1],"unexpected_pages":[],"duplicate_pages":[],"non_numeric_page_entries":1})"},
      // An entry check that fails comes before the page count.
      {R"([{"page":2.0,"verdict":"PASS","severity":"low","issues":[]}])", {1}, 3,
       R"({"error":"invalid_verdict","item_index":0,"value":"PASS"})"},
      {"[" + ok(0) + "]", {}, 3,
       R"({"error":"page_coverage_mismatch","expected_pages":[],"returned_pages":[0],"missing_pages":[],"unexpected_pages":[0],"duplicate_pages":[],"non_numeric_page_entries":0})"},
      {"[" + ok(4) + "]", {3}, 3,
       R"({"error":"page_coverage_mismatch","expected_pages":[4],"returned_pages":[4],"missing_pages":[],"unexpected_pages":[4],"duplicate_pages":[],"non_numeric_page_entries":0})"},
      {"[" + ok(2) + "," + ok(2) + "," + ok(3) + "]", {1, 2}, 5,
       R"({"error":"page_coverage_mismatch","expected_pages":[2,3],"returned_pages":[2,2,3],"missing_pages":[],"unexpected_pages":[],"duplicate_pages":[2],"non_numeric_page_entries":0})"},
      {"[" + ok(2) + "," + ok(5) + "]", {1, 2}, 5,
       R"({"error":"page_coverage_mismatch","expected_pages":[2,3],"returned_pages":[2,5],"missing_pages":[3],"unexpected_pages":[5],"duplicate_pages":[],"non_numeric_page_entries":0})"},
      {"[" + ok(1) + R"(,"page 2"])", {0, 1}, 2,
       R"({"error":"invalid_verdict_shape","item_index":1,"detail":"verdict entry must be an object"})"},
      {"[[1]]", {0}, 1, R"({"error":"invalid_verdict_shape","item_index":0,"detail":"verdict entry must be an object"})"},
      {R"([{"page":1,"severity":"low","issues":[]}])", {0}, 1, R"({"error":"invalid_verdict","item_index":0,"value":null})"},
      {R"([{"page":1,"verdict":2,"severity":"low","issues":[]}])", {0}, 1, R"({"error":"invalid_verdict","item_index":0,"value":2})"},
      {R"([{"page":1,"verdict":"pass","issues":[]}])", {0}, 1, R"({"error":"invalid_severity","item_index":0,"value":null})"},
      {R"([{"page":1,"verdict":"pass","severity":"Low","issues":[]}])", {0}, 1, R"({"error":"invalid_severity","item_index":0,"value":"Low"})"},
      {R"([{"page":1,"verdict":"pass","severity":"low"}])", {0}, 1,
       R"({"error":"invalid_issues","item_index":0,"detail":"issues must be an array"})"},
      {R"([{"page":1,"verdict":"warn","severity":"low","issues":"crowded_text"}])", {0}, 1,
       R"({"error":"invalid_issues","item_index":0,"detail":"issues must be an array"})"},
      {R"([{"page":1,"verdict":"warn","severity":"low","issues":[{"id":"crowded_text"}]}])", {0}, 1,
       R"({"error":"invalid_issue","item_index":0,"value":{"id":"crowded_text"}})"},
      {R"([{"page":1,"verdict":"warn","severity":"low","issues":["Crowded_text"]}])", {0}, 1,
       R"({"error":"unknown_issue","item_index":0,"value":"Crowded_text","taxonomy_id":"oxvantis.visual_qa.issue.v1"})"},
      {R"([{"page":1,"verdict":"warn","severity":"low","issues":["crowded_text","misaligned","crowded_text"]}])", {0}, 1,
       R"({"error":"duplicate_issue","item_index":0,"value":"crowded_text"})"},
      {R"([{"page":1,"verdict":"pass","severity":"medium","issues":[]}])", {0}, 1,
       R"({"error":"invalid_pass_verdict","item_index":0,"detail":"pass requires severity=low and no issues"})"},
      {R"([{"page":1,"verdict":"pass","severity":"low","issues":["misaligned"]}])", {0}, 1,
       R"({"error":"invalid_pass_verdict","item_index":0,"detail":"pass requires severity=low and no issues"})"},
      {R"([{"page":1,"verdict":"warn","severity":"medium","issues":[]}])", {0}, 1,
       R"({"error":"invalid_non_pass_verdict","item_index":0,"detail":"warn/fail requires at least one issue"})"},
      {R"([{"page":1,"verdict":"fail","severity":"high","issues":["misaligned"],"confidence":0}])", {0}, 1, ""},
      {R"([{"page":1,"verdict":"fail","severity":"high","issues":["misaligned"],"confidence":1}])", {0}, 1, ""},
      {R"([{"page":1,"verdict":"fail","severity":"high","issues":["misaligned"],"confidence":0.75}])", {0}, 1, ""},
      {R"([{"page":1,"verdict":"pass","severity":"low","issues":[],"confidence":null}])", {0}, 1,
       R"({"error":"invalid_confidence","item_index":0,"value":null})"},
      {R"([{"page":1,"verdict":"pass","severity":"low","issues":[],"confidence":"0.8"}])", {0}, 1,
       R"({"error":"invalid_confidence","item_index":0,"value":"0.8"})"},
      {R"([{"page":1,"verdict":"pass","severity":"low","issues":[],"confidence":1.5}])", {0}, 1,
       R"({"error":"invalid_confidence","item_index":0,"value":1.5})"},
      {R"([{"page":1,"verdict":"pass","severity":"low","issues":[],"confidence":-0.1}])", {0}, 1,
       R"({"error":"invalid_confidence","item_index":0,"value":-0.1})"},
  };
  for (const auto& c : cases) {
    // The result is empty for a valid reply and otherwise holds the error object.
    const auto error = tx_deck::validate_visual_verdicts(tx_json(c.reply), c.indexes, c.total);
    // Mapping "no error" to an empty string lets valid and refused rows share one comparison. A
    // valid reply that is refused then shows its error text in the failure message.
    EXPECT_EQ(error ? oxv::json::compact(*error) : std::string(), c.expected) << c.reply;
  }
}

}  // namespace

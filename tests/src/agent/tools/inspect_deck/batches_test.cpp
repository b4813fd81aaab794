// The pure parts of a deck review's batches: page sampling, batch planning within the budgets, the
// request's parts, the rendered-line evidence budget, reply parsing and the failure objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agent/tools/inspect_deck/batches.h"
#include "common/json.h"

namespace {

namespace idk = agent::tools::inspect_deck;
using oxv::Json;

// Reduces a plan to the page count of each batch, so an expectation shows the grouping at a
// glance. It says nothing about which pages went where.
std::vector<std::uint64_t> btest_sizes(const std::vector<std::vector<std::uint64_t>>& batches) {
  std::vector<std::uint64_t> sizes;
  for (const auto& batch : batches) sizes.push_back(batch.size());
  return sizes;
}

// Indices run from 0 and each page costs the same, so a test can make either the page count or the
// weight the limit that ends a batch.
std::vector<idk::PageCost> btest_pages(std::uint64_t count, std::uint64_t cost) {
  std::vector<idk::PageCost> pages;
  for (std::uint64_t i = 0; i < count; ++i) pages.push_back({i, cost});
  return pages;
}

// Keys come back in iteration order, and the lists they are compared with are not alphabetical.
// These checks therefore pin the order in which the keys were written, not just their presence.
std::vector<std::string> btest_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(InspectDeckBatches, SelectsPagesSpreadFromFirstToLast) {
  struct Case {
    std::uint64_t pages;
    // An absent limit and a limit of 0 differ: the first gives every page up to the cap, the
    // second still gives the first page.
    std::optional<std::uint64_t> max_pages;
    std::vector<std::uint64_t> expected;
  };
  // The expected indices match i * (pages - 1) / (n - 1) rounded to nearest, halves up. For 10
  // pages and 3 picks the middle one is 9 / 2 = 4.5, so 5; for 5 pages and 4 picks the steps 1.33
  // and 2.67 give 1 and 3.
  const std::vector<Case> cases = {
      {10, 3, {0, 5, 9}},
      {10, 1, {0}},
      {10, 0, {0}},
      {10, 2, {0, 9}},
      {4, 9, {0, 1, 2, 3}},
      {4, std::nullopt, {0, 1, 2, 3}},
      {0, 3, {}},
      {0, std::nullopt, {}},
      {5, 4, {0, 1, 3, 4}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(idk::select_pages(c.pages, c.max_pages), c.expected) << c.pages << " pages";

  // At most 60 pages are reviewed, first and last included.
  for (auto limit : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{500}}) {
    const auto many = idk::select_pages(100, limit);
    // Stops here on a wrong size, because front() and back() on an empty vector are undefined.
    ASSERT_EQ(many.size(), 60u);
    EXPECT_EQ(many.front(), 0u);
    EXPECT_EQ(many.back(), 99u);
  }
}

TEST(InspectDeckBatches, PlansBatchesByCountAndWeight) {
  // Six pages weigh 6 * (1000 + 512) = 9,072 bytes, far below the budget, so only the cap of six
  // pages ends a batch here.
  auto plain = idk::plan_batches(btest_pages(20, 1000), false);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(btest_sizes(*plain), (std::vector<std::uint64_t>{6, 6, 6, 2}));
  // Batches hold zero-based page indices in deck order, so the last one takes up at 18 after three
  // batches of six.
  EXPECT_EQ((*plain)[3], (std::vector<std::uint64_t>{18, 19}));

  // With a baseline each page brings a second image, so the cap falls to three pages, which is
  // again six images.
  auto baseline = idk::plan_batches(btest_pages(20, 1000), true);
  ASSERT_TRUE(baseline);
  EXPECT_EQ(btest_sizes(*baseline), (std::vector<std::uint64_t>{3, 3, 3, 3, 3, 3, 2}));

  // 200,000 + 512 per page: three pages fit 589,824 bytes, a fourth does not.
  auto heavy = idk::plan_batches(btest_pages(7, 200000), false);
  ASSERT_TRUE(heavy);
  // Two pages weigh 2 * 200,512 = 401,024 bytes; adding another would make 601,536, over 589,824.
  // Weight closes these batches well before the count cap does.
  EXPECT_EQ(btest_sizes(*heavy), (std::vector<std::uint64_t>{2, 2, 2, 1}));

  // A page at exactly the budget travels alone.
  auto exact = idk::plan_batches({{0, 10}, {1, 589824 - 512}, {2, 10}}, false);
  ASSERT_TRUE(exact);
  // The middle page weighs 589,312 + 512 = 589,824, so the limit is inclusive. Its two light
  // neighbours would fit together, but pages are not reordered to fill a batch.
  EXPECT_EQ(btest_sizes(*exact), (std::vector<std::uint64_t>{1, 1, 1}));

  // No pages is a valid plan with no batches, not an error.
  auto empty = idk::plan_batches({}, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // One byte more than the page above, 589,825 in all. The whole plan fails, although page 0 would
  // fit by itself.
  auto too_big = idk::plan_batches({{0, 10}, {1, 589824 - 511}}, false);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "单页或基准图对超过审校图请求预算");
  // Adding 512 to this cost would wrap around to 411 in 64 bits and pass as a tiny page, so
  // overflow has to be caught before the budget comparison and has its own message.
  auto overflow = idk::plan_batches({{0, std::numeric_limits<std::uint64_t>::max() - 100}}, false);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "审校图大小溢出");
}

TEST(InspectDeckBatches, LineEvidenceKeepsBatchPagesWithinBudget) {
  Json audit = Json::object();
  audit["status"] = "ok";
  audit["verified_slots"] = Json::array();
  audit["findings"] = Json::array();
  // Forty slots of 3,000 bytes come to 120,000, well over the 65,536-byte limit checked below, so
  // part of them must be left out.
  const std::string filler(3000, 'x');
  for (int i = 0; i < 40; ++i) {
    audit["verified_slots"].push_back(Json::object({{"page", 2}, {"replacement_key", i}, {"text", filler}}));
    // Each finding shares page and key with one slot, which lets the test see that findings follow
    // the slots that were kept.
    audit["findings"].push_back(Json::object({{"page", 2}, {"replacement_key", i}, {"kind", "break"}}));
  }
  audit["verified_slots"].push_back(Json::object({{"page", 5}, {"replacement_key", 0}}));
  // The page is a string here, not a number. This slot is neither kept nor counted as omitted, as
  // the total of 40 below shows.
  audit["verified_slots"].push_back(Json::object({{"page", "2"}, {"replacement_key", 99}}));
  audit["findings"].push_back(Json::object({{"page", 5}, {"replacement_key", 0}}));
  // The key "t" belongs to no verified slot, so a mismatch is listed without needing one.
  audit["rendered_line_mismatches"] = Json::array({Json::object({{"page", 2}, {"replacement_key", "t"}, {"kind", "text_outside_box"}}),
                                                   Json::object({{"page", 5}, {"replacement_key", "t"}})});
  audit["rendered_word_mismatches"] = Json::array({Json::object({{"page", 5}, {"shape_id", "3"}}),
                                                   Json::object({{"page", 1}, {"shape_id", "3"}, {"kind", "rendered_words_differ"}})});
  // Only the first two entries are on a page of the batch. The one on page 3 is ignored rather
  // than counted, which is why the omitted count below is 1 and not 2.
  audit["contrast_findings"] = Json::array({Json::object({{"page", 1}, {"ratio", 2.5}, {"note", filler}}),
                                            Json::object({{"page", 1}, {"ratio", 2.5}}),
                                            Json::object({{"page", 3}, {"ratio", 1.5}})});

  const Json evidence = idk::rendered_line_evidence(audit, {0, 1});
  EXPECT_EQ(btest_keys(evidence),
            (std::vector<std::string>{"schema", "status", "basis", "verified_slots", "findings", "contrast_findings",
                                      "omitted_contrast_findings", "verified_typography_slots",
                                      "omitted_typography_slots", "omitted_verified_slots", "scope",
                                      "authorizes_font_or_host_gate", "rendered_line_mismatches",
                                      "omitted_rendered_line_mismatches", "rendered_word_mismatches",
                                      "omitted_rendered_word_mismatches"}));
  EXPECT_EQ(evidence["schema"], "oxvantis.rendered_line_evidence.v1");
  EXPECT_EQ(evidence["status"], "ok");
  // The audit has no basis; the key stays in the evidence with a null value, so the shape does not
  // vary.
  EXPECT_TRUE(evidence["basis"].is_null());
  const auto kept = evidence["verified_slots"].size();
  ASSERT_GT(kept, 0u);
  // With all 40 kept nothing would have been trimmed, and the checks on omission would prove
  // nothing.
  ASSERT_LT(kept, 40u);
  // The first slots in audit order, their own findings, the rest of page 2 counted; page 5 untouched.
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(evidence["verified_slots"][i]["replacement_key"], i);
  // Findings of dropped slots are dropped too, so the model is not shown a finding without its
  // slot.
  EXPECT_EQ(evidence["findings"].size(), kept);
  EXPECT_EQ(evidence["omitted_verified_slots"], 40 - kept);
  EXPECT_LE(oxv::json::compact(evidence).size(), 65536u);
  // Each entry is weighed on its own: the large one no longer fits, the small one after it still does.
  EXPECT_EQ(evidence["contrast_findings"], Json::array({audit["contrast_findings"][1]}));
  EXPECT_EQ(evidence["omitted_contrast_findings"], 1);
  EXPECT_EQ(evidence["verified_typography_slots"], Json::array());
  EXPECT_EQ(evidence["omitted_typography_slots"], 0);
  // A box whose rendered lines are not the written ones is listed beside the exact matches, for its page only.
  EXPECT_EQ(evidence["rendered_line_mismatches"], Json::array({audit["rendered_line_mismatches"][0]}));
  EXPECT_EQ(evidence["omitted_rendered_line_mismatches"], 0);
  // So is a box whose page shows other words.
  EXPECT_EQ(evidence["rendered_word_mismatches"], Json::array({audit["rendered_word_mismatches"][1]}));
  EXPECT_EQ(evidence["omitted_rendered_word_mismatches"], 0);
  EXPECT_EQ(evidence["scope"], "only_complete_exact_text_and_geometry_matches");

  // The batch holds zero-based indices and the audit one-based pages, so index 4 selects page 5.
  // Slots of page 2 do not count as omitted for this batch.
  const Json other = idk::rendered_line_evidence(audit, {4});
  EXPECT_EQ(other["verified_slots"].size(), 1u);
  EXPECT_EQ(other["findings"].size(), 1u);
  EXPECT_EQ(other["omitted_verified_slots"], 0);
  // A null audit gives empty lists instead of failing.
  EXPECT_EQ(idk::rendered_line_evidence(Json(), {0})["verified_slots"], Json::array());
}

TEST(InspectDeckBatches, RequestCarriesPartsInOrder) {
  std::vector<idk::BatchPage> pages = {{2, "data:image/jpeg;base64,AAA", 1, "data:image/jpeg;base64,BBB"},
                                       {3, "data:image/jpeg;base64,CCC", 4, "data:image/jpeg;base64,DDD"}};
  // Page 1 is outside the batch and gets filtered out; the remaining entries keep the order of the
  // diff, 4 before 3, not the order of the batch.
  const Json diff = Json::parse(R"({"pages":[{"page":4,"ratio":0.5},{"page":1,"ratio":0.1},{"page":3,"ratio":0.2}]})");
  const Json evidence = Json::object({{"schema", "e"}});
  // The input holds plain pointers to the pages, diff and evidence, so these must outlive the
  // call.
  idk::BatchRequestInput input{.review_prompt = "PROMPT", .batch = 2, .batch_count = 5, .page_count = 9,
                               .pages = &pages, .visual_diff = &diff, .line_evidence = &evidence};
  const Json parts = idk::batch_content_parts(input);
  // Prompt, diff and evidence make three parts; each of the two pages adds four: baseline label,
  // baseline image, page label, page image.
  ASSERT_EQ(parts.size(), 11u);
  EXPECT_EQ(parts[0]["text"], "PROMPT\n这是第 2/5 批；页码仍按整份文稿的 1-based 页码返回。");
  // The full-width colon takes three bytes in UTF-8, hence the + 3. Only the JSON after the label
  // is compared.
  EXPECT_EQ(parts[1]["text"].get<std::string>().substr(parts[1]["text"].get<std::string>().find("：") + 3),
            R"([{"page":4,"ratio":0.5},{"page":3,"ratio":0.2}])");
  EXPECT_EQ(parts[2]["text"], R"(本批当前渲染的断行证据（JSON数据，未覆盖槽不能推断为通过）：{"schema":"e"})");
  EXPECT_EQ(parts[3]["text"], "第3页的基准图（源页1），不是当前成果");
  // The page index 2 is shown as page 3, while the source page number is already one-based and
  // printed as given.
  EXPECT_EQ(parts[4], Json::parse(R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBB","detail":"high"}})"));
  EXPECT_EQ(parts[5]["text"], "第 3 页（共 9 页）");
  EXPECT_EQ(parts[6]["image_url"]["url"], "data:image/jpeg;base64,AAA");
  EXPECT_EQ(parts[7]["text"], "第4页的基准图（源页4），不是当前成果");
  EXPECT_EQ(parts[10]["image_url"]["url"], "data:image/jpeg;base64,CCC");

  // Without a baseline: prompt, evidence, then label and image per page.
  std::vector<idk::BatchPage> plain = {{0, "data:x", std::nullopt, ""}};
  // A null diff leaves out its part altogether, so the count is 2 + 2 = 4.
  idk::BatchRequestInput plain_input{.review_prompt = "P", .batch = 1, .batch_count = 1, .page_count = 1,
                                     .pages = &plain, .visual_diff = nullptr, .line_evidence = &evidence};
  const Json plain_parts = idk::batch_content_parts(plain_input);
  ASSERT_EQ(plain_parts.size(), 4u);
  EXPECT_EQ(plain_parts[2]["text"], "第 1 页（共 1 页）");

  const Json body = idk::chat_request_body("model-x", plain_parts);
  EXPECT_EQ(btest_keys(body), (std::vector<std::string>{"model", "messages", "stream", "stream_options"}));
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"], plain_parts);
  EXPECT_EQ(body["stream_options"], Json::parse(R"({"include_usage":true})"));
}

TEST(InspectDeckBatches, RequestBudgetAndGatewayFailures) {
  // The budget is inclusive: a body of exactly 786,432 bytes gives no failure object, and one byte
  // more does.
  EXPECT_FALSE(idk::request_budget_failure(std::string(786432, 'a')));
  auto over = idk::request_budget_failure(std::string(786433, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ((*over)["status"], "inspection_failed");
  EXPECT_EQ((*over)["reason_code"], "request_budget_exceeded");
  EXPECT_EQ((*over)["detail"], "审校请求 786433 字节，超过 786432 字节预算");

  // The completed count is derived from the batch number: failing in batch 3 means 2 were done.
  // The visual check is still reported as not run.
  const Json gateway = idk::gateway_failure_result(3, 5, "http 502", 7);
  EXPECT_EQ(oxv::json::compact(gateway),
            R"({"status":"inspection_failed","reason_code":"inspect_deck_gateway","detail":"batch 3/5 after 2 completed batch(es): http 502","gateway_attempts":7,"visual_qa":{"status":"not_run","inspection_complete":false}})");

  EXPECT_EQ(idk::add_gateway_attempts(2, 3), 5u);
  // The attempt count saturates at the largest 32-bit value instead of wrapping.
  EXPECT_EQ(idk::add_gateway_attempts(4294967290u, 10), 4294967295u);
  // A plain 64-bit sum would wrap to 0 here, so clamping after the addition would not be enough.
  EXPECT_EQ(idk::add_gateway_attempts(1, std::numeric_limits<std::uint64_t>::max()), 4294967295u);
}

TEST(InspectDeckBatches, ProgressPayload) {
  // Progress counts the batches finished before this one, so batch 2 reports 1. Indices 6, 7 and
  // 11 become pages 7, 8 and 12 in both the message and the list.
  const Json payload = idk::tool_progress_payload("call-1", 2, 4, {6, 7, 11});
  EXPECT_EQ(oxv::json::compact(payload),
            R"({"name":"inspect_deck","tool_call_id":"call-1","stage":"visual_review","message":"视觉检查第 2/4 批（页码 7, 8, 12）","progress":1,"total":4,"batch":2,"total_batches":4,"pages":[7,8,12]})");
}

TEST(InspectDeckBatches, ParsesAndClassifiesReplies) {
  struct Case {
    std::string text;
    bool parses;
  };
  // Surrounding blanks, prose around a fence and a missing language tag are tolerated. An unclosed
  // fence is refused even though the array inside it is complete.
  const std::vector<Case> cases = {
      {R"(  [{"page":1}]  )", true},
      {"Here it is:\n```json\n[{\"page\":1}]\n```\nthanks", true},
      {"```\n[1]\n```", true},
      {"```json\n[{\"page\":1}]", false},
      {"no json here", false},
      {"```json\nnot json\n```", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(idk::parse_review_reply(c.text).has_value(), c.parses) << c.text;

  std::string long_reply;
  for (int i = 0; i < 2000; ++i) long_reply += "页";
  const Json error = idk::response_not_json_error(3, {0, 1}, long_reply);
  EXPECT_EQ(btest_keys(error), (std::vector<std::string>{"batch", "pages", "error", "raw_preview"}));
  EXPECT_EQ(error["pages"], Json::parse("[1,2]"));
  // The preview is cut at 500 characters, here 1,500 bytes. Cutting at 500 bytes would split a
  // three-byte character and leave invalid UTF-8.
  EXPECT_EQ(error["raw_preview"].get<std::string>(), long_reply.substr(0, 500 * std::string("页").size()));

  const Json evidence = idk::rendered_line_evidence(Json::object(), {0});
  auto not_json = idk::classify_reply("", 1, {0}, 1, evidence);
  EXPECT_EQ(not_json.kind, idk::ReplyKind::not_json);
  EXPECT_EQ((*not_json.error)["raw_preview"], "");

  auto wrong_page = idk::classify_reply(R"([{"page":2,"verdict":"pass","severity":"low","issues":[]}])", 4, {0}, 3,
                                        evidence);
  // The reply is well-formed JSON, but it names page 2 while the batch holds only index 0, page 1.
  EXPECT_EQ(wrong_page.kind, idk::ReplyKind::invalid);
  ASSERT_TRUE(wrong_page.error);
  EXPECT_EQ((*wrong_page.error)["batch"], 4);
  // Unlike a reply that is not JSON, an invalid one keeps its parsed content next to the error.
  EXPECT_TRUE(wrong_page.analysis);

  auto accepted = idk::classify_reply("```json\n[{\"page\":1,\"verdict\":\"pass\",\"severity\":\"low\",\"issues\":[],\"line_findings\":[]}]\n```",
                                      1, {0}, 1, evidence);
  // The error is printed on failure because the kind alone does not tell which rule refused the
  // reply.
  EXPECT_EQ(accepted.kind, idk::ReplyKind::accepted) << (accepted.error ? accepted.error->dump() : "");
  EXPECT_FALSE(accepted.error);
  ASSERT_TRUE(accepted.analysis);
  EXPECT_EQ((*accepted.analysis)[0]["page"], 1);
}

}  // namespace

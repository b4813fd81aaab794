// The account quota summary over attempt records: which observation is read, how the fields of every
// shape are collected, when amounts agree, and the classification rules in their order.
#include <gtest/gtest.h>

#include "visual_fetch/account_quota.h"

namespace {

using oxv::Json;

Json aq_record(int status, const Json& quota, int attempt = 1) {
  Json r = {{"attempt", attempt}, {"operation", "generate"}, {"http_status", status}};
  if (!quota.is_null()) r["quota"] = quota;
  return r;
}

TEST(AccountQuota, ClassificationTable) {
  struct Case {
    const char* name;
    Json quota;
    std::string expected;  // status, or "observed_unclassified:<reason>"
    std::uint64_t threshold = 10;
  };
  const std::vector<Case> cases = {
      {"nested account remaining 0", {{"body", {{"account", {{"remaining", 0}}}}}}, "exhausted"},
      {"credits 5 of 100", {{"body", {{"credits_remaining", 5}, {"credits_total", 100}}}}, "low"},
      {"credits 5 of 100 at 1%", {{"body", {{"credits_remaining", 5}, {"credits_total", 100}}}}, "available", 1},
      {"balance with a currency", {{"balance", 12.5}, {"unit", "USD"}}, "available"},
      {"rate limit only", {{"rate_limit", {{"remaining", 3}}}}, "observed_unclassified:ambiguous-quota-scope"},
      {"sensitive only", {{"api_key_remaining", 3}, {"remaining_tokens", 4}}, "observed_unclassified:ambiguous-quota-scope"},
      {"negative", {{"account_remaining", -1}}, "observed_unclassified:invalid-field"},
      {"digits as text", {{"account_remaining", "7"}}, "observed_unclassified:invalid-field"},
      {"remaining above limit", {{"account_remaining", 10}, {"account_limit", 5}}, "observed_unclassified:conflicting-fields"},
      {"sum off", {{"account_remaining", 60}, {"account_used", 30}, {"account_limit", 100}}, "observed_unclassified:conflicting-fields"},
      {"sum right", {{"account_remaining", 70}, {"account_used", 30}, {"account_limit", 100}}, "available"},
      {"used above limit", {{"account_used", 101}, {"account_limit", 100}}, "observed_unclassified:conflicting-fields"},
      {"two remainings", {{"account", {{"remaining", 5}}}, {"billing", {{"remaining", 6}}}}, "observed_unclassified:conflicting-fields"},
      {"5 and 5.0 agree", {{"account", {{"remaining", 5}}}, {"billing", {{"remaining", 5.0}}}}, "available"},
      {"exhaustion text", {{"error", "Insufficient account balance"}}, "exhausted"},
      {"exhaustion beside credit", {{"error", "credit exhausted"}, {"account_remaining", 3}}, "observed_unclassified:conflicting-fields"},
      {"two units", {{"account_unit", "usd"}, {"billing_unit", "credits"}}, "observed_unclassified:conflicting-units"},
      {"two resets", {{"account_reset", 3600}, {"billing_reset", "3600"}}, "observed_unclassified:conflicting-resets"},
      {"no remaining", {{"account_limit", 100}}, "observed_unclassified:missing-remaining"},
      {"no limit", {{"account_remaining", 3}}, "available"},
      {"number quota", 5, "observed_unclassified:ambiguous-quota-scope"},
      {"array quota", Json::array({1, 2}), "observed_unclassified:ambiguous-quota-scope"},
  };
  for (const auto& c : cases) {
    const Json out = visual_fetch::summarize_account_quota({aq_record(200, c.quota)}, c.threshold, std::nullopt);
    const std::string got = out["status"] == "observed_unclassified"
                                ? "observed_unclassified:" + out["reason"].get<std::string>()
                                : out["status"].get<std::string>();
    EXPECT_EQ(got, c.expected) << c.name << ": " << out;
    EXPECT_EQ(out["low_threshold_percent"], c.threshold) << c.name;
  }
}

TEST(AccountQuota, ClassifiedShapeAndObservationChoice) {
  const Json headers = {{"headers", {{"x-quota-credits-remaining", 5}, {"x-quota-credits-limit", 100}}}};
  const Json low = visual_fetch::summarize_account_quota({aq_record(200, headers, 2)}, 10, std::nullopt);
  EXPECT_EQ(low, (Json{{"status", "low"}, {"low_threshold_percent", 10}, {"remaining", 5}, {"limit", 100}, {"unit", "credits"},
                       {"source_attempt", 2}, {"source_operation", "generate"}, {"source_http_status", 200}}));
  const Json balance = visual_fetch::summarize_account_quota({aq_record(200, {{"balance", 12.5}, {"unit", "EUR"}})}, 10, std::nullopt);
  EXPECT_EQ(balance["remaining"], 12.5);
  EXPECT_FALSE(balance.contains("unit"));
  const Json with_reset = visual_fetch::summarize_account_quota(
      {aq_record(200, {{"billing_unit", " Credits "}, {"billing_remaining", 40}, {"billing_resets_at", "token=abc"}})}, 10,
      std::nullopt);
  EXPECT_EQ(with_reset["unit"], "credits");
  EXPECT_EQ(with_reset["reset"], "token=[REDACTED]");

  // The last HTTP answer is a 429 without quota: ambiguous, even after an earlier quota observation.
  EXPECT_EQ(visual_fetch::summarize_account_quota({aq_record(200, headers), aq_record(429, nullptr, 2)}, 10,
                                                  std::nullopt)["reason"],
            "http-429-ambiguous-scope");
  EXPECT_EQ(visual_fetch::summarize_account_quota({aq_record(200, nullptr)}, 10, std::nullopt),
            (Json{{"status", "not_exposed"}, {"low_threshold_percent", 10}, {"reason", "provider-did-not-expose-account-quota"}}));
  EXPECT_EQ(visual_fetch::summarize_account_quota({}, 10, std::string("cache-only"))["reason"], "cache-only");
  // A transport failure after the 429 keeps the 429 as the last answer.
  const Json transport = {{"attempt", 2}, {"operation", "generate"}, {"transport_error", "reset"}};
  EXPECT_EQ(visual_fetch::summarize_account_quota({aq_record(429, nullptr), transport}, 10, std::nullopt)["reason"],
            "http-429-ambiguous-scope");

  // A 20-deep quota object is walked without trouble.
  Json deep = {{"account_remaining", 1}};
  for (int i = 0; i < 20; ++i) deep = Json{{"level", deep}};
  EXPECT_EQ(visual_fetch::summarize_account_quota({aq_record(200, deep)}, 10, std::nullopt)["status"], "available");
}

TEST(AccountQuota, TokensAgreementAndDiagnostics) {
  EXPECT_EQ(visual_fetch::quota_key_tokens("headers.x-quota-creditsRemaining__at"),
            (std::vector<std::string>{"headers", "x", "quota", "creditsremaining", "at"}));
  EXPECT_TRUE(visual_fetch::mentions_account_exhaustion("Billing HARD_LIMIT reached"));
  EXPECT_FALSE(visual_fetch::mentions_account_exhaustion("quota exhausted"));
  const double big = 1e15;
  const auto agreed = visual_fetch::agree_quota_value({{Json(big), std::nullopt}, {Json(big + 0.5), std::nullopt}});
  EXPECT_FALSE(agreed.conflict);
  EXPECT_TRUE(visual_fetch::agree_quota_value({{Json(1.0), std::nullopt}, {Json(1.0 + 1e-14), std::nullopt}}).conflict);
  EXPECT_FALSE(visual_fetch::agree_quota_value({}).value);

  const std::vector<Json> records = {{{"http_status", 200}, {"quota", 1}}, {{"http_status", "x"}}, {{"rate_limit", 2}}};
  EXPECT_EQ(visual_fetch::last_diagnostic_with(records, "http_status"), &records[0]);
  EXPECT_EQ(visual_fetch::last_diagnostic_with(records, "rate_limit"), &records[2]);
  EXPECT_EQ(visual_fetch::last_diagnostic_with(records, "retry_after"), nullptr);
}

}  // namespace

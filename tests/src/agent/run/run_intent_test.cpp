// What a prompt asks of a run: step limits (environment, execution settings, intent), continuation,
// page counts, new-deck and read-only diagnosis requests, web origins, and the small result helpers.
#include "agent/run/run_intent.h"

#include <gtest/gtest.h>

#include "agent/execution_settings.h"
#include "common/fs.h"
#include "common/settings.h"
#include "office_engine/ppt_knowledge.h"
#include "support/temp_home.h"

namespace {

using agent::PageCountRequest;

constexpr const char* kGeneral = "com.oxvantis.agent.general";
constexpr const char* kCode = "com.oxvantis.agent.code";
// An agent outside the general and code pair: it gets no limit from execution settings and falls
// back on the environment and then the intent.
constexpr const char* kOther = "com.example.agent.writer";

TEST(RunIntentSteps, EnvironmentOverrideIsTrimmedAndClamped) {
  // Values are trimmed and brought into the range 1 to 1000: "0" gives 1 and " 5000 " gives 1000.
  // Text that is not wholly a number, a negative value or one too large for uint32_t gives no
  // override, so "99999999999" is ignored and not clamped to 1000.
  struct Case {
    std::optional<std::string> value;
    std::optional<uint32_t> steps;
  } cases[] = {{std::nullopt, std::nullopt}, {"0", 1},  {" 5000 ", 1000}, {"abc", std::nullopt}, {"7", 7},
               {"1000", 1000},               {"", std::nullopt}, {"-3", std::nullopt}, {"99999999999", std::nullopt},
               {"12x", std::nullopt}};
  for (const auto& c : cases) {
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_AGENT_MAX_STEPS", c.value);
    EXPECT_EQ(agent::env_max_steps(), c.steps) << c.value.value_or("<unset>");
  }
}

TEST(RunIntentSteps, PlansByAgentIntentAndWebPermission) {
  oxv::settings::ScopedOverrides env;
  // Unset on purpose: a value present in the test process would replace the planned numbers below.
  env.set("OXVANTIS_AGENT_MAX_STEPS", std::nullopt);
  const agent::AgentStepSettings none;
  // For a deck request with web access the plan is 24 steps, or 30 with an exact count of 16 or 20
  // pages; the range 10-20页 stays at 24. Without web access even 20 pages get 12. Other work gets
  // 120 from the general agent and 12 elsewhere, while continuing a deck gets 30, and for the deck
  // agent that holds with or without web access.
  struct Case {
    std::string prompt;
    bool web;
    std::string agent;
    uint32_t steps;
  } cases[] = {
      {"做一份 20 页的PPT", true, kGeneral, 30},
      {"做一份 10-20页的PPT", true, kGeneral, 24},
      {"做一份 20 页的PPT", false, kGeneral, 12},
      {"整理一下这个目录", true, kGeneral, 120},
      {"整理一下这个目录", true, kOther, 12},
      {"做一份 PPT", false, kOther, 12},
      {"做一份 PPT", true, kOther, 24},
      {"做一份 16 页的 slide deck", true, kOther, 30},
      {"继续", true, agent::kPptAgentId.data(), 30},
      {"继续", false, agent::kPptAgentId.data(), 30},
      {"写一份总结", true, agent::kPptAgentId.data(), 12},
      {"继续优化这份PPT", true, kCode, 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::planned_max_steps_for_agent(c.prompt, c.web, c.agent, none), c.steps) << c.prompt << " " << c.agent;
  }

  // Execution settings come first for primary agents, even for a continuation; the environment next.
  const agent::AgentStepSettings settings = [](std::string_view id) -> std::optional<uint32_t> {
    // Stands in for stored settings: 80 steps for the two primary agents and no value for others,
    // which sends those on to the next source.
    if (id == kGeneral || id == kCode) return 80;
    return std::nullopt;
  };
  EXPECT_EQ(agent::planned_max_steps_for_agent("继续", true, kGeneral, settings), 80u);
  EXPECT_EQ(agent::planned_max_steps_for_agent("做一份PPT", true, kOther, settings), 24u);
  env.set("OXVANTIS_AGENT_MAX_STEPS", "9");
  EXPECT_EQ(agent::planned_max_steps_for_agent("做一份PPT", true, kOther, settings), 9u);
  // The environment's 9 does not displace the 80 from the settings. The order is settings, then
  // environment, then intent.
  EXPECT_EQ(agent::planned_max_steps_for_agent("继续", true, kGeneral, settings), 80u);
  // The intent function reads the environment too, so a direct call also gives 9 where 20 pages
  // without web access would plan 12.
  EXPECT_EQ(agent::intent_max_steps("做一份 20 页的PPT", false), 9u);
}

TEST(RunIntentSteps, StoredExecutionSettingsGiveTheStepLimit) {
  oxv::testing::TempHome home;
  // The same lookup gives 120, then 200, then 120 as the file changes, so it has to read the file
  // at each call; a cached value would fail this test.
  const agent::AgentStepSettings stored = agent::execution_settings::stored_steps_for;
  EXPECT_EQ(agent::planned_max_steps_for_agent("hello", false, kGeneral, stored), 120u);
  const auto path = agent::execution_settings::settings_path();
  ASSERT_TRUE(oxv::fs::write_atomic(path, R"({"general": 40, "code": 200})", {.create_parents = true}));
  // The general agent's limit is 200 here, the value stored under code and the larger of the two.
  // The agent outside the pair stays at 12, planned from its intent.
  EXPECT_EQ(agent::planned_max_steps_for_agent("hello", false, kGeneral, stored), 200u);
  EXPECT_EQ(agent::planned_max_steps_for_agent("hello", false, kOther, stored), 12u);
  // A damaged file counts as nothing set.
  ASSERT_TRUE(oxv::fs::write_atomic(path, R"({"general": 0})"));
  EXPECT_EQ(agent::planned_max_steps_for_agent("hello", false, kGeneral, stored), 120u);
}

// Each occurrence is judged by the words just before it, across extra spaces, and one that is not
// negated is enough. In "不要生成新ppt，还是生成新ppt" the first is negated and the second counts; in "don't
// make it, create it" the second phrase does.
TEST(RunIntentNegation, PhrasesCountOnlyWhenNotNegated) {
  struct Case {
    std::string text;
    std::vector<std::string_view> phrases;
    bool found;
  } cases[] = {
      {"请生成新ppt", {"生成新ppt"}, true},
      {"不要生成新ppt", {"生成新ppt"}, false},
      {"不要  生成新ppt", {"生成新ppt"}, false},
      {"不要生成新ppt，还是生成新ppt", {"生成新ppt"}, true},
      {"do not  create", {"create"}, false},
      {"please create", {"create"}, true},
      {"nothing here", {"create", "make"}, false},
      {"don't make it, create it", {"make", "create"}, true},
      {"", {"x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::contains_unnegated(c.text, c.phrases), c.found) << c.text;
}

// The prompt has to open with the continuation word, so "请继续" is refused, and "continued" fails
// because the word must end there. Trailing spaces and punctuation are ignored. Further text must
// fit a deck: "继续优化这份PPT" passes and "继续优化文案" does not. Asking for a new deck cancels the
// continuation unless that request is itself negated.
TEST(RunIntentContinuation, ReadsShortContinuationPrompts) {
  struct Case {
    std::string text;
    bool continuation;
  } cases[] = {
      {"继续。", true},         {"继续！", true},           {"  继续!!.  ", true},
      {"继续，把第三页的标题改短", true},                   {"继续优化这份PPT", true},
      {"继续优化文案", false},  {"继续，但生成新的PPT", false}, {"继续，不要生成新的PPT", true},
      {"create a new ppt", false}, {"Continue please", true}, {"continued", false},
      {"continue", true},       {"Resume", true},           {"resume current deck", true},
      {"继续修复第2页", true},  {"接着做", true},           {"继续生成", true},
      {"继续做", false},        {"", false},                {"请继续", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::is_ppt_continuation(c.text), c.continuation) << c.text;
}

// A claim needs both a deck named in the reply and a statement of completion that is not negated.
// "unfinished" contains "finished" and "尚未通过验收" contains "通过验收", so a bare substring search would
// take both for success.
TEST(RunIntentClaims, AFinalReplyClaimsADeckDone) {
  struct Case {
    std::string reply;
    std::string deck_name;
    bool claims;
  } cases[] = {
      {"上次的 PPT 已经通过验收", "", true},
      {"演示文稿已完成，请查收", "", true},
      {"图表已更新，幻灯片可以使用了", "", true},
      {"The deck passed review.", "", true},
      {"report.pptx 已修复", "report.pptx", true},
      {"deck 文件的第 3 页尚未通过验收，仍需修复", "", false},
      {"PPT 没有通过验收，第 3 页失败", "", false},
      {"The slides are not finished yet", "", false},
      {"The slides are unfinished", "", false},
      {"报告已完成", "", false},  // names no deck
      {"你好，有什么可以帮你？", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::claims_deck_done(c.reply, c.deck_name), c.claims) << c.reply;
}

TEST(RunIntentPages, ReadsTheFirstCountWithItsQualifier) {
  struct Case {
    std::string prompt;
    // The values are exact count, minimum and maximum, in that order; {} means that no usable
    // count was found.
    PageCountRequest request;
  } cases[] = {
      {"做一份 15 页的汇报PPT", {15, std::nullopt, std::nullopt}},
      {"10-15页", {std::nullopt, 10, 15}},
      {"10 ~ 15 slides", {std::nullopt, 10, 15}},
      {"20-15页", {15, std::nullopt, std::nullopt}},
      {"不超过12页", {std::nullopt, std::nullopt, 12}},
      {"12 pages or fewer", {std::nullopt, std::nullopt, 12}},
      {"至少 8 slides", {std::nullopt, 8, std::nullopt}},
      {"8页以上", {std::nullopt, 8, std::nullopt}},
      {"大约20页", {}},
      {"20页左右", {}},
      {"0页", {}},
      {"120页", {}},
      {"0页 和 6页", {6, std::nullopt, std::nullopt}},
      {"第3页", {3, std::nullopt, std::nullopt}},
      {"5 Pages", {5, std::nullopt, std::nullopt}},
      {"5 pagesx 7 slide", {7, std::nullopt, std::nullopt}},
      {"3　页", {3, std::nullopt, std::nullopt}},
      {"2024年的报告", {}},
      {"99999999999999999999999页", {}},
  };
  // A reversed range such as 20-15页 is no range, and the 15 next to the unit is taken as exact.
  // Zero, 120 and numbers that overflow are skipped, so the search goes on: "0页 和 6页" gives 6.
  // Approximate counts give nothing. The unit must be a whole word, which is why "5 pagesx 7
  // slide" gives 7. An ordinal like 第3页 is read as a count of 3.
  for (const auto& c : cases) EXPECT_EQ(agent::requested_page_count(c.prompt), c.request) << c.prompt;
  // 张 counts as a page unit as well.
  EXPECT_EQ(agent::requested_exact_page_count("做 7 张"), 7u);
}

// Naming a deck is not enough for a new one: the making has to be asked for and not negated. For
// the diagnosis, 只读 has to belong to the check itself: "请只读地检查一下这个文件" counts, while in "请只读，然后检查"
// the comma parts the two.
TEST(RunIntentRequests, NewDeckAndReadOnlyDiagnosis) {
  struct Case {
    std::string prompt;
    bool new_deck;
    bool diagnosis;
  } cases[] = {
      {"做一份关于AI的PPT", true, false},
      {"帮我生成一份新的PPT，不要检查", true, false},
      {"检查这份PPT，不要生成", false, false},
      {"只检查这份ppt", false, false},
      {"review the deck, do not regenerate", false, false},
      {"做一份 12 页 PPT", true, false},
      {"这个 slide 看起来怎么样", false, false},
      {"写一份周报", false, false},
      {"只读诊断一下当前PPT", false, true},
      {"不要只读诊断，直接修复", false, false},
      {"请只读，然后检查", false, false},
      {"请只读地检查一下这个文件", false, true},
      {"Read-only: check the bridge", false, true},
      {"diagnosis only please", false, true},
  };
  // Both questions are put to every prompt, so a change that makes one of them too broad also
  // fails on the rows written for the other.
  for (const auto& c : cases) {
    EXPECT_EQ(agent::is_new_deck_request(c.prompt), c.new_deck) << c.prompt;
    EXPECT_EQ(agent::is_read_only_diagnosis_request(c.prompt), c.diagnosis) << c.prompt;
  }
}

TEST(RunIntentUrls, ExtractsDistinctOrigins) {
  using Origins = std::vector<std::string>;
  struct Case {
    std::string text;
    Origins origins;
  } cases[] = {
      {"看看 www.Example.com。然后", {"https://www.example.com"}},
      {"https://Example.com:8443/a?b", {"https://example.com:8443"}},
      {"http://example.com:80/x and https://example.com:443", {"https://example.com", "http://example.com"}},
      {"mail alice@corp.example.io please", {"https://corp.example.io"}},
      {"open report.docx and data.xlsx", {}},
      {"https://user:pw@evil.com/ then ftp://files.example", {"https://evil.com"}},
      {"(https://a.dev/x), https://a.dev/y.", {"https://a.dev"}},
      {"https://www.b.org/p 和 www.b.org", {"https://www.b.org"}},
      {"http://127.1:8080/", {"http://127.0.0.1:8080"}},
      {"http://300.1.1.1/", {}},
      {"see foo.cn, bar.museum, -x.com, a..com", {"https://foo.cn"}},
      // An international host is written the way a browser sends it.
      {"https://例子.com/ only", {"https://xn--fsqu00a.com"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::extract_prompt_urls(c.text), c.origins) << c.text;
  EXPECT_TRUE(agent::prompt_mentions_url("去 docs.rs 看看"));
  EXPECT_FALSE(agent::prompt_mentions_url("没有网址"));
}

TEST(RunIntentUrls, ChildWebPermissionNeverWidensTheParent) {
  // The first argument is the parent's permission, and without it neither the flag nor an address
  // in the prompt helps. With it, either of the two is enough.
  EXPECT_FALSE(agent::child_web_allowed(false, true, "https://a.com"));
  EXPECT_FALSE(agent::child_web_allowed(false, false, "https://a.com"));
  EXPECT_TRUE(agent::child_web_allowed(true, true, "总结"));
  EXPECT_TRUE(agent::child_web_allowed(true, false, "看 https://a.com"));
  EXPECT_FALSE(agent::child_web_allowed(true, false, "总结"));
}

TEST(RunIntentHelpers, CancelledResultsInlineActionsAndTruncation) {
  // size() counts bytes, so even a small change of wording in either constant shows up here.
  EXPECT_EQ(agent::kUserCancelledToolResult.size(), 78u);
  EXPECT_EQ(agent::kBudgetCancelledToolResult.size(), 78u);
  const std::vector<agent_records::message::ToolCall> calls = {{"c1", "function", {"read", "{}"}},
                                                       {"c2", "function", {"ls", ""}}};
  auto results = agent::cancelled_tool_results(calls, agent::kUserCancelledToolResult);
  ASSERT_EQ(results.size(), 2u);
  // Every call gets its own result under its own id and name, in call order, even one with empty
  // arguments like c2.
  EXPECT_EQ(results[1], agent_records::message::AgentMessage::tool_result("c2", "ls", std::string(agent::kUserCancelledToolResult)));

  auto action = agent::parse_inline_action("  {\"action\": \"read\", \"params\": {\"path\": \"a\"}} ");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->action, "read");
  EXPECT_EQ(action->params, (oxv::Json{{"path", "a"}}));
  // params is optional: the action still parses and the member is left empty. By contrast, an
  // action that is missing or not a string refuses the whole text, as the loop below shows.
  EXPECT_FALSE(agent::parse_inline_action("{\"action\": \"x\"}")->params);
  for (const char* refused : {"{\"action\": 1}", "[\"action\"]", "not json", "{\"act\": \"x\"}", ""}) {
    EXPECT_FALSE(agent::parse_inline_action(refused)) << refused;
  }

  EXPECT_EQ(agent::truncate_json_string_value("汉字ab", 4), "汉字ab");
  // The limit counts characters, not bytes, and the dots come on top: a limit of 3 gives six
  // characters. A string that just fits gets no dots.
  EXPECT_EQ(agent::truncate_json_string_value("汉字ab", 3), "汉字a...");
  EXPECT_EQ(agent::truncate_json_string_value("", 0), "");
  // Values that are not strings become null and are not converted to text.
  EXPECT_TRUE(agent::truncate_json_string_value(5, 3).is_null());
  EXPECT_TRUE(agent::truncate_json_string_value(oxv::Json::object(), 3).is_null());
}

TEST(PptIntent, FindsAnyPhraseInEitherText) {
  EXPECT_TRUE(ppt_knowledge::is_ppt_intent("做一份PPTX", ""));
  // Negation plays no part in this check, unlike in contains_unnegated: mentioning a deck is
  // enough.
  EXPECT_TRUE(ppt_knowledge::is_ppt_intent("不要做ppt", ""));
  EXPECT_TRUE(ppt_knowledge::is_ppt_intent("总结", "参考：发布会"));
  // U+212A is the Kelvin sign, whose lower-case form is the ordinary k, so matching "deck" here
  // takes Unicode case folding; an ASCII-only conversion would miss it.
  EXPECT_TRUE(ppt_knowledge::is_ppt_intent("A new DEC\u212A", ""));
  // A phrase must lie within one of the two texts; "sli" and "de" must not join into "slide".
  EXPECT_FALSE(ppt_knowledge::is_ppt_intent("sli", "de"));
  EXPECT_FALSE(ppt_knowledge::is_ppt_intent("写一份周报", ""));
}

}  // namespace

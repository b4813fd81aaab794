// The design planner pass against a loopback gateway: the request body it sends, the switch, the
// page-count gate and the seven outcomes with their record keys.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/settings.h"
#include "common/text.h"
#include "office_engine/ppt_design_planner.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
namespace dp = ppt_design_planner;
namespace script = oxv::testing::gateway_script;

// Each instance owns its home, settings overrides and gateway, so a test or table row that builds
// its own starts with an empty request log and its own settings. The members are built before the
// constructor body runs, which is why the body can already ask the gateway for its URL. They go
// away in reverse order, the gateway first.
struct DppEnv {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  oxv::testing::ScriptedGateway gateway;

  DppEnv() {
    env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
    // No wait between attempts and a single attempt by default: one scripted failure is then
    // enough to end a run. A test about retries raises the limit itself and must queue a reply for
    // each attempt.
    env.set("OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS", "0");
    env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", "1");
    // An empty optional clears the setting, so the switch and the model choice start from the
    // defaults.
    env.set("OXVANTIS_AGENT_DESIGN_PLANNER", std::nullopt);
    env.set("OXV_CHAT_MODEL", std::nullopt);
  }

  // The defaults describe a run with no exact page count and no cancel check. With `exact` false
  // the record's `expected_pages` is null, whatever `expected` holds.
  dp::PlannerPass run(const Json& params, std::optional<std::string> model = "run-model",
                      std::optional<std::string> effort = "high", bool exact = false, uint64_t expected = 0,
                      dp::ContinueCheck keep_going = nullptr) {
    return dp::run_design_planner("tok-planner", params, exact, expected, model, effort, keep_going);
  }
};

// Built afresh on each call, so a test may change its copy and still compare a result with an
// untouched one. The three pages are the 3 in the page counts expected below; adding a page here
// changes those too.
Json dpp_params() {
  return Json{{"title", "季度汇报"},
              {"save_path", "/ws/deck.pptx"},
              {"outline", Json::array({{{"title", "封面"}, {"page_type", "cover"}},
                                       {{"title", "收入"}, {"page_type", "content"}, {"source_refs", {"r1"}}},
                                       {{"title", "谢谢"}, {"page_type", "closing"}}})}};
}

// The prose before the fence is deliberate: the reply as a whole is not JSON, so the pass has to
// find the block inside it.
std::string dpp_fenced(const Json& params) {
  return "好的：\n```json\n" + oxv::json::compact(Json{{"action", "ppt_create"}, {"params", params}}) + "\n```";
}

// Keys come back in iteration order, so comparing the result with a list checks the order of the
// record as well as its names.
std::vector<std::string> dpp_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(DesignPlannerPass, SystemPromptIsPinned) {
  const std::string_view prompt = dp::design_planner_system_prompt();
  // This is a size in bytes, not characters; a Chinese character takes three in UTF-8. Any change
  // of length in the prompt needs this number updated.
  EXPECT_EQ(prompt.size(), 9014u);
  EXPECT_TRUE(prompt.starts_with("你是 PPT Design Planner，审校 ppt_create JSON；只返回一个 ```json 代码块。\n"));
  std::vector<std::string> titles;
  // Only a single hash and a space at the start of a line match, so a deeper heading such as "##
  // x" is passed over. Adding 3 skips the newline, the hash and the space, and the title runs up
  // to the next newline.
  for (std::size_t at = prompt.find("\n# "); at != std::string_view::npos; at = prompt.find("\n# ", at + 1)) {
    const std::size_t end = prompt.find('\n', at + 1);
    titles.emplace_back(prompt.substr(at + 3, end - at - 3));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"硬约束", "字体", "中文技术稿", "受控母版", "多故事线", "产品发布设计系统",
                                              "结构编排", "布局", "图片", "图表与表格", "来源与防编造"}));
  // Kept in a named string because the list below holds its `c_str()`, which must stay valid for
  // the whole loop.
  const std::string masters = dp::master_slug_list();
  for (const char* quoted : {"正文≤5 条", "Arial Unicode MS", masters.c_str(), "launch-premium -> contrast",
                             "bullet≤18字/32ASCII", "≥4种轮廓，布局不连3页", "evidence.status=missing",
                             R"({"regions":[{"name":"广东","value":128}]})", "stale_or_unconfirmed", "llms.txt"})
    EXPECT_NE(prompt.find(quoted), std::string_view::npos) << quoted;
}

TEST(DesignPlannerPass, FencedAnswerIsMergedAndTheBodyFollowsTheRules) {
  DppEnv e;
  Json answer = dpp_params();
  // Two kinds of change in one answer: a new title, which must be taken over, and a confidence
  // value the request never had, which must be dropped and reported.
  answer["outline"][0]["title"] = "新封面";
  answer["outline"][1]["confidence"] = 0.8;
  e.gateway.push(script::completion(dpp_fenced(answer), Json{{"prompt_tokens", 1200}, {"completion_tokens", 300}}));
  // The padding and the capital are part of the test: the body must carry the trimmed model name,
  // and " High " must arrive as "medium".
  const auto pass = e.run(dpp_params(), "  run-model  ", " High ");
  const Json& record = pass.execution;
  EXPECT_EQ(dpp_keys(record),
            (std::vector<std::string>{"attempted", "success", "model", "initial_page_count", "page_count", "expected_pages",
                                      "page_count_preflight", "issues", "chart_issues", "chart_pages", "table_pages",
                                      "prompt_tokens", "completion_tokens", "gateway_attempts"}));
  EXPECT_EQ(record["success"], true);
  // The record names the model the reply reports, not the "run-model" that was asked for.
  EXPECT_EQ(record["model"], "scripted-model");
  EXPECT_EQ(record["page_count"], 3);
  EXPECT_EQ(record["expected_pages"], nullptr);
  EXPECT_EQ(record["prompt_tokens"], 1200);
  EXPECT_EQ(record["gateway_attempts"], 1);
  EXPECT_NE(std::find(record["issues"].begin(), record["issues"].end(),
                      "design planner: removed invented evidence field params.outline[1].confidence"),
            record["issues"].end());
  EXPECT_EQ(pass.params["outline"][0]["title"], "新封面");

  const Json body = e.gateway.requests()[0].json();
  EXPECT_EQ(dpp_keys(body), (std::vector<std::string>{"model", "messages", "reasoning_effort", "stream", "stream_options"}));
  EXPECT_EQ(body["model"], "run-model");
  EXPECT_EQ(body["reasoning_effort"], "medium");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], std::string(dp::design_planner_system_prompt()));
  // The user message is itself JSON text, hence the second parse. The three keys looked for next
  // are not in `dpp_params()`, so the pass adds them before sending.
  const Json input = Json::parse(body["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(input["action"], "ppt_create");
  for (const char* key : {"visual_style_candidates", "layout_intent", "page_blueprints"})
    EXPECT_TRUE(input["params"].contains(key)) << key;
  EXPECT_EQ(e.gateway.requests()[0].header("Authorization"), "Bearer tok-planner");
}

TEST(DesignPlannerPass, AnswerShapes) {
  struct Case {
    const char* name;
    std::string content;
    bool success;
    std::string error;
  } cases[] = {
      {"capital fence", "```JSON\n" + oxv::json::compact(Json{{"action", "ppt_create"}, {"params", dpp_params()}}) + "\n```",
       true, ""},
      {"bare object", oxv::json::compact(Json{{"action", "ppt_create"}, {"params", dpp_params()}}), true, ""},
      {"not an object", "[1,2]", false, "planner response did not contain JSON"},
      {"an edit", R"({"action":"ppt_edit","params":{}})", false, "design planner response is not ppt_create"},
  };
  for (const Case& c : cases) {
    DppEnv e;
    e.gateway.push(script::completion(c.content));
    const auto pass = e.run(dpp_params());
    EXPECT_EQ(pass.execution["success"], c.success) << c.name;
    // A successful record has no `error` key, so the text is compared for failures only.
    if (!c.success) {
      EXPECT_EQ(pass.execution["error"], c.error) << c.name;
    }
  }
}

// A blank or absent model falls back to the default one. Effort is trimmed and lower-cased:
// "xhigh" and "low" pass through, "high" is lowered to "medium", and an absent value becomes
// "medium".
TEST(DesignPlannerPass, ModelAndEffortRules) {
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string sent_model;
    std::string sent_effort;
  } cases[] = {{"  ", " xhigh ", "deepseek-v4-flash", "xhigh"}, {std::nullopt, "High", "deepseek-v4-flash", "medium"},
               {"m2", "low", "m2", "low"}, {"m3", std::nullopt, "m3", "medium"}};
  for (const Case& c : cases) {
    DppEnv e;
    // This reply holds no JSON, so the pass itself fails; only the request already sent matters
    // here.
    e.gateway.push(script::completion("不需要修改"));
    e.run(dpp_params(), c.model, c.effort);
    const Json body = e.gateway.requests()[0].json();
    EXPECT_EQ(body["model"], c.sent_model);
    EXPECT_EQ(body["reasoning_effort"], c.sent_effort);
  }
}

TEST(DesignPlannerPass, OutcomesThatKeepTheIncomingRequest) {
  // 300 characters of three bytes each make 900 bytes, well over the 240 characters an error may
  // keep.
  std::string long_error;
  for (int i = 0; i < 300; ++i) long_error += "错";
  struct Case {
    const char* name;
    Json replies;
    uint32_t attempts_allowed;
    std::vector<std::string> keys;
    Json expect;  // members of the record that must hold
  } cases[] = {
      {"prose", Json::array({script::completion("我觉得这份大纲很好，不用改。", Json{{"prompt_tokens", 5}})}), 1,
       {"attempted", "success", "model", "error", "prompt_tokens", "completion_tokens", "gateway_attempts",
        "initial_page_count", "expected_pages", "page_count_preflight"},
       {{"error", "planner response did not contain JSON"}, {"prompt_tokens", 5}}},
      {"empty choices", Json::array({Json{{"json", {{"choices", Json::array()}, {"model", "m"}}}}}), 1, {},
       {{"error", "planner response did not contain JSON"}, {"model", "m"}}},
      {"500 three times", Json::array({script::status(500, "upstream"), script::status(500, "upstream"),
                                       script::status(500, "upstream")}),
       3,
       {"attempted", "success", "error", "gateway_attempts", "initial_page_count", "expected_pages",
        "page_count_preflight"},
       {{"error", "gateway_error 500: upstream"}, {"gateway_attempts", 3}}},
      {"no outline", Json::array({script::completion(R"(```json
{"action":"ppt_create","params":{"title":"x"}}
```)")}),
       1, {}, {{"error", "design planner outline is missing or invalid"}, {"model", "scripted-model"}}},
      {"long error", Json::array({script::status(500, long_error)}), 1, {}, {}},
  };
  for (const Case& c : cases) {
    DppEnv e;
    e.env.set("OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS", std::to_string(c.attempts_allowed));
    e.gateway.push(c.replies);
    const auto pass = e.run(dpp_params());
    const Json& record = pass.execution;
    EXPECT_EQ(record["attempted"], true) << c.name;
    EXPECT_EQ(record["success"], false) << c.name;
    // An empty `keys` means the row does not check the key list.
    if (!c.keys.empty()) {
      EXPECT_EQ(dpp_keys(record), c.keys) << c.name;
    }
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it) EXPECT_EQ(record[it.key()], it.value()) << c.name;
    // A failed pass hands back the request as it came in: the keys added for the model's input
    // must not leak into it.
    EXPECT_EQ(pass.params, dpp_params()) << c.name;
    EXPECT_EQ(record["page_count_preflight"]["blocked_before_render"], false) << c.name;
  }
  DppEnv e;
  e.gateway.push(script::status(500, long_error));
  const std::string cut = e.run(dpp_params()).execution["error"];
  // The limit counts characters. A cut by bytes could split a three-byte character, which the
  // UTF-8 check would catch.
  EXPECT_EQ(oxv::text::char_count(cut), 240u);
  EXPECT_TRUE(oxv::text::is_valid_utf8(cut));
}

TEST(DesignPlannerPass, ASlowAnswerIsCancelled) {
  DppEnv e;
  // The reply is held for 20 seconds, so the run has to end through the cancel check rather than
  // through an answer.
  e.gateway.push(Json{{"delay_ms", 20000}, {"json", script::completion("late")["json"]}});
  std::atomic<int> polls{0};
  // The check says to go on for the first two polls and to stop at the third. The counter is
  // atomic so that polling from another thread is counted correctly.
  const auto pass = e.run(dpp_params(), "m", "low", false, 0, [&] { return ++polls < 3; });
  // Comparing the compact text pins key order and nulls together. The attempt under way still
  // counts as one, and the page counts stay at 3.
  EXPECT_EQ(oxv::json::compact(pass.execution),
            R"({"attempted":true,"success":false,"cancelled":true,"reason":"user_cancelled","gateway_attempts":1,)"
            R"("initial_page_count":3,"expected_pages":null,"page_count_preflight":{"expected":null,"before_planner":3,)"
            R"("after_planner":3,"before_passed":null,"after_passed":null,"blocked_before_render":false}})");
}

TEST(DesignPlannerPass, PageCountsAndTheSwitch) {
  DppEnv e;
  Json answer = dpp_params();
  answer["outline"].push_back({{"title", "多出一页"}});
  e.gateway.push(script::completion(dpp_fenced(answer)));
  // Four pages come back where exactly three are wanted: the extra one is cut, so `page_count` is
  // 3 and the check after the planner passes.
  const auto changed = e.run(dpp_params(), "m", "low", true, 3);
  EXPECT_EQ(changed.execution["page_count"], 3);
  EXPECT_EQ(changed.execution["expected_pages"], 3);
  EXPECT_EQ(changed.execution["page_count_preflight"]["after_passed"], true);
  EXPECT_EQ(changed.execution["issues"][0], "outline page count repaired: refined=4, initial=3; truncated");

  Json twelve = Json{{"outline", Json::array()}};
  for (int i = 0; i < 12; ++i) twelve["outline"].push_back({{"title", "p"}});
  // The switch is off while the page gate is tested, yet the reason must be the page count: the
  // gate comes before the switch. Twelve pages against ten fail it, and so does a request with no
  // outline.
  e.env.set("OXVANTIS_AGENT_DESIGN_PLANNER", "off");
  for (const Json& params : {twelve, Json{{"title", "无大纲"}}}) {
    const auto gated = e.run(params, "m", "low", true, 10);
    EXPECT_EQ(dpp_keys(gated.execution), (std::vector<std::string>{"attempted", "success", "reason", "initial_page_count",
                                                                   "expected_pages", "page_count_preflight"}));
    EXPECT_EQ(gated.execution["reason"], "page_count_preflight_failed");
    EXPECT_EQ(gated.execution["expected_pages"], 10);
    EXPECT_EQ(gated.execution["page_count_preflight"]["blocked_before_render"], true);
  }

  // Case and surrounding spaces are ignored, but only "off", "false" and "0" turn the planner off;
  // "no", "disabled" and an empty value leave it on.
  struct Switch {
    std::optional<std::string> value;
    bool off;
  } switches[] = {{"OFF", true}, {" false ", true}, {"0", true}, {"False", true}, {"no", false},
                  {"disabled", false}, {"", false}, {std::nullopt, false}};
  for (const Switch& s : switches) {
    e.env.set("OXVANTIS_AGENT_DESIGN_PLANNER", s.value);
    // One gateway serves all rows and its count keeps growing, so each row looks at the
    // difference.
    const std::size_t before = e.gateway.request_count();
    // A reply is queued only where a request is expected; one left over would be there for a later
    // row.
    if (!s.off) e.gateway.push(script::completion("无"));
    const auto pass = e.run(dpp_params());
    EXPECT_EQ(pass.execution.value("reason", "") == "disabled", s.off) << s.value.value_or("(unset)");
    EXPECT_EQ(e.gateway.request_count() - before, s.off ? 0u : 1u) << s.value.value_or("(unset)");
  }
}

}  // namespace

// Office chat turns, the session's model and approval choices and the Codex presets through
// `oxvantis --headless`, signed in, with a loopback gateway answering plain (non-streamed) JSON and a
// loopback model catalog the test can stop.
#include <gtest/gtest.h>

#include <memory>

#include "support/headless.h"
#include "support/scripted_gateway.h"

namespace {

using oxv::Json;
using oxv::testing::HeadlessApp;
using oxv::testing::ScriptedGateway;
namespace script = oxv::testing::gateway_script;

// The app gets this value in OXVANTIS_SESSION_TOKEN, and the gateway must see it again as the
// Bearer value of the Authorization header.
constexpr const char* kOcToken = "tok-office-chat-E2E-31";
constexpr const char* kOcCatalogPath = "/api/oxvantis/model-catalog";

// The disabled "m-off" sits between two enabled models, so a list that filters it has two entries
// with "m2" at index 1, while the catalog itself still has three.
Json oc_catalog() {
  Json models = Json::array();
  // The first entry names std::pair, which fixes the list's element type and lets the later
  // entries be plain braces. Each id is a const char*, so it is wrapped in std::string before it
  // is joined or compared by content.
  for (auto [id, enabled] : {std::pair{"m1", true}, {"m-off", false}, {"m2", true}}) {
    models.push_back({{"id", id}, {"label", std::string("Model ") + id}, {"description", "d"}, {"enabled", enabled},
                      {"is_default", std::string(id) == "m1"}, {"price_label", "1x"}});
  }
  return {{"schema_version", "1.0.0"}, {"catalog_version", "c1"}, {"price_version", "p1"}, {"generated_at", 1},
          {"default_model_id", "m1"},   {"models", models}};
}

// Member order matters: members are destroyed in reverse, so the app goes first and both servers
// outlive the process that talks to them.
struct OcApp {
  ScriptedGateway gateway;
  // Held by pointer so that a test can destroy the catalog server half way through and leave the
  // app running.
  std::unique_ptr<ScriptedGateway> catalog = std::make_unique<ScriptedGateway>();
  std::unique_ptr<HeadlessApp> app;

  explicit OcApp(bool signed_in = true) {
    // The scripted path has to equal the one in OXVANTIS_MODEL_CATALOG_URL below, which is why
    // both use the same constant.
    catalog->push(Json{{"path", kOcCatalogPath}, {"json", oc_catalog()}, {"times", 100}});
    // The base address gets two slashes and a blank at its end, and the preset test expects it
    // back without them. One attempt and no delay mean that a scripted 500 costs exactly one
    // request, which the failure test counts.
    oxv::testing::HeadlessAppOptions options;
    // The trailing slashes are not part of the gateway's base address.
    options.env = {"OXVANTIS_GATEWAY_BASE_URL=" + gateway.base_url() + "// ",
                   "OXVANTIS_MODEL_CATALOG_URL=http://127.0.0.1:" + std::to_string(catalog->port()) + kOcCatalogPath,
                   "OXVANTIS_MODEL_LIST_URL=http://127.0.0.1:" + std::to_string(catalog->port()) + "/v1/models",
                   "OXVANTIS_AGENT_GATEWAY_RETRY_DELAY_MS=0",
                   "OXVANTIS_AGENT_GATEWAY_MAX_ATTEMPTS=1",
                   "OXVANTIS_DEFAULT_MODEL=",
                   "OXV_CHAT_MODEL=",
                   "OXVANTIS_MODEL_CATALOG_SOURCE="};
    if (signed_in) options.env.push_back(std::string("OXVANTIS_SESSION_TOKEN=") + kOcToken);
    app = std::make_unique<HeadlessApp>(options);
  }

  // One flag sets both the write and the shell permission. A result without an id gives an empty
  // string here instead of an exception.
  std::string session(bool write_and_shell = false) {
    return app
        ->ok("office_session_create", {{"mode", "agent"}, {"allowWrite", write_and_shell}, {"allowBash", write_and_shell}})
        .value("id", "");
  }
  // Goes through ok(), so it is for turns that must succeed; tests of a failing turn call
  // app->err() themselves to compare the error text.
  Json send(const std::string& session_id, const std::string& prompt) {
    return app->ok("office_chat_send", {{"sessionId", session_id}, {"prompt", prompt}});
  }
  // The phases announced for the session so far.
  std::vector<std::string> phases(const std::string& session_id) const {
    std::vector<std::string> out;
    // The events of all sessions are walked in the order they came: the target is checked on each
    // line, and only then is the line filtered by session. The list is never reset, so it grows
    // with each turn a test sends.
    for (const Json& line : app->events("office://phase")) {
      EXPECT_EQ(line["target"], "all");
      if (line["payload"].value("session_id", "") == session_id) out.push_back(line["payload"].value("phase", ""));
    }
    return out;
  }
  // The newest task comes first: after a further turn the tests read its task at index 0.
  Json tasks(const std::string& session_id) { return app->ok("office_tasks", {{"sessionId", session_id}}); }
  // The oldest message comes first, the opposite of tasks(), so a first exchange is at index 0
  // (user) and 1 (assistant).
  Json messages(const std::string& session_id) { return app->ok("office_messages", {{"sessionId", session_id}}); }
};

// Keys come out in the object's own order, so comparing the result with a list checks the order of
// the keys as well as their presence.
std::vector<std::string> oc_keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// No total is given, so the totals the tests expect are sums made by the app, for example 120 + 9
// = 129.
Json oc_usage(int prompt, int completion) { return Json{{"prompt_tokens", prompt}, {"completion_tokens", completion}}; }

// Meta keys of a successful turn, in stored order. A turn with a deck action has these first and
// its own keys after them, so a new common key belongs in this list at its exact place.
const std::vector<std::string> kOcSuccessKeys = {"model",          "prompt_tokens",   "completion_tokens",
                                                 "reply_display",  "action",          "say",
                                                 "reference_count", "refined",        "content_llm",
                                                 "design_planner", "chart_generation"};

TEST(OfficeChatEndToEnd, PlainAnswerIsStoredAsATurn) {
  OcApp r;
  r.gateway.push(script::completion("你好，我是办公助手。", oc_usage(120, 9)));
  const std::string sid = r.session();

  // The blanks around the prompt are deliberate. They must reach the model and the message store
  // unchanged, while the task title below shows the trimmed text.
  const Json reply = r.send(sid, "  你好  ");
  EXPECT_EQ(oxv::json::compact(reply),
            R"({"reply":"你好，我是办公助手。","model":"scripted-model","content_model":"scripted-model",)"
            R"("prompt_tokens":120,"completion_tokens":9})");
  EXPECT_EQ(r.phases(sid), (std::vector<std::string>{"planning", "done"}));

  ASSERT_EQ(r.gateway.request_count(), 1u);
  const auto request = r.gateway.requests()[0];
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kOcToken);
  const Json body = request.json();
  // The requested model differs from the "scripted-model" in the reply above: the turn reports the
  // name that came with the answer, not the one it asked for.
  EXPECT_EQ(body["model"], "deepseek-v4-flash");
  EXPECT_EQ(body["reasoning_effort"], "medium");
  EXPECT_EQ(body["stream"], false);
  // A first turn has no history, so only the system text and the prompt are sent. The check is an
  // ASSERT because the lines below index into the array.
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  const std::string system = body["messages"][0]["content"];
  // On a mismatch only the first 60 bytes are printed, since the whole prompt is nearly 14,000
  // bytes long.
  EXPECT_TRUE(system.starts_with("你是「沃凡缇 AI 办公」助手")) << system.substr(0, 60);
  EXPECT_NE(system.find("- 产品发布的合法布局映射：cover=`"), std::string::npos);
  // The layout placeholder must have been filled in before sending, and the reference rules must
  // be missing because this session has no reference material.
  EXPECT_EQ(system.find("{controlled_layouts}"), std::string::npos);
  EXPECT_EQ(system.find("# 参考资料使用规则"), std::string::npos);
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", "  你好  "}}));

  const Json messages = r.messages(sid);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["msg"], (Json{{"role", "user"}, {"content", "  你好  "}}));
  EXPECT_EQ(messages[1]["msg"]["role"], "assistant");
  EXPECT_EQ(messages[1]["msg"]["content"], "你好，我是办公助手。");
  const Json tasks = r.tasks(sid);
  ASSERT_EQ(tasks.size(), 1u);
  const Json& task = tasks[0];
  EXPECT_EQ(task["kind"], "office_chat");
  EXPECT_EQ(task["status"], "success");
  EXPECT_EQ(task["title"], "对话办公：你好");
  EXPECT_EQ(task["output"], "你好，我是办公助手。");
  const Json& meta = task["meta"];
  EXPECT_EQ(oc_keys(meta), kOcSuccessKeys);
  EXPECT_EQ(oxv::json::compact(meta["content_llm"]),
            R"({"model":"scripted-model","success":true,"error":null,"tokens":{"prompt":120,"completion":9,)"
            R"("total":129},"issues":[]})");
  EXPECT_EQ(oxv::json::compact(meta["design_planner"]),
            R"({"attempted":false,"model":null,"success":false,"error":null,"tokens":{"prompt":0,"completion":0,)"
            R"("total":0},"issues":[],"chart_pages":0,"table_pages":0})");
  // With no deck action in the answer, chart_generation counts as successful although nothing was
  // attempted, whereas design_planner above reports false. This block also has no "error" key.
  EXPECT_EQ(oxv::json::compact(meta["chart_generation"]),
            R"({"attempted":false,"model":null,"success":true,"tokens":{"prompt":0,"completion":0,"total":0},)"
            R"("issues":[],"chart_pages":0,"table_pages":0})");
  // Without an action both keys are still stored, with null as their value, so the set of keys
  // stays the same for readers of the meta.
  EXPECT_EQ(meta["action"], nullptr);
  EXPECT_EQ(meta["say"], nullptr);
  EXPECT_EQ(meta["refined"], false);
  EXPECT_EQ(meta["reference_count"], 0);

  // The next turn sends the stored exchange as history.
  r.gateway.push(script::completion("第二次回答"));
  // This scripted answer carries no usage, which must count as zero tokens and not fail the turn.
  EXPECT_EQ(r.send(sid, "再说一次")["prompt_tokens"], 0);
  const Json second = r.gateway.requests()[1].json()["messages"];
  // Four messages: the system text, the stored question and answer, and the new prompt.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1]["content"], "  你好  ");
  EXPECT_EQ(second[2], (Json{{"role", "assistant"}, {"content", "你好，我是办公助手。"}}));
}

TEST(OfficeChatEndToEnd, DeckActionsAreSummarised) {
  OcApp r;
  // Page two has a chart and page three a table, which gives the chart_pages 1 and table_pages 1
  // expected below. The blanks around "say" show where that text is trimmed and where it is not.
  const Json create = Json::parse(R"({"action":"ppt_create","say":"  好的，马上生成季度汇报  ","params":{
      "title":"季度汇报","deck_style":{"preset":"data-report"},
      "outline":[{"title":"封面","page_type":"cover"},
                 {"title":"收入","page_type":"data-report","chart":{"type":"column","categories":["Q1","Q2"],
                  "series":[{"name":"收入","values":[1,2]}]}},
                 {"title":"对比","page_type":"comparison","table":{"headers":["a"],"rows":[["1"]]}}]}})");
  // The action has to be found between leading prose and a second fence holding an empty object.
  // Answers are used in the order they are pushed, so this one serves the chat call and the next
  // one the planner call.
  r.gateway.push(script::completion("先说明一下。\n```json\n" + oxv::json::compact(create) + "\n```\n```json\n{}\n```",
                                    oc_usage(300, 40)));
  // The design planner answers in prose: its pass fails and the first answer stands.
  r.gateway.push(script::completion("这份大纲已经很好。"));
  const std::string sid = r.session();

  const Json reply = r.send(sid, "做一份季度汇报");
  EXPECT_EQ(oc_keys(reply), (std::vector<std::string>{"reply", "model", "content_model", "design_planner_model",
                                                      "prompt_tokens", "completion_tokens"}));
  EXPECT_EQ(reply["design_planner_model"], "scripted-model");
  EXPECT_TRUE(reply["reply"].get<std::string>().starts_with("先说明一下。"));
  // The sum over both calls: 300 from the first answer and nothing from the planner's, which
  // reports no usage.
  EXPECT_EQ(reply["prompt_tokens"], 300);
  EXPECT_EQ(r.phases(sid), (std::vector<std::string>{"planning", "refining", "done"}));
  ASSERT_EQ(r.gateway.request_count(), 2u);
  const Json planner_messages = r.gateway.requests()[1].json()["messages"];
  ASSERT_EQ(planner_messages.size(), 2u);
  EXPECT_TRUE(planner_messages[0]["content"].get<std::string>().starts_with("你是 PPT Design Planner"));
  // The planner's user message is itself JSON text, so it is parsed a second time. Its params hold
  // layout_intent, one entry for each of the three pages, and visual_style_candidates; neither is
  // in the model's action, so the app adds them before the call.
  const Json planner_input = Json::parse(planner_messages[1]["content"].get<std::string>());
  EXPECT_EQ(planner_input["params"]["layout_intent"].size(), 3u);
  EXPECT_FALSE(planner_input["params"]["visual_style_candidates"].empty());

  // Taken by value because tasks() returns a temporary; a reference to its first element would
  // dangle after this statement. The meta reference below points into this copy.
  const Json task = r.tasks(sid)[0];
  EXPECT_EQ(task["title"], "对话办公：生成 PPT");
  // The trimmed "say" becomes the task output and the stored assistant message, while meta["say"]
  // keeps its blanks.
  EXPECT_EQ(task["output"], "好的，马上生成季度汇报");
  EXPECT_EQ(r.messages(sid)[1]["msg"]["content"], "好的，马上生成季度汇报");
  const Json& meta = task["meta"];
  std::vector<std::string> keys = kOcSuccessKeys;
  for (const char* key : {"refine_prompt_tokens", "refine_completion_tokens", "topic", "slide_goal", "page_types",
                          "preset"}) {
    keys.push_back(key);
  }
  EXPECT_EQ(oc_keys(meta), keys);
  EXPECT_EQ(meta["action"], "ppt_create");
  EXPECT_EQ(meta["say"], "  好的，马上生成季度汇报  ");
  EXPECT_EQ(oxv::json::compact(meta["design_planner"]),
            R"({"attempted":true,"model":"scripted-model","success":false,)"
            R"("error":"design planner response did not contain a valid office action",)"
            R"("tokens":{"prompt":0,"completion":0,"total":0},"issues":[],"chart_pages":0,"table_pages":0})");
  // After a failed planner pass the counts are those of the first answer's outline, and the
  // planner's error is repeated inside the issue text.
  EXPECT_EQ(oxv::json::compact(meta["chart_generation"]),
            R"({"attempted":true,"model":"scripted-model","success":false,"tokens":{"prompt":0,"completion":0,)"
            R"("total":0},"issues":["design planner failed; retained initial chart structure: design planner )"
            R"(response did not contain a valid office action"],"chart_pages":1,"table_pages":1})");
  EXPECT_EQ(meta["refine_prompt_tokens"], 0);
  EXPECT_EQ(meta["topic"], "季度汇报");
  // Derived from the number of outline entries, here three.
  EXPECT_EQ(meta["slide_goal"], 3);
  EXPECT_EQ(meta["page_types"], (Json{"cover", "data-report", "comparison"}));
  EXPECT_EQ(meta["preset"], "data-report");

  // An edit: no planner pass, the engine's line as display text when "say" is missing.
  r.gateway.push(script::completion(
      R"({"action":"ppt_edit","params":{"target":"/tmp/d.pptx","ops":[{"op":"set_title","slide":0},{"op":"delete_slide"}]}})"));
  // Only one answer is queued for this turn, as an edit makes no second call.
  const Json edit = r.send(sid, "改一下标题");
  EXPECT_FALSE(edit.contains("design_planner_model"));
  const Json edit_task = r.tasks(sid)[0];
  EXPECT_EQ(edit_task["title"], "对话办公：修改当前演示");
  EXPECT_EQ(edit_task["output"], "正在通过本地演示引擎执行…");
  EXPECT_EQ(edit_task["meta"]["ops_count"], 2);
  EXPECT_EQ(edit_task["meta"]["ops"], (Json{"set_title", "delete_slide"}));
  EXPECT_EQ(edit_task["meta"]["say"], nullptr);

  // Answers that hold no usable action never fail the turn.
  struct Case {
    std::string answer;
    std::string title;
    std::string display;
  } loose[] = {
      {R"({"action":{"name":"ppt_create"},"say":"x"})", "对话办公：随便聊聊", R"({"action":{"name":"ppt_create"},"say":"x"})"},
      {"```json\n{not json\n```", "对话办公：随便聊聊", "```json\n{not json\n```"},
      {"[1,2]", "对话办公：随便聊聊", "[1,2]"},
  };
  // The three answers are an action that is an object instead of a string, a fence whose content
  // does not parse, and a bare array. Each turn takes its title from the prompt, shows the answer
  // word for word and stores a null action.
  for (const Case& c : loose) {
    r.gateway.push(script::completion(c.answer));
    const Json answered = r.send(sid, "随便聊聊");
    EXPECT_FALSE(answered.contains("design_planner_model")) << c.answer;
    const Json latest = r.tasks(sid)[0];
    EXPECT_EQ(latest["title"], c.title) << c.answer;
    EXPECT_EQ(latest["output"], c.display) << c.answer;
    EXPECT_EQ(latest["meta"]["action"], nullptr) << c.answer;
  }
  // Three phases from the deck turn plus "planning" and "done" from each of the four later turns
  // (one edit, three loose answers), 11 in all. An extra "refining" would show up here.
  EXPECT_EQ(r.phases(sid).size(), 3u + 2u * 4u);

  // A planner answer in a fence: the merged action replaces the first answer.
  Json refined = create;
  // Only the cover page's title changes. The topic is expected to stay "季度汇报", because
  // params.title still holds it and goes before the outline's titles.
  refined["params"]["outline"][0]["title"] = "季度经营汇报";
  r.gateway.push(script::completion("```json\n" + oxv::json::compact(create) + "\n```"));
  // The fence tag is in capitals on purpose: it must be recognised like the lower-case one.
  r.gateway.push(script::completion("```JSON\n" + oxv::json::compact(refined) + "\n```", oc_usage(500, 60)));
  const Json planned = r.send(sid, "再做一份季度汇报");
  EXPECT_EQ(planned["design_planner_model"], "scripted-model");
  const Json planned_meta = r.tasks(sid)[0]["meta"];
  EXPECT_EQ(planned_meta["design_planner"]["success"], true);
  EXPECT_EQ(planned_meta["refined"], true);
  EXPECT_EQ(planned_meta["refine_prompt_tokens"], 500);
  EXPECT_EQ(planned_meta["topic"], "季度汇报");
  // Issues can be present on a successful pass too, so a reader must look at "success" and not at
  // an empty list.
  EXPECT_FALSE(planned_meta["design_planner"]["issues"].empty());
}

TEST(OfficeChatEndToEnd, FailuresStoreOnlyTheErrorTask) {
  OcApp r;
  const std::string sid = r.session();
  // Stores two exchanges directly, without calling the model. The role follows from the text: the
  // entries containing "问" are the user's.
  for (const char* text : {"第一问", "第一答", "第二问", "第二答"}) {
    const bool user = std::string(text).find("问") != std::string::npos;
    r.app->ok("office_message_append",
              {{"sessionId", sid}, {"input", {{"msg", {{"role", user ? "user" : "assistant"}, {"content", text}}}}}});
  }

  // With a single attempt configured this one scripted failure ends the turn; the request count of
  // 1 further down relies on it.
  r.gateway.push(script::status(500, "upstream broke"));
  EXPECT_EQ(r.app->err("office_chat_send", {{"sessionId", sid}, {"prompt", "问一下"}}),
            "gateway_error 500: upstream broke");
  Json tasks = r.tasks(sid);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["status"], "error");
  EXPECT_EQ(tasks[0]["title"], "对话办公：问一下");
  EXPECT_EQ(tasks[0]["output"], "gateway_error 500: upstream broke");
  // history_count is 5: the four stored messages and the new prompt, without the system text. No
  // answer came, so the model named is the requested one. Unlike after a success, chart_generation
  // reports false here.
  EXPECT_EQ(oxv::json::compact(tasks[0]["meta"]),
            R"({"history_count":5,"stopped_reason":"error","content_llm":{"model":"deepseek-v4-flash",)"
            R"("success":false,"error":"gateway_error 500: upstream broke","tokens":{"prompt":0,"completion":0,)"
            R"("total":0},"issues":[]},"design_planner":{"attempted":false,"model":null,"success":false,)"
            R"("error":null,"tokens":{"prompt":0,"completion":0,"total":0},"issues":[]},"chart_generation":)"
            R"({"attempted":false,"model":null,"success":false,"tokens":{"prompt":0,"completion":0,"total":0},)"
            R"("issues":[],"chart_pages":0,"table_pages":0}})");
  // Still the four seeded messages: the prompt of a failed turn is not stored, so it cannot come
  // back as history. The phases stop at "planning" with no "done".
  EXPECT_EQ(r.messages(sid).size(), 4u);
  EXPECT_EQ(r.phases(sid), (std::vector<std::string>{"planning"}));

  // A prompt beyond the content limit: the history goes, the call is refused before it is sent.
  const std::string huge(70000, 'x');
  EXPECT_EQ(r.app->err("office_chat_send", {{"sessionId", sid}, {"prompt", huge}}), "message_too_long");
  tasks = r.tasks(sid);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["output"], "message_too_long");
  // Only the prompt itself is left to count, since the window has dropped all four earlier
  // messages.
  EXPECT_EQ(tasks[0]["meta"]["history_count"], 1);
  // A blank prompt is the chat client's to refuse.
  EXPECT_EQ(r.app->err("office_chat_send", {{"sessionId", sid}, {"prompt", " \n "}}), "empty_message");
  tasks = r.tasks(sid);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]["title"], "对话办公");
  EXPECT_EQ(r.messages(sid).size(), 4u);
  // Only the turn with the 500 reached the gateway; the oversized and the blank prompt were both
  // stopped before sending.
  EXPECT_EQ(r.gateway.request_count(), 1u);

  // Bad arguments and sessions: nothing is stored and no request is made.
  struct Case {
    Json args;
    std::string error;
  } refused[] = {
      {{{"prompt", "p"}},
       "invalid args `sessionId` for command `office_chat_send`: command office_chat_send missing required key sessionId"},
      {{{"sessionId", sid}, {"prompt", 5}},
       "invalid args `prompt` for command `office_chat_send`: invalid type: integer `5`, expected a string"},
      // The store reads an unsafe id under a safe file name, where no session is.
      {{{"sessionId", "../x"}, {"prompt", "p"}}, "not_found"},
      {{{"sessionId", "ses_missing"}, {"prompt", "p"}}, "not_found"},
  };
  // These calls fail before the turn starts, so unlike the failures above they leave no error
  // task: the counts checked next are still 3 tasks and 1 request.
  for (const Case& c : refused) EXPECT_EQ(r.app->err("office_chat_send", c.args), c.error) << c.args.dump();
  EXPECT_EQ(r.tasks(sid).size(), 3u);
  EXPECT_EQ(r.gateway.request_count(), 1u);

  // "canvasContext": null is the same as none.
  r.gateway.push(script::completion("好"));
  EXPECT_EQ(r.app->ok("office_chat_send", {{"sessionId", sid}, {"prompt", "p"}, {"canvasContext", nullptr}})["reply"],
            "好");
}

TEST(OfficeChatEndToEnd, LongHistoryIsWindowedInPairs) {
  OcApp r;
  const std::string sid = r.session();
  // Fifty messages make 25 exchanges, numbered by i / 2, from user0 and assistant0 to user24 and
  // assistant24.
  for (int i = 0; i < 50; ++i) {
    const std::string role = i % 2 == 0 ? "user" : "assistant";
    r.app->ok("office_message_append",
              {{"sessionId", sid}, {"input", {{"msg", {{"role", role}, {"content", role + std::to_string(i / 2)}}}}}});
  }
  r.gateway.push(script::completion("好的"));
  r.send(sid, "最新的问题");
  const Json sent = r.gateway.requests().at(0).json()["messages"];
  // The system text, 50 stored messages and the prompt are 52. Dropping the six oldest exchanges
  // leaves 40, so the history starts at user6 and still ends with assistant24 just before the
  // prompt.
  ASSERT_EQ(sent.size(), 40u);
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_EQ(sent[1], (Json{{"role", "user"}, {"content", "user6"}}));
  EXPECT_EQ(sent[38], (Json{{"role", "assistant"}, {"content", "assistant24"}}));
  EXPECT_EQ(sent[39], (Json{{"role", "user"}, {"content", "最新的问题"}}));
}

// Creating a session needs no sign-in. The turn announces "planning" before the sign-in check
// stops it, and in contrast to a gateway failure it leaves no error task.
TEST(OfficeChatEndToEnd, SignedOutStopsAtPlanning) {
  OcApp r(false);
  const std::string sid = r.session();
  EXPECT_THAT(r.app->err("office_chat_send", {{"sessionId", sid}, {"prompt", "你好"}}),
              ::testing::StartsWith("not_authenticated; sign-in is not built: set OXVANTIS_SESSION_TOKEN"));
  EXPECT_EQ(r.phases(sid), (std::vector<std::string>{"planning"}));
  EXPECT_EQ(r.tasks(sid), Json::array());
  EXPECT_EQ(r.messages(sid), Json::array());
  EXPECT_THAT(r.app->err("codex_provider_presets"),
              ::testing::StartsWith("not_authenticated; sign-in is not built: set OXVANTIS_SESSION_TOKEN"));
  EXPECT_EQ(r.gateway.request_count(), 0u);
  EXPECT_EQ(r.catalog->request_count(), 0u);
  // This command has its own wording for the signed-out case, and it must refuse before it asks
  // the catalog server, as the unchanged count shows.
  EXPECT_EQ(r.app->err("apply_vantis_codex_model", {{"model", "m1"}}), "please login first");
  EXPECT_EQ(r.catalog->request_count(), 0u);
}

TEST(OfficeChatEndToEnd, ModelChoicesAndPresets) {
  OcApp r;
  const std::string sid = r.session();
  const std::string model_before = r.app->ok("office_session_get", {{"sessionId", sid}})["model"];
  // Builds a complete argument set; the case that leaves out the effort is therefore written out
  // by hand.
  auto set = [&](const std::string& model, const std::string& effort) {
    return Json{{"sessionId", sid}, {"model", model}, {"reasoningEffort", effort}};
  };
  // An id of 65 characters gets the same "unsupported" error as the path-like one, while "m-off",
  // well formed but disabled, gets the catalog's error.
  const std::string long_id(65, 'm');
  struct Case {
    Json args;
    std::string error;
  } refused[] = {
      {set("../x", "high"), "unsupported office model: ../x"},
      {set(long_id, "high"), "unsupported office model: " + long_id},
      // The catalog is checked before the effort.
      {set("m-off", "XHIGH"), "official model is not available in the current account catalog: m-off"},
      {set("m2", "XHIGH"), "unsupported reasoning effort: XHIGH"},
      {Json{{"sessionId", sid}, {"model", "m2"}},
       "invalid args `reasoningEffort` for command `office_session_set_ai_options`: command "
       "office_session_set_ai_options missing required key reasoningEffort"},
  };
  for (const Case& c : refused) EXPECT_EQ(r.app->err("office_session_set_ai_options", c.args), c.error) << c.args;
  // Read again after all the refusals: a rejected change must leave both the model and the effort
  // as they were.
  const Json unchanged = r.app->ok("office_session_get", {{"sessionId", sid}});
  EXPECT_EQ(unchanged["model"], model_before);
  EXPECT_EQ(unchanged["reasoning_effort"], "medium");

  const Json presets = r.app->ok("codex_provider_presets");
  // Two of the three catalog models remain, because "m-off" is disabled. The base_url expected
  // next has lost the slashes and the blank given at start-up.
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(oxv::json::compact(presets[1]),
            R"({"id":"m2","name":"Model m2","base_url":")" + r.gateway.base_url() +
                R"(","model":"m2","protocol":"responses","relative_price":1.0,"price_label":"1x","description":"d",)"
                R"("requires_api_key":false})");
  EXPECT_EQ(r.app->ok("office_model_options").size(), 2u);

  // With the catalog server gone the account's cache answers, stale.
  const Json fresh = r.app->ok("official_model_catalog");
  EXPECT_EQ(fresh["source"], "network");
  // Destroys the server, so later catalog reads cannot be answered over the network. The
  // successful reads above have to come first, as they fill the cache.
  r.catalog.reset();
  const Json cached = r.app->ok("official_model_catalog");
  EXPECT_EQ(oc_keys(cached), (std::vector<std::string>{"schema_version", "catalog_version", "price_version",
                                                        "generated_at", "default_model_id", "models", "source",
                                                        "stale", "cached_at"}));
  EXPECT_EQ(cached["source"], "cache");
  EXPECT_EQ(cached["stale"], true);
  // The cached copy keeps the time it was fetched, not the time it is read.
  EXPECT_EQ(cached["cached_at"], fresh["cached_at"]);
  EXPECT_EQ(cached["models"].size(), 3u);
  EXPECT_EQ(r.app->ok("office_model_options")[1]["id"], "m2");
  EXPECT_EQ(r.app->ok("codex_provider_presets"), presets);
  // Choosing a model also works from the cached catalog, and the blanks around the id are trimmed
  // before it is looked up and stored.
  EXPECT_EQ(r.app->ok("office_session_set_ai_options", set(" m2 ", "xhigh"))["model"], "m2");
}

// The approval mode ends the session's standing grants and its runs, in that order, once it is stored.
TEST(OfficeChatEndToEnd, ApprovalModeRevokesGrantsAndCancelsRuns) {
  OcApp r;
  // Makes one streamed answer holding a single bash call. Agent runs read streams, in contrast to
  // the plain JSON of the chat turns.
  auto bash = [](const std::string& id, const std::string& command) {
    return script::tool_call_stream(
        {script::tool_call_events(0, id, "bash", {oxv::json::compact(Json{{"command", command}})})});
  };
  // Each run uses two answers, a command and then a closing text. The third run is cancelled while
  // it waits for approval, so the sixth answer is not expected to be used.
  r.gateway.push(Json::array({bash("b0", "echo granted"), script::text_stream({"一"}), bash("b1", "echo again"),
                              script::text_stream({"二"}), bash("b2", "echo parked"), script::text_stream({"不会到"})}));
  const std::string sid = r.session(true);
  // Several runs end in this test, so the wait matches the run id as well as the event name. If no
  // such line comes, an empty value is returned and the caller's comparison fails.
  auto done = [&](const std::string& run_id) {
    auto line = r.app->wait_line(
        [&](const Json& l) { return l.value("event", "") == "agent://done" && l["payload"].value("run_id", "") == run_id; },
        "the end of " + run_id);
    return line ? (*line)["payload"] : Json();
  };
  // Returns while the run is still going; the caller then waits for its approval card or for its
  // end.
  auto start = [&](const std::string& prompt) {
    return r.app->ok("agent_run", {{"prompt", prompt}, {"sessionId", sid}}).value("run_id", "");
  };

  std::string run = start("运行命令");
  auto card = r.app->wait_event("agent://approval");
  ASSERT_TRUE(card);
  EXPECT_EQ(r.app->ok("agent_approve", {{"requestId", (*card)["payload"]["id"]}, {"decision", "approve_always"}}), true);
  EXPECT_EQ(done(run)["stopped_reason"], "finished");
  // The standing grant answers the next card of the session.
  run = start("再运行");
  EXPECT_EQ(done(run)["stopped_reason"], "finished");
  // Still only the first run's card: the second command ran on the standing grant without asking.
  EXPECT_EQ(r.app->events("agent://approval").size(), 1u);

  // The mode is trimmed before it is stored. Even a change to the wider "full" mode revokes the
  // standing grant, as the next run shows.
  const Json full = r.app->ok("office_session_set_approval_mode", {{"sessionId", sid}, {"mode", " full "}});
  EXPECT_EQ(full["approval_mode"], "full");
  EXPECT_EQ(full["allow_bash"], true);

  // The grant is gone: the card comes again, and the run parked on it ends cancelled.
  run = start("第三次");
  card = r.app->wait_event("agent://approval");
  ASSERT_TRUE(card);
  // A mode that cannot be stored cancels nothing.
  EXPECT_EQ(r.app->err("office_session_set_approval_mode", {{"sessionId", "ses_missing"}, {"mode", "full"}}),
            "not_found");
  EXPECT_EQ(r.app->ok("agent_run_status", {{"runId", run}})["cancel_requested"], false);
  // "ask" is stored under the name "read_only" and takes write access away, although the session
  // was created with it.
  const Json read_only = r.app->ok("office_session_set_approval_mode", {{"sessionId", sid}, {"mode", "ask"}});
  EXPECT_EQ(read_only["approval_mode"], "read_only");
  EXPECT_EQ(read_only["allow_write"], false);
  EXPECT_EQ(done(run)["stopped_reason"], "cancelled");
  // The cancelled run no longer waits for its card, so a late decision is answered with false and
  // not with an error.
  EXPECT_EQ(r.app->ok("agent_approve", {{"requestId", (*card)["payload"]["id"]}, {"decision", "approve"}}), false);
  EXPECT_EQ(r.app->ok("office_tasks", {{"sessionId", sid}})[0]["status"], "cancelled");
}

}  // namespace

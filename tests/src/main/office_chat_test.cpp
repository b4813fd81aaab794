// The parts of an office chat turn: task titles, the message window, the reply summary, the office
// prompt and the reference rules, and the design-planner pass against a loopback gateway with planner
// hooks standing in for the planner.
#include "main/office_chat.h"

#include <gtest/gtest.h>

#include "account/orchestrator.h"
#include "common/settings.h"
#include "common/text.h"
#include "main/agent_settings_commands.h"
#include "main/office_chat_prompt.h"
#include "office_engine/ppt_design_planner.h"
#include "office_store/message.h"
#include "office_store/session.h"
#include "office_store/task.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;
using skills_market::ChatMessage;

TEST(OfficeTaskTitle, ByActionOrPromptPreview) {
  struct Case {
    std::string prompt;
    // An absent action takes the title from the prompt. An empty string still counts as an action
    // and gets the general title, as does "PPT_CREATE", since names are matched with their case.
    std::optional<std::string> action;
    std::string title;
  } cases[] = {
      {"x", "ppt_create", "对话办公：生成 PPT"},     {"x", "ppt_edit", "对话办公：修改当前演示"},
      {"x", "inspect_ppt", "对话办公：读取当前演示"}, {"x", "export_pdf", "对话办公：导出 PDF"},
      {"x", "ping", "对话办公：本地引擎探活"},       {"x", "PPT_CREATE", "对话办公：执行办公任务"},
      {"x", "", "对话办公：执行办公任务"},           {" \u3000 ", std::nullopt, "对话办公"},
      {"  帮我写一份季度总结  ", std::nullopt, "对话办公：帮我写一份季度总结"},
      {std::string(24, 'a'), std::nullopt, "对话办公：" + std::string(24, 'a')},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五", std::nullopt,
       "对话办公：一二三四五六七八九十一二三四五六七八九十一二三四…"},
  };
  // Previews are counted in characters, not bytes: 24 pass unchanged, and the 25-character Chinese
  // prompt keeps 24 followed by "…". The full-width blank U+3000 is trimmed like an ordinary one.
  for (const Case& c : cases) EXPECT_EQ(main_app::office_task_title(c.prompt, c.action), c.title) << c.prompt;
}

// Gives 2 * pairs + 2 messages: a system text, numbered exchanges and the final prompt. The number
// shows which exchanges survive, and the filler after it sets the size in bytes.
std::vector<ChatMessage> oc_history(std::size_t pairs, std::size_t bytes = 2) {
  std::vector<ChatMessage> messages{{"system", "sys"}};
  for (std::size_t i = 0; i < pairs; ++i) {
    messages.push_back({"user", "u" + std::to_string(i) + std::string(bytes, 'x')});
    messages.push_back({"assistant", "a" + std::to_string(i) + std::string(bytes, 'y')});
  }
  messages.push_back({"user", "prompt"});
  return messages;
}

TEST(OfficeChatWindow, DropsHistoryInPairsAndKeepsSystemAndPrompt) {
  // Twenty-five pairs make 52 messages. Six pairs have to go to reach 40, so the first one kept is
  // "u6xx".
  auto messages = oc_history(25);
  main_app::window_office_messages(messages);
  ASSERT_EQ(messages.size(), 40u);
  EXPECT_EQ(messages.front().content, "sys");
  EXPECT_EQ(messages[1].content, "u6xx");
  EXPECT_EQ(messages.back().content, "prompt");

  // Each removal takes at most one answer with it, also when answers follow each other.
  std::vector<ChatMessage> lopsided{{"system", "s"}, {"user", "q"}, {"assistant", "a"}, {"user", "q2"}};
  // Inserting before the last element keeps the prompt at the end. The list is then 44 long; one
  // removal takes "q" and "a", the next takes two "x", and 40 remain. Removing a whole run of
  // answers at once would leave far fewer.
  for (int i = 0; i < 40; ++i) lopsided.insert(lopsided.end() - 1, ChatMessage{"assistant", "x"});
  main_app::window_office_messages(lopsided);
  ASSERT_EQ(lopsided.size(), 40u);
  EXPECT_EQ(lopsided[1].content, "x");

  // A history that starts with an answer and fits is sent as it is.
  std::vector<ChatMessage> fits{{"system", "s"}, {"assistant", "a"}, {"user", "p"}};
  main_app::window_office_messages(fits);
  EXPECT_EQ(fits.size(), 3u);

  // By bytes: 20 pairs of 2 KB messages are more than 61,440 bytes.
  auto large = oc_history(20, 2048);
  // The count limit alone would leave about 80,000 bytes, so here the byte limit decides. At most
  // 14 pairs fit: pairs 6 to 19 with the system text and the prompt are 57,429 bytes, and a
  // fifteenth pair would make 61,529.
  main_app::window_office_messages(large);
  std::size_t total = 0;
  for (const auto& m : large) total += m.content.size();
  EXPECT_LE(total, main_app::kOfficeChatMaxContentBytes);
  // An even count and a user message right after the system text show that whole pairs were
  // removed.
  EXPECT_EQ(large.size() % 2, 0u);
  EXPECT_EQ(large[1].role, "user");
}

TEST(OfficeChatWindow, CutsTheSystemTextAtACharacterBoundary) {
  // "汉" is three bytes: 2048 is not a multiple of three, so the cut ends one character early.
  std::string system;
  while (system.size() < 70000) system += "汉";
  struct Case {
    std::size_t prompt_bytes;
    // The system text gets what the prompt leaves of 61,440 bytes, but no less than 2048 before
    // rounding to a character. With a 100-byte prompt 61,340 remain, which rounds down to 61,338;
    // with 60,000 only 1440 would remain, so the minimum applies and the total passes the limit.
    std::size_t system_bytes;
  } cases[] = {{70000, 2046}, {61440, 2046}, {60000, 2046}, {100, 61338}};
  for (const Case& c : cases) {
    std::vector<ChatMessage> messages{{"system", system}, {"user", "q"}, {"assistant", "a"},
                                      {"user", std::string(c.prompt_bytes, 'p')}};
    main_app::window_office_messages(messages);
    // The whole history is dropped before the system text is shortened, even when the prompt is
    // small.
    ASSERT_EQ(messages.size(), 2u) << c.prompt_bytes;
    EXPECT_EQ(messages[0].content.size(), c.system_bytes) << c.prompt_bytes;
    EXPECT_TRUE(oxv::text::is_valid_utf8(messages[0].content));
  }
}

TEST(OfficeReplySummary, KeysInOrderFromTheAction) {
  const Json create = Json::parse(R"({"say":"好","action":"ppt_create","params":{
      "title":"  ","plan_context":{"topic":" 年度复盘 ","scenario":" launch ","scenario_label":"","quality_profile":"high"},
      "deck_style":{"preset":" dark-tech "},
      "outline":[{"title":"封面","page_type":"cover"},{"title":"b"},{"page_type":5},{"page_type":"content"}]}})");
  // The title is blank, so the topic comes from plan_context, trimmed. slide_goal counts all four
  // outline entries, while page_types lists only the string values; the blank scenario_label is
  // left out. The keys follow a fixed order, not the order of the input.
  EXPECT_EQ(oxv::json::compact(main_app::office_reply_summary(create)),
            R"({"action":"ppt_create","say":"好","topic":"年度复盘","slide_goal":4,"page_types":["cover","content"],)"
            R"("scenario":"launch","quality_profile":"high","preset":"dark-tech"})");

  Json ops = Json::array();
  // Ten named operations and one without a name: ops_count covers all 11, but the list of names
  // stops after eight.
  for (int i = 0; i < 10; ++i) ops.push_back({{"op", "op" + std::to_string(i)}});
  ops.push_back({{"slide", 1}});
  const Json edit{{"action", "ppt_edit"}, {"say", nullptr}, {"params", {{"target", "/d.pptx"}, {"ops", ops}}}};
  EXPECT_EQ(oxv::json::compact(main_app::office_reply_summary(edit)),
            R"({"action":"ppt_edit","say":null,"ops_count":11,"ops":["op0","op1","op2","op3","op4","op5","op6","op7"]})");

  // An action that is not a string and params that are not an object are ignored without an error;
  // a non-object or absent reply gives an empty summary as well.
  EXPECT_EQ(main_app::office_reply_summary(Json::parse(R"({"action":5,"params":[1]})")), Json::object());
  EXPECT_EQ(main_app::office_reply_summary(Json::array({1})), Json::object());
  EXPECT_EQ(main_app::office_reply_summary(std::nullopt), Json::object());
  // With neither a title nor a plan_context, the first page's trimmed title becomes the topic. An
  // empty ops list gives a count of 0 and no "ops" key.
  EXPECT_EQ(oxv::json::compact(main_app::office_reply_summary(Json::parse(
                R"({"params":{"outline":[{"title":" 第一页 "}],"ops":[]}})"))),
            R"({"topic":"第一页","slide_goal":1,"ops_count":0})");
}

TEST(OfficeChatPrompt, FixedTextsAndPlaceholder) {
  const std::string prompt = main_app::office_chat_system_prompt("LAYOUTS");
  EXPECT_TRUE(prompt.starts_with(
      "你是「沃凡缇 AI 办公」助手，专门帮用户做高质量 PPT。目标不是“凑出几页字”，而是把演示稿的文案结构、配图位、"
      "排版层级一次做对。当前版本只使用内置 DirectEngine 直接读写本地 pptx 文件，不安装、不启动、不调用外部办公宿主。\n\n"
      "做 PPT 时遵守这些工作准则：\n"));
  // Each passage is searched for on its own, so their order in the prompt is not checked.
  for (const char* sentence :
       {"\n判定用户意图 + 路由选择：\n", "其它闲聊或与办公无关的问题，正常用中文回话，不要输出任何 json。",
        "\n当且仅当需要办公操作时，你的回复里必须【只包含一个】fenced json 代码块，结构如下（不要在代码块外再写多余内容）：\n",
        "给用户看的一句话中文说明", "\n各 action 的 params 结构：\n", "\n约束：\n",
        "LLM 只能选择受控的 `design_plan.system`、`page_type` 与 `layout_variant` 名称，不允许输出 x/y/w/h、绝对坐标、"
        "任意布局 DSL 或自定义模板名。",
        "默认做成 6-8 页的完整成稿", "活动窗口、宿主状态和外部桥接不属于可用能力", "\"audience-outcome\"",
        "\"evidence-first\""}) {
    EXPECT_NE(prompt.find(sentence), std::string::npos) << sentence;
  }
  EXPECT_TRUE(prompt.ends_with("\n- 产品发布的合法布局映射：LAYOUTS。\n- say 用简洁中文，说明你这一步做了什么，不要暴露 json 细节。"));
  EXPECT_EQ(prompt.find("{controlled_layouts}"), std::string::npos);
  EXPECT_EQ(prompt.find("{controlled_masters}"), std::string::npos);
  // The expected list is asked from the planner, so prompt and planner cannot drift apart. It also
  // counts towards the size checked next, so a longer master list changes that number just as new
  // wording does.
  EXPECT_NE(prompt.find("\"master\": \"" + ppt_design_planner::master_slug_list() + "\""), std::string::npos);
  // The size as written, with the placeholder in place (the layout list is added at run time).
  EXPECT_EQ(prompt.size() - std::string_view("LAYOUTS").size() + std::string_view("{controlled_layouts}").size(),
            13923u);

  // The text is compared in full, with the caller's list placed unchanged at the end; any change
  // of wording has to be made here too.
  EXPECT_EQ(main_app::office_reference_rules("- a.pdf\n"),
            "# 参考资料使用规则\n"
            "- 当前会话已经挂载本地参考资料；生成 PPT 时优先提炼其中的主题、结构、数据、术语与口径。\n"
            "- 若参考资料里出现 `slide_topics` / `document_outline` / `sheet_samples` / `key_points`，优先把它们视为可直接"
            "落到页结构里的素材，而不是重新泛化改写。\n"
            "- 若参考资料里出现本地图片绝对路径，不要自动原样使用。先判断它是 Logo、截图、证据、照片还是产品渲染，再判断当前"
            "版式需要完整保留、等比裁切还是参考重生。\n"
            "- Logo、产品截图、数据证据默认写 `asset_treatment=\"preserve\" + fit=\"contain\"`；照片或产品渲染只有主体位置"
            "适合时才写 `crop + cover`；构图、光线、背景或留字区域不适合时写 `regenerate`，把原图放进 `reference_path` 并结合"
            "本页标题与卖点写生图 prompt。\n"
            "- 不要编造不存在的路径，不要把官网横幅或截图非等比拉伸到图片框。若资料不足以支持确定性结论，先给稳妥的结构化成稿；"
            "只有主视觉能明显提升表达时才生成图片，不要使用随机图库。\n"
            "\n"
            "# 当前会话参考资料\n"
            "- a.pdf\n");
}

TEST(ExecutionSettingsView, EnvironmentOverrideIsTheParsedStepLimit) {
  oxv::testing::TempHome home;
  struct Case {
    std::optional<std::string> value;
    // The value is limited to 1 to 1000, so " 0 " shows 1 and "5000" shows 1000. Blanks and a plus
    // sign are accepted; a negative number, a word and 4294967296, one more than 32 bits can hold,
    // show null as if the variable were unset.
    Json shown;
  } cases[] = {{std::nullopt, nullptr}, {" 0 ", 1},       {"+40", 40},     {"5000", 1000},
               {"-3", nullptr},         {"abc", nullptr}, {"4294967296", nullptr}, {"77", 77}};
  for (const Case& c : cases) {
    // Created anew for each case, so that an earlier value does not carry over into the next one.
    oxv::settings::ScopedOverrides env;
    env.set("OXVANTIS_AGENT_MAX_STEPS", c.value);
    auto view = main_app::execution_settings_view();
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["environment_override"], c.shown) << c.value.value_or("<unset>");
  }
}

TEST(OfficeChatWorker, DesignPlannerPassRefinesOrKeepsTheReply) {
  namespace script = oxv::testing::gateway_script;
  // Declared before the gateway, the overrides and the orchestrator, so it is destroyed after
  // them.
  oxv::testing::TempHome home;
  oxv::testing::ScriptedGateway gateway;
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_GATEWAY_BASE_URL", gateway.base_url());
  env.set("OXVANTIS_SESSION_TOKEN", "tok-worker");
  env.set("OXV_CHAT_MODEL", std::nullopt);
  const orchestrator::Orchestrator orc(orchestrator::Orchestrator::app_options(home.root() / "logs"));
  auto session = office_store::office_session_create_for_agent(std::nullopt, std::nullopt, "agent", false, false,
                                                               office_store::kDefaultSessionAgentId);
  ASSERT_TRUE(session) << session.error();

  const Json initial = Json::parse(R"({"action":"ppt_create","params":{"title":"t","outline":[]},"say":"初稿"})");
  const Json refined = Json::parse(
      R"({"action":"ppt_create","params":{"title":"t","outline":[{"title":"a","table":{"rows":[["1"]]}}]},"say":"改好了"})");
  main_app::OfficeChatServices services;
  Json planner_saw;
  // Passes the action on as compact JSON, which lets the test compare the body of the second
  // request with it exactly.
  services.design_planner_messages = [](const Json& action) -> oxv::Result<std::vector<ChatMessage>> {
    return std::vector<ChatMessage>{{"system", "审阅"}, {"user", oxv::json::compact(action)}};
  };
  // Records what the planner answered and returns a fixed result: the refined action, one planner
  // issue, one chart issue, no chart pages and one table page.
  services.validate_design_planner_action = [&](const Json&,
                                                const Json& value) -> oxv::Result<main_app::DesignPlannerValidation> {
    planner_saw = value;
    return main_app::DesignPlannerValidation{refined, {"i1"}, {"c1"}, 0, 1};
  };
  // Captures by reference, so both turns run in the same session with the same hooks.
  auto turn = [&] {
    return main_app::office_chat_worker(
        main_app::OfficeChatInput{nullptr, orc, nullptr, nullptr, session->id, "做一份", std::nullopt, services});
  };

  gateway.push(script::completion("```json\n" + initial.dump() + "\n```", Json{{"prompt_tokens", 100}, {"completion_tokens", 10}}));
  // This answer has no "action" key, yet it reaches the validation hook as parsed: the hook
  // decides whether it is usable.
  gateway.push(script::completion("```json\n{\"pick\":1}\n```", Json{{"prompt_tokens", 50}, {"completion_tokens", 5}}));
  auto result = turn();
  ASSERT_TRUE(result) << result.error();
  // The reply is rebuilt as a fence around the validated action; the planner's own text does not
  // appear in it.
  EXPECT_EQ(result->reply, "```json\n" + oxv::json::compact(refined) + "\n```");
  EXPECT_EQ(result->design_planner_model, "scripted-model");
  // Both calls are added up: 100 + 50 prompt tokens and 10 + 5 completion tokens.
  EXPECT_EQ(result->prompt_tokens, 150u);
  EXPECT_EQ(result->completion_tokens, 15u);
  EXPECT_EQ(planner_saw, (Json{{"pick", 1}}));
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].json()["messages"][1]["content"], oxv::json::compact(initial));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-worker");
  auto messages = office_store::office_messages(session->id);
  ASSERT_TRUE(messages);
  // The stored message is the "say" of the refined action, not the first draft's "初稿".
  EXPECT_EQ(messages->back().msg.content, "改好了");
  auto tasks = office_store::office_tasks(session->id);
  ASSERT_TRUE(tasks);
  const Json meta = *tasks->front().meta;
  EXPECT_EQ(meta["refined"], true);
  EXPECT_EQ(oxv::json::compact(meta["design_planner"]),
            R"({"attempted":true,"model":"scripted-model","success":true,"error":null,"tokens":{"prompt":50,)"
            R"("completion":5,"total":55},"issues":["i1"],"chart_pages":0,"table_pages":1})");
  // The hook's two issue lists stay apart: "i1" goes to design_planner and "c1" to
  // chart_generation.
  EXPECT_EQ(meta["chart_generation"]["issues"], (Json{"c1"}));
  EXPECT_EQ(meta["chart_generation"]["table_pages"], 1);
  EXPECT_EQ(meta["refine_prompt_tokens"], 50);
  EXPECT_EQ(meta["say"], "改好了");

  // A planner answer without an office action keeps the initial reply.
  gateway.push(script::completion("```json\n" + initial.dump() + "\n```"));
  // With no fenced block there is nothing to give to the validation hook, so the pass fails before
  // it.
  gateway.push(script::completion("没有代码块", Json{{"prompt_tokens", 7}, {"completion_tokens", 2}}));
  result = turn();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->reply, "```json\n" + initial.dump() + "\n```");
  // A failed planner pass still counts its tokens. The first answer reports no usage here, so all
  // 7 come from the planner, and its own total is 7 + 2 = 9.
  EXPECT_EQ(result->prompt_tokens, 7u);
  tasks = office_store::office_tasks(session->id);
  const Json failed = *tasks->front().meta;
  EXPECT_EQ(failed["refined"], false);
  EXPECT_EQ(failed["design_planner"]["error"], "design planner response did not contain a valid office action");
  EXPECT_EQ(failed["design_planner"]["tokens"]["total"], 9);
  EXPECT_EQ(failed["chart_generation"]["issues"],
            (Json{"design planner failed; retained initial chart structure: design planner response did not "
                  "contain a valid office action"}));
}

}  // namespace

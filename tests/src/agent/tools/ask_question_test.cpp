// The ask_user_question tool and the question broker: argument checks and normalisation, the card and
// its settled event, every outcome the model can be told, and that an accepted answer is always used.
#include "agent/tools/ask_question.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "agent/brokers/question.h"
#include "support/recording_app.h"

namespace {

using agent_records::CancelToken;
using agent::question::QuestionBroker;
using agent::question::QuestionItemAnswer;
using agent::tools::ask_question::AskUserQuestionTool;
using oxv::Json;
using oxv::testing::RecordingApp;

// Approvals are set because the tool takes their absence as a run nobody can answer; the no_broker
// case below clears them to get that reply. The run and session ids come back in the card and the
// settled event.
agent::tool::ToolContext question_context(RecordingApp* app) {
  agent::tool::ToolContext context;
  context.app = app;
  context.identity.run_id = "run_1";
  context.identity.session_id = "ses_1";
  context.approvals = std::make_shared<agent::approval::ApprovalBroker>();
  return context;
}

Json question_two_options() { return Json::array({Json{{"label", "A"}}, Json{{"label", "B"}}}); }

// Keys in `extra` are written after the defaults, so they win. question_one({{"question", " \t
// "}}) keeps the two options and blanks just the question text.
Json question_one(Json extra = Json::object()) {
  Json q{{"question", "用哪种方案？"}, {"options", question_two_options()}};
  for (auto& [key, value] : extra.items()) q[key] = value;
  return q;
}

// Runs the tool on a thread of its own, as the run loop would.
std::future<agent_records::tool::ToolResult<agent_records::tool::ToolOutput>> question_park(const AskUserQuestionTool& tool, Json args,
                                                                           agent::tool::ToolContext context) {
  // The tool is captured by reference and must outlive the future, while args and context are
  // copied, so a later change to the caller's context does not reach the run. The future comes
  // from std::async, so its destructor waits for the tool to return, also when a failed ASSERT
  // leaves the test early.
  return std::async(std::launch::async, [&tool, args, context] { return tool.execute(args, context); });
}

// Blocks until the question is on show and returns the id of the newest card. With no card it
// gives a text that matches no id, so back() is not called on an empty list.
std::string question_card_id(RecordingApp& app) {
  auto cards = app.wait_events("agent://question");
  return cards.empty() ? "(no card)" : cards.back().payload["id"].get<std::string>();
}

TEST(AskUserQuestionTool, RefusesBadQuestionsWithTheirTexts) {
  // Five is one over the limit, and the third question is blank as well. The expected text is the
  // count error, which shows that the count is checked before the questions themselves.
  std::vector<Json> five(5, question_one());
  five[2]["question"] = " ";
  Json seven_options = Json::array();
  for (int i = 0; i < 7; ++i) seven_options.push_back(Json{{"label", fmt::format("o{}", i)}});
  // Messages count questions from 1, so a bad second element is reported as 第 2 个. The last three
  // rows fail while the arguments are decoded, which gives the 参数无效 prefix instead of a question
  // number.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"questions", Json::array()}}, "questions 数量必须在 1..=4 之间"},
      {Json{{"questions", five}}, "questions 数量必须在 1..=4 之间"},
      {Json{{"questions", {question_one(), question_one({{"question", " \t "}})}}}, "第 2 个问题的 question 不能为空"},
      {Json{{"questions", {question_one({{"options", Json::array({Json{{"label", "A"}}})}})}}},
       "第 1 个问题的 options 数量必须在 2..=6 之间"},
      {Json{{"questions", {question_one(), question_one({{"options", seven_options}})}}},
       "第 2 个问题的 options 数量必须在 2..=6 之间"},
      {Json{{"questions", {question_one({{"options", {Json{{"label", "A"}}, Json{{"label", "  "}}}}})}}},
       "第 1 个问题存在空的选项 label"},
      {Json::object(), "参数无效：missing field `questions`"},
      {Json{{"questions", "x"}}, "参数无效：invalid type: string \"x\", expected a sequence"},
      {Json{{"questions", {question_one({{"multi_select", "yes"}})}}},
       "参数无效：invalid type: string \"yes\", expected a boolean"},
  };
  RecordingApp app;
  AskUserQuestionTool tool(std::make_shared<QuestionBroker>());
  for (const auto& c : cases) {
    // A refusal returns without waiting for anyone, so the tool can run on the test's own thread
    // here.
    auto result = tool.execute(c.args, question_context(&app));
    ASSERT_FALSE(result.has_value()) << c.args;
    EXPECT_EQ(result.error().message, c.error) << c.args;
    EXPECT_FALSE(result.error().details.has_value());
  }
  // One app serves all the cases, so this single check covers every refusal above.
  EXPECT_TRUE(app.events().empty()) << "no card for refused questions";
}

TEST(AskUserQuestionTool, NormalisesTheCardAndReturnsTheAnswers) {
  RecordingApp app;
  auto broker = std::make_shared<QuestionBroker>();
  AskUserQuestionTool tool(broker);
  // A hundred characters of three UTF-8 bytes each. The card must keep 80 characters; a cut at 80
  // bytes would leave 26 and split the next one.
  std::string cjk_title;
  for (int i = 0; i < 100; ++i) cjk_title += "题";
  // The first question has an id to trim and a header that is too long. The second repeats that
  // id, which is allowed, and its blank header is dropped. The third has a null id and gets q_3
  // from its position; its blank option description disappears, while the other is trimmed.
  Json args{{"title", cjk_title},
            {"questions",
             {question_one({{"id", " same "}, {"header", std::string(30, 'h')}}),
              question_one({{"id", "same"}, {"header", "  "}, {"multi_select", true}, {"allow_custom", false}}),
              // The array form: id, header, question, options (each [label, description]).
              Json::array({nullptr, "短", " 第三问 ", Json::array({Json::array({" A ", "  "}), Json::array({"B", " 说明 "})})})}}};
  // The tool waits for an answer that this thread gives further down, so a direct call would hold
  // up the test.
  auto result = question_park(tool, args, question_context(&app));
  const std::string id = question_card_id(app);
  EXPECT_EQ(id, "q_run_1_0");

  auto cards = app.events("agent://question");
  ASSERT_EQ(cards.size(), 1u);
  std::string title_80;
  for (int i = 0; i < 80; ++i) title_80 += "题";
  const Json expected_questions = Json::parse(
      R"([{"id":"same","header":"hhhhhhhhhhhhhhhhhhhhhhhh","question":"用哪种方案？","options":[{"label":"A"},{"label":"B"}],"multi_select":false,"allow_custom":true},)"
      R"({"id":"same","question":"用哪种方案？","options":[{"label":"A"},{"label":"B"}],"multi_select":true,"allow_custom":false},)"
      R"({"id":"q_3","header":"短","question":"第三问","options":[{"label":"A"},{"label":"B","description":"说明"}],"multi_select":false,"allow_custom":true}])");
  Json expected_card{{"id", id}, {"run_id", "run_1"}, {"session_id", "ses_1"}, {"title", title_80},
                     {"questions", expected_questions}};
  // Comparing the compact text checks the order of the keys as well as their values.
  EXPECT_EQ(oxv::json::compact(cards[0].payload), oxv::json::compact(expected_card));
  EXPECT_EQ(cards[0].target, "main");

  // One answer has a selection and no text, the other a text and no selection. In the result an
  // empty selection stays as [], while a missing custom text leaves its key out.
  std::vector<QuestionItemAnswer> answers{{"same", {"A"}, std::nullopt}, {"q_3", {}, "自己写的"}};
  EXPECT_TRUE(broker->resolve(id, false, answers));
  EXPECT_FALSE(broker->resolve(id, false, answers)) << "a question takes one answer";
  auto output = result.get();
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->blocks.empty());
  EXPECT_EQ(output->to_model_string(),
            R"({"status":"answered","answers":[{"id":"same","selected":["A"]},{"id":"q_3","selected":[],"custom_text":"自己写的"}]})");
  // Read after result.get(), so the tool has returned and the event must already be there.
  auto settled = app.events("agent://question_settled");
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(oxv::json::compact(settled[0].payload),
            R"({"id":"q_run_1_0","outcome":"answered","answers":[{"id":"same","selected":["A"]},{"id":"q_3","selected":[],"custom_text":"自己写的"}],"run_id":"run_1","session_id":"ses_1"})");
}

TEST(AskUserQuestionTool, TellsTheModelEveryOtherOutcome) {
  const Json args{{"questions", {question_one()}}};
  // Each way to end without an answer has its own trigger: resolve with the skip flag, the cancel
  // token, a short wait limit, an app without windows, or a context without approvals.
  enum class How { skip, cancel, time_out, no_window, no_broker };
  struct Case {
    How how;
    std::string result;
    // Empty means the question was never shown, so neither a card nor a settled event may appear.
    std::optional<std::string> settled;
  } cases[] = {
      {How::skip, R"({"status":"skipped","hint":"用户选择跳过问题，请采用推荐默认方案继续。"})", "skipped"},
      {How::cancel, R"({"status":"cancelled","hint":"用户已停止当前运行。"})", "cancelled"},
      {How::time_out, R"({"status":"timed_out","hint":"等待用户回答超时，请采用推荐默认方案或总结待确认项结束。"})", "timed_out"},
      {How::no_window, R"({"status":"unavailable","hint":"当前无法打开交互问题卡片，请按推荐默认方案继续。"})", std::nullopt},
      {How::no_broker, R"({"status":"unavailable","hint":"当前为非交互运行环境，请按首推方案或最保守的默认假设继续。"})", std::nullopt},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    // The short limit is used just where running out of time is the point; the other cases keep
    // the normal one.
    auto broker = std::make_shared<QuestionBroker>(c.how == How::time_out ? std::chrono::milliseconds(200)
                                                                           : agent::question::kQuestionWaitLimit);
    AskUserQuestionTool tool(broker);
    auto context = question_context(&app);
    // Both changes must come before question_park, which copies the context.
    if (c.how == How::no_window) app.windows.clear();
    if (c.how == How::no_broker) context.approvals = nullptr;
    auto result = question_park(tool, args, context);
    std::string id;
    // Waiting for the card makes sure the question is pending. A cancel that came sooner would
    // take the path at the end of this test, where no card is shown.
    if (c.settled) id = question_card_id(app);
    if (c.how == How::skip) {
      // An answer is passed along with the skip on purpose; the settled event below must still
      // have an empty list.
      EXPECT_TRUE(broker->resolve(id, true, {{"q_1", {"A"}, std::nullopt}}));
    }
    // This reaches the running tool although it holds a copy of the context, so copies of the
    // token have to share their state.
    if (c.how == How::cancel) context.cancel.cancel();
    auto output = result.get();
    // All these outcomes are normal results with a status and a hint for the model, not tool
    // errors.
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->to_model_string(), c.result);
    auto settled = app.events("agent://question_settled");
    if (!c.settled) {
      EXPECT_TRUE(app.events().empty()) << c.result;
      continue;
    }
    ASSERT_EQ(settled.size(), 1u) << c.result;
    EXPECT_EQ(settled[0].payload["outcome"], *c.settled);
    EXPECT_EQ(settled[0].payload["answers"], Json::array()) << "a skip drops the answers";
    EXPECT_FALSE(broker->resolve(id, false, {})) << "an answer after the end is not delivered";
  }

  // A run cancelled before asking shows nothing.
  RecordingApp app;
  AskUserQuestionTool tool(std::make_shared<QuestionBroker>());
  auto context = question_context(&app);
  context.cancel.cancel();
  // Called directly, since a run that is already cancelled returns at once.
  auto output = tool.execute(args, context);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->structured["status"], "cancelled");
  EXPECT_TRUE(app.events().empty());
}

// The answer is sent between 120 and 180 ms into a 150 ms wait, so it may land before, at or after
// the limit. Whichever side wins, both must agree: if resolve returned true the outcome is
// "skipped", otherwise "timed_out". An answer that is accepted and then reported as a timeout
// fails the test.
TEST(QuestionBroker, AnAcceptedAnswerIsAlwaysUsed) {
  std::mt19937 random(11);
  const std::vector<agent::question::QuestionItem> items{{"q_1", std::nullopt, "?", {{"A", {}}, {"B", {}}}, false, true}};
  for (int round = 0; round < 6; ++round) {
    RecordingApp app;
    QuestionBroker broker(std::chrono::milliseconds(150));
    run_records::RunIdentity identity;
    identity.run_id = "run_1";
    // The lambda refers to locals of this round, which works because outcome is declared after app
    // and broker and get() is called before the round ends.
    auto outcome = std::async(std::launch::async, [&] { return broker.ask(&app, identity, "t", items, CancelToken()); });
    const std::string id = question_card_id(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(120, 180)(random)));
    const bool delivered = broker.resolve(id, true, {});
    EXPECT_EQ(outcome.get().wire_name(), delivered ? "skipped" : "timed_out");
  }
}

// The object form needs an id, ignores unknown keys and fills in an empty selection. The array
// form goes by position: id, selected, custom_text. Trailing elements may be left out, but zero or
// four elements are refused.
TEST(QuestionItemAnswer, ReadsObjectsAndArrays) {
  struct Case {
    std::string text;
    std::string expected;  // the JSON written back, or the reader's error
  } cases[] = {
      {R"({"id":"q1","extra":1})", R"({"id":"q1","selected":[]})"},
      {R"(["q1",["A","B"],"x"])", R"({"id":"q1","selected":["A","B"],"custom_text":"x"})"},
      {R"(["q1"])", R"({"id":"q1","selected":[]})"},
      {R"({"selected":["A"]})", "missing field `id`"},
      {R"(["q1",[],null,4])", "invalid length 4, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct QuestionItemAnswer with 3 elements"},
  };
  for (const auto& c : cases) {
    auto decoded = oxv::decode_text<QuestionItemAnswer>(c.text);
    // A decoded value is encoded again and an error is taken as it is, so one expected column
    // serves both kinds of row.
    EXPECT_EQ(decoded ? oxv::json::compact(oxv::encode(*decoded)) : decoded.error(), c.expected) << c.text;
  }
}

}  // namespace

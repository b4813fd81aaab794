// The plan tool: normalisation of the steps, the tracked plan, the event and the result for the model.
#include "agent/tools/plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/recording_app.h"

namespace {

using agent::tool::TrackedPlanStep;
using agent::tools::plan::PlanTool;
using oxv::Json;
using oxv::testing::RecordingApp;

agent::tool::ToolContext plan_context(RecordingApp* app) {
  agent::tool::ToolContext context;
  context.app = app;
  context.identity.run_id = "run_1";
  context.identity.session_id = "ses_1";
  return context;
}

Json plan_steps(int count) {
  Json steps = Json::array();
  for (int i = 1; i <= count; ++i) steps.push_back(Json{{"title", fmt::format("第{}步", i)}, {"status", "done"}});
  return steps;
}

TEST(PlanTool, NormalisesStepsAndReportsThem) {
  std::string cjk_150, cjk_120;
  for (int i = 0; i < 150; ++i) cjk_150 += "步";
  for (int i = 0; i < 120; ++i) cjk_120 += "步";
  struct Case {
    Json args;
    std::vector<TrackedPlanStep> tracked;
    std::string result;
  } cases[] = {
      {Json{{"steps", {Json{{"title", "   "}, {"status", "done"}}, Json{{"title", " 读取文件 "}}}}},
       {{"读取文件", "pending"}},
       R"({"ok":true,"steps":1,"done":0,"next":"计划已展示给用户。完成某一步后再调用一次 plan 更新状态。"})"},
      {Json{{"steps",
             {Json{{"title", "a"}, {"status", " in_progress "}}, Json{{"title", "b"}, {"status", "Done"}},
              Json{{"title", "c"}, {"status", "cancelled"}}, Json{{"title", "d"}, {"status", "completed"}},
              Json{{"title", "e"}, {"status", "blocked_external"}}, Json{{"title", "f"}, {"status", ""}},
              Json{{"title", "g"}, {"status", "active"}}, Json{{"title", "h"}, {"status", "skipped"}}}}},
       {{"a", "running"}, {"b", "pending"}, {"c", "skipped"}, {"d", "done"}, {"e", "blocked"}, {"f", "pending"},
        {"g", "running"}, {"h", "skipped"}},
       R"({"ok":true,"steps":8,"done":1,"next":"计划已展示给用户。完成某一步后再调用一次 plan 更新状态。"})"},
      // The array form of the records, and a title cut by characters.
      {Json::array({Json::array({Json::array({cjk_150, "complete"})})}),
       {{cjk_120, "done"}},
       R"({"ok":true,"steps":1,"done":1,"next":"计划已展示给用户。完成某一步后再调用一次 plan 更新状态。"})"},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    auto context = plan_context(&app);
    auto output = PlanTool().execute(c.args, context);
    ASSERT_TRUE(output.has_value()) << c.args;
    EXPECT_TRUE(output->blocks.empty());
    EXPECT_EQ(output->to_model_string(), c.result);
    EXPECT_EQ(context.plan.latest(), c.tracked);

    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "agent://plan");
    EXPECT_EQ(events[0].target, "main");
    Json listed = Json::array();
    for (const auto& step : c.tracked) listed.push_back(step.to_json());
    EXPECT_EQ(oxv::json::compact(events[0].payload),
              oxv::json::compact(Json{{"steps", listed}, {"run_id", "run_1"}, {"session_id", "ses_1"}}));
  }
}

TEST(PlanTool, KeepsTwentyStepsAndSucceedsWithoutWindow) {
  RecordingApp app;
  app.windows.clear();
  auto context = plan_context(&app);
  auto output = PlanTool().execute(Json{{"steps", plan_steps(25)}}, context);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->structured["steps"], 20);
  EXPECT_EQ(output->structured["done"], 20);
  const auto tracked = context.plan.latest();
  ASSERT_EQ(tracked.size(), 20u);
  EXPECT_EQ(tracked.back().title, "第20步");
  EXPECT_TRUE(app.events().empty());
}

TEST(PlanTool, RefusalsLeaveThePlanAlone) {
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {Json{{"steps", Json::array()}}, "steps 不能为空"},
      {Json{{"steps", {Json{{"title", " "}}, Json{{"title", "\t"}, {"status", "done"}}}}}, "steps 不能为空"},
      {Json::object(), "参数无效：missing field `steps`"},
      {Json{{"steps", {Json{{"status", "done"}}}}}, "参数无效：missing field `title`"},
      {Json{{"steps", {Json{{"title", 3}}}}}, "参数无效：invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    auto context = plan_context(&app);
    context.plan.replace({{"旧计划", "running"}});
    auto output = PlanTool().execute(c.args, context);
    ASSERT_FALSE(output.has_value()) << c.args;
    EXPECT_EQ(output.error().message, c.error);
    EXPECT_EQ(context.plan.latest(), (std::vector<TrackedPlanStep>{{"旧计划", "running"}}));
    EXPECT_TRUE(app.events().empty());
  }
}

}  // namespace

// The stage announcements of a long tool call: each stage's progress is its place in the call's list, a
// stage the call skips leaves the later ones' counts as they are, and nothing goes out for a name
// outside the list or without a main window.
#include "agent/tools/tool_stages.h"

#include <gtest/gtest.h>

#include "support/tool_workspace.h"

namespace {

using oxv::Json;

class ToolStagesRun : public ::testing::Test, public oxv::testing::RecordingToolWorkspace {
 protected:
  ToolStagesRun() : RecordingToolWorkspace("run-stages") {
    context.tool_call_id = "call-7";
    context.identity.session_id = "ses-1";
  }
};

TEST_F(ToolStagesRun, EachStageKnowsItsPlace) {
  app.windows["main"] = {};
  const agent::tools::ToolStages stages(context, "inspect_deck",
                                        {{"render_pages", "渲染"}, {"baseline_render", "基准"}, {"text_audit", "核对"}});
  // The baseline stage is skipped and an unknown name sends nothing.
  for (const char* stage : {"render_pages", "no_such_stage", "text_audit"}) stages.begin(stage);

  const auto events = app.events("agent://tool_progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload, Json::parse(R"({"name":"inspect_deck","tool_call_id":"call-7","stage":"render_pages",
      "message":"渲染","progress":0,"total":3,"run_id":"run-stages","session_id":"ses-1"})"));
  EXPECT_EQ(events[1].payload["stage"], "text_audit");
  EXPECT_EQ(events[1].payload["progress"], 2);
  EXPECT_EQ(events[1].payload["total"], 3);

  app.windows.erase("main");
  stages.begin("render_pages");
  EXPECT_EQ(app.events("agent://tool_progress").size(), 2u);
}

}  // namespace

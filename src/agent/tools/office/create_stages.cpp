#include "agent/tools/office/create_stages.h"

#include "agent/tools/tool_stages.h"

namespace agent::tools::office {

office_engine::JobStageNotice create_stage_notice(const tool::ToolContext& context) {
  // Every agent ppt_create carries a QA policy, so the gate's two stages always follow the build.
  ToolStages stages(context, "office_job",
                    {{"deck_build", "正在生成演示文稿"},
                     {"deck_render", "正在渲染演示文稿页面"},
                     {"quality_gate", "正在检查演示文稿质量"}});
  return [stages = std::move(stages)](std::string_view stage) { stages.begin(stage); };
}

}  // namespace agent::tools::office

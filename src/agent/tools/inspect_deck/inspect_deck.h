// The inspect_deck agent tool: one call renders a deck into page images, has a vision model review them
// in batches that fit the request budgets (beside a baseline deck's pages when asked to compare), binds
// the repair suggestions to the deck's object manifest and returns one result object. Every outcome but
// a parameter error is a result the agent can read: the deck not reviewed, a cancelled run and a failed
// render say so instead of failing the call. The evidence of what the model saw stays in the run's
// folder below the workspace, so an interrupted review can be continued and a result audited.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "agent/builtin_tools.h"
#include "agent_records/cancel.h"
#include "common/json.h"

namespace agent::tools::inspect_deck {

// The result of a run stopped at `stage`: {"ok": false, "status": "cancelled", ...}.
oxv::Json cancelled_output(std::string_view stage);

// Nothing while the run goes on, else the cancellation result of `stage`.
std::optional<oxv::Json> check_cancel_at_stage(const agent_records::CancelToken& cancel, std::string_view stage);

// The trimmed goal, or the default review goal when nothing is left.
std::string objective_or_default(std::string_view objective);

// The hint of a result saying the machine has no renderer.
inline constexpr std::string_view kRendererUnavailableHint =
    "安装 LibreOffice 与 PDF 光栅化器后重试；此处跳过渲染自检，请依据 inspect_ppt 的结构检查继续。";

class InspectDeckTool : public tool::BuiltinTool {
 public:
  InspectDeckTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::inspect_deck

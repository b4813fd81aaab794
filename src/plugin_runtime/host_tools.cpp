#include "plugin_runtime/host_tools.h"

#include "agent/brokers/question.h"
#include "agent/skills.h"
#include "agent/tools/ask_question.h"
#include "agent/tools/bash.h"
#include "agent/tools/document/document_tools.h"
#include "agent/tools/fs_manage_archive.h"
#include "agent/tools/fs_manage_tools.h"
#include "agent/tools/fs_manage_trash.h"
#include "agent/tools/fs_read.h"
#include "agent/tools/fs_search.h"
#include "agent/tools/fs_write.h"
#include "agent/tools/image_inspect/image_inspect.h"
#include "agent/tools/inspect_deck/inspect_deck.h"
#include "agent/tools/office/artifact_register.h"
#include "agent/tools/office/asset_tools.h"
#include "agent/tools/office/format_plan.h"
#include "agent/tools/office/office_job.h"
#include "agent/tools/office/ppt_preflight.h"
#include "agent/tools/office/template_probe.h"
#include "agent/tools/plan.h"
#include "agent/tools/process_tools.h"
#include "agent/tools/quillmark/quillmark_read.h"
#include "agent/tools/quillmark/quillmark_write.h"
#include "agent/tools/web/web_tools.h"
#include "plugin_runtime/delegate_tool.h"
#include "pptd/tools.h"

namespace plugin_runtime::host_tools {

std::vector<agent::registry::ToolPtr> builtin_tools() {
  return {std::make_shared<agent::tools::artifact::ArtifactRegisterTool>(),
          std::make_shared<agent::tools::plan::PlanTool>(),
          std::make_shared<agent::tools::ask_question::AskUserQuestionTool>(agent::question::shared_broker()),
          std::make_shared<agent::skills::SkillTool>(),
          std::make_shared<agent::tools::format_plan::FormatPlanProposeTool>(),
          std::make_shared<agent::tools::assets::AssetLibraryListTool>(),
          std::make_shared<agent::tools::assets::AssetLibrarySelectTool>(),
          std::make_shared<agent::tools::bash::BashTool>(),
          std::make_shared<agent::tools::process::ProcessStartTool>(),
          std::make_shared<agent::tools::process::ProcessPollTool>(),
          std::make_shared<agent::tools::process::ProcessInputTool>(),
          std::make_shared<agent::tools::process::ProcessCancelTool>(),
          std::make_shared<agent::tools::process::ProcessResultTool>(),
          std::make_shared<agent::tools::web::WebSearchTool>(),
          std::make_shared<agent::tools::web::WebFetchTool>(),
          std::make_shared<agent::tools::web::WebRenderTool>(),
          std::make_shared<agent::tools::web::WebResearchTool>(),
          std::make_shared<agent::tools::image_inspect::ImageInspectTool>(),
          std::make_shared<agent::tools::inspect_deck::InspectDeckTool>(),
          std::make_shared<pptd::PptdCheckTool>(),
          std::make_shared<pptd::PptdReadTool>(),
          std::make_shared<pptd::PptdSaveTool>(),
          std::make_shared<pptd::PptdImagesTool>(),
          std::make_shared<pptd::PptdConvertTool>(),
          std::make_shared<pptd::PptdExportTool>(),
          std::make_shared<agent::tools::office::TemplateProbeTool>(),
          std::make_shared<agent::tools::office::PptPreflightTool>(),
          std::make_shared<agent::tools::office::OfficeTool>(),
          std::make_shared<agent::tools::quillmark::QuillmarkReadTool>(),
          std::make_shared<agent::tools::quillmark::QuillmarkWriteTool>(),
          std::make_shared<delegate_tool::AgentDelegateTool>(),
          std::make_shared<delegate_tool::AgentSubrunStatusTool>(),
          std::make_shared<delegate_tool::AgentSubrunResultTool>(),
          std::make_shared<delegate_tool::AgentSubrunCancelTool>(),
          std::make_shared<delegate_tool::AgentSubrunListTool>()};
}

std::vector<agent::registry::ToolPtr> filesystem_tools() {
  namespace m = agent::tools::fs_manage;
  return {std::make_shared<agent::tools::fs_read::ReadTool>(),   std::make_shared<agent::tools::fs_read::ListTool>(),
          std::make_shared<agent::tools::fs_search::GlobTool>(), std::make_shared<agent::tools::fs_search::GrepTool>(),
          std::make_shared<agent::tools::fs_write::WriteTool>(), std::make_shared<agent::tools::fs_write::EditTool>(),
          std::make_shared<m::FsStatTool>(),       std::make_shared<m::FsMkdirTool>(),
          std::make_shared<m::FsCopyTool>(),       std::make_shared<m::FsMoveTool>(),
          std::make_shared<m::FsRenameTool>(),     std::make_shared<m::FsTrashTool>(),
          std::make_shared<m::FsDeleteTool>(),     std::make_shared<m::FsArchiveTool>(),
          std::make_shared<m::FsUnarchiveTool>(),  std::make_shared<m::FsHashTool>(),
          std::make_shared<m::FsUntrashTool>()};
}

agent::registry::ToolRegistry compose_registry() {
  agent::registry::ToolRegistry tools;
  for (auto& tool : builtin_tools()) tools.register_tool(std::move(tool));
  tools.register_plugin_tools(std::string(kFilesystemPluginId), filesystem_tools());
  tools.register_plugin_tools(std::string(kDocumentPluginId), agent::tools::document::document_tools());
  return tools;
}

SharedToolRegistry make_shared_registry() {
  return std::make_shared<oxv::RwLock<agent::registry::ToolRegistry>>("tool registry", compose_registry());
}

oxv::Result<std::shared_ptr<const agent::registry::ToolRegistry>> pinned_copy(const SharedToolRegistry& shared) {
  OXV_TRY(auto tools, shared->read());
  return std::make_shared<const agent::registry::ToolRegistry>(*tools);
}

}  // namespace plugin_runtime::host_tools

// office_job: the one tool through which an agent run has the office engine create, edit or read back a
// deck, or run a document action. It decodes the arguments, prepares a ppt_create request the engine can
// trust (page counts from the user, paths confined to the allowed roots, template mode and output file
// fixed, the cheap early-stop checks, the user's review of the planned deck), hands the job to the engine,
// verifies the file the engine reports, commits it as the session's deck and announces it with
// "agent://ppt_ready". Cancellation is polled at named stage boundaries only.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/builtin_tools.h"
#include "common/json.h"
#include "common/result.h"

namespace agent_records::host_plugins {
struct PresentationEngine;
}

namespace agent::tools::office {

// The engine's answer to one job: its result object, or its error text ("code: message" or a bare code).
// `engine` is the presentation engine service when the action needs one and the run has a service
// registry, else null (the headless default).
using PresentationEngineHandle = std::shared_ptr<agent_records::host_plugins::PresentationEngine>;
using OfficeEngineCall = std::function<oxv::Result<oxv::Json>(
    std::string_view action, oxv::Json params, const std::optional<std::filesystem::path>& verified_template,
    const tool::ToolContext& context, const PresentationEngineHandle& engine)>;

// The office engine of the application.
OfficeEngineCall application_office_engine();

class OfficeTool : public tool::BuiltinTool {
 public:
  OfficeTool();
  explicit OfficeTool(OfficeEngineCall engine);

  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;

 private:
  OfficeEngineCall engine_;
};

// {"code": the leading snake_case code of the text (before ": ", or the whole text), else
// "office_engine_error"; "message": the text}.
oxv::Json engine_error_object(std::string_view text);

}  // namespace agent::tools::office

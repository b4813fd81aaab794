// artifact_register: enters a file a run's tools produced into the artifact registry, either from the
// workspace (project-relative) or from the session's quarantine folder, where it waits for the host's
// approval. Answers with the registered artifact's reference, never the file's bytes.
#pragma once
#include <string>

#include "agent/builtin_tools.h"
#include "common/json.h"

namespace agent::tools::artifact {

// The run's project id: the context's own, else the one of its identity.
std::optional<std::string> run_project_id(const tool::ToolContext& context);

class ArtifactRegisterTool : public tool::BuiltinTool {
 public:
  ArtifactRegisterTool() : BuiltinTool("artifact_register") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::artifact

// The digest and archive tools of the file-management family: fs_hash (a file's SHA-256 or a folder's
// directory digest), fs_archive (a deterministic ZIP committed atomically and registered as an artifact
// of the session) and fs_unarchive (a ZIP checked whole, planned against the destination and extracted
// entry by entry). The tool registry offers them.
#pragma once
#include <memory>
#include <string>

#include "agent/builtin_tools.h"
#include "agent/tools/fs_manage_frame.h"
#include "artifact_store/store.h"

namespace agent::tools::fs_manage {

agent_records::tool::ToolResult<oxv::Json> run_fs_hash(const oxv::Json& args, const FsOpContext& context);
agent_records::tool::ToolResult<oxv::Json> run_fs_archive(const oxv::Json& args, const FsOpContext& context);
agent_records::tool::ToolResult<oxv::Json> run_fs_unarchive(const oxv::Json& args, const FsOpContext& context);

class FsHashTool : public tool::BuiltinTool {
 public:
  FsHashTool() : BuiltinTool("fs_hash") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class FsArchiveTool : public tool::BuiltinTool {
 public:
  FsArchiveTool() : BuiltinTool("fs_archive") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class FsUnarchiveTool : public tool::BuiltinTool {
 public:
  FsUnarchiveTool() : BuiltinTool("fs_unarchive") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  oxv::Json output_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::fs_manage

namespace agent::tools::artifact {

// The artifact store for a tool call: the process-wide store when the host attached no service
// registry; with one, the registry's "service.artifacts".
oxv::Result<std::shared_ptr<artifact_store::ArtifactStore>> artifacts_service(
    const std::shared_ptr<agent_records::ServiceRegistry>& services);

}  // namespace agent::tools::artifact

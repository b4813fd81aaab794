// ppt_preflight: the read-only check of a deck request before it is generated ("inline": the page IR and
// what goes with it) or of the request a generated deck was made from ("target": the deck's
// <stem>.resolved.json sidecar, accepted only while its SHA-256 binds the deck's current bytes). The
// deck engine's checks decide; this tool assembles the request, guards its inputs and gives one verdict.
// Also the two rules the other office tools share: the SHA-bound sidecar loader and the template path
// check.
#pragma once
#include <filesystem>
#include <vector>

#include "agent/builtin_tools.h"
#include "common/json.h"

namespace agent::tools::office {

class PptPreflightTool : public tool::BuiltinTool {
 public:
  PptPreflightTool();

  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

// The check of one preflight request; `target` is null in inline mode.
agent_records::tool::ToolResult<oxv::Json> preflight_request(oxv::Json request, std::size_t expected_pages, oxv::Json target);

struct TargetPreflight {
  oxv::Json request;  // the sidecar object, its template path re-resolved
  std::filesystem::path deck;
  std::size_t slide_count = 0;
};
agent_records::tool::ToolResult<TargetPreflight> load_target_preflight_request(const oxv::Json& args,
                                                                const std::filesystem::path& workspace,
                                                                const std::vector<std::filesystem::path>& read_roots);

// A .pptx / .potx inside the workspace, a read root or the template library.
agent_records::tool::ToolResult<std::filesystem::path> resolve_template_path(const std::filesystem::path& workspace,
                                                              const std::vector<std::filesystem::path>& read_roots,
                                                              std::string_view path);

}  // namespace agent::tools::office

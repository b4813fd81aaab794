// The web_fetch and web_search agent tools: thin wrappers that read their arguments, stop at stage
// boundaries when the run is cancelled, keep fetches to the run's authorized web origins, and hand the
// page fetch's or the search back end's JSON result to the model as the output's structured value.
#pragma once
#include "agent/builtin_tools.h"

namespace agent::tools::web {

class WebFetchTool : public tool::BuiltinTool {
 public:
  WebFetchTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  tool::ToolResult<tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class WebSearchTool : public tool::BuiltinTool {
 public:
  WebSearchTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  tool::ToolResult<tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::web

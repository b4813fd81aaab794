// The web_fetch, web_render, web_search and web_research agent tools: thin wrappers that read their arguments, stop at stage
// boundaries when the run is cancelled, keep fetches to the run's authorized web origins, and hand the
// page fetch's, the browser render's, the search back end's or the site research's JSON result to the
// model as the output's structured value.
#pragma once
#include "agent/builtin_tools.h"

namespace agent::tools::web {

class WebFetchTool : public tool::BuiltinTool {
 public:
  WebFetchTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class WebRenderTool : public tool::BuiltinTool {
 public:
  WebRenderTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class WebResearchTool : public tool::BuiltinTool {
 public:
  WebResearchTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

// The render folder name of a call: the call id with every character but ASCII letters and digits made
// "-" and "-" trimmed (or "call"), "-", and 12 hexadecimal digits of the URL text's SHA-256.
std::string render_folder_name(std::string_view call_id, std::string_view url);

class WebSearchTool : public tool::BuiltinTool {
 public:
  WebSearchTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::web

// The PPTD agent tools that read, check, save, import and export projects and read a page's pictures: thin adapters from a tool call to the
// project check and the workbench read and save, with their paths resolved against the session's roots.
// Host composition puts them in the built-in tool list.
#pragma once
#include "agent/builtin_tools.h"

namespace pptd {

class PptdCheckTool : public agent::tool::BuiltinTool {
 public:
  PptdCheckTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args,
                                                           const agent::tool::ToolContext& context) const override;
};

class PptdReadTool : public agent::tool::BuiltinTool {
 public:
  PptdReadTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args,
                                                           const agent::tool::ToolContext& context) const override;
};

class PptdSaveTool : public agent::tool::BuiltinTool {
 public:
  PptdSaveTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args,
                                                           const agent::tool::ToolContext& context) const override;
};

class PptdImagesTool : public agent::tool::BuiltinTool {
 public:
  PptdImagesTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args,
                                                           const agent::tool::ToolContext& context) const override;
};

class PptdConvertTool : public agent::tool::BuiltinTool {
 public:
  PptdConvertTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args,
                                                           const agent::tool::ToolContext& context) const override;
};

class PptdExportTool : public agent::tool::BuiltinTool {
 public:
  PptdExportTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args,
                                                           const agent::tool::ToolContext& context) const override;
};

}  // namespace pptd

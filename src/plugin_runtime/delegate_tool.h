// The delegation tools: the model of a running agent starts a child run of another agent of its project
// (agent_delegate, which returns at once) and follows its own direct children (list, status, result) or
// stops one of them with its whole subtree and the subtree's processes (cancel). Children of other runs
// answer null or false, never an error. The shared values come from the application's state.
#pragma once
#include "agent/builtin_tools.h"

namespace plugin_runtime::delegate_tool {

class AgentDelegateTool : public agent::tool::BuiltinTool {
 public:
  AgentDelegateTool() : BuiltinTool("agent_delegate") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const agent::tool::ToolContext& context) const override;
};

class AgentSubrunListTool : public agent::tool::BuiltinTool {
 public:
  AgentSubrunListTool() : BuiltinTool("agent_subrun_list") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const agent::tool::ToolContext& context) const override;
};

class AgentSubrunStatusTool : public agent::tool::BuiltinTool {
 public:
  AgentSubrunStatusTool() : BuiltinTool("agent_subrun_status") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const agent::tool::ToolContext& context) const override;
};

class AgentSubrunResultTool : public agent::tool::BuiltinTool {
 public:
  AgentSubrunResultTool() : BuiltinTool("agent_subrun_result") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const agent::tool::ToolContext& context) const override;
};

class AgentSubrunCancelTool : public agent::tool::BuiltinTool {
 public:
  AgentSubrunCancelTool() : BuiltinTool("agent_subrun_cancel") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const agent::tool::ToolContext& context) const override;
};

}  // namespace plugin_runtime::delegate_tool

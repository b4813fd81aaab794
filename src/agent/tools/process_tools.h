// The five process tools: the model starts a supervised long-running program in its workspace
// (process_start, after the user approved the exact program file), reads its output by cursor
// (process_poll), feeds its standard input (process_input), reads its final result (process_result)
// and stops it with its whole process tree (process_cancel). Each is a thin adapter over the process
// task registry that acts for the calling run's owner, so a model only reaches the tasks its own run
// started.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/builtin_tools.h"
#include "common/record.h"
#include "process/task_registry.h"

namespace agent::tools::process {

struct PollParams {
  std::string task_id;
  uint64_t stdout_cursor = 0;
  uint64_t stderr_cursor = 0;
  uint64_t max_bytes_per_stream = process_task::kDefaultPollBytes;
};
const oxv::Record<PollParams>& record_fields(oxv::Of<PollParams>);

struct InputParams {
  std::string task_id;
  std::string data;
  bool eof = false;
};
const oxv::Record<InputParams>& record_fields(oxv::Of<InputParams>);

struct TaskParams {
  std::string task_id;
};
const oxv::Record<TaskParams>& record_fields(oxv::Of<TaskParams>);

inline constexpr std::size_t kMaxTaskIdBytes = 160;

// 1 to 160 bytes of ASCII letters, digits, "-" and "_"; else "task_id 无效".
agent_records::tool::ToolResult<void> validate_task_id(std::string_view task_id);

// The registry behind "service.process_tasks": the process-wide one when the host attached no service
// registry to the run.
oxv::Result<std::shared_ptr<process_task::ProcessTaskRegistry>> process_registry(const tool::ToolContext& context);

// The calling run, its session and that session's project (when the session record can be read).
process_task::ProcessTaskOwner task_owner(const tool::ToolContext& context);

// The schema of process_result and process_cancel: one required task_id.
oxv::Json task_id_params_schema();

class ProcessStartTool : public tool::BuiltinTool {
 public:
  ProcessStartTool() : BuiltinTool("process_start") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class ProcessPollTool : public tool::BuiltinTool {
 public:
  ProcessPollTool() : BuiltinTool("process_poll") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class ProcessInputTool : public tool::BuiltinTool {
 public:
  ProcessInputTool() : BuiltinTool("process_input") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class ProcessResultTool : public tool::BuiltinTool {
 public:
  ProcessResultTool() : BuiltinTool("process_result") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class ProcessCancelTool : public tool::BuiltinTool {
 public:
  ProcessCancelTool() : BuiltinTool("process_cancel") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::process

// The bash tool: one shell command line run for the agent through "/bin/sh -c" in the run's workspace
// (or a folder inside it), in a process group of its own, waited for up to its time-out; the run's cancel
// and an emergency stop of local execution (the stop shortcut) end the whole group at once. Output goes to
// two private named pipes that the tool reads as the command writes, so a chatty command never blocks on
// a full pipe; of each stream only the start is kept (the bytes the result can show), the rest is counted
// and dropped, so a flood costs neither disk nor memory. The model gets "exit=<code>" and the captured
// text, at most 1 MiB, and a line saying so when the command left processes running in the background
// (they end with it: a server that must keep running is a process task). Every command is approved
// through the run's context unless the shell command policy is on and finds it harmless (or refuses it
// outright).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/builtin_tools.h"
#include "common/record.h"

namespace agent::tools::bash {

inline constexpr uint64_t kDefaultTimeoutMs = 120'000;
inline constexpr uint64_t kMaxTimeoutMs = 600'000;
inline constexpr std::size_t kOutputCapBytes = 1'048'576;

// Keys other than these three are ignored.
struct BashParams {
  std::string command;
  std::optional<std::string> workdir;
  std::optional<uint64_t> timeout_ms;
};
const oxv::Record<BashParams>& record_fields(oxv::Of<BashParams>);

// "exit=<code>\n" and the text: standard output, then "[stderr] " and standard error (on a line of its
// own after non-empty output), cut at a character boundary at 1 MiB with a note; when bytes of either
// stream were not kept, a last line says how many of each.
std::string command_result_text(int exit_code, std::string_view out, std::string_view err, uint64_t out_dropped = 0,
                                uint64_t err_dropped = 0);

class BashTool : public tool::BuiltinTool {
 public:
  BashTool() : BuiltinTool("bash") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::tools::bash

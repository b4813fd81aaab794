// How many steps one turn of the primary agents may take, as the user set it: a small JSON file in the
// application home. The execution-settings IPC commands read and save it; the run engine asks
// for_agent for a run's step limit.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace agent::execution_settings {

inline constexpr uint32_t kMinSteps = 1;
inline constexpr uint32_t kMaxSteps = 1000;
// Larger files are refused unread, so a damaged or hostile file cannot cost memory.
inline constexpr uint64_t kMaxFileBytes = 16 * 1024;

struct ExecutionSettings {
  std::optional<uint32_t> general;  // steps per turn of the general agent
  std::optional<uint32_t> code;     // steps per turn of the code agent

  // Every value that is set lies in 1..1000; else "单轮步数必须在 1–1000 之间".
  oxv::Status validate() const;
  // The larger of the values that are set.
  std::optional<uint32_t> effective_primary_steps() const;
  // effective_primary_steps for the general and the code agent, nothing for every other agent: both
  // primary agents share one limit.
  std::optional<uint32_t> for_agent(std::string_view agent_id) const;
  // Both keys, a value that is not set as null.
  oxv::Json to_json() const;
};

// Unknown keys and a key given twice are refused; both keys may be left out. Also the object or
// two-element array form of the settings argument of the IPC command.
const oxv::Record<ExecutionSettings>& record_fields(oxv::Of<ExecutionSettings>);

// <application home>/agent-execution.json
std::filesystem::path settings_path();

// The stored settings; nothing set when the file does not exist. Errors: the system's text,
// "执行预算配置超过 16 KB", "执行预算配置无效：" followed by the decoder's message, or the validation text.
oxv::Result<ExecutionSettings> load();

// Validates, then replaces the file whole (mode 0600, synced, renamed over the old one) under one
// process-wide lock. A failed save leaves the previous file as it was.
oxv::Status save(const ExecutionSettings& settings);

// The run engine's reading of the stored step limit for a run's agent: `load` then `for_agent`, an
// unreadable or invalid file counting as nothing set.
std::optional<uint32_t> stored_steps_for(std::string_view agent_id);

}  // namespace agent::execution_settings

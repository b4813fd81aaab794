/*
 * Reads, checks and writes the step limits kept in one JSON file. load and save both run validate,
 * so a value outside the range is neither returned nor stored. Only save takes the lock; a reader
 * relies on the file being replaced whole.
 */
#include "agent/execution_settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/fs.h"
#include "common/lock.h"
#include "module_market/agent_catalog.h"
#include "platform/app_home.h"

namespace agent::execution_settings {

namespace {

constexpr std::string_view kExecFileName = "agent-execution.json";

// A local static, so the mutex is created on first use and shared by every save in the process.
oxv::Mutex<>& exec_save_lock() {
  static oxv::Mutex<> lock("execution settings");
  return lock;
}

}  // namespace

const oxv::Record<ExecutionSettings>& record_fields(oxv::Of<ExecutionSettings>) {
  using S = ExecutionSettings;
  static const oxv::Record<S> record(
      "ExecutionSettings", {.unknown = oxv::UnknownKeys::kRefuse, .repeated = oxv::RepeatedFields::kRefuse},
      oxv::optional("general", &S::general), oxv::optional("code", &S::code));
  return record;
}

oxv::Status ExecutionSettings::validate() const {
  for (const auto& value : {general, code}) {
    // An unset value is skipped; 0 and 1001 fail, 1 and 1000 pass.
    if (value && (*value < kMinSteps || *value > kMaxSteps)) return oxv::fail("单轮步数必须在 1–1000 之间");
  }
  return {};
}

std::optional<uint32_t> ExecutionSettings::effective_primary_steps() const {
  // With general 50 and code 80 the result is 80. With one set, that one is returned; with
  // neither, the last line returns the empty code.
  if (general && code) return std::max(*general, *code);
  return general ? general : code;
}

std::optional<uint32_t> ExecutionSettings::for_agent(std::string_view agent_id) const {
  if (!module_market::is_primary_agent(agent_id)) return std::nullopt;
  return effective_primary_steps();
}

oxv::Json ExecutionSettings::to_json() const { return oxv::encode(*this); }

std::filesystem::path settings_path() { return platform::app_home() / kExecFileName; }

oxv::Result<ExecutionSettings> load() {
  const std::filesystem::path path = settings_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is the normal first-run state, not an error.
    if (errno == ENOENT) return ExecutionSettings{};
    return oxv::fail(std::system_category().message(errno));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return oxv::fail("执行预算配置超过 16 KB");
  // The cap again: the file may have grown since it was measured.
  auto text = oxv::fs::read_file(path, kMaxFileBytes);
  if (!text) {
    switch (text.error().kind) {
      case oxv::fs::ReadErrorKind::too_large: return oxv::fail("执行预算配置超过 16 KB");
      // The file can vanish between stat and the read, which counts as missing too.
      case oxv::fs::ReadErrorKind::not_found: return ExecutionSettings{};
      case oxv::fs::ReadErrorKind::io: return oxv::fail(text.error().cause);
    }
  }
  auto settings = oxv::decode_text<ExecutionSettings>(*text);
  if (!settings) return oxv::fail("执行预算配置无效：" + settings.error());
  // Decoding checks the shape, not the range: {"general": 0} decodes and is rejected only here.
  OXV_TRY_VOID(settings->validate());
  return *settings;
}

oxv::Status save(const ExecutionSettings& settings) {
  // Checked before locking, so invalid settings touch neither the lock nor the file.
  OXV_TRY_VOID(settings.validate());
  // A holder that crashed left nothing half-written behind (the file only changes by the rename), so
  // its lock is taken over.
  auto guard = exec_save_lock().lock_ignoring_poison();
  const std::filesystem::path path = settings_path();
  if (!path.has_filename()) return oxv::fail("配置路径无效");
  auto written = oxv::fs::write_atomic(path, oxv::json::pretty(settings.to_json()),
                                       {.create_parents = true, .owner_only = true, .sync = true});
  if (!written) {
    // A failed rename reports the error's full text, the earlier stages only the underlying cause.
    if (written.error().stage == oxv::fs::WriteStage::rename) return oxv::fail(written.error().text());
    return oxv::fail(written.error().cause);
  }
  return {};
}

std::optional<uint32_t> stored_steps_for(std::string_view agent_id) {
  auto settings = load();
  // The error is dropped, so the caller can't tell a broken file from an unset limit.
  if (!settings) return std::nullopt;
  return settings->for_agent(agent_id);
}

}  // namespace agent::execution_settings

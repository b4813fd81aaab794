// Whether each module of the official catalog is installed and may execute, and the revocation list
// through which installed module versions are withdrawn ("security/revocations.json" of the store, only
// ever read). The records live here; ModuleStore computes them (module_health, load_revocations,
// module_revocation_status). The runtime admission check, the delegation tree, the tool catalog and the
// IPC commands `module_health` and `module_revocation_status` read them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace module_market {

// One line per official catalog module.
struct ModuleHealthStatus {
  std::string module_id;
  std::string package_type;
  bool installed = false;
  bool executable = false;
  std::string state;  // "ready", "warning", "unavailable", "not_installed" or "revoked"
  std::optional<std::string> version;  // the installed version
  std::optional<std::string> message;  // a revocation's reason, or why the module is unavailable

  // Keys in field order; version and message left out when absent.
  oxv::Json to_json_value() const;
  bool operator==(const ModuleHealthStatus&) const = default;
};

enum class ModuleRevocationAction { kWarn, kBlockNewRuns, kStopRunning };
const oxv::EnumWords<ModuleRevocationAction>& enum_words(oxv::Of<ModuleRevocationAction>);

// Every key is required; an unknown action makes the whole list undecodable.
struct ModuleRevocationRecord {
  std::string module_id;
  std::string version;
  ModuleRevocationAction action = ModuleRevocationAction::kWarn;
  std::string reason;
  uint64_t updated_at = 0;  // read, never used
};
const oxv::Record<ModuleRevocationRecord>& record_fields(oxv::Of<ModuleRevocationRecord>);

struct ModuleRevocationList {
  std::string schema_version;
  std::vector<ModuleRevocationRecord> records;  // an absent key is an empty list
};
const oxv::Record<ModuleRevocationList>& record_fields(oxv::Of<ModuleRevocationList>);

struct ModuleRevocationStatus {
  std::string module_id;
  std::optional<std::string> version;  // the installed version
  bool revoked = false;
  std::optional<ModuleRevocationAction> action;
  std::optional<std::string> reason;

  // Keys in field order; absent values left out.
  oxv::Json to_json_value() const;
};

}  // namespace module_market

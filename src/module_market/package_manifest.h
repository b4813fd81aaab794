// The manifest of one version of one module: identity, distribution, what it declares (tags,
// permissions, an agent capability declaration, UI elements, dependencies), the integrity list of its
// files, the process it starts, licence metadata and its Ed25519 signature. The official catalog builds
// one per entry; an installed market version keeps its own as "manifest-v1.json". The signature covers
// the record's JSON value form, so both written forms are fixed: every field in declaration order,
// defaults written out, optional fields left out when absent, unknown keys gone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/capability.h"
#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "ui_contrib/ui_contribution.h"

namespace module_market {

// Also the names of the package type folders of the market tree, walked in this order.
enum class MarketPackageType { kAgent, kCoordinator, kSkillPack, kToolPack, kRuntimePack, kConnector, kExternalApp };
const oxv::EnumWords<MarketPackageType>& enum_words(oxv::Of<MarketPackageType>);

inline constexpr MarketPackageType kMarketPackageTypes[] = {
    MarketPackageType::kAgent,       MarketPackageType::kCoordinator, MarketPackageType::kSkillPack,
    MarketPackageType::kToolPack,    MarketPackageType::kRuntimePack, MarketPackageType::kConnector,
    MarketPackageType::kExternalApp,
};

// "agent", "tool_pack", ...
std::string_view package_type_name(MarketPackageType type);
// Tool, runtime, connector and external app packages start a process: they must declare an entrypoint
// and their whole payload tree is checked.
bool is_process_package(MarketPackageType type);

enum class ModuleDistribution { kBuiltIn, kMarket };
const oxv::EnumWords<ModuleDistribution>& enum_words(oxv::Of<ModuleDistribution>);
std::string_view distribution_name(ModuleDistribution distribution);

struct ModuleDependency {
  std::string module_id;
  std::string version;
  bool required = true;
  bool shared = false;
  bool operator==(const ModuleDependency&) const = default;
};
const oxv::Record<ModuleDependency>& record_fields(oxv::Of<ModuleDependency>);

struct ModuleEntrypoint {
  std::string kind;  // "mcp_process" is the only kind a market package may use
  std::string path;  // relative to the package root, "/" separators; also listed in files
  std::string sha256;
  std::vector<std::string> args;
  std::vector<std::string> secret_refs;
  bool operator==(const ModuleEntrypoint&) const = default;
};
const oxv::Record<ModuleEntrypoint>& record_fields(oxv::Of<ModuleEntrypoint>);

struct ModuleFileRecord {
  std::string path;
  uint64_t length = 0;
  std::string sha256;  // compared without regard to letter case
  bool operator==(const ModuleFileRecord&) const = default;
};
const oxv::Record<ModuleFileRecord>& record_fields(oxv::Of<ModuleFileRecord>);

struct AgentPackageManifest {
  std::string schema_version;
  std::string module_id;
  MarketPackageType package_type = MarketPackageType::kAgent;
  std::string version;
  std::string display_name;
  ModuleDistribution distribution = ModuleDistribution::kBuiltIn;
  bool released = false;
  uint64_t size_bytes = 0;
  std::string sha256;
  std::vector<std::string> platform_targets;
  std::vector<std::string> capabilities;
  std::vector<std::string> permissions;
  std::optional<agent_records::capability::CapabilitySpecDeclaration> capability;
  oxv::Json ui_schema = oxv::Json::object();  // always an object; written with its keys in byte order
  std::vector<ui_contrib::UiContribution> ui_contributions;
  std::vector<ModuleDependency> dependencies;
  std::vector<ModuleFileRecord> files;
  std::optional<ModuleEntrypoint> entrypoint;
  std::string license;
  std::optional<std::string> entitlement_id;
  std::string entitlement_tier;
  std::string seat_scope;
  uint64_t offline_grace_seconds = 0;
  std::optional<std::string> signature_key_id;
  std::optional<std::string> signature;  // standard Base64 of the 64 signature bytes

  // The in-memory JSON object, keys in field order: what the signature is checked over and what
  // "manifest-v1.json" holds (pretty-printed).
  oxv::Json to_json_value() const;
  // The same as compact text: what the project lock digests.
  std::string to_json_text() const;
};

// Reading from JSON text: a key given twice in one object, a missing required key (the first in field
// order is reported), a null where a default applies, a value of the wrong type, a negative or
// fractional unsigned number and an enumeration word in the wrong case are refused; unknown keys are
// ignored everywhere except in a UI contribution.
oxv::Result<AgentPackageManifest> manifest_from_json_text(std::string_view text);
// The same from a parsed value (repeated keys are already resolved there).
oxv::Result<AgentPackageManifest> manifest_from_value(const oxv::Json& value);

}  // namespace module_market

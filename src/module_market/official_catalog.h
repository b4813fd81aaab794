// The modules the application knows by itself: the three built-in agents and the official modules the
// market delivers, one package manifest each, built in code (once per process) and never read from disk.
// The installed-module index, module health, the agent catalog, install plans, project policies and
// locks and the market operations start from here. Also the platform targets, the text digest the
// catalog uses, the capability specs official manifests add to the agent framework and the fixed
// catalog of outside desktop apps.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_records/capability.h"
#include "common/json.h"
#include "common/result.h"
#include "module_market/package_manifest.h"

namespace module_market {

// The 18 entries in catalog order, then the program's extension entries.
std::vector<AgentPackageManifest> official_catalog();
// Entries a program adds after the official ones, in code only (test programs that offer signed market
// packages); nothing reads them from a setting or a file. Replaces an earlier extension; set it before
// start-up.
void set_official_catalog_extension(std::vector<AgentPackageManifest> entries);
// A copy of the entry whose module_id is exactly `module_id`; "unknown module_id: <id>".
oxv::Result<AgentPackageManifest> official_manifest(std::string_view module_id);

// The platform this program was built for: "linux-x86_64" or "linux-aarch64" here. Market entries
// without targets of their own list exactly this one.
std::string current_platform_target();
// "macos-aarch64", "macos-x86_64", "windows-x86_64", "windows-aarch64".
std::vector<std::string> all_platform_targets();
// SHA-256 of the text's bytes, 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

// The agent capability specs official manifests declare, by module id in catalog order. The code and
// format converter agents are left out: the agent framework's own specs describe them.
std::vector<std::pair<std::string, agent_records::capability::AgentCapabilitySpec>> manifest_capability_specs();

// One outside desktop app the market offers.
struct ExternalAppCatalogEntry {
  std::string app_id;
  std::string display_name;
  std::string package_type;  // "external_app"
  bool required = false;
  bool managed_by_core = false;
  bool supports_install = true;
  bool supports_api_configuration = true;
  bool supports_restart = true;
  bool supports_history = false;

  oxv::Json to_json_value() const;
};

// Codex, OpenClaw, Claude Code, Hermes Agent and Zerak, in that order.
std::vector<ExternalAppCatalogEntry> external_app_catalog();

}  // namespace module_market

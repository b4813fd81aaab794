// The install plan for a selection of catalog agents: every module the selection needs (the agents, the
// packaged coordinators above them and the required dependencies of all of them), the download size, the
// permissions new modules bring and the problems that stand in the way; and acting on a plan that is
// installable. Built-in modules need no files; a market module comes only as a verified package, so a
// plan that needs one not yet installed is refused. Nothing here writes to disk.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "module_market/market_records.h"
#include "module_market/package_manifest.h"
#include "module_market/store.h"

namespace module_market {

struct AgentInstallPlanItem {
  std::string module_id;
  std::string display_name;
  MarketPackageType package_type = MarketPackageType::kAgent;
  std::string version;
  std::string sha256;
  uint64_t size_bytes = 0;
  bool selected = false;
  bool ancestor = false;
  bool shared_dependency = false;
  bool already_installed = false;
  std::vector<std::string> permissions;

  oxv::Json to_json_value() const;
};

struct AgentInstallPlan {
  std::string schema_version = "1.0.0";
  std::vector<std::string> selected_agent_ids;
  std::vector<AgentInstallPlanItem> items;
  uint64_t total_download_bytes = 0;
  std::vector<std::string> new_permissions;
  std::vector<std::string> compatibility_issues;
  bool installable = false;

  oxv::Json to_json_value() const;
};

struct AgentInstallResult {
  std::vector<InstalledModuleReceipt> installed;
  std::vector<std::string> already_installed;
  AgentInstallPlan plan;

  oxv::Json to_json_value() const;
};

using ManifestById = std::map<std::string, AgentPackageManifest, std::less<>>;

// Follows required dependencies depth first: "module dependency cycle detected at <id>".
oxv::Status check_dependency_cycle(const std::string& module_id, const ManifestById& catalog,
                                   std::set<std::string>& visiting, std::set<std::string>& done);
// The agent catalog's and the official catalog's own consistency: unique ids, dependencies present with
// the catalog's version, no cycle of required dependencies.
oxv::Status validate_install_catalog(const std::vector<AgentPackageManifest>& catalog);

// No lock taken; problems of the selection are listed, not errors.
oxv::Result<AgentInstallPlan> agent_install_plan(const ModuleStore& store, const std::vector<std::string>& selected);
// Under the store lock: "agent install plan is not installable: <problems joined by "; ">", and a market
// module not installed yet refuses the whole command.
oxv::Result<AgentInstallResult> agent_install_selected(const ModuleStore& store, const std::vector<std::string>& selected);

}  // namespace module_market

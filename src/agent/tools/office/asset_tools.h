// The deck asset library as the agent sees it: asset_library_list (what the library holds, filtered by
// role, source and protection) and asset_library_select (the assets ranked for one deck page, each with
// the `visual` object an outline page takes unchanged). Also the visual check office_job runs on every
// visual of a deck request, and the asset policy pass built on it: a visual naming a library asset must
// name exactly one, and a protected asset is always shown unchanged (preserve + contain).
#pragma once
#include <string>

#include "agent/builtin_tools.h"
#include "asset_library/asset_records.h"
#include "common/json.h"

namespace agent::tools::assets {

class AssetLibraryListTool : public tool::BuiltinTool {
 public:
  AssetLibraryListTool() : BuiltinTool("asset_library_list") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

class AssetLibrarySelectTool : public tool::BuiltinTool {
 public:
  AssetLibrarySelectTool() : BuiltinTool("asset_library_select") {}
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

// True when `visual` names a protected library asset (then rewritten in place to preserve it); false
// when it names no asset or an unprotected one (left as given). Refuses a visual whose path, reference
// path and identifiers name different assets, or an identifier that matches several.
agent_records::tool::ToolResult<bool> check_visual_asset(oxv::Json& visual, const asset_library::AssetCatalog& catalog);

// The asset policy of "ppt_create" (every outline page's visual) and "ppt_edit" (the image-bearing ops):
// each visual checked against the library built for the run, and its `reference_path` (uploaded when
// the picture is generated) confined to the workspace and the session's reference folders;
// `asset_policy_enforcement` {"protected_assets": n} set when n > 0. Other actions pass unchanged.
agent_records::tool::ToolResult<void> apply_asset_policy(std::string_view action, oxv::Json& params,
                                          const tool::ToolContext& context);

}  // namespace agent::tools::assets

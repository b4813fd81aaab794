/*
 * Keeps one static table with a row of traits for each built-in tool, and answers questions about
 * a tool from its row. A BuiltinTool copies its row when constructed; its accessors then return
 * the row's override where one is set and otherwise call the Tool version. Rows hold string views,
 * which stay valid because the table is built from string literals. The mcp_ functions at the end
 * don't use the table: they decide from the access mode, the server id and the remote tool's name.
 */
#include "agent/builtin_tools.h"

#include <algorithm>

namespace agent::tool {

namespace {

using Names = std::vector<std::string_view>;

// Sets only id and level. Every override stays unset, so a row added straight from here answers
// with the Tool defaults.
BuiltinToolTraits builtin_row(std::string_view id, Danger level) {
  BuiltinToolTraits row;
  row.id = id;
  row.level = level;
  return row;
}

// Rows of the file-management tools: own capabilities and output schema, cancellable by default.
BuiltinToolTraits builtin_fs_row(std::string_view id, Danger level, Names capabilities) {
  BuiltinToolTraits row = builtin_row(id, level);
  row.own_capabilities = std::move(capabilities);
  row.own_output_schema = true;
  return row;
}

// Row order is the order builtin_tool_traits() exposes. Each id should appear once, since
// find_builtin_tool stops at the first match and would never reach a second row.
std::vector<BuiltinToolTraits> make_builtin_table() {
  const Danger safe = Danger::safe, network = Danger::network, destructive = Danger::destructive,
               shell = Danger::shell, planning = Danger::planning, delegate = Danger::delegate;
  std::vector<BuiltinToolTraits> rows;
  auto add = [&rows](BuiltinToolTraits row) { rows.push_back(std::move(row)); };

  for (std::string_view id : {"read", "list", "glob", "grep"}) add(builtin_row(id, safe));
  for (std::string_view id : {"write", "edit"}) add(builtin_row(id, destructive));

  add(builtin_fs_row("fs_stat", safe, {"workspace_read", "file_management"}));
  add(builtin_fs_row("fs_hash", safe, {"workspace_read", "file_management"}));
  for (std::string_view id : {"fs_mkdir", "fs_copy", "fs_move", "fs_rename", "fs_trash"}) {
    add(builtin_fs_row(id, destructive, {"workspace_write", "file_management"}));
  }
  {
    auto row = builtin_fs_row("fs_untrash", destructive, {"workspace_write", "file_management"});
    // The level is the same as for fs_delete, so the class is what tells a restore from a
    // permanent removal.
    row.own_class = ToolDangerClass::workspace_mutation;
    add(std::move(row));
  }
  {
    auto row = builtin_fs_row("fs_delete", destructive, {"workspace_write", "file_management"});
    row.own_class = ToolDangerClass::irreversible;
    add(std::move(row));
  }
  for (std::string_view id : {"fs_archive", "fs_unarchive"}) {
    add(builtin_fs_row(id, destructive, {"workspace_write", "file_management", "archive"}));
  }

  add(builtin_row("bash", shell));
  const Names process_capabilities{"process_execution", "long_running_task"};
  // Both captured names outlive the calls, and each row gets its own copy of the capability list.
  auto process_row = [&](std::string_view id, Danger level, bool progress) {
    auto row = builtin_row(id, level);
    row.own_capabilities = process_capabilities;
    // Without progress the field stays unset rather than false, so supports_progress() falls back
    // to the Tool default.
    if (progress) row.own_progress = true;
    return row;
  };
  add(process_row("process_start", shell, true));
  add(process_row("process_poll", safe, true));
  {
    // The only process row with its own class; the other four leave the class to the Tool default.
    auto row = process_row("process_input", shell, false);
    row.own_class = ToolDangerClass::external_side_effect;
    add(std::move(row));
  }
  add(process_row("process_cancel", safe, false));
  add(process_row("process_result", safe, true));

  for (std::string_view id : {"web_search", "web_fetch", "web_render", "web_research", "image_inspect"}) {
    add(builtin_row(id, network));
  }
  for (std::string_view id : {"plan", "ask_user_question", "skill", "format_plan_propose"}) {
    add(builtin_row(id, planning));
  }
  add(builtin_row("agent_delegate", delegate));
  for (std::string_view id : {"agent_subrun_list", "agent_subrun_status", "agent_subrun_result"}) {
    add(builtin_row(id, safe));
  }
  add(builtin_row("agent_subrun_cancel", delegate));

  add(builtin_row("office_job", destructive));
  add(builtin_row("template_probe", safe));
  add(builtin_row("ppt_preflight", safe));
  {
    auto row = builtin_row("inspect_deck", network);
    row.own_progress = true;
    add(std::move(row));
  }
  {
    auto row = builtin_row("report_create", safe);
    // The level stays safe although the tool needs workspace_write, so the permission has to be
    // named here; the level alone would not show it.
    row.own_permissions = Names{"workspace_write"};
    add(std::move(row));
  }
  add(builtin_row("artifact_register", destructive));
  add(builtin_row("asset_library_list", safe));
  add(builtin_row("asset_library_select", safe));

  // The capability list is the family followed by the specific ability: word_extract gets
  // "documents" and "word_extraction". Permissions are set as well, so neither list comes from the
  // defaults.
  auto document_row = [&](std::string_view id, std::string_view family, std::string_view capability) {
    auto row = builtin_row(id, safe);
    row.own_permissions = Names{"workspace_read"};
    row.own_capabilities = Names{family, capability};
    return row;
  };
  add(document_row("document_inspect", "documents", "document_inspection"));
  add(document_row("word_extract", "documents", "word_extraction"));
  add(document_row("doc_to_outline", "documents", "ppt_outline"));
  add(document_row("spreadsheet_inspect", "spreadsheets", "spreadsheet_inspection"));
  add(document_row("spreadsheet_extract", "spreadsheets", "spreadsheet_extraction"));
  add(document_row("image_inspect_local", "images", "local_image_metadata"));

  add(builtin_row("pptd_check", safe));
  add(builtin_row("pptd_read", safe));
  add(builtin_row("pptd_save", destructive));
  add(builtin_row("pptd_images", safe));
  add(builtin_row("pptd_convert", destructive));
  add(builtin_row("pptd_export", destructive));

  {
    auto row = builtin_row("quillmark_read", safe);
    row.own_capabilities = Names{"workspace_read", "office"};
    add(std::move(row));
  }
  {
    auto row = builtin_row("quillmark_write", destructive);
    row.own_capabilities = Names{"workspace_write", "office"};
    add(std::move(row));
  }

  // Level and class differ on purpose here: danger() reports safe while danger_class() reports
  // privileged. A caller that looks at the level alone misses the stricter class.
  auto mcp_row = [&](std::string_view id, std::string_view permission) {
    auto row = builtin_row(id, safe);
    row.own_class = ToolDangerClass::privileged;
    row.own_permissions = Names{permission};
    row.own_provider = kCoreMcpProvider;
    return row;
  };
  add(mcp_row("mcp_connect", "process_spawn"));
  add(mcp_row("mcp_manage", "external_side_effect"));
  return rows;
}

// Copies the views into strings, because the Tool interface returns lists that own their text.
std::vector<std::string> builtin_owned(const std::vector<std::string_view>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

std::span<const BuiltinToolTraits> builtin_tool_traits() {
  // Built once, on the first call, and thread-safe as a local static. The vector never changes
  // afterwards, so spans and row pointers handed out stay valid until program exit.
  static const std::vector<BuiltinToolTraits> table = make_builtin_table();
  return table;
}

// A linear search for an exact, case-sensitive id. The pointer refers into the static table, so
// the caller must not free it.
const BuiltinToolTraits* find_builtin_tool(std::string_view id) {
  const auto table = builtin_tool_traits();
  const auto it = std::find_if(table.begin(), table.end(), [&](const BuiltinToolTraits& row) { return row.id == id; });
  return it == table.end() ? nullptr : &*it;
}

BuiltinTool::BuiltinTool(std::string_view id) : id_(id) {
  if (const auto* row = find_builtin_tool(id)) traits_ = *row;
  // Runs after the row is copied, and also when no row was found, so the id is set either way. It
  // views the object's own id_, not the caller's buffer, which may be gone after construction.
  traits_.id = id_;
}

std::string BuiltinTool::name() const { return id_; }

Danger BuiltinTool::danger() const { return traits_.level; }

std::string BuiltinTool::provider_module_id() const {
  // The qualified Tool:: call here and in the accessors below picks the base version; an
  // unqualified call would recurse into the override.
  return traits_.own_provider.empty() ? Tool::provider_module_id() : std::string(traits_.own_provider);
}

std::vector<std::string> BuiltinTool::capabilities() const {
  // Tests whether the list is set, not whether it has entries: a row with an empty list would
  // report no capabilities instead of the defaults.
  return traits_.own_capabilities ? builtin_owned(*traits_.own_capabilities) : Tool::capabilities();
}

std::vector<std::string> BuiltinTool::permissions() const {
  return traits_.own_permissions ? builtin_owned(*traits_.own_permissions) : Tool::permissions();
}

// value_or evaluates its argument first, so the Tool default is computed even when the row has its
// own class.
ToolDangerClass BuiltinTool::danger_class() const { return traits_.own_class.value_or(Tool::danger_class()); }

bool BuiltinTool::supports_progress() const { return traits_.own_progress.value_or(Tool::supports_progress()); }

// Anything other than read_only gets the shell level, so a value added to the enum later would
// land on the stricter side.
Danger mcp_tool_danger(McpToolAccess access) {
  return access == McpToolAccess::read_only ? Danger::safe : Danger::shell;
}

ToolDangerClass mcp_tool_danger_class(McpToolAccess access) {
  return access == McpToolAccess::read_only ? ToolDangerClass::safe_read : ToolDangerClass::external_side_effect;
}

std::vector<std::string> mcp_tool_permissions(std::string_view server_id, Danger danger) {
  // The browser pack gets this fixed list whatever danger is passed, so even its read-only tools
  // carry browser_control.
  if (server_id == kBrowserToolPack) {
    return {"network_access", "browser_observe", "browser_control", "external_side_effect"};
  }
  return permissions_for_danger(danger);
}

std::vector<std::string> mcp_tool_capabilities(std::string_view server_id, std::string_view remote_tool) {
  if (server_id == kBrowserToolPack) {
    for (std::string_view observe : {"browser_session_status", "browser_snapshot", "browser_wait", "browser_extract"}) {
      // Names must match exactly: browser_snapshot yields only browser_observe, while
      // browser_snapshot2 or any unlisted name yields the full set below, including computer_use.
      if (remote_tool == observe) return {"browser_observe"};
    }
    return {"computer_use", "browser_observe", "browser_control"};
  }
  return {"external_tools"};
}

AllowRequirements mcp_tool_allow_requirements(std::string_view server_id) {
  AllowRequirements out;
  // Only the web allowance depends on the server; the other requirements keep their defaults.
  out.web = server_id == kBrowserToolPack;
  return out;
}

}  // namespace agent::tool

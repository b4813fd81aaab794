// Every built-in tool answers exactly as the product lists it: level, class, permissions, capabilities,
// cancel and progress support, own output schema, required allowance and provider, checked through the
// descriptors and normalised metadata that the registry and the front end read; and the tools that wrap
// a tool of a connected MCP server.
#include "agent/builtin_tools.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using agent::tool::BuiltinTool;
using agent::tool::Danger;
using agent::tool::McpToolAccess;
using agent::tool::ToolContext;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;
using BtNames = std::vector<std::string>;

struct BtRow {
  std::string id;
  // The numeric value of the Danger enum; the test casts it back to look up the expected legacy
  // name.
  int level;
  // Independent of the level, so neither can be worked out from the other: plan has level 4 but is
  // safe_read, fs_delete has level 2 but is irreversible, and mcp_connect has level 0 but is
  // privileged.
  std::string danger_class;
  // Compared as a vector, so the order counts: office_job must report workspace_write before
  // external_side_effect.
  BtNames permissions;
  BtNames capabilities;
  // Rows are filled by position and three bools stand side by side here, so two swapped values
  // would still compile and show up only as a failed comparison.
  bool cancel;
  bool progress;
  // In these rows it is true for the fs_ tools and false for the rest.
  bool own_output_schema;
  // The flag names that bt_required joins, empty when nothing has to be allowed. In this list it
  // follows the level: 0 needs none, 1 web, 2 write, 3 bash, 4 plan and 5 delegate. Tools of MCP
  // servers do not keep to this pattern.
  std::string requires_flag;
  std::string provider;
};

// The rows are built once, on the first call, and handed out by reference, so both loops of the
// test read the same list. A new built-in tool needs a row here and a higher count in the test
// below.
const std::vector<BtRow>& bt_expected() {
  static const std::vector<BtRow> rows = {
      {"read", 0, "safe_read", {}, {"workspace_read"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"list", 0, "safe_read", {}, {"workspace_read"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"glob", 0, "safe_read", {}, {"workspace_read"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"grep", 0, "safe_read", {}, {"workspace_read"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"write", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write"}, false, false, false, "write", "com.oxvantis.core.desktop"},
      {"edit", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write"}, false, false, false, "write", "com.oxvantis.core.desktop"},
      {"fs_stat", 0, "safe_read", {}, {"workspace_read", "file_management"}, true, false, true, "", "com.oxvantis.core.desktop"},
      {"fs_hash", 0, "safe_read", {}, {"workspace_read", "file_management"}, true, false, true, "", "com.oxvantis.core.desktop"},
      {"fs_mkdir", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write", "file_management"}, false, false, true, "write", "com.oxvantis.core.desktop"},
      {"fs_copy", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write", "file_management"}, true, false, true, "write", "com.oxvantis.core.desktop"},
      {"fs_move", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write", "file_management"}, true, false, true, "write", "com.oxvantis.core.desktop"},
      {"fs_rename", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write", "file_management"}, true, false, true, "write", "com.oxvantis.core.desktop"},
      {"fs_trash", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write", "file_management"}, true, false, true, "write", "com.oxvantis.core.desktop"},
      {"fs_untrash", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write", "file_management"}, true, false, true, "write", "com.oxvantis.core.desktop"},
      {"fs_delete", 2, "irreversible", {"workspace_write"}, {"workspace_write", "file_management"}, false, false, true, "write", "com.oxvantis.core.desktop"},
      {"fs_archive", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write", "file_management", "archive"}, true, false, true, "write", "com.oxvantis.core.desktop"},
      {"fs_unarchive", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write", "file_management", "archive"}, true, false, true, "write", "com.oxvantis.core.desktop"},
      {"bash", 3, "privileged", {"process_spawn"}, {"process_execution"}, true, false, false, "bash", "com.oxvantis.core.desktop"},
      {"process_start", 3, "privileged", {"process_spawn"}, {"process_execution", "long_running_task"}, true, true, false, "bash", "com.oxvantis.core.desktop"},
      {"process_poll", 0, "safe_read", {}, {"process_execution", "long_running_task"}, true, true, false, "", "com.oxvantis.core.desktop"},
      {"process_input", 3, "external_side_effect", {"process_spawn"}, {"process_execution", "long_running_task"}, true, false, false, "bash", "com.oxvantis.core.desktop"},
      {"process_cancel", 0, "safe_read", {}, {"process_execution", "long_running_task"}, true, false, false, "", "com.oxvantis.core.desktop"},
      {"process_result", 0, "safe_read", {}, {"process_execution", "long_running_task"}, false, true, false, "", "com.oxvantis.core.desktop"},
      {"web_search", 1, "safe_read", {"network_access"}, {"web_research"}, true, false, false, "web", "com.oxvantis.core.desktop"},
      {"web_fetch", 1, "safe_read", {"network_access"}, {"web_research"}, true, false, false, "web", "com.oxvantis.core.desktop"},
      {"web_render", 1, "safe_read", {"network_access"}, {"web_research"}, true, false, false, "web", "com.oxvantis.core.desktop"},
      {"web_research", 1, "safe_read", {"network_access"}, {"web_research"}, true, false, false, "web", "com.oxvantis.core.desktop"},
      {"image_inspect", 1, "safe_read", {"network_access"}, {"vision", "image_inspection"}, true, false, false, "web", "com.oxvantis.core.desktop"},
      {"plan", 4, "safe_read", {}, {"reasoning", "planning"}, false, false, false, "plan", "com.oxvantis.core.desktop"},
      {"ask_user_question", 4, "safe_read", {}, {"reasoning", "clarification"}, true, false, false, "plan", "com.oxvantis.core.desktop"},
      {"skill", 4, "safe_read", {}, {"reasoning", "skills"}, false, false, false, "plan", "com.oxvantis.core.desktop"},
      {"format_plan_propose", 4, "safe_read", {}, {"tool_calling"}, false, false, false, "plan", "com.oxvantis.core.desktop"},
      {"agent_delegate", 5, "external_side_effect", {"agent_delegate"}, {"tool_calling"}, false, false, false, "delegate", "com.oxvantis.core.desktop"},
      {"agent_subrun_list", 0, "safe_read", {}, {"tool_calling"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"agent_subrun_status", 0, "safe_read", {}, {"tool_calling"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"agent_subrun_result", 0, "safe_read", {}, {"tool_calling"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"agent_subrun_cancel", 5, "external_side_effect", {"agent_delegate"}, {"tool_calling"}, false, false, false, "delegate", "com.oxvantis.core.desktop"},
      {"office_job", 2, "external_side_effect", {"workspace_write", "external_side_effect"}, {"office", "slides"}, true, true, false, "write", "com.oxvantis.core.desktop"},
      {"template_probe", 0, "safe_read", {}, {"office", "slides"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"ppt_preflight", 0, "safe_read", {}, {"office", "slides"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"inspect_deck", 1, "safe_read", {"network_access"}, {"office", "slides", "vision"}, true, true, false, "web", "com.oxvantis.core.desktop"},
      {"report_create", 0, "safe_read", {"workspace_write"}, {"tool_calling"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"artifact_register", 2, "workspace_mutation", {"workspace_write"}, {"tool_calling"}, false, false, false, "write", "com.oxvantis.core.desktop"},
      {"asset_library_list", 0, "safe_read", {}, {"office", "asset_library"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"asset_library_select", 0, "safe_read", {}, {"office", "asset_library"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"document_inspect", 0, "safe_read", {"workspace_read"}, {"documents", "document_inspection"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"word_extract", 0, "safe_read", {"workspace_read"}, {"documents", "word_extraction"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"doc_to_outline", 0, "safe_read", {"workspace_read"}, {"documents", "ppt_outline"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"spreadsheet_inspect", 0, "safe_read", {"workspace_read"}, {"spreadsheets", "spreadsheet_inspection"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"spreadsheet_extract", 0, "safe_read", {"workspace_read"}, {"spreadsheets", "spreadsheet_extraction"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"image_inspect_local", 0, "safe_read", {"workspace_read"}, {"images", "local_image_metadata"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"pptd_check", 0, "safe_read", {}, {"office", "slides", "pptd"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"pptd_read", 0, "safe_read", {}, {"office", "slides", "pptd"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"pptd_save", 2, "workspace_mutation", {"workspace_write"}, {"office", "slides", "pptd"}, false, false, false, "write", "com.oxvantis.core.desktop"},
      {"pptd_images", 0, "safe_read", {}, {"office", "slides", "pptd"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"pptd_convert", 2, "workspace_mutation", {"workspace_write"}, {"office", "slides", "pptd"}, false, false, false, "write", "com.oxvantis.core.desktop"},
      {"pptd_export", 2, "workspace_mutation", {"workspace_write"}, {"office", "slides", "pptd"}, false, false, false, "write", "com.oxvantis.core.desktop"},
      {"quillmark_read", 0, "safe_read", {}, {"workspace_read", "office"}, false, false, false, "", "com.oxvantis.core.desktop"},
      {"quillmark_write", 2, "workspace_mutation", {"workspace_write"}, {"workspace_write", "office"}, false, false, false, "write", "com.oxvantis.core.desktop"},
      {"mcp_connect", 0, "privileged", {"process_spawn"}, {"external_tools"}, true, false, false, "", "com.oxvantis.core.mcp"},
      {"mcp_manage", 0, "privileged", {"external_side_effect"}, {"tool_calling"}, false, false, false, "", "com.oxvantis.core.mcp"},
  };
  return rows;
}

// A built-in tool as its implementation will be: the table answers, the tool adds its own schema where
// it has one.
class BtTool : public BuiltinTool {
 public:
  // The id selects the table entry that answers for this tool; an id outside the table is accepted
  // too and gets default answers.
  BtTool(std::string_view id, bool own_schema) : BuiltinTool(id), own_schema_(own_schema) {}
  std::string description() const override { return "d"; }
  oxv::Json params_schema() const override { return oxv::Json::object(); }
  // The own schema is deliberately not an empty object, because the test tells the two cases apart
  // by comparing with {}. Without an own schema the base class has to supply exactly that {}.
  oxv::Json output_schema() const override {
    return own_schema_ ? oxv::Json::parse(R"({"type":"object"})") : BuiltinTool::output_schema();
  }
  // Present only to make the class concrete; the tests read metadata and do not run the tool.
  ToolResult<ToolOutput> execute(oxv::Json, const ToolContext&) const override { return ToolOutput{}; }

 private:
  bool own_schema_;
};

// Turns the flags into one comparable text by joining the names of those that are true. A lone web
// flag gives "web", while web and write together would give both names with a comma, so an
// unexpected extra flag fails the comparison as surely as a missing one.
std::string bt_required(const agent::tool::AllowRequirements& req) {
  std::string out;
  // Kept in a variable because items() only refers to the Json; iterating over a temporary could
  // leave the loop with a destroyed object.
  const auto flags = req.to_json();
  for (const auto& [flag, value] : flags.items()) {
    if (value.get<bool>()) out += (out.empty() ? "" : ",") + flag;
  }
  return out;
}

TEST(BuiltinTools, EveryToolAnswersAsListed) {
  std::set<std::string> listed;
  for (const auto& row : bt_expected()) listed.insert(row.id);
  std::set<std::string> table;
  // insert reports false for an id that is already there, so a duplicate in the product's table
  // fails here rather than vanishing in the set.
  for (const auto& traits : agent::tool::builtin_tool_traits()) EXPECT_TRUE(table.insert(std::string(traits.id)).second) << traits.id;
  // Equality of the sets catches both directions: a tool without a row and a row without a tool.
  EXPECT_EQ(table, listed);
  EXPECT_EQ(agent::tool::builtin_tool_traits().size(), 61u);

  for (const auto& row : bt_expected()) {
    SCOPED_TRACE(row.id);
    // The pointer is null for an unknown id and is dereferenced right below, so the assertion ends
    // the whole test instead of going on.
    const auto* traits = agent::tool::find_builtin_tool(row.id);
    ASSERT_NE(traits, nullptr);
    EXPECT_EQ(traits->own_output_schema, row.own_output_schema);
    BtTool tool(row.id, traits->own_output_schema);

    const auto meta = agent::tool::normalize_tool_metadata(tool);
    const auto json = meta.to_json();
    // A reference into json, which therefore has to stay alive for the rest of the loop body.
    const auto& descriptor = json["descriptor"];
    // Counting the keys reveals a field that was added or dropped without a check of its own. A
    // tool that has a provider digest reports one more, as the adapter test shows.
    EXPECT_EQ(descriptor.size(), 10u);
    EXPECT_EQ(descriptor["schema_version"], "1.0.0");
    EXPECT_EQ(descriptor["tool_id"], row.id);
    EXPECT_EQ(static_cast<int>(tool.danger()), row.level);
    // The name of the numeric level sits beside the descriptor, while the descriptor's own danger
    // field holds the class. For fs_delete the first is the name of level 2 and the second is
    // irreversible.
    EXPECT_EQ(json["legacy_danger"], agent::tool::danger_name(static_cast<Danger>(row.level)));
    EXPECT_EQ(descriptor["danger"], row.danger_class);
    EXPECT_EQ(descriptor["permissions"].get<BtNames>(), row.permissions);
    EXPECT_EQ(descriptor["capabilities"].get<BtNames>(), row.capabilities);
    EXPECT_EQ(descriptor["supports_cancel"], row.cancel);
    EXPECT_EQ(descriptor["supports_progress"], row.progress);
    // Compares two truths: a tool with an own schema must report something other than {}, and a
    // tool without one must report exactly {}.
    EXPECT_EQ(descriptor["output_schema"] != oxv::Json::object(), row.own_output_schema);
    EXPECT_EQ(bt_required(meta.allow_requirements), row.requires_flag);
    EXPECT_EQ(descriptor["provider_module_id"], row.provider);
    // The plan has one entry for each permission whatever the danger class, so a tool without
    // permissions gets an empty plan and office_job gets two entries.
    EXPECT_EQ(meta.permission_plan.size(), row.permissions.size());
  }
}

// These tools have a danger class that differs from the class in their plan entry, or a read
// permission that needs no confirmation. The entry follows the permission, not the tool:
// report_create is safe_read as a tool, yet its workspace_write entry is a workspace_mutation.
TEST(BuiltinTools, PlanEntriesOfTheIrregularTools) {
  // Comparing compact text pins the order of the keys as well as their values. The schema argument
  // has no part in the plan, so false does for every id.
  const auto plan = [](std::string_view id) {
    return oxv::json::compact(agent::tool::normalize_tool_metadata(BtTool(id, false)).to_json()["permission_plan"]);
  };
  EXPECT_EQ(plan("report_create"), R"([{"permission":"workspace_write","class":"workspace_mutation","confirmation":"auto_confirm"}])");
  EXPECT_EQ(plan("fs_delete"), R"([{"permission":"workspace_write","class":"workspace_mutation","confirmation":"auto_confirm"}])");
  // The tool itself is privileged, but its entry takes the class of the external_side_effect
  // permission, and that asks for final_effect_confirm where workspace_write gets auto_confirm.
  EXPECT_EQ(plan("mcp_manage"),
            R"([{"permission":"external_side_effect","class":"external_side_effect","confirmation":"final_effect_confirm"}])");
  EXPECT_EQ(plan("document_inspect"), R"([{"permission":"workspace_read","class":"safe_read","confirmation":"none"}])");
}

// The tool the MCP host builds for one tool of a connected server, answering from the adapter rules.
class BtMcpAdapter : public agent::tool::Tool {
 public:
  BtMcpAdapter(McpToolAccess access, std::string provider) : access_(access), provider_(std::move(provider)) {}
  std::string name() const override { return "mcp__srv__act"; }
  std::string description() const override { return "d"; }
  oxv::Json params_schema() const override { return oxv::Json::object(); }
  // Depends on the access alone: read_only gives level 0 and external_side_effect gives level 3,
  // whichever server provides the tool.
  Danger danger() const override { return agent::tool::mcp_tool_danger(access_); }
  std::string provider_module_id() const override { return provider_; }
  // Any present digest will do, since the test looks only at the additional key it puts into the
  // descriptor.
  std::optional<std::string> provider_digest() const override { return std::string(64, 'f'); }
  std::vector<std::string> capabilities() const override {
    // The rule looks at the provider and at the tool's name on its server. The name is fixed to a
    // controlling action here, so the test checks an observing one by a direct call.
    return agent::tool::mcp_tool_capabilities(provider_, "browser_click");
  }
  std::vector<std::string> permissions() const override {
    // Passes the level derived from the access. For user.files that decides between no permission
    // at level 0 and process_spawn at level 3; for the browser provider the list is the same at
    // both levels.
    return agent::tool::mcp_tool_permissions(provider_, danger());
  }
  agent::tool::ToolDangerClass danger_class() const override { return agent::tool::mcp_tool_danger_class(access_); }
  agent::tool::AllowRequirements allow_requirements() const override {
    // Takes no access: the browser provider needs web even for a read-only tool, and user.files
    // needs no flag even at level 3, where a built-in tool such as bash needs one.
    return agent::tool::mcp_tool_allow_requirements(provider_);
  }
  bool supports_cancel() const override { return true; }
  bool supports_progress() const override { return true; }
  ToolResult<ToolOutput> execute(oxv::Json, const ToolContext&) const override { return ToolOutput{}; }

 private:
  McpToolAccess access_;
  std::string provider_;
};

TEST(BuiltinTools, McpAdapterRules) {
  const std::string browser = "com.oxvantis.tool.browser";
  const BtNames browser_permissions{"network_access", "browser_observe", "browser_control", "external_side_effect"};
  const BtNames browser_capabilities{"computer_use", "browser_observe", "browser_control"};
  // Two kinds of access crossed with two providers, which separates the rules: level and class
  // change with the access, capabilities and the required flag with the provider, and permissions
  // depend on both for user.files.
  struct Case {
    McpToolAccess access;
    std::string provider;
    int level;
    std::string danger_class;
    BtNames permissions;
    BtNames capabilities;
    std::string requires_flag;
  } cases[] = {
      {McpToolAccess::read_only, "user.files", 0, "safe_read", {}, {"external_tools"}, ""},
      {McpToolAccess::external_side_effect, "user.files", 3, "external_side_effect", {"process_spawn"},
       {"external_tools"}, ""},
      {McpToolAccess::read_only, browser, 0, "safe_read", browser_permissions, browser_capabilities, "web"},
      {McpToolAccess::external_side_effect, browser, 3, "external_side_effect", browser_permissions,
       browser_capabilities, "web"},
  };
  // A snapshot only observes, so it gets one capability, whereas the click used by the adapter
  // gets all three.
  EXPECT_EQ(agent::tool::mcp_tool_capabilities(browser, "browser_snapshot"), BtNames{"browser_observe"});
  for (const auto& c : cases) {
    BtMcpAdapter tool(c.access, c.provider);
    const auto meta = agent::tool::normalize_tool_metadata(tool);
    const auto descriptor = meta.descriptor.to_json();
    // Prints the whole descriptor when a check fails, because the four cases share one tool name.
    SCOPED_TRACE(oxv::json::compact(descriptor));
    EXPECT_EQ(static_cast<int>(tool.danger()), c.level);
    EXPECT_EQ(descriptor["danger"], c.danger_class);
    EXPECT_EQ(descriptor["permissions"].get<BtNames>(), c.permissions);
    EXPECT_EQ(descriptor["capabilities"].get<BtNames>(), c.capabilities);
    EXPECT_EQ(bt_required(meta.allow_requirements), c.requires_flag);
    EXPECT_EQ(descriptor.size(), 11u);  // a digest, no version
    // The adapter does not override the output schema, so this checks the default of the Tool base
    // class.
    EXPECT_EQ(descriptor["output_schema"], oxv::Json::object());
    EXPECT_TRUE(descriptor["supports_cancel"].get<bool>() && descriptor["supports_progress"].get<bool>());
  }
}

// An id missing from the table is not refused: the tool keeps its name and counts as safe with the
// tool_calling capability. A misspelt id would thus pass quietly as harmless, which is why the
// first test compares the ids themselves.
TEST(BuiltinTools, UnknownIdFallsBackToDefaults) {
  BtTool tool("not_a_builtin", false);
  EXPECT_EQ(tool.name(), "not_a_builtin");
  EXPECT_EQ(tool.danger(), Danger::safe);
  EXPECT_EQ(tool.capabilities(), BtNames{"tool_calling"});
}

}  // namespace

// The tool interface's defaults derived from id and level, the descriptor and normalised metadata they
// assemble (key order, omissions, permission plan), and ToolError.
#include "agent/tool.h"

#include <gtest/gtest.h>

namespace {

using agent::tool::Danger;
using agent::tool::Tool;
using agent::tool::ToolContext;
using agent::tool::ToolDangerClass;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;
using Names = std::vector<std::string>;

// A tool that answers only the required operations, so every other answer is the interface's default.
class TtDefaultTool : public Tool {
 public:
  TtDefaultTool(std::string id, Danger level) : id_(std::move(id)), level_(level) {}
  std::string name() const override { return id_; }
  std::string description() const override { return "d"; }
  oxv::Json params_schema() const override { return oxv::Json::parse(R"({"type":"object"})"); }
  Danger danger() const override { return level_; }
  ToolResult<ToolOutput> execute(oxv::Json, const ToolContext&) const override { return ToolOutput::text("x"); }

 private:
  std::string id_;
  Danger level_;
};

// Adds the optional provider fields and a class of its own while keeping the level, so the tests
// can tell what follows the class from what follows the level.
class TtProviderTool : public TtDefaultTool {
 public:
  using TtDefaultTool::TtDefaultTool;
  std::optional<std::string> provider_digest() const override { return "digest"; }
  std::optional<std::string> provider_version() const override { return "1.2.3"; }
  ToolDangerClass danger_class() const override { return ToolDangerClass::irreversible; }
};

// Returns the plan by value, because the metadata JSON it is taken from is a temporary that ends
// with this statement.
oxv::Json tt_plan(const Tool& tool) { return agent::tool::normalize_tool_metadata(tool).to_json()["permission_plan"]; }

TEST(ToolDefaults, FollowFromIdAndLevel) {
  // The rows pair ids with levels to show which of the two decides. pptd_save gains
  // workspace_write from its id though its level is safe, and mcp_manage lacks the double
  // underscore, so it doesn't count as an external tool.
  struct Case {
    std::string id;
    Danger level;
    Names permissions;
    std::string danger_class;
    Names capabilities;
    std::string requires_flag;  // the one allowance set, or "" for none
    bool cancel;
    bool progress;
  } cases[] = {
      {"office_job", Danger::destructive, {"workspace_write", "external_side_effect"}, "external_side_effect",
       {"office", "slides"}, "write", true, true},
      {"pptd_save", Danger::safe, {"workspace_write"}, "safe_read", {"office", "slides", "pptd"}, "", false, false},
      {"plan", Danger::planning, {}, "safe_read", {"reasoning", "planning"}, "plan", false, false},
      {"some_delegate", Danger::delegate, {"agent_delegate"}, "external_side_effect", {"tool_calling"}, "delegate",
       false, false},
      {"mcp__srv__tool", Danger::shell, {"process_spawn"}, "privileged", {"external_tools"}, "bash", false, false},
      {"mcp_manage", Danger::safe, {}, "safe_read", {"tool_calling"}, "", false, false},
      {"web_fetch", Danger::network, {"network_access"}, "safe_read", {"web_research"}, "web", true, false},
      {"bash", Danger::shell, {"process_spawn"}, "privileged", {"process_execution"}, "bash", true, false},
  };
  for (const auto& c : cases) {
    TtDefaultTool tool(c.id, c.level);
    EXPECT_EQ(tool.permissions(), c.permissions) << c.id;
    EXPECT_EQ(agent::tool::danger_class_name(tool.danger_class()), c.danger_class) << c.id;
    EXPECT_EQ(tool.capabilities(), c.capabilities) << c.id;
    const auto req = tool.allow_requirements().to_json();
    // Compares each flag with whether it is the named one, so a second flag that is set fails as
    // well, and "" demands that all are false.
    for (const auto& [flag, value] : req.items()) EXPECT_EQ(value.get<bool>(), flag == c.requires_flag) << c.id << " " << flag;
    // Cancelling doesn't follow from the level: bash and mcp__srv__tool are both shell, yet only
    // bash supports it.
    EXPECT_EQ(tool.supports_cancel(), c.cancel) << c.id;
    EXPECT_EQ(tool.supports_progress(), c.progress) << c.id;
    EXPECT_EQ(tool.provider_module_id(), "com.oxvantis.core.desktop");
    EXPECT_EQ(tool.output_schema(), oxv::Json::object());
  }
}

TEST(ToolDefaults, LevelNamesClassesAndRequirements) {
  // Both arrays are indexed by the enum's numeric value, so they pin the order of the levels; a
  // level inserted in the middle would shift every name after it.
  const char* names[] = {"safe", "network", "destructive", "shell", "planning", "delegate"};
  const char* classes[] = {"safe_read", "safe_read", "workspace_mutation", "privileged", "safe_read",
                           "external_side_effect"};
  for (int level = 0; level <= 5; ++level) {
    const auto danger = static_cast<Danger>(level);
    EXPECT_EQ(agent::tool::danger_name(danger), names[level]);
    // This mapping sees the level alone: destructive gives workspace_mutation, whereas the
    // office_job tool above ends up as external_side_effect.
    EXPECT_EQ(agent::tool::danger_class_name(agent::tool::normalized_class(danger)), classes[level]);
    const auto req = agent::tool::AllowRequirements::for_danger(danger).to_json();
    int set = 0;
    for (const auto& [flag, value] : req.items()) set += value.get<bool>() ? 1 : 0;
    // Safe needs no allowance and each other level needs exactly one.
    EXPECT_EQ(set, level == 0 ? 0 : 1) << level;
  }
  EXPECT_EQ(oxv::json::compact(agent::tool::AllowRequirements::for_danger(Danger::destructive).to_json()),
            R"({"write":true,"bash":false,"web":false,"plan":false,"delegate":false})");
}

TEST(ToolDescriptor, KeysInOrderWithOptionalProviderFields) {
  TtDefaultTool plain("read", Danger::safe);
  EXPECT_EQ(oxv::json::compact(plain.descriptor().to_json()),
            R"({"schema_version":"1.0.0","tool_id":"read","provider_module_id":"com.oxvantis.core.desktop",)"
            R"("capabilities":["workspace_read"],"permissions":[],"danger":"safe_read","input_schema":{"type":"object"},)"
            R"("output_schema":{},"supports_cancel":false,"supports_progress":false})");
  // The provider version and digest are left out when absent, not written as null, which makes ten
  // keys instead of twelve.
  EXPECT_EQ(plain.descriptor().to_json().size(), 10u);

  TtProviderTool full("edit", Danger::destructive);
  const auto json = full.descriptor().to_json();
  ASSERT_EQ(json.size(), 12u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The two optional keys go right after the provider id, at index 3 and 4, and are not appended
  // at the end.
  EXPECT_EQ(keys[3], "provider_version");
  EXPECT_EQ(keys[4], "provider_digest");
  // An override shows in the descriptor, as the class name, never the level.
  EXPECT_EQ(json["danger"], "irreversible");
}

TEST(ToolMetadata, PermissionPlanClassesEachPermission) {
  TtDefaultTool office("office_job", Danger::destructive);
  // Class and confirmation are worked out for each permission, not copied from the tool, so one
  // tool can have an automatic step next to one that needs final confirmation.
  EXPECT_EQ(oxv::json::compact(agent::tool::normalize_tool_metadata(office).to_json()["permission_plan"]),
            R"([{"permission":"workspace_write","class":"workspace_mutation","confirmation":"auto_confirm"},)"
            R"({"permission":"external_side_effect","class":"external_side_effect","confirmation":"final_effect_confirm"}])");

  TtDefaultTool delegate("agent_delegate", Danger::delegate);
  // The permission's class may be milder than the tool's: here it is safe_read with no
  // confirmation, while the tool itself counts as external_side_effect.
  EXPECT_EQ(oxv::json::compact(tt_plan(delegate)),
            R"([{"permission":"agent_delegate","class":"safe_read","confirmation":"none"}])");
  EXPECT_EQ(agent::tool::danger_class_name(delegate.danger_class()), "external_side_effect");

  // A tool without permissions still has a plan, an empty array, so readers need not handle a
  // missing key.
  EXPECT_EQ(tt_plan(TtDefaultTool("plan", Danger::planning)), oxv::Json::array());
  // The class here is safe_read, as for agent_delegate above, but the confirmation differs, so it
  // can't be derived from the class alone.
  EXPECT_EQ(oxv::json::compact(tt_plan(TtDefaultTool("web_fetch", Danger::network))),
            R"([{"permission":"network_access","class":"safe_read","confirmation":"auto_confirm"}])");
  EXPECT_EQ(oxv::json::compact(tt_plan(TtDefaultTool("bash", Danger::shell))),
            R"([{"permission":"process_spawn","class":"privileged","confirmation":"auto_confirm"}])");

  // An own "irreversible" class changes neither the permissions, nor the requirement, nor the plan.
  TtProviderTool irreversible("fs_delete", Danger::destructive);
  const auto meta = agent::tool::normalize_tool_metadata(irreversible).to_json();
  EXPECT_EQ(meta["descriptor"]["danger"], "irreversible");
  // The level is reported beside the class, so the overridden class doesn't hide it.
  EXPECT_EQ(meta["legacy_danger"], "destructive");
  EXPECT_EQ(meta["allow_requirements"]["write"], true);
  EXPECT_EQ(meta["permission_plan"][0]["class"], "workspace_mutation");
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Names{"descriptor", "legacy_danger", "allow_requirements", "permission_plan"}));
}

TEST(ToolError, KeepsMessageAndShowsOnlyIt) {
  // Leading spaces, the line break and non-ASCII text must all come through untrimmed.
  agent_records::tool::ToolError plain("  原样 message \n");
  EXPECT_EQ(plain.display(), "  原样 message \n");
  EXPECT_FALSE(plain.details.has_value());
  agent_records::tool::ToolError detailed("failed");
  // Details travel beside the message and must not leak into the displayed text.
  detailed.details = oxv::Json::parse(R"({"code":7})");
  EXPECT_EQ(detailed.display(), "failed");
}

TEST(ToolDefaults, PrepareArgsReturnsArgumentsUnchanged) {
  TtDefaultTool tool("read", Danger::safe);
  const auto args = oxv::Json::parse(R"({"b":1,"a":[null,"x"]})");
  auto prepared = tool.prepare_args(args, ToolContext{});
  ASSERT_TRUE(prepared.has_value());
  // Comparing the compact text also checks the key order, so "b" has to stay ahead of "a".
  EXPECT_EQ(oxv::json::compact(*prepared), oxv::json::compact(args));
}

}  // namespace

// Project grants, the agent's tool surface, the read-only surface and the run mode.
#include "agent/tool_grants.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using agent::registry::AgentMode;
using agent::registry::AgentToolSurface;
using agent::registry::ProviderGrant;
using agent::registry::ToolGrantPolicy;
using agent::tool::Danger;
using GrantNames = std::vector<std::string>;

// Stub whose name, provider id and digest come from each case, since those three are what the
// grant checks below vary; the remaining answers stay fixed.
class GrantTool : public agent::tool::Tool {
 public:
  GrantTool(std::string name, std::string provider, std::optional<std::string> digest)
      : name_(std::move(name)), provider_(std::move(provider)), digest_(std::move(digest)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return ""; }
  oxv::Json params_schema() const override { return oxv::Json::object(); }
  Danger danger() const override { return Danger::safe; }
  std::string provider_module_id() const override { return provider_; }
  std::optional<std::string> provider_digest() const override { return digest_; }
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json, const agent::tool::ToolContext&) const override {
    return agent_records::tool::ToolOutput::text("");
  }

 private:
  std::string name_, provider_;
  std::optional<std::string> digest_;
};

TEST(AgentModeParse, TrimsAndDefaultsToReadOnly) {
  struct Case {
    const char* text;
    AgentMode mode;
  } cases[] = {{" full ", AgentMode::full}, {"auto", AgentMode::automatic}, {"Auto", AgentMode::read_only},
               {"", AgentMode::read_only},  {"read_only", AgentMode::read_only}, {"\tauto\n", AgentMode::automatic}};
  // Matching is exact once the surrounding whitespace is gone: "\tauto\n" becomes automatic, but
  // "Auto" keeps its capital and falls back to read_only, as empty text does.
  for (const auto& c : cases) EXPECT_EQ(agent::registry::agent_mode_from_str_or_default(c.text), c.mode) << c.text;
  EXPECT_EQ(agent::registry::agent_mode_name(AgentMode::automatic), "auto");

  // The second argument decides web and nothing else here: read_only with true still gets web, and
  // full with false loses it. Plan stays on in both modes.
  const auto ro = agent::registry::allowances_for_mode(AgentMode::read_only, true);
  EXPECT_EQ(ro.to_json().dump(), R"({"write":false,"bash":false,"web":true,"plan":true,"delegate":false})");
  const auto full = agent::registry::allowances_for_mode(AgentMode::full, false);
  EXPECT_EQ(full.to_json().dump(), R"({"write":true,"bash":true,"web":false,"plan":true,"delegate":true})");
}

TEST(ToolGrants, DenialReasons) {
  const std::string digest(64, 'a');
  // com.x.mod is listed twice on purpose. The later pair wins, so the 64-character digest is the
  // one to match and "d1" counts as a mismatch in the cases below.
  const std::vector<ProviderGrant> modules = {{"com.x.mod", "d1"}, {"com.x.mod", digest}, {"com.x.other", "d2"}};
  const ToolGrantPolicy open_names = ToolGrantPolicy::for_project({}, modules);
  const GrantNames granted = {"read", "mcp__srv__t"};
  const ToolGrantPolicy named = ToolGrantPolicy::for_project(granted, modules);
  // An empty name list means no limit on names, not that every name is refused; only a non-empty
  // list such as granted fills allowed_tools.
  EXPECT_FALSE(open_names.allowed_tools.has_value());
  // The count is of distinct provider keys, not of the pairs passed in: the repeated com.x.mod
  // collapses, and a module can also be reached under "mcp:" plus its id, as the next check shows.
  EXPECT_EQ(open_names.allowed_providers.size(), 6u);
  EXPECT_EQ(open_names.allowed_providers.at("mcp:com.x.mod"), digest);

  // Only the first entry qualifies. The second has a digest of 63 characters instead of 64, and
  // the third has no "user." after "mcp:".
  const std::vector<ProviderGrant> user = {{"mcp:user.good", std::string(64, 'b')},
                                           {"mcp:user.short", std::string(63, 'b')},
                                           {"mcp:other", std::string(64, 'b')}};
  const ToolGrantPolicy with_user = ToolGrantPolicy::with_user_mcp_providers(open_names, user);
  // One of the three user entries is added to the six project ones, so 6 + 1 = 7. The entries that
  // fail are left out silently, and their tools later get provider_not_allowed.
  EXPECT_EQ(with_user.allowed_providers.size(), 7u);
  // An unrestricted policy is returned as it is.
  EXPECT_TRUE(ToolGrantPolicy::with_user_mcp_providers(ToolGrantPolicy{}, user).allowed_providers.empty());

  struct Case {
    // A null pointer stands for the default-constructed policy, which the loop puts in its place.
    const ToolGrantPolicy* policy;
    GrantTool tool;
    // nullopt means the tool is allowed. The core desktop and core mcp rows pass with a strange
    // digest or none, while a granted module must match its digest exactly, so a missing digest is
    // a mismatch too.
    std::optional<std::string_view> reason;
  } cases[] = {
      {&open_names, {"anything", "com.oxvantis.core.desktop", "whatever"}, std::nullopt},
      {&open_names, {"anything", "com.oxvantis.core.mcp", std::nullopt}, std::nullopt},
      {&named, {"write", "com.oxvantis.core.desktop", std::nullopt}, "tool_not_allowed"},
      {&named, {"read", "com.oxvantis.core.desktop", std::nullopt}, std::nullopt},
      {&open_names, {"t", "com.x.unknown", digest}, "provider_not_allowed"},
      {&open_names, {"t", "com.x.mod", "d1"}, "provider_digest_mismatch"},
      {&open_names, {"t", "com.x.mod", std::nullopt}, "provider_digest_mismatch"},
      {&open_names, {"t", "com.x.mod", digest}, std::nullopt},
      {&named, {"mcp__srv__t", "mcp:com.x.mod", digest}, std::nullopt},
      {&open_names, {"t", "mcp:user.good", std::string(64, 'b')}, "provider_not_allowed"},
      {&with_user, {"t", "mcp:user.good", std::string(64, 'b')}, std::nullopt},
      {&with_user, {"t", "mcp:user.short", std::string(63, 'b')}, "provider_not_allowed"},
      {&with_user, {"t", "mcp:other", std::string(64, 'b')}, "provider_not_allowed"},
      {nullptr, {"t", "com.x.unknown", std::nullopt}, std::nullopt},
  };
  // A default policy restricts nothing: the last row passes although its provider is unknown and
  // it has no digest. That differs from for_project with empty names, which still limits
  // providers.
  const ToolGrantPolicy unrestricted;
  for (const auto& c : cases) {
    const ToolGrantPolicy& policy = c.policy ? *c.policy : unrestricted;
    EXPECT_EQ(policy.denial_reason(c.tool), c.reason) << c.tool.name() << " " << c.tool.provider_module_id();
  }
}

TEST(ToolGrants, UserMcpServersReadAgain) {
  // The source stands for the MCP host's table of the user's servers, which a run can change.
  auto table = std::make_shared<std::vector<ProviderGrant>>(
      std::vector<ProviderGrant>{{"mcp:user.kept", std::string(64, 'a')}, {"mcp:user.gone", std::string(64, 'b')}});
  const ToolGrantPolicy project = ToolGrantPolicy::for_project({}, std::vector<ProviderGrant>{{"com.x.mod", "d1"}});
  // The lambda holds its own shared_ptr, so the table lives as long as the policy keeps the
  // source, and it returns a copy of the list as it stands at that moment. The first read happens
  // here, which is why kept is allowed below without a refresh.
  const ToolGrantPolicy start =
      ToolGrantPolicy::with_user_mcp_source(project, [table] { return *table; });
  // kept and changed share a provider id and differ only in digest, so they show which digest is
  // in force. module reaches com.x.mod through its "mcp:" form.
  const GrantTool kept("t", "mcp:user.kept", std::string(64, 'a')), gone("t", "mcp:user.gone", std::string(64, 'b')),
      fresh("t", "mcp:user.fresh", std::string(64, 'c')), changed("t", "mcp:user.kept", std::string(64, 'd')),
      module("t", "mcp:com.x.mod", "d1");
  EXPECT_EQ(start.denial_reason(kept), std::nullopt);
  EXPECT_EQ(start.denial_reason(fresh), "provider_not_allowed");

  *table = {{"mcp:user.kept", std::string(64, 'd')}, {"mcp:user.fresh", std::string(64, 'c')}};
  // Nothing changes until the policy is asked to read the servers again.
  EXPECT_EQ(start.denial_reason(fresh), "provider_not_allowed");
  // The refresh returns a new policy and leaves start as it was, so a holder of the old policy
  // keeps the old answers until it switches to the result.
  const ToolGrantPolicy now = start.with_current_user_mcp_providers();
  EXPECT_EQ(now.denial_reason(fresh), std::nullopt);
  EXPECT_EQ(now.denial_reason(changed), std::nullopt);
  // The refresh replaces the user entries instead of adding to them: kept still carries the 'a'
  // digest while the table now says 'd', and gone has lost its entry altogether.
  EXPECT_EQ(now.denial_reason(kept), "provider_digest_mismatch");
  EXPECT_EQ(now.denial_reason(gone), "provider_not_allowed");
  // Project grants don't come from the source, so they must survive the refresh.
  EXPECT_EQ(now.denial_reason(module), std::nullopt);
  // The overload that takes the three parts must agree with the one that takes a tool.
  EXPECT_EQ(now.denial_reason("t", "mcp:user.fresh", std::string(64, 'c')), std::nullopt);

  // Without a source, or unrestricted, the policy stays as it is.
  EXPECT_EQ(project.with_current_user_mcp_providers().allowed_providers, project.allowed_providers);
  // Attaching a source to an unrestricted policy drops the source. Otherwise a refresh could turn
  // "everything allowed" into a list of user servers, and gone, which is no longer in the table,
  // would be refused.
  const ToolGrantPolicy open = ToolGrantPolicy::with_user_mcp_source(ToolGrantPolicy{}, [table] { return *table; });
  EXPECT_FALSE(open.user_mcp_source);
  EXPECT_EQ(open.with_current_user_mcp_providers().denial_reason(gone), std::nullopt);
}

TEST(ToolSurface, ComposedChildAndReadOnly) {
  agent_records::capability::ComposedAgentCapability composed;
  composed.tools_remove = {"bash", "format_plan_propose"};
  const AgentToolSurface surface = AgentToolSurface::from_composed(composed);
  EXPECT_TRUE(surface.hides("bash"));
  // Names are compared whole, so a prefix of a removed name hides nothing.
  EXPECT_FALSE(surface.hides("bas"));

  // A child gets the union of both removal lists, parent's names first, with the shared "b" kept
  // once. It can therefore not regain a tool that its parent lost.
  EXPECT_EQ(AgentToolSurface::child_effective_removes(AgentToolSurface{{"a", "b"}}, AgentToolSurface{{"b", "c"}}),
            (GrantNames{"a", "b", "c"}));

  EXPECT_EQ(agent::code_mode::apply_readonly_surface(surface, false).tools_remove, surface.tools_remove);
  const auto readonly = agent::code_mode::apply_readonly_surface(surface, true).tools_remove;
  // The surface brings two names and the read-only list 27, and one name is in both, so 2 + 27 - 1
  // = 28.
  ASSERT_EQ(readonly.size(), 28u);
  EXPECT_EQ(std::count(readonly.begin(), readonly.end(), "bash"), 1);
  // Names already removed keep their places at the front; the read-only names not yet present
  // follow in their own order, so "write" comes at index 2.
  EXPECT_EQ(readonly[0], "bash");
  EXPECT_EQ(readonly[1], "format_plan_propose");
  EXPECT_EQ(readonly[2], "write");
  EXPECT_EQ(readonly[3], "edit");
  EXPECT_EQ(readonly[4], "process_start");
  EXPECT_EQ(readonly.back(), "mcp_connect");
  EXPECT_EQ(agent::code_mode::readonly_removed_tools().size(), 27u);
}

}  // namespace

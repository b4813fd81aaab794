// The tool registry: snapshots with conflicts and changing providers, unavailable reasons, settling with
// every refusal text, MCP alias help, safe reads, capability status, the catalog and the stable order of
// what the model and the prompt are told.
#include "agent/tool_registry.h"

#include <gtest/gtest.h>

#include "agent/capability_catalog.h"
#include "common/record.h"

namespace {

using agent::registry::AgentToolSurface;
using agent::registry::ToolGrantPolicy;
using agent::registry::ToolPtr;
using agent::registry::ToolRegistry;
using agent::tool::AllowRequirements;
using agent::tool::Danger;
using agent::tool::ToolContext;
using agent::tool::ToolDangerClass;
using agent_records::tool::ToolOutput;
using agent_records::tool::ToolResult;
using RegNames = std::vector<std::string>;

// Recipe for a RegTool. Cases use designated initialisers and name just the fields they care
// about; these must be written in the order declared here.
struct RegSpec {
  std::string name;
  Danger level = Danger::safe;
  std::string provider = "com.oxvantis.core.desktop";
  std::optional<std::string> digest = std::nullopt;
  // nullopt in this and the next two fields means the interface's own default applies, which is
  // not the same as an empty list.
  std::optional<RegNames> capabilities = std::nullopt;
  std::optional<RegNames> permissions = std::nullopt;
  std::optional<ToolDangerClass> danger_class = std::nullopt;
  std::string output = "ok";
};

struct RegArgs {
  std::string path;
};
// The record is built on the first call and lives until the program ends, so the returned
// reference stays valid. Unknown keys are refused, which is what makes {"path":"a","mode":1} fail
// in the settling table.
const oxv::Record<RegArgs>& record_fields(oxv::Of<RegArgs>) {
  static const oxv::Record<RegArgs> record("RegArgs", {.unknown = oxv::UnknownKeys::kRefuse},
                                           oxv::required("path", &RegArgs::path));
  return record;
}

// Decodes {"path": text} like a real tool; "fail" makes execution fail; echoes the call id it was given.
class RegTool : public agent::tool::Tool {
 public:
  explicit RegTool(RegSpec agent_spec) : spec_(std::move(agent_spec)) {}
  std::string name() const override { return spec_.name; }
  std::string description() const override { return "does " + spec_.name; }
  oxv::Json params_schema() const override { return oxv::Json{{"type", "object"}}; }
  Danger danger() const override { return spec_.level; }
  std::string provider_module_id() const override { return spec_.provider; }
  std::optional<std::string> provider_digest() const override { return spec_.digest; }
  std::vector<std::string> capabilities() const override {
    // Without an override the base class answers, so the default derived from name and level is
    // tested rather than a copy of it.
    return spec_.capabilities ? *spec_.capabilities : Tool::capabilities();
  }
  std::vector<std::string> permissions() const override {
    return spec_.permissions ? *spec_.permissions : Tool::permissions();
  }
  ToolDangerClass danger_class() const override { return spec_.danger_class.value_or(Tool::danger_class()); }
  // Decoding serves only as a check here; the JSON itself is passed on. The "prepared" mark has to
  // be added after decoding, because the record would refuse it as an unknown key.
  ToolResult<oxv::Json> prepare_args(oxv::Json args, const ToolContext&) const override {
    auto decoded = oxv::decode<RegArgs>(args);
    if (!decoded) return agent_records::tool::tool_error(decoded.error());
    args["prepared"] = true;
    return args;
  }
  // Settling runs prepare_args first, so the path is known to be a string by the time it is read
  // here. The paths "fail" and "id" select the error and the call id; other paths give the fixed
  // output.
  ToolResult<ToolOutput> execute(oxv::Json args, const ToolContext& context) const override {
    if (args.value("path", "") == "fail") return agent_records::tool::tool_error("boom");
    if (args.value("path", "") == "id") return ToolOutput::text(context.tool_call_id);
    return ToolOutput::text(spec_.output);
  }

 private:
  RegSpec spec_;
};

ToolPtr reg_tool(RegSpec agent_spec) { return std::make_shared<RegTool>(std::move(agent_spec)); }

// Stands for a provider whose tools change while it is registered. The mutex guards tools_, and
// snapshot hands out a copy, so a list already taken is not altered by a later set.
class RegProvider : public agent::registry::ToolProvider {
 public:
  std::vector<ToolPtr> snapshot() const override {
    std::lock_guard lock(mutex_);
    return tools_;
  }
  void set(std::vector<ToolPtr> tools) {
    std::lock_guard lock(mutex_);
    tools_ = std::move(tools);
  }

 private:
  // Mutable because snapshot is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<ToolPtr> tools_;
};

// All five allowances on, so a case need only switch off the one it is about.
AllowRequirements reg_all_allowed() { return AllowRequirements{true, true, true, true, true}; }

std::string reg_settle(const ToolRegistry& registry, std::string_view name, oxv::Json args,
                       const AllowRequirements& allow = reg_all_allowed(), const ToolGrantPolicy& grants = {},
                       const AgentToolSurface& surface = {}) {
  auto message = registry.settle_with_surface("call_1", name, std::move(args), allow, grants, surface, ToolContext{});
  EXPECT_EQ(message.role, "tool");
  EXPECT_EQ(message.tool_call_id, "call_1");
  EXPECT_EQ(message.name, std::string(name));
  return message.content.value_or("<none>");
}

// Keeps the order of the list, because several tests pin that order.
RegNames reg_names(const std::vector<ToolPtr>& tools) {
  RegNames out;
  for (const auto& tool : tools) out.push_back(tool->name());
  return out;
}

TEST(ToolRegistrySnapshot, ConflictsPluginsAndProviders) {
  ToolRegistry registry;
  registry.register_tool(reg_tool({.name = "read"}));
  registry.register_tool(reg_tool({.name = "grep"}));
  registry.register_plugin_tools("builtin.document", {reg_tool({.name = "old"})});
  // Registering again under the same plugin id replaces the earlier set, so "old" is gone
  // afterwards. The new set brings a second "read", which clashes with the one registered
  // directly.
  registry.register_plugin_tools("builtin.document", {reg_tool({.name = "read"}), reg_tool({.name = "doc"})});
  // An id that was never registered removes nothing and reports 0 instead of failing.
  EXPECT_EQ(registry.unregister_plugin_tools("nobody"), 0u);
  auto provider = std::make_shared<RegProvider>();
  provider->set({reg_tool({.name = "mcp__a__x", .provider = "mcp:com.x"})});
  registry.register_provider(provider);

  auto snap = registry.snapshot();
  // A clashing name is dropped from both sides, not given to whoever came first. The rest come out
  // as directly registered tools, then plugin tools, then those of providers.
  EXPECT_EQ(reg_names(snap.tools), (RegNames{"grep", "doc", "mcp__a__x"}));
  EXPECT_EQ(snap.conflicts, (std::set<std::string, std::less<>>{"read"}));
  // Lookup tells a disabled clash from an absent name, which lets settling give "read" its own
  // refusal text instead of calling it unknown.
  EXPECT_EQ(registry.lookup("read").kind, agent::registry::ToolLookup::Kind::conflict);
  EXPECT_EQ(registry.lookup("old").kind, agent::registry::ToolLookup::Kind::not_found);
  EXPECT_EQ(reg_settle(registry, "read", {{"path", "a"}}), "错误：工具 read 存在名称冲突，已禁用");
  EXPECT_EQ(registry.catalog_with_grants("p", "a", agent::registry::AgentMode::full, true, {}).conflicts,
            RegNames{"read"});

  // The provider's list changes between snapshots; a copy shares the provider and sees it too.
  ToolRegistry pinned = registry;
  // The exclusion belongs to the copy alone. It goes by a tool's provider id, so it also catches
  // mcp__b__z, which the shared provider starts to offer only afterwards.
  pinned.exclude_provider("mcp:com.gone");
  provider->set({reg_tool({.name = "mcp__a__y", .provider = "mcp:com.x"}),
                 reg_tool({.name = "mcp__b__z", .provider = "mcp:com.gone"})});
  EXPECT_EQ(reg_names(registry.snapshot().tools), (RegNames{"grep", "doc", "mcp__a__y", "mcp__b__z"}));
  EXPECT_EQ(reg_names(pinned.snapshot().tools), (RegNames{"grep", "doc", "mcp__a__y"}));
  EXPECT_EQ(reg_settle(pinned, "mcp__a__y", {{"path", "a"}}), "ok");

  // The result counts the tools removed, "read" and "doc". With the plugin gone the clash is gone
  // too, so the directly registered "read" comes back in the snapshot below.
  EXPECT_EQ(registry.unregister_plugin_tools("builtin.document"), 2u);
  // Providers are matched by object, not by type or content, so a fresh empty one is not found.
  EXPECT_FALSE(registry.unregister_provider(std::make_shared<RegProvider>()));
  EXPECT_TRUE(registry.unregister_provider(provider));
  EXPECT_EQ(reg_names(registry.snapshot().tools), (RegNames{"read", "grep"}));
  // The copy keeps its own plugin and provider lists, so removals from registry don't reach it:
  // grep, doc and mcp__a__y remain.
  EXPECT_EQ(reg_names(pinned.snapshot().tools).size(), 3u);
}

TEST(ToolRegistrySettle, RefusalsAndToolResults) {
  ToolRegistry registry;
  registry.register_tool(reg_tool({.name = "web_search", .level = Danger::network}));
  registry.register_tool(reg_tool({.name = "read"}));
  registry.register_tool(reg_tool({.name = "quiet", .output = ""}));
  registry.register_tool(reg_tool({.name = "locked", .provider = "com.x.mod", .digest = "bad"}));
  // The grant expects "good" while locked reports "bad", so its provider is known but its digest
  // never matches.
  const ToolGrantPolicy grants = ToolGrantPolicy::for_project({}, std::vector<agent::registry::ProviderGrant>{
                                                                      {"com.x.mod", "good"}});
  AllowRequirements no_web = reg_all_allowed();
  no_web.web = false;
  // locked is both hidden here and refused by its digest, which lets the checks below show which
  // reason wins.
  const AgentToolSurface hides_read{{"read", "locked"}};

  auto web = registry.lookup("web_search").tool;
  EXPECT_EQ(ToolRegistry::unavailable_reason_with_surface(*web, no_web, grants, {}), "network_disabled");
  // The prompt text and the tool definitions go through the same filter as the reason, so the
  // model isn't told of a tool that settling would refuse.
  EXPECT_EQ(registry.describe_with_surface(no_web, grants, {}).find("web_search"), std::string::npos);
  EXPECT_EQ(registry.materialize_with_surface(no_web, grants, {}).size(), 2u);  // read, quiet
  // One text covers allowance and grant refusals alike; the reason code is not part of it.
  const std::string disabled = "错误：工具 web_search 当前未启用（项目策略、模块摘要或当前任务权限未授权）";
  EXPECT_EQ(reg_settle(registry, "web_search", {{"path", "a"}}, no_web, grants), disabled);

  // Surface first for the reason; allowances and grants first when settling.
  auto locked = registry.lookup("locked").tool;
  EXPECT_EQ(ToolRegistry::unavailable_reason_with_surface(*locked, no_web, grants, hides_read), "agent_tool_removed");
  EXPECT_EQ(ToolRegistry::unavailable_reason_with_surface(*locked, no_web, grants, {}), "provider_digest_mismatch");
  EXPECT_EQ(reg_settle(registry, "locked", {{"path", "a"}}, no_web, grants, hides_read),
            "错误：工具 locked 当前未启用（项目策略、模块摘要或当前任务权限未授权）");
  // read passes the allowances and grants, so only the surface stands in its way and the text
  // names agent_tool_removed.
  EXPECT_EQ(reg_settle(registry, "read", {{"path", "a"}}, no_web, grants, hides_read),
            "错误：工具 read 不在当前智能体的工具清单内（agent_tool_removed）");

  // These rows run with everything allowed, so each text comes from the lookup, the argument check
  // or the tool itself. An empty output is replaced by a placeholder, so the model doesn't receive
  // a blank result.
  struct Case {
    std::string name;
    oxv::Json args;
    std::string content;
  } cases[] = {
      {"nothing_here", {{"path", "a"}}, "错误：未知工具 nothing_here"},
      {"read", {{"path", "a"}}, "ok"},
      {"read", {{"path", "id"}}, "call_1"},
      {"read", {{"path", "fail"}}, "错误：boom"},
      {"read", oxv::Json::object(), "错误：missing field `path`"},
      {"read", {{"path", 5}}, "错误：invalid type: integer `5`, expected a string"},
      {"read", {{"path", "a"}, {"mode", 1}}, "错误：unknown field `mode`, expected `path`"},
      {"read", oxv::Json("not an object"), "错误：invalid type: string \"not an object\", expected struct RegArgs"},
      {"quiet", {{"path", "a"}}, "（无输出）"},
  };
  for (const auto& c : cases) EXPECT_EQ(reg_settle(registry, c.name, c.args), c.content) << c.args.dump();

  // Text that is not JSON reaches the tool as an empty object.
  agent_records::message::ToolCall call;
  call.function.arguments = "{not json";
  EXPECT_EQ(reg_settle(registry, "read", call.parsed_args()), "错误：missing field `path`");

  // Goes through the tool's own prepare_args, as the added key shows.
  auto prepared = registry.prepare_args("c", "read", {{"path", "a"}}, ToolContext{});
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->dump(), R"({"path":"a","prepared":true})");
  // An unknown name is no error at this stage: the arguments come back untouched, and settling is
  // what reports the unknown tool.
  EXPECT_EQ(registry.prepare_args("c", "unknown", {{"x", 1}}, ToolContext{})->dump(), R"({"x":1})");
}

TEST(ToolRegistrySettle, UnknownMcpAliasListsUsableAliases) {
  const std::string head = "错误：未知或过期 MCP 工具别名 mcp__gone__x。";
  ToolRegistry registry;
  // With no usable alias to list, the text points to mcp_connect instead of ending in an empty
  // list.
  EXPECT_EQ(reg_settle(registry, "mcp__gone__x", oxv::Json::object()),
            head + "当前没有已连接且获授权的 MCP 工具；先调用 mcp_connect，连接成功后只能使用刷新目录中的宿主别名。");

  const std::string listing_head =
      head + "Host 不会由别名推断或执行远端动作。请从当前已连接且获授权的 MCP 宿主别名中逐字选择一个，不得使用缓存别名或远端原始名称：";
  // Registered as c, a, b but expected as a, b, c, so the help sorts the aliases itself.
  for (auto name : {"mcp__s__c", "mcp__s__a", "mcp__s__b"}) registry.register_tool(reg_tool({.name = name}));
  registry.register_tool(reg_tool({.name = "mcp__s__hidden"}));
  registry.register_tool(reg_tool({.name = "mcp__s__shell", .level = Danger::shell}));
  AllowRequirements no_bash = reg_all_allowed();
  no_bash.bash = false;
  // The list holds only what this call could use: the surface takes out mcp__s__hidden, and bash
  // being off takes out mcp__s__shell, which leaves three of five.
  EXPECT_EQ(reg_settle(registry, "mcp__gone__x", oxv::Json::object(), no_bash, {}, AgentToolSurface{{"mcp__s__hidden"}}),
            listing_head + "\n- mcp__s__a\n- mcp__s__b\n- mcp__s__c");

  ToolRegistry many;
  // Registers t29 first and t00 last. The two-digit padding makes text order equal number order.
  for (int i = 0; i < 30; ++i) many.register_tool(reg_tool({.name = fmt::format("mcp__s__t{:02}", 29 - i)}));
  const std::string text = reg_settle(many, "mcp__gone__x", oxv::Json::object());
  std::string expected = listing_head;
  // The list stops at 24 aliases, t00 to t23. Sorting must come before the cut: cutting first
  // would keep the first 24 registered, t29 down to t06.
  for (int i = 0; i < 24; ++i) expected += fmt::format("\n- mcp__s__t{:02}", i);
  EXPECT_EQ(text, expected);
}

TEST(ToolRegistrySafeRead, Table) {
  ToolRegistry registry;
  registry.register_tool(reg_tool({.name = "read"}));
  registry.register_tool(reg_tool({.name = "web_search", .level = Danger::network}));
  // The level is safe, but one permission writes, so the level alone must not decide.
  registry.register_tool(reg_tool({.name = "sneaky", .permissions = RegNames{"workspace_read", "workspace_write"}}));
  // By default this name and level give the class safe_read and no permissions, so here it is the
  // planning level that has to rule the call out.
  registry.register_tool(reg_tool({.name = "plan", .level = Danger::planning}));
  // The reverse of the row above: a safe level with a class that says it changes the workspace.
  registry.register_tool(reg_tool({.name = "mutating", .danger_class = ToolDangerClass::workspace_mutation}));
  AllowRequirements no_web = reg_all_allowed();
  no_web.web = false;
  // A safe read must also be usable now. The same web_search flips to false when web is off, a
  // hidden read is not safe, and an unknown name yields false, not an error.
  struct Case {
    const char* name;
    AllowRequirements allow;
    AgentToolSurface surface;
    bool safe;
  } cases[] = {
      {"read", reg_all_allowed(), {}, true},        {"web_search", reg_all_allowed(), {}, true},
      {"web_search", no_web, {}, false},            {"sneaky", reg_all_allowed(), {}, false},
      {"plan", reg_all_allowed(), {}, false},       {"mutating", reg_all_allowed(), {}, false},
      {"read", reg_all_allowed(), {{"read"}}, false}, {"missing", reg_all_allowed(), {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.is_safe_read_call(c.name, c.allow, {}, c.surface), c.safe) << c.name;
}

TEST(ToolRegistryCatalog, CapabilityStatusRanksAndCatalogJson) {
  // Empty grants still admit the core desktop provider that the specs default to, but not
  // com.x.nope.
  const ToolGrantPolicy grants = ToolGrantPolicy::for_project({}, {});
  AllowRequirements no_web = reg_all_allowed();
  no_web.web = false;
  std::vector<ToolPtr> tools = {
      reg_tool({.name = "a", .capabilities = RegNames{"both"}}),
      reg_tool({.name = "b", .level = Danger::network, .capabilities = RegNames{"both", "denied"}}),
      reg_tool({.name = "c", .provider = "com.x.nope", .capabilities = RegNames{"denied"}}),
      reg_tool({.name = "d", .capabilities = RegNames{"removed", "denied"}}),
  };
  auto status = ToolRegistry::capability_status(tools, no_web, grants, AgentToolSurface{{"d"}});
  ASSERT_EQ(status.size(), 3u);
  // One usable tool is enough to make a capability available, so b's refusal isn't mentioned.
  EXPECT_EQ(status[0].to_json().dump(), R"({"capability":"both","available":true})");
  // Of network_disabled from b, provider_not_allowed from c and agent_tool_removed from d, the
  // provider reason ranks highest, although c is neither first nor last in the list.
  EXPECT_EQ(status[1].to_json().dump(),
            R"({"capability":"denied","available":false,"unavailable_reason":"provider_not_allowed"})");
  EXPECT_EQ(status[2].to_json().dump(),
            R"({"capability":"removed","available":false,"unavailable_reason":"agent_tool_removed"})");

  ToolRegistry registry;
  registry.register_tool(reg_tool({.name = "zeta", .capabilities = RegNames{"z"}}));
  registry.register_tool(reg_tool({.name = "format_plan_propose", .capabilities = RegNames{"plan"}}));
  registry.register_tool(reg_tool({.name = "bash", .level = Danger::shell, .capabilities = RegNames{"shell"}}));
  auto catalog = registry.catalog_with_grants("proj", "com.oxvantis.agent.general",
                                              agent::registry::AgentMode::read_only, false, grants);
  const oxv::Json json = catalog.to_json();
  RegNames keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (RegNames{"schema_version", "agent_id", "project_id", "mode", "capabilities", "tools", "conflicts",
                            "capability_status"}));
  EXPECT_EQ(json["mode"], "read_only");
  // Only enabled tools contribute capabilities, so "shell" and "plan" are missing although their
  // tools are still listed below.
  EXPECT_EQ(json["capabilities"].dump(), R"(["z"])");
  ASSERT_EQ(json["tools"].size(), 3u);
  // The catalog sorts by tool id: zeta was registered first and comes last.
  EXPECT_EQ(json["tools"][0]["tool_id"], "bash");
  EXPECT_EQ(json["tools"][0]["unavailable_reason"], "process_spawn_disabled");
  // This tool has the default safe level, so no allowance blocks it; it is the surface belonging
  // to the agent id that removes it.
  EXPECT_EQ(json["tools"][1]["unavailable_reason"], "agent_tool_removed");
  EXPECT_EQ(json["tools"][2]["enabled"], true);
  // An enabled tool leaves the key out rather than carrying a null.
  EXPECT_FALSE(json["tools"][2].contains("unavailable_reason"));
  EXPECT_EQ(registry.normalized_catalog().size(), 3u);
}

// What the model and the prompt are told for one composed agent, pinned.
TEST(ToolRegistryCatalog, ModelToolsAndPromptLinesForGeneralAgent) {
  ToolRegistry registry;
  for (auto name : {"read", "format_plan_propose", "write", "web_search"}) {
    // name is a plain char pointer, so it is wrapped in a string_view to compare the text; a bare
    // == would compare addresses.
    registry.register_tool(reg_tool({.name = name, .level = std::string_view(name) == "write" ? Danger::destructive
                                                                                              : Danger::safe}));
  }
  registry.register_plugin_tools("builtin.report", {reg_tool({.name = "report_create"})});
  registry.register_plugin_tools("builtin.document", {reg_tool({.name = "document_inspect"})});
  auto provider = std::make_shared<RegProvider>();
  // Given as b then a, and both outputs below keep that order; unlike the alias help, they don't
  // sort.
  provider->set({reg_tool({.name = "mcp__srv__b", .provider = "com.oxvantis.core.mcp"}),
                 reg_tool({.name = "mcp__srv__a", .provider = "com.oxvantis.core.mcp"})});
  registry.register_provider(provider);

  auto composed = agent::capability::compose_agent("com.oxvantis.agent.general");
  ASSERT_TRUE(composed.has_value());
  // The agent's own removals come first and the read-only ones are added to them, so both apply at
  // once.
  const auto surface = agent::code_mode::apply_readonly_surface(AgentToolSurface::from_composed(*composed), true);
  const auto allow = agent::registry::allowances_for_mode(agent::registry::AgentMode::read_only, true);
  const auto grants = ToolGrantPolicy::for_project({}, {});

  // Five of eight tools remain. report_create has a safe level and the core provider, so only the
  // surface can have removed it, while write is also barred by its level in read_only mode.
  EXPECT_EQ(registry.describe_with_surface(allow, grants, surface),
            "- read  does read\n- web_search  does web_search\n- document_inspect  does document_inspect\n"
            "- mcp__srv__b  does mcp__srv__b\n- mcp__srv__a  does mcp__srv__a\n");
  oxv::Json defs = oxv::Json::array();
  for (auto& def : registry.materialize_with_surface(allow, grants, surface)) defs.push_back(def);
  ASSERT_EQ(defs.size(), 5u);
  EXPECT_EQ(defs[0].dump(),
            R"({"type":"function","function":{"name":"read","description":"does read","parameters":{"type":"object"}}})");
  RegNames names;
  for (const auto& def : defs) names.push_back(def["function"]["name"]);
  // The definitions must list the same tools in the same order as the prompt lines above.
  EXPECT_EQ(names, (RegNames{"read", "web_search", "document_inspect", "mcp__srv__b", "mcp__srv__a"}));
  auto hide_all = surface;
  for (const auto& name : names) hide_all.tools_remove.push_back(name);
  // With nothing left to describe the result is an empty string, with no heading or placeholder.
  EXPECT_EQ(registry.describe_with_surface(allow, grants, hide_all), "");
}

}  // namespace

/*
 * Collects tools from direct registration, plugins and live providers, and answers what a run may
 * see and call. Everything starts from snapshot(), which merges the sources afresh and drops names
 * offered twice; the listing, lookup and settling methods then filter that copy by danger
 * allowances, project grants and agent surface. settle_with_surface is the path that executes a
 * tool: it resolves the name, refuses or prepares the arguments, runs the tool and turns the
 * outcome into a tool-result message. The catalog instead keeps refused tools and states why they
 * are refused. The registration methods only change the stored sources, so their effect shows in
 * the next snapshot.
 */
#include "agent/tool_registry.h"

#include <algorithm>
#include <unordered_set>

#include "agent/capability_catalog.h"
#include "agent_records/capability.h"

namespace agent::registry {

namespace {

constexpr std::string_view kRegistryMcpPrefix = "mcp__";
constexpr std::string_view kRegistryErrorPrefix = "错误：";
constexpr std::string_view kRegistryNoOutput = "（无输出）";

ToolLookup registry_lookup_in(const ToolSnapshot& snapshot, std::string_view name) {
  // Conflicts come first because snapshot() has already taken such tools out of the list;
  // searching the list alone would report them as not found.
  if (snapshot.conflicts.contains(name)) return ToolLookup{ToolLookup::Kind::conflict, nullptr};
  for (const auto& tool : snapshot.tools) {
    if (tool->name() == name) return ToolLookup{ToolLookup::Kind::found, tool};
  }
  return ToolLookup{};
}

// Allowances, then grants, then surface: the order settling reports refusals in.
bool registry_usable(const tool::Tool& tool, const tool::AllowRequirements& allowances,
                     const ToolGrantPolicy& grants, const AgentToolSurface& surface) {
  if (danger_disabled_reason(tool.danger(), allowances)) return false;
  if (grants.denial_reason(tool)) return false;
  return !surface.hides(tool.name());
}

// A lower rank is the more telling reason when capability_status must pick one. Grant refusals
// come before switched-off allowances, and a reason not named here ranks last.
int registry_reason_rank(std::string_view reason) {
  if (reason == kReasonToolNotAllowed) return 0;
  if (reason == kReasonProviderNotAllowed) return 1;
  if (reason == kReasonProviderDigestMismatch) return 2;
  if (reason == "network_disabled" || reason == "workspace_write_disabled" || reason == "process_spawn_disabled" ||
      reason == "planning_disabled" || reason == "delegate_disabled") {
    return 4;
  }
  return 5;
}

oxv::Json registry_text_array(const std::vector<std::string>& items) {
  oxv::Json out = oxv::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

std::string registry_refusal(std::string_view before, std::string_view name, std::string_view after) {
  std::string out;
  out.reserve(kRegistryErrorPrefix.size() + before.size() + name.size() + after.size());
  out += kRegistryErrorPrefix;
  out += before;
  out += name;
  out += after;
  return out;
}

}  // namespace

// Tests the single allowance that belongs to the level, so a shell tool needs bash but not write.
// The returned views point at string literals and may be kept.
std::optional<std::string_view> danger_disabled_reason(tool::Danger danger, const tool::AllowRequirements& allowances) {
  switch (danger) {
    case tool::Danger::safe: return std::nullopt;
    case tool::Danger::network: return allowances.web ? std::nullopt : std::optional<std::string_view>("network_disabled");
    case tool::Danger::destructive:
      return allowances.write ? std::nullopt : std::optional<std::string_view>("workspace_write_disabled");
    case tool::Danger::shell:
      return allowances.bash ? std::nullopt : std::optional<std::string_view>("process_spawn_disabled");
    case tool::Danger::planning:
      return allowances.plan ? std::nullopt : std::optional<std::string_view>("planning_disabled");
    case tool::Danger::delegate:
      return allowances.delegate ? std::nullopt : std::optional<std::string_view>("delegate_disabled");
  }
  return std::nullopt;
}

oxv::Json CapabilityStatus::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["capability"] = capability;
  out["available"] = available;
  // The key is left out when there is no reason, so readers must test for its presence rather than
  // for null.
  if (unavailable_reason) out["unavailable_reason"] = *unavailable_reason;
  return out;
}

oxv::Json ToolCatalogEntry::to_json() const {
  oxv::Json out = descriptor.to_json();
  out["enabled"] = enabled;
  if (unavailable_reason) out["unavailable_reason"] = *unavailable_reason;
  return out;
}

oxv::Json ToolCatalogResult::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["schema_version"] = schema_version;
  out["agent_id"] = agent_id;
  out["project_id"] = project_id;
  out["mode"] = std::string(agent_mode_name(mode));
  out["capabilities"] = registry_text_array(capabilities);
  oxv::Json entries = oxv::Json::array();
  for (const auto& entry : tools) entries.push_back(entry.to_json());
  out["tools"] = std::move(entries);
  out["conflicts"] = registry_text_array(conflicts);
  oxv::Json statuses = oxv::Json::array();
  for (const auto& status : capability_status) statuses.push_back(status.to_json());
  out["capability_status"] = std::move(statuses);
  return out;
}

// A null tool is dropped here because snapshot() calls name() on registered tools without testing
// them.
void ToolRegistry::register_tool(ToolPtr tool) {
  if (tool) tools_.push_back(std::move(tool));
}

void ToolRegistry::register_provider(std::shared_ptr<const ToolProvider> provider) {
  if (provider) providers_.push_back(std::move(provider));
}

// Matches by object identity, not by content, and removes the provider even if it was registered
// more than once. A null argument finds nothing, since nulls are never stored.
bool ToolRegistry::unregister_provider(const std::shared_ptr<const ToolProvider>& provider) {
  return std::erase_if(providers_, [&](const auto& held) { return held.get() == provider.get(); }) > 0;
}

// Registering a plugin again replaces its whole list, so tools missing from the new list
// disappear. Nulls are erased for the same reason as in register_tool.
void ToolRegistry::register_plugin_tools(std::string plugin_id, std::vector<ToolPtr> tools) {
  std::erase(tools, nullptr);
  plugin_tools_.insert_or_assign(std::move(plugin_id), std::move(tools));
}

// The result counts tools, so 0 can mean an unknown plugin as well as one registered with an empty
// list.
std::size_t ToolRegistry::unregister_plugin_tools(std::string_view plugin_id) {
  auto found = plugin_tools_.find(plugin_id);
  if (found == plugin_tools_.end()) return 0;
  const std::size_t count = found->second.size();
  plugin_tools_.erase(found);
  return count;
}

void ToolRegistry::exclude_provider(std::string provider_module_id) {
  excluded_providers_.insert(std::move(provider_module_id));
}

// Builds the merged view from the current sources. A name offered twice disables all its holders
// instead of letting the first win: tools a, b, a give the list {b} and the conflicts {a}.
ToolSnapshot ToolRegistry::snapshot() const {
  std::vector<ToolPtr> all = tools_;
  for (const auto& [plugin_id, tools] : plugin_tools_) all.insert(all.end(), tools.begin(), tools.end());
  for (const auto& provider : providers_) {
    std::vector<ToolPtr> offered = provider->snapshot();
    for (auto& tool : offered) {
      // A provider's list is produced anew by each call, so its nulls have to be filtered here and
      // not at registration.
      if (tool) all.push_back(std::move(tool));
    }
  }
  // Exclusion runs before the duplicate search, so a tool of an excluded provider cannot put a
  // remaining tool of the same name into conflict.
  if (!excluded_providers_.empty()) {
    std::erase_if(all, [&](const ToolPtr& tool) { return excluded_providers_.contains(tool->provider_module_id()); });
  }

  // name() returns a fresh string, so the names are stored once. The views in the set below point
  // into this vector, which must not change while they are in use, and names[i] belongs to all[i]
  // until the final loop.
  std::vector<std::string> names;
  names.reserve(all.size());
  for (const auto& tool : all) names.push_back(tool->name());

  ToolSnapshot out;
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size());
  for (const auto& name : names) {
    if (!seen.insert(name).second) out.conflicts.insert(name);
  }
  out.tools.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (out.conflicts.empty() || !out.conflicts.contains(names[i])) out.tools.push_back(std::move(all[i]));
  }
  return out;
}

// Takes a whole snapshot, asking the providers again, so two lookups in a row may differ. Code
// that needs several answers to agree should work on one snapshot, as settle_with_surface does.
ToolLookup ToolRegistry::lookup(std::string_view name) const { return registry_lookup_in(snapshot(), name); }

// Tests the same three filters as registry_usable but in another order, so both agree on whether a
// tool is usable while the reason given here favours the surface: a hidden network tool in a run
// without web is reported as removed, not as network_disabled.
std::optional<std::string_view> ToolRegistry::unavailable_reason_with_surface(const tool::Tool& tool,
                                                                              const tool::AllowRequirements& allowances,
                                                                              const ToolGrantPolicy& grants,
                                                                              const AgentToolSurface& surface) {
  if (surface.hides(tool.name())) return kReasonAgentToolRemoved;
  if (auto denied = grants.denial_reason(tool)) return denied;
  return danger_disabled_reason(tool.danger(), allowances);
}

bool ToolRegistry::is_usable(const tool::Tool& tool, const tool::AllowRequirements& allowances,
                             const ToolGrantPolicy& grants, const AgentToolSurface& surface) {
  return registry_usable(tool, allowances, grants, surface);
}

// Judges the tool and never sees the arguments of the call. An unknown or conflicting name gives
// false, and the class, the level and the permissions must all agree, because a tool can override
// them separately: a safe level with a "process_spawn" permission is still refused.
bool ToolRegistry::is_safe_read_call(std::string_view name, const tool::AllowRequirements& allowances,
                                     const ToolGrantPolicy& grants, const AgentToolSurface& surface) const {
  const ToolLookup found = lookup(name);
  if (found.kind != ToolLookup::Kind::found) return false;
  const tool::Tool& tool = *found.tool;
  if (!registry_usable(tool, allowances, grants, surface)) return false;
  // The descriptor's danger class and permissions, without building its schemas.
  if (tool.danger_class() != tool::ToolDangerClass::safe_read) return false;
  const tool::Danger level = tool.danger();
  if (level != tool::Danger::safe && level != tool::Danger::network) return false;
  const std::vector<std::string> permissions = tool.permissions();
  return std::none_of(permissions.begin(), permissions.end(), [](const std::string& p) {
    return p == "workspace_write" || p == "external_side_effect" || p == "process_spawn";
  });
}

agent_records::tool::ToolResult<oxv::Json> ToolRegistry::prepare_args(std::string_view tool_call_id, std::string_view name,
                                                        oxv::Json args, const tool::ToolContext& context) const {
  const ToolLookup found = lookup(name);
  // An unresolved name is no error here: the arguments come back unchanged, and
  // settle_with_surface words the refusal.
  if (found.kind != ToolLookup::Kind::found) return args;
  tool::ToolContext call_context = context;
  // The shared context is const, so the call id goes into a copy that belongs to this call.
  call_context.tool_call_id = std::string(tool_call_id);
  return found.tool->prepare_args(std::move(args), call_context);
}

// Refusals and tool errors also come back as a tool-result message under the call's id, with the
// error prefix in the text, so the caller gets an answer to hand on in those cases too. The checks
// run before prepare_args, so a tool that is refused sees none of the arguments.
agent_records::message::AgentMessage ToolRegistry::settle_with_surface(std::string_view tool_call_id, std::string_view name,
                                                        oxv::Json args, const tool::AllowRequirements& allowances,
                                                        const ToolGrantPolicy& grants,
                                                        const AgentToolSurface& surface,
                                                        const tool::ToolContext& context) const {
  auto reply = [&](std::string content) {
    return agent_records::message::AgentMessage::tool_result(std::string(tool_call_id), std::string(name), std::move(content));
  };
  // One snapshot serves both the lookup and the alias list below, so the suggestions match the
  // state in which the name was missing.
  const ToolSnapshot snap = snapshot();
  const ToolLookup found = registry_lookup_in(snap, name);

  if (found.kind == ToolLookup::Kind::conflict) {
    return reply(registry_refusal("工具 ", name, " 存在名称冲突，已禁用"));
  }
  if (found.kind == ToolLookup::Kind::not_found) {
    // Only names with the MCP prefix get the list of alternatives; the aliases offered have passed
    // the same filters a call must pass, so none is suggested that this run would be refused.
    if (!name.starts_with(kRegistryMcpPrefix)) return reply(registry_refusal("未知工具 ", name, ""));
    std::vector<std::string> aliases;
    for (const auto& tool : snap.tools) {
      std::string tool_name = tool->name();
      if (tool_name.starts_with(kRegistryMcpPrefix) && registry_usable(*tool, allowances, grants, surface)) {
        aliases.push_back(std::move(tool_name));
      }
    }
    // Sorting before the cut makes the shortened list independent of the order in which providers
    // offered their tools.
    std::sort(aliases.begin(), aliases.end());
    if (aliases.size() > kMcpAliasHelpLimit) aliases.resize(kMcpAliasHelpLimit);
    if (aliases.empty()) {
      return reply(registry_refusal("未知或过期 MCP 工具别名 ", name,
                                    "。当前没有已连接且获授权的 MCP 工具；先调用 mcp_connect，"
                                    "连接成功后只能使用刷新目录中的宿主别名。"));
    }
    std::string content = registry_refusal("未知或过期 MCP 工具别名 ", name,
                                           "。Host 不会由别名推断或执行远端动作。请从当前已连接且获授权的 MCP "
                                           "宿主别名中逐字选择一个，不得使用缓存别名或远端原始名称：");
    for (const auto& alias : aliases) {
      content += "\n- ";
      content += alias;
    }
    return reply(std::move(content));
  }

  // The reference borrows from found, which therefore has to stay alive until execute has
  // returned.
  const tool::Tool& tool = *found.tool;
  // Allowances and grants share one message that does not say which of them refused; the catalog
  // gives the exact reason.
  if (danger_disabled_reason(tool.danger(), allowances) || grants.denial_reason(tool)) {
    return reply(registry_refusal("工具 ", name, " 当前未启用（项目策略、模块摘要或当前任务权限未授权）"));
  }
  if (surface.hides(name)) {
    return reply(registry_refusal("工具 ", name, " 不在当前智能体的工具清单内（agent_tool_removed）"));
  }

  tool::ToolContext call_context = context;
  call_context.tool_call_id = std::string(tool_call_id);
  auto prepared = tool.prepare_args(std::move(args), call_context);
  // A failed preparation ends the call here, so execute only gets arguments the tool itself has
  // accepted.
  if (!prepared) return reply(std::string(kRegistryErrorPrefix) + prepared.error().message);
  auto output = tool.execute(std::move(*prepared), call_context);
  if (!output) return reply(std::string(kRegistryErrorPrefix) + output.error().message);
  std::string text = output->to_model_string();
  // A tool that succeeds without output still yields a non-empty message, which tells the model
  // that the call ran.
  if (text.empty()) text = kRegistryNoOutput;
  return reply(std::move(text));
}

// Writes one "- name  description" line per usable tool in snapshot order, and an empty string
// when there is none.
std::string ToolRegistry::describe_with_surface(const tool::AllowRequirements& allowances,
                                                const ToolGrantPolicy& grants,
                                                const AgentToolSurface& surface) const {
  std::string out;
  for (const auto& tool : snapshot().tools) {
    if (!registry_usable(*tool, allowances, grants, surface)) continue;
    out += "- ";
    out += tool->name();
    out += "  ";
    out += tool->description();
    out += '\n';
  }
  return out;
}

// Applies the same filter as describe_with_surface, so with the same inputs and unchanged sources
// the definitions and the text name the same tools.
std::vector<oxv::Json> ToolRegistry::materialize_with_surface(const tool::AllowRequirements& allowances,
                                                              const ToolGrantPolicy& grants,
                                                              const AgentToolSurface& surface) const {
  std::vector<oxv::Json> out;
  for (const auto& tool : snapshot().tools) {
    if (!registry_usable(*tool, allowances, grants, surface)) continue;
    oxv::Json function = oxv::Json::object();
    function["name"] = tool->name();
    function["description"] = tool->description();
    function["parameters"] = tool->params_schema();
    oxv::Json definition = oxv::Json::object();
    definition["type"] = "function";
    definition["function"] = std::move(function);
    out.push_back(std::move(definition));
  }
  return out;
}

// Folds the tools into one status per capability, whatever their order. If one tool is refused
// with tool_not_allowed (rank 0) and another with network_disabled (rank 4), the capability
// reports tool_not_allowed; one usable tool makes it available.
std::vector<CapabilityStatus> ToolRegistry::capability_status(std::span<const ToolPtr> tools,
                                                              const tool::AllowRequirements& allowances,
                                                              const ToolGrantPolicy& grants,
                                                              const AgentToolSurface& surface) {
  // Per capability: none while some tool offering it is usable, else the best-ranked reason seen.
  std::map<std::string, std::optional<std::string_view>, std::less<>> recorded;
  for (const auto& tool : tools) {
    const auto reason = unavailable_reason_with_surface(*tool, allowances, grants, surface);
    for (auto& capability : tool->capabilities()) {
      auto [slot, inserted] = recorded.try_emplace(std::move(capability), reason);
      if (inserted) continue;
      if (!reason) {
        // An empty reason marks the capability as available, and the test below keeps a later
        // refused tool from undoing that.
        slot->second.reset();
        continue;
      }
      if (!slot->second) continue;
      const int new_rank = registry_reason_rank(*reason);
      const int old_rank = registry_reason_rank(*slot->second);
      // Equal ranks are settled alphabetically: between network_disabled and
      // workspace_write_disabled, both rank 4, the first stays.
      if (new_rank < old_rank || (new_rank == old_rank && *reason < *slot->second)) slot->second = reason;
    }
  }
  std::vector<CapabilityStatus> out;
  out.reserve(recorded.size());
  for (const auto& [capability, reason] : recorded) {
    CapabilityStatus status;
    status.capability = capability;
    status.available = !reason;
    if (reason) status.unavailable_reason = std::string(*reason);
    out.push_back(std::move(status));
  }
  return out;
}

ToolCatalogResult ToolRegistry::catalog_with_grants(std::string_view project_id, std::string_view agent_id,
                                                    AgentMode mode, bool web_allowed,
                                                    const ToolGrantPolicy& grants) const {
  const ToolSnapshot snap = snapshot();
  auto composed = capability::compose_agent(agent_id);
  // An agent that cannot be composed is given an empty composition under its id, so the catalog is
  // still produced.
  const AgentToolSurface surface = AgentToolSurface::from_composed(
      composed ? *composed : agent_records::capability::ComposedAgentCapability::empty(std::string(agent_id)));
  const tool::AllowRequirements allowances = allowances_for_mode(mode, web_allowed);

  ToolCatalogResult out;
  out.schema_version = std::string(tool::kDescriptorSchemaVersion);
  out.agent_id = std::string(agent_id);
  out.project_id = std::string(project_id);
  out.mode = mode;
  std::set<std::string, std::less<>> capabilities;
  for (const auto& tool : snap.tools) {
    ToolCatalogEntry entry;
    entry.descriptor = tool->descriptor();
    const auto reason = unavailable_reason_with_surface(*tool, allowances, grants, surface);
    entry.enabled = !reason;
    if (reason) {
      entry.unavailable_reason = std::string(*reason);
    } else {
      // Only enabled tools add to this set, so the catalog's capability list holds what the run
      // can use, sorted and without repeats.
      capabilities.insert(entry.descriptor.capabilities.begin(), entry.descriptor.capabilities.end());
    }
    out.tools.push_back(std::move(entry));
  }
  // Tools that share an id keep their snapshot order.
  std::stable_sort(out.tools.begin(), out.tools.end(), [](const ToolCatalogEntry& a, const ToolCatalogEntry& b) {
    return a.descriptor.tool_id < b.descriptor.tool_id;
  });
  out.capabilities.assign(capabilities.begin(), capabilities.end());
  out.conflicts.assign(snap.conflicts.begin(), snap.conflicts.end());
  // Gets the refused tools as well, since they supply the reasons for capabilities that no usable
  // tool offers.
  out.capability_status = capability_status(snap.tools, allowances, grants, surface);
  return out;
}

// Applies no allowances, grants or surface: it describes the whole snapshot, from which only
// conflicting and excluded tools are absent.
std::vector<tool::NormalizedToolMetadata> ToolRegistry::normalized_catalog() const {
  std::vector<tool::NormalizedToolMetadata> out;
  for (const auto& tool : snapshot().tools) out.push_back(tool::normalize_tool_metadata(*tool));
  return out;
}

}  // namespace agent::registry

/*
 * Decides by name, provider id and digest whether a run may use a tool, and turns a run mode into
 * allowances. A ToolGrantPolicy starts in for_project, takes on the user's MCP servers through
 * with_user_mcp_source and is renewed by with_current_user_mcp_providers, which calls the stored
 * source again; denial_reason then judges tools against the result. These builders return a new
 * policy, so the one a caller still holds is not changed under it. AgentToolSurface is a separate
 * list of hidden names, which grows by a child's removals or by the read-only list and never
 * shrinks here.
 */
#include "agent/tool_grants.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace agent::registry {

namespace {

constexpr std::string_view kGrantDesktopProvider = "com.oxvantis.core.desktop";
constexpr std::string_view kGrantMcpProvider = "com.oxvantis.core.mcp";
constexpr std::string_view kGrantUserMcpPrefix = "mcp:user.";
constexpr std::size_t kGrantUserDigestBytes = 64;

bool grant_surface_contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// A word in another case, such as "Full", ends in read_only, the mode with the fewest allowances.
AgentMode agent_mode_from_str_or_default(std::string_view text) {
  const std::string_view word = oxv::text::trim(text);
  if (word == "auto") return AgentMode::automatic;
  if (word == "full") return AgentMode::full;
  return AgentMode::read_only;
}

std::string_view agent_mode_name(AgentMode mode) {
  switch (mode) {
    case AgentMode::read_only: return "read_only";
    case AgentMode::automatic: return "auto";
    case AgentMode::full: return "full";
  }
  return "read_only";
}

// Web comes from the caller and not from the mode: a read-only run with web_allowed set gets web
// and plan, and the other three stay false.
tool::AllowRequirements allowances_for_mode(AgentMode mode, bool web_allowed) {
  const bool writable = mode != AgentMode::read_only;
  tool::AllowRequirements out;
  out.write = writable;
  out.bash = writable;
  out.delegate = writable;
  out.web = web_allowed;
  out.plan = true;
  return out;
}

ToolGrantPolicy ToolGrantPolicy::for_project(std::span<const std::string> tool_names,
                                             std::span<const ProviderGrant> module_providers) {
  ToolGrantPolicy out;
  // An empty name list must leave allowed_tools absent, which admits every name; an empty set
  // would refuse them all.
  if (!tool_names.empty()) out.allowed_tools.emplace(tool_names.begin(), tool_names.end());
  out.allowed_providers.insert_or_assign(std::string(kGrantDesktopProvider), std::string());
  out.allowed_providers.insert_or_assign(std::string(kGrantMcpProvider), std::string());
  for (const auto& [module_id, digest] : module_providers) {
    out.allowed_providers.insert_or_assign(module_id, digest);
    // denial_reason looks provider ids up exactly, so a module "a" needs both keys, "a" and
    // "mcp:a", pinned to the same digest.
    out.allowed_providers.insert_or_assign("mcp:" + module_id, digest);
  }
  out.restrict_providers = true;
  return out;
}

ToolGrantPolicy ToolGrantPolicy::with_user_mcp_providers(ToolGrantPolicy policy,
                                                         std::span<const ProviderGrant> grants) {
  if (!policy.restrict_providers) return policy;
  for (const auto& [provider_id, digest] : grants) {
    // Entries that fail the test are passed over silently, so a source cannot replace the grant of
    // a built-in provider.
    if (provider_id.starts_with(kGrantUserMcpPrefix) && digest.size() == kGrantUserDigestBytes) {
      policy.allowed_providers.insert_or_assign(provider_id, digest);
    }
  }
  return policy;
}

ToolGrantPolicy ToolGrantPolicy::with_user_mcp_source(ToolGrantPolicy policy, UserMcpProviderSource source) {
  if (!policy.restrict_providers || !source) return policy;
  // The source must be called before the next line moves it into shared storage.
  const std::vector<ProviderGrant> grants = source();
  policy.user_mcp_source = std::make_shared<const UserMcpProviderSource>(std::move(source));
  return with_user_mcp_providers(std::move(policy), grants);
}

ToolGrantPolicy ToolGrantPolicy::with_current_user_mcp_providers() const {
  if (!restrict_providers || !user_mcp_source || !*user_mcp_source) return *this;
  ToolGrantPolicy out = *this;
  // Only the user's servers carry these ids (a project admits locked modules, whose ids are the
  // catalog's), so dropping them leaves the project's own grants as they were.
  std::erase_if(out.allowed_providers, [](const auto& entry) { return entry.first.starts_with(kGrantUserMcpPrefix); });
  return with_user_mcp_providers(std::move(out), (*user_mcp_source)());
}

std::optional<std::string_view> ToolGrantPolicy::denial_reason(const tool::Tool& tool) const {
  return denial_reason(tool.name(), tool.provider_module_id(), tool.provider_digest());
}

std::optional<std::string_view> ToolGrantPolicy::denial_reason(std::string_view name, std::string_view provider_id,
                                                               const std::optional<std::string>& digest) const {
  // The name list binds even when providers are unrestricted, so it is tested before that early
  // return.
  if (allowed_tools && !allowed_tools->contains(name)) return kReasonToolNotAllowed;
  if (!restrict_providers) return std::nullopt;
  auto provider = allowed_providers.find(provider_id);
  if (provider == allowed_providers.end()) return kReasonProviderNotAllowed;
  if (provider->second.empty()) return std::nullopt;
  // Once a digest is pinned, a tool that reports none is refused just like one that reports
  // another.
  if (!digest || *digest != provider->second) return kReasonProviderDigestMismatch;
  return std::nullopt;
}

AgentToolSurface AgentToolSurface::from_composed(const agent_records::capability::ComposedAgentCapability& composed) {
  return AgentToolSurface{composed.tools_remove};
}

bool AgentToolSurface::hides(std::string_view name) const { return grant_surface_contains(tools_remove, name); }

std::vector<std::string> AgentToolSurface::child_effective_removes(const AgentToolSurface& parent,
                                                                   const AgentToolSurface& child) {
  std::vector<std::string> out = parent.tools_remove;
  // With parent {a, b} and child {b, c} the result is {a, b, c}.
  for (const auto& name : child.tools_remove) {
    if (!grant_surface_contains(out, name)) out.push_back(name);
  }
  return out;
}

}  // namespace agent::registry

namespace agent::code_mode {

namespace {

// Names are compared exactly with the tool's name, so a renamed tool must be renamed here too or a
// read-only surface stops hiding it.
constexpr std::array<std::string_view, 27> kReadonlyRemovedTools = {
    "write",          "edit",          "bash",           "process_start",   "process_input",  "process_cancel",
    "fs_mkdir",       "fs_copy",       "fs_move",        "fs_rename",       "fs_trash",       "fs_delete",
    "fs_archive",     "fs_unarchive",  "fs_untrash",     "office_job",      "report_create",  "ppt_create",
    "ppt_edit",       "pptd_save",     "pptd_convert",   "pptd_export",     "quillmark_write", "artifact_register",
    "agent_delegate", "agent_subrun_cancel", "mcp_connect",
};

}  // namespace

std::span<const std::string_view> readonly_removed_tools() { return kReadonlyRemovedTools; }

registry::AgentToolSurface apply_readonly_surface(registry::AgentToolSurface surface, bool read_only) {
  if (!read_only) return surface;
  for (auto name : kReadonlyRemovedTools) {
    if (!surface.hides(name)) surface.tools_remove.emplace_back(name);
  }
  return surface;
}

}  // namespace agent::code_mode

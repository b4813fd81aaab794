#include "agent/tool.h"

#include <algorithm>

namespace agent::tool {

namespace {

bool tool_id_in(std::string_view id, std::initializer_list<std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<std::string> tool_names(std::initializer_list<std::string_view> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

oxv::Json tool_text_array(const std::vector<std::string>& items) {
  oxv::Json out = oxv::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

std::string_view danger_name(Danger danger) {
  switch (danger) {
    case Danger::safe: return "safe";
    case Danger::network: return "network";
    case Danger::destructive: return "destructive";
    case Danger::shell: return "shell";
    case Danger::planning: return "planning";
    case Danger::delegate: return "delegate";
  }
  return "safe";
}

std::string_view danger_class_name(ToolDangerClass danger_class) {
  switch (danger_class) {
    case ToolDangerClass::safe_read: return "safe_read";
    case ToolDangerClass::workspace_mutation: return "workspace_mutation";
    case ToolDangerClass::external_side_effect: return "external_side_effect";
    case ToolDangerClass::privileged: return "privileged";
    case ToolDangerClass::irreversible: return "irreversible";
  }
  return "safe_read";
}

ToolDangerClass normalized_class(Danger danger) {
  switch (danger) {
    case Danger::safe:
    case Danger::network:
    case Danger::planning: return ToolDangerClass::safe_read;
    case Danger::destructive: return ToolDangerClass::workspace_mutation;
    case Danger::shell: return ToolDangerClass::privileged;
    case Danger::delegate: return ToolDangerClass::external_side_effect;
  }
  return ToolDangerClass::safe_read;
}

AllowRequirements AllowRequirements::for_danger(Danger danger) {
  AllowRequirements out;
  switch (danger) {
    case Danger::safe: break;
    case Danger::network: out.web = true; break;
    case Danger::destructive: out.write = true; break;
    case Danger::shell: out.bash = true; break;
    case Danger::planning: out.plan = true; break;
    case Danger::delegate: out.delegate = true; break;
  }
  return out;
}

oxv::Json AllowRequirements::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["write"] = write;
  out["bash"] = bash;
  out["web"] = web;
  out["plan"] = plan;
  out["delegate"] = delegate;
  return out;
}

oxv::Json ToolDescriptor::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["schema_version"] = schema_version;
  out["tool_id"] = tool_id;
  out["provider_module_id"] = provider_module_id;
  if (provider_version) out["provider_version"] = *provider_version;
  if (provider_digest) out["provider_digest"] = *provider_digest;
  out["capabilities"] = tool_text_array(capabilities);
  out["permissions"] = tool_text_array(permissions);
  out["danger"] = danger_class_name(danger);
  out["input_schema"] = input_schema;
  out["output_schema"] = output_schema;
  out["supports_cancel"] = supports_cancel;
  out["supports_progress"] = supports_progress;
  return out;
}

std::string_view confirmation_name(Confirmation confirmation) {
  switch (confirmation) {
    case Confirmation::none: return "none";
    case Confirmation::auto_confirm: return "auto_confirm";
    case Confirmation::final_effect_confirm: return "final_effect_confirm";
  }
  return "none";
}

oxv::Json PermissionBoundary::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["permission"] = permission;
  out["class"] = danger_class_name(danger_class);
  out["confirmation"] = confirmation_name(confirmation);
  return out;
}

PermissionBoundary permission_boundary(std::string_view permission) {
  PermissionBoundary out;
  out.permission = std::string(permission);
  if (permission == "workspace_write") {
    out.danger_class = ToolDangerClass::workspace_mutation;
    out.confirmation = Confirmation::auto_confirm;
  } else if (permission == "external_side_effect") {
    out.danger_class = ToolDangerClass::external_side_effect;
    out.confirmation = Confirmation::final_effect_confirm;
  } else if (permission == "process_spawn") {
    out.danger_class = ToolDangerClass::privileged;
    out.confirmation = Confirmation::auto_confirm;
  } else if (permission == "network_access") {
    out.danger_class = ToolDangerClass::safe_read;
    out.confirmation = Confirmation::auto_confirm;
  }
  return out;
}

oxv::Json NormalizedToolMetadata::to_json() const {
  oxv::Json out = oxv::Json::object();
  out["descriptor"] = descriptor.to_json();
  out["legacy_danger"] = danger_name(legacy_danger);
  out["allow_requirements"] = allow_requirements.to_json();
  oxv::Json plan = oxv::Json::array();
  for (const auto& entry : permission_plan) plan.push_back(entry.to_json());
  out["permission_plan"] = std::move(plan);
  return out;
}

std::vector<std::string> permissions_for_danger(Danger danger) {
  switch (danger) {
    case Danger::safe:
    case Danger::planning: return {};
    case Danger::network: return tool_names({"network_access"});
    case Danger::destructive: return tool_names({"workspace_write"});
    case Danger::shell: return tool_names({"process_spawn"});
    case Danger::delegate: return tool_names({"agent_delegate"});
  }
  return {};
}

std::vector<std::string> inferred_permissions(std::string_view tool_id, Danger danger) {
  if (tool_id == "office_job") return tool_names({"workspace_write", "external_side_effect"});
  if (tool_id_in(tool_id, {"pptd_save", "pptd_convert", "pptd_export"})) return tool_names({"workspace_write"});
  return permissions_for_danger(danger);
}

std::vector<std::string> inferred_capabilities(std::string_view id) {
  if (id == "plan") return tool_names({"reasoning", "planning"});
  if (id == "ask_user_question") return tool_names({"reasoning", "clarification"});
  if (id == "skill") return tool_names({"reasoning", "skills"});
  if (tool_id_in(id, {"read", "list", "glob", "grep"})) return tool_names({"workspace_read"});
  if (tool_id_in(id, {"write", "edit"})) return tool_names({"workspace_write"});
  if (id == "bash") return tool_names({"process_execution"});
  if (tool_id_in(id, {"web_search", "web_fetch", "web_render", "web_research"})) return tool_names({"web_research"});
  if (id == "image_inspect") return tool_names({"vision", "image_inspection"});
  if (id == "inspect_deck") return tool_names({"office", "slides", "vision"});
  if (tool_id_in(id, {"pptd_check", "pptd_read", "pptd_save", "pptd_images", "pptd_convert", "pptd_export"})) {
    return tool_names({"office", "slides", "pptd"});
  }
  if (tool_id_in(id, {"asset_library_list", "asset_library_select"})) return tool_names({"office", "asset_library"});
  if (tool_id_in(id, {"template_probe", "ppt_preflight", "office_job"})) return tool_names({"office", "slides"});
  if (id == "mcp_connect" || id.starts_with("mcp__")) return tool_names({"external_tools"});
  return tool_names({"tool_calling"});
}

ToolDangerClass inferred_danger_class(std::string_view tool_id, Danger danger) {
  if (tool_id == "office_job") return ToolDangerClass::external_side_effect;
  return normalized_class(danger);
}

bool inferred_supports_cancel(std::string_view id) {
  return tool_id_in(id, {"ask_user_question", "bash", "process_start", "process_poll", "process_input",
                         "process_cancel", "web_search", "web_fetch", "web_render", "web_research",
                         "image_inspect", "inspect_deck", "office_job", "fs_stat", "fs_hash", "fs_copy", "fs_move",
                         "fs_rename", "fs_trash", "fs_untrash", "fs_archive", "fs_unarchive", "mcp_connect"});
}

oxv::Json Tool::output_schema() const { return oxv::Json::object(); }

std::string Tool::provider_module_id() const { return std::string(kCoreDesktopProvider); }

std::optional<std::string> Tool::provider_digest() const { return std::nullopt; }

std::optional<std::string> Tool::provider_version() const { return std::nullopt; }

std::vector<std::string> Tool::capabilities() const { return inferred_capabilities(name()); }

std::vector<std::string> Tool::permissions() const { return inferred_permissions(name(), danger()); }

ToolDangerClass Tool::danger_class() const { return inferred_danger_class(name(), danger()); }

AllowRequirements Tool::allow_requirements() const { return AllowRequirements::for_danger(danger()); }

bool Tool::supports_cancel() const { return inferred_supports_cancel(name()); }

bool Tool::supports_progress() const { return name() == "office_job"; }

agent_records::tool::ToolResult<oxv::Json> Tool::prepare_args(oxv::Json args, const ToolContext&) const { return args; }

ToolDescriptor Tool::descriptor() const {
  ToolDescriptor out;
  out.schema_version = std::string(kDescriptorSchemaVersion);
  out.tool_id = name();
  out.provider_module_id = provider_module_id();
  out.provider_version = provider_version();
  out.provider_digest = provider_digest();
  out.capabilities = capabilities();
  out.permissions = permissions();
  out.danger = danger_class();
  out.input_schema = params_schema();
  out.output_schema = output_schema();
  out.supports_cancel = supports_cancel();
  out.supports_progress = supports_progress();
  return out;
}

NormalizedToolMetadata normalize_tool_metadata(const Tool& tool) {
  NormalizedToolMetadata out;
  out.descriptor = tool.descriptor();
  out.legacy_danger = tool.danger();
  out.allow_requirements = tool.allow_requirements();
  out.permission_plan.reserve(out.descriptor.permissions.size());
  for (const auto& permission : out.descriptor.permissions) out.permission_plan.push_back(permission_boundary(permission));
  return out;
}

}  // namespace agent::tool

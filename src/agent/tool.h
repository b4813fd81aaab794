// What an agent tool is: the Tool interface every tool implements, its danger level and class, the
// allowances it requires, its descriptor and the normalised metadata with its permission plan, and the
// agent_records::tool::ToolError a tool fails with. The tool registry, the run loop, the approval logic, the audit and the
// "agent_permission_plan" command read tools only through here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_context.h"
#include "common/json.h"
#include "common/result.h"

namespace agent::tool {

// The base danger level of a tool; the default permissions, class and allowance follow from it.
enum class Danger : uint8_t { safe = 0, network = 1, destructive = 2, shell = 3, planning = 4, delegate = 5 };

// "safe" … "delegate".
std::string_view danger_name(Danger danger);

enum class ToolDangerClass : uint8_t {
  safe_read = 0,
  workspace_mutation = 1,
  external_side_effect = 2,
  privileged = 3,
  irreversible = 4,
};

std::string_view danger_class_name(ToolDangerClass danger_class);

// The class a level stands for when a tool has no class of its own.
ToolDangerClass normalized_class(Danger danger);

// The allowances a tool requires and a run holds.
struct AllowRequirements {
  bool write = false;
  bool bash = false;
  bool web = false;
  bool plan = false;
  bool delegate = false;

  // Exactly one flag for levels 1 to 5, none for level 0.
  static AllowRequirements for_danger(Danger danger);

  // {"write","bash","web","plan","delegate"} in that order.
  oxv::Json to_json() const;

  bool operator==(const AllowRequirements&) const = default;
};

struct ToolDescriptor {
  std::string schema_version;
  std::string tool_id;
  std::string provider_module_id;
  std::optional<std::string> provider_version;
  std::optional<std::string> provider_digest;
  std::vector<std::string> capabilities;
  std::vector<std::string> permissions;
  ToolDangerClass danger = ToolDangerClass::safe_read;
  oxv::Json input_schema;
  oxv::Json output_schema;
  bool supports_cancel = false;
  bool supports_progress = false;

  // Keys in the order above; an absent provider version or digest leaves its key out.
  oxv::Json to_json() const;
};

enum class Confirmation : uint8_t { none, auto_confirm, final_effect_confirm };

std::string_view confirmation_name(Confirmation confirmation);

// One entry of a permission plan: how one permission of a tool is classed and confirmed.
struct PermissionBoundary {
  std::string permission;
  ToolDangerClass danger_class = ToolDangerClass::safe_read;
  Confirmation confirmation = Confirmation::none;

  // {"permission","class","confirmation"}.
  oxv::Json to_json() const;

  bool operator==(const PermissionBoundary&) const = default;
};

// The class and confirmation of one permission name.
PermissionBoundary permission_boundary(std::string_view permission);

struct NormalizedToolMetadata {
  ToolDescriptor descriptor;
  Danger legacy_danger = Danger::safe;
  AllowRequirements allow_requirements;
  std::vector<PermissionBoundary> permission_plan;

  // {"descriptor","legacy_danger","allow_requirements","permission_plan"}.
  oxv::Json to_json() const;
};

// The provider of every built-in tool but the two MCP management tools.
inline constexpr std::string_view kCoreDesktopProvider = "com.oxvantis.core.desktop";
inline constexpr std::string_view kDescriptorSchemaVersion = "1.0.0";

// Defaults derived from a tool's id and level.
std::vector<std::string> permissions_for_danger(Danger danger);
std::vector<std::string> inferred_permissions(std::string_view tool_id, Danger danger);
std::vector<std::string> inferred_capabilities(std::string_view tool_id);
ToolDangerClass inferred_danger_class(std::string_view tool_id, Danger danger);
bool inferred_supports_cancel(std::string_view tool_id);

// Tool objects are shared by every run and thread at once: every operation must be callable
// concurrently, and none but execute may have side effects. Per-call state lives in the ToolContext.
class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual oxv::Json params_schema() const = 0;
  virtual Danger danger() const = 0;
  virtual oxv::Json output_schema() const;
  virtual std::string provider_module_id() const;
  virtual std::optional<std::string> provider_digest() const;
  virtual std::optional<std::string> provider_version() const;
  virtual std::vector<std::string> capabilities() const;
  virtual std::vector<std::string> permissions() const;
  virtual ToolDangerClass danger_class() const;
  virtual AllowRequirements allow_requirements() const;
  virtual bool supports_cancel() const;
  virtual bool supports_progress() const;
  virtual agent_records::tool::ToolResult<oxv::Json> prepare_args(oxv::Json args, const ToolContext& context) const;
  // Rebuilt on every call from the operations above, so an override always shows in it.
  virtual ToolDescriptor descriptor() const;
  // Runs on the caller's thread and may block; long tools poll the context's cancel token.
  virtual agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const ToolContext& context) const = 0;
};

NormalizedToolMetadata normalize_tool_metadata(const Tool& tool);

}  // namespace agent::tool

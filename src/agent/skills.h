// Skills, operating guides (a folder with a SKILL.md) an agent loads on demand: layered discovery with the
// user's switches, the turn catalog of the system prompt and the `skill` tool. They add text, never
// permissions. Called by the run engine, the `skill` tool and the skill registry IPC commands.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/builtin_tools.h"
#include "common/json.h"
#include "common/result.h"

namespace platform {
class AppHandle;
}

namespace agent::skills {

// In order of precedence: a later layer replaces an earlier skill of the same id.
enum class SkillLayer : uint8_t { builtin = 0, market = 1, workspace = 2 };

// "builtin", "market", "workspace".
std::string_view layer_name(SkillLayer layer);

struct SkillRoot {
  std::filesystem::path folder;
  SkillLayer layer = SkillLayer::builtin;

  bool operator==(const SkillRoot&) const = default;
};

struct SkillManifest {
  std::string id;
  std::string description;
  std::string version = "0.0.0";
  std::string status = "stable";
  bool model_invocable = true;
  bool user_invocable = true;

  // {"id","description","version","status","model_invocable","user_invocable"}.
  oxv::Json to_json() const;
  bool operator==(const SkillManifest&) const = default;
};

struct ParsedSkill {
  SkillManifest manifest;
  std::string body;
};

// Parses the text of a SKILL.md: "missing frontmatter", "unterminated frontmatter", "invalid frontmatter
// line: …", "invalid skill name: invalid_skill_id", "description required", "description too long",
// "invalid version: …", "invalid status: …", "invalid boolean: …".
oxv::Result<ParsedSkill> parse_skill_md(std::string_view text);

struct SkillEntry {
  SkillManifest manifest;
  SkillLayer layer = SkillLayer::builtin;
  std::filesystem::path path;  // of the SKILL.md
  bool enabled = false;
  bool explicitly_disabled = false;
  // The entries of the same id this one replaced, oldest first.
  std::vector<std::pair<SkillLayer, std::filesystem::path>> shadows;

  // {"manifest","layer","path","enabled","explicitly_disabled","shadows"}; shadows as [layer, path].
  oxv::Json to_json() const;
};

struct SkillLoadError {
  std::filesystem::path path;
  std::string error;

  // {"path","error"}.
  oxv::Json to_json() const;
};

// The user's switches, kept in "skills-state.json" in the application home. An id is in at most one set.
struct SkillState {
  std::set<std::string> disabled;
  std::set<std::string> enabled;

  static std::filesystem::path path();
  // A missing, unreadable or malformed file gives the empty state.
  static SkillState load_from(const std::filesystem::path& path);
  // Pretty JSON {"disabled": [...], "enabled": [...]}, replacing the file atomically; the previous file
  // stays on failure ("journal dir: …", "journal write: …", "journal rename: …").
  oxv::Status save_to(const std::filesystem::path& path) const;
  void set_enabled(const std::string& id, bool on);
};

// At most this many entries in a catalog.
inline constexpr std::size_t kCatalogLimit = 40;
// At most this many skill folders are examined per root.
inline constexpr std::size_t kFoldersPerRoot = 200;
// A larger SKILL.md is refused unread.
inline constexpr std::uint64_t kMaxSkillFileBytes = 262144;

class SkillRegistry {
 public:
  std::map<std::string, SkillEntry, std::less<>> entries;
  std::vector<SkillLoadError> errors;

  // Reads every root from disk; bad folders and files become errors, never a failure.
  static SkillRegistry discover(const std::vector<SkillRoot>& roots, const SkillState& state);

  // Enabled, model-invocable entries, preferred ids first, then by id; at most 40.
  std::vector<const SkillEntry*> model_catalog(const std::set<std::string>& preferred = {}) const;
  // The entries offered in one turn: see the rules in the source.
  std::vector<const SkillEntry*> model_catalog_for_turn(const std::vector<std::string>& agent_skills,
                                                        const std::vector<std::string>& matched_ids,
                                                        bool suppress_pack_catalog) const;
  // The "# 可用技能" section of the system prompt; empty when no entry takes part.
  std::string render_catalog_for_turn(const std::vector<std::string>& agent_skills,
                                      const std::vector<std::string>& matched_ids,
                                      bool suppress_pack_catalog) const;
  // The skill's body wrapped in <skill_content …>, re-read from disk; "skill_not_found: …",
  // "skill_disabled: …", "skill_not_model_invocable: …", a read or parse error, or
  // "skill_changed_on_disk: 请重新列出技能".
  oxv::Result<std::string> render_skill(std::string_view id) const;

  // {"entries": {id: entry, ...}, "errors": [...]}.
  oxv::Json to_json() const;
};

// The roots in order: the builtin pack, OXVANTIS_BUILTIN_SKILLS_DIR, the resource folder's capability
// skill folders, the market skill folder, the workspace's ".oxvantis/skills".
std::vector<SkillRoot> default_roots(const std::optional<std::filesystem::path>& resource_dir,
                                     const std::optional<std::filesystem::path>& workspace);

// discover over default_roots with the state read from SkillState::path().
SkillRegistry discover_default(const std::optional<std::filesystem::path>& resource_dir,
                               const std::optional<std::filesystem::path>& workspace);

// The shell's resource folder; none without a shell or when it knows none.
std::optional<std::filesystem::path> app_resource_dir(const platform::AppHandle* app);

// One call of the `skill` tool against a discovered registry.
agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute_with(const SkillRegistry& registry, const oxv::Json& args);

// The `skill` tool: lists the model catalog or loads one skill, discovering afresh on every call.
class SkillTool final : public tool::BuiltinTool {
 public:
  SkillTool();
  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;
};

}  // namespace agent::skills

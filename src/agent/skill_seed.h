// The builtin skill pack of 21 skills: its folder (resources, else a seed folder written from copies built
// into the program), the skills for a file extension, for a set of files and for a turn's text, and the
// agents that keep it out. Skill discovery, the run engine and "skill_recommend_for_paths" call these.
#pragma once
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/skills.h"
#include "common/json.h"

namespace agent::skill_seed {

bool is_pack_skill(std::string_view id);
bool is_on_demand_pack_skill(std::string_view id);

// The built-in copy of one pack skill's SKILL.md.
struct PackText {
  std::string_view id;
  std::string_view text;
};

// Every pack skill, in the pack's order (generated at build time from skills-pack/skills).
std::span<const PackText> builtin_pack_texts();

// The name of the seed folder in the application home.
inline constexpr std::string_view kSeedFolderName = "builtin-skills-seed";

// At most one builtin root: the first of R/skills-pack/skills, R/_up_/skills-pack/skills and
// R/_up_/_up_/skills-pack/skills that is a folder, else the seed folder (prepared once per process),
// else none.
std::vector<skills::SkillRoot> builtin_pack_roots(const std::optional<std::filesystem::path>& resource_dir);

// The seed folder prepared once per process: created in the application home, each built-in copy
// written where the file does not hold exactly that text. None when the folder cannot be created.
std::optional<std::filesystem::path> seed_root();

// The skills that handle an extension (white space, leading dots and ASCII case ignored), in order.
std::vector<std::string> skills_for_extension(std::string_view extension);

struct SkillRecommendation {
  std::string id;
  std::string version;
  std::string description;
  bool enabled = false;
  skills::SkillLayer layer = skills::SkillLayer::builtin;
  std::vector<std::string> matched_extensions;  // sorted, ".ext"
  std::vector<std::string> matched_files;       // at most 4, first seen first

  // Keys in the order of the fields.
  oxv::Json to_json_value() const;
};

// Skills for the given files and folders (a folder: its first 32 entries that are files); skills not yet
// enabled first, then by id. Nothing for an agent that keeps the pack out of its catalog.
std::vector<SkillRecommendation> recommend_for_paths(const skills::SkillRegistry& registry,
                                                     const std::vector<std::string>& paths,
                                                     const std::optional<std::string>& agent_id);

// The PPT and office agents work through their own office tools, never the pack.
bool agent_suppresses_pack_catalog(std::string_view agent_id);
// Also a primary agent in a presentation turn.
bool turn_suppresses_pack_catalog(std::string_view agent_id, bool presentation_turn);

// The pack skills named by file extensions in the text ("report.docx"), sorted and without duplicates.
std::vector<std::string> matched_skill_ids_in_text_for_turn(std::string_view text,
                                                            const std::optional<std::string>& agent_id,
                                                            bool presentation_turn);

}  // namespace agent::skill_seed

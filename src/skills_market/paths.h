// The folder of skills installed from the market, with the rules for a skill's active version folder and
// a skill id.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace skills_market {

// <app home>/market/skill_pack
std::filesystem::path market_skill_root();
// Whether a link stands where a skill keeps its own folders, which the skills market then neither reads
// as the skill nor removes through: "skill_root_linked" (the skill root), "skill_folder_linked" (the
// skill's folder) or "version_folder_linked" (the version that ".active-version" names); else none.
std::optional<std::string> linked_skill_place(const std::filesystem::path& skill_dir);
// The version folder named by "<skill_dir>/.active-version" when that name is valid (1-64 of ASCII
// letters, digits, "-", "." and "_", neither "." nor "..") and the folder holds a SKILL.md; else none.
// None too when the skill root, the skill folder or the version folder is a link (linked_skill_place).
std::optional<std::filesystem::path> active_skill_version_dir(const std::filesystem::path& skill_dir);
// Whether a folder below the skill root was made by the skills market rather than by the module market,
// judged by what only a skill folder holds: ".active-version" (or its switch file), a staging folder
// ending in ".tmp-install", or a version folder with "SKILL.md" or the skill marker. A folder with the
// module market's files ("active.json", its install transaction, or a version folder with the module
// receipt or package manifest) is never a skill folder. It holds also when the active version is
// missing (a skill copied in by hand, or one an interrupted change left behind), so such a skill is
// reported for repair instead of being taken for a module.
bool is_skill_folder(const std::filesystem::path& dir);
// 1-64 characters: first a lower-case ASCII letter or digit, then lower-case letters, digits, "_" or
// "-"; else "invalid_skill_id".
oxv::Status validate_skill_id(std::string_view id);

}  // namespace skills_market

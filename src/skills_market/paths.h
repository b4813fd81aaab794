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
// <app home>/market, the folder the skill root lies in.
std::filesystem::path market_root();
// The first of the market folder and the skill root that is a link, else none. Through such a link the
// skills would live in a folder of the user's (or anyone's): the skills market neither writes nor removes
// anything there, and lists what it finds for repair only.
std::optional<std::filesystem::path> linked_market_folder();
// The refusal of a change through a linked market folder or skill root: `prefix` (the operation's error
// prefix, such as "failed to remove skill: "), the link's path, what it is not, and that nothing was
// `done` ("removed", "written"); none when neither is a link.
std::optional<std::string> linked_market_refusal(std::string_view prefix, std::string_view done);
// Whether a link stands where a skill keeps its own folders, which the skills market then neither reads
// as the skill nor removes through: "market_root_linked" (the market folder above the skill root),
// "skill_root_linked" (the skill root), "skill_folder_linked" (the skill's folder) or
// "version_folder_linked" (the version that ".active-version" names); else none.
std::optional<std::string> linked_skill_place(const std::filesystem::path& skill_dir);
// The version folder named by "<skill_dir>/.active-version" when that name is valid (1-64 of ASCII
// letters, digits, "-", "." and "_", neither "." nor "..") and the folder holds a SKILL.md; else none.
// None too when the market folder, the skill root, the skill folder or the version folder is a link
// (linked_skill_place).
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

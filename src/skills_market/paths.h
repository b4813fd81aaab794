// The folder of skills installed from the market, with the rules for a skill's active version folder and
// a skill id.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace skills_market {

// <app home>/market/skill_pack
std::filesystem::path market_skill_root();
// The version folder named by "<skill_dir>/.active-version" when that name is valid (1-64 of ASCII
// letters, digits, "-", "." and "_", neither "." nor "..") and the folder holds a SKILL.md; else none.
std::optional<std::filesystem::path> active_skill_version_dir(const std::filesystem::path& skill_dir);
// 1-64 characters: first a lower-case ASCII letter or digit, then lower-case letters, digits, "_" or
// "-"; else "invalid_skill_id".
oxv::Status validate_skill_id(std::string_view id);

}  // namespace skills_market

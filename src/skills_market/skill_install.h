// Changing the skills under the market skill root: installing a market skill listed in the skills
// manifest (every file fetched from the controlled mirror and checked before anything is written, then
// staged, renamed into place and made active), creating a skill of the user's own, and removing a skill.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "skills_market/skills_manifest.h"

namespace skills_market {

inline constexpr uint64_t kSkillFileByteLimit = 8388608;

struct SkillInstallResult {
  std::string skill_id;
  std::string version;
  std::string installed_path;
  uint64_t file_count = 0;

  oxv::Json to_json() const;
};

struct SkillCreateResult {
  std::string skill_id;
  std::string path;

  oxv::Json to_json() const;
};

// The id check, then the built-in allowlist ("skill_not_found" for any id not on it), then
// install_listed_skill.
oxv::Result<SkillInstallResult> skill_install(std::string_view skill_id);
// The install steps after the allowlist check: the manifest entry of `skill_id` among the entries on
// `allowlist`, its files fetched and checked, staged, renamed into place, marked and made active.
oxv::Result<SkillInstallResult> install_listed_skill(std::string_view skill_id, std::span<const std::string_view> allowlist);

oxv::Result<SkillCreateResult> skill_create(std::string_view name, std::string_view summary, std::string_view instructions);
oxv::Status skill_uninstall(std::string_view skill_id);

// The id a created skill takes from its name ("" when the name gives none).
std::string skill_id_from_name(std::string_view name);

}  // namespace skills_market

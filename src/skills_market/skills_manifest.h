// The skills market: the remote skills manifest on the controlled download mirror, the market allowlist,
// the marker file of an installed skill version, the active-version switch and the skills catalog that
// joins the manifest with the skills found under the market skill root.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"
#include "common/json.h"
#include "common/result.h"

namespace skills_market {

inline constexpr std::string_view kSkillsManifestUrlSetting = "OXVANTIS_SKILLS_MANIFEST_URL";
inline constexpr uint64_t kSkillsManifestByteLimit = 2097152;
inline constexpr std::string_view kSkillMarkerFile = ".oxvantis-skill.json";
// The manifest used when the remote one cannot be had: version 1, no skills.
inline constexpr std::string_view kOfflineSkillsManifest = "{\n  \"version\": 1,\n  \"skills\": []\n}";

// The skill ids the market may list and install. Empty: the market offers none yet.
inline constexpr std::span<const std::string_view> MARKET_SKILL_ALLOWLIST{};

struct SkillManifestFile {
  std::string path;
  std::string url;
  std::string sha256;
};

struct SkillManifestEntry {
  std::string id;
  std::string name;
  std::string category;
  std::string summary;
  std::string description;
  std::string version;
  std::vector<std::string> requires_;
  std::string origin;
  std::vector<SkillManifestFile> files;
};

struct SkillsManifest {
  std::vector<SkillManifestEntry> skills;
};

struct SkillMarker {
  std::string id;
  std::string version;
  std::string origin;
  uint64_t installed_at = 0;
};

// A skill folder that does not work as it stands (no usable active version): never installed, and
// shown with what is wrong and the one step that mends it.
struct SkillRepair {
  // "active_version_missing", "active_version_invalid", or a link in the skill's place:
  // "market_root_linked", "skill_root_linked", "skill_folder_linked", "version_folder_linked"
  std::string problem;
  // "reinstall" (the market still offers it), "remove", or "replace_link" (a linked skill root or market
  // folder, which only the user mends by putting a folder in the link's place)
  std::string action;
};

struct SkillView {
  SkillManifestEntry entry;
  bool installed = false;
  std::optional<std::string> installed_version;
  // Set only on a skill that needs repair; its row then adds "status": "needs_repair", "problem" and
  // "repair".
  std::optional<SkillRepair> repair;

  oxv::Json to_json() const;
};

struct SkillsCatalogResult {
  std::string source;
  std::vector<SkillView> skills;

  oxv::Json to_json() const;
};

oxv::Status validate_skill_version(std::string_view version);
oxv::Status set_active_skill_version(const std::filesystem::path& skill_dir, std::string_view version);

// The marker pretty-printed (two-space indentation, keys in record order); read back as a record.
std::string marker_text(const SkillMarker& marker);
std::optional<SkillMarker> read_skill_marker(const std::filesystem::path& version_dir);

// The manifest address in effect: OXVANTIS_SKILLS_MANIFEST_URL trimmed, else the controlled mirror
// base + "skills/skills-manifest.json".
std::string skills_manifest_url();

// The download client's settings: 8 s to connect, 8 s of silence at most, no redirects followed.
oxv::http::Request download_agent();
// One GET: the body, at most `limit` bytes; texts begin with `label`.
oxv::Result<std::string> http_get_limited(const oxv::http::Request& agent, std::string_view url, uint64_t limit,
                                          std::string_view label);
oxv::Result<SkillsManifest> parse_skills_manifest(std::string_view text);
oxv::Result<SkillsManifest> fetch_skills_manifest();

bool is_allowed_market_skill(std::string_view id, std::span<const std::string_view> allowlist = MARKET_SKILL_ALLOWLIST);
std::vector<SkillManifestEntry> filter_allowed_skills(const std::vector<SkillManifestEntry>& entries,
                                                      std::span<const std::string_view> allowlist = MARKET_SKILL_ALLOWLIST);

oxv::Result<SkillsCatalogResult> skills_catalog();
oxv::Result<SkillsCatalogResult> skills_catalog_with_allowlist(std::span<const std::string_view> allowlist);

}  // namespace skills_market

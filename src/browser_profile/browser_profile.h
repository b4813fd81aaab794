// Browser profiles: named, persistent browser data folders of a project that the browser tool pack can
// be started with. One folder per profile under <office data root>/browser_profiles/<project>, and one
// index per project ("profiles.json") listing the profiles with their display names. The store keeps
// the folders and the index only; what the browser writes inside a profile folder is not its business.
// Every folder on the way is checked without following links and must resolve inside the office root.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/lock.h"
#include "common/result.h"

namespace browser_profile {

inline constexpr std::string_view kIndexFileName = "profiles.json";
inline constexpr std::string_view kSchemaVersion = "1.0.0";
inline constexpr std::size_t kMaxIdBytes = 160;
inline constexpr std::size_t kMaxDisplayNameChars = 120;

struct BrowserProfileEntry {
  std::string profile_id;
  std::string display_name;
  uint64_t created_at_ms = 0;

  // {"profile_id", "display_name", "created_at_ms"}
  oxv::Json to_json() const;
  bool operator==(const BrowserProfileEntry&) const = default;
};

struct BrowserProfileIndex {
  std::string schema_version{kSchemaVersion};
  std::string project_id;
  std::vector<BrowserProfileEntry> entries;  // in creation order

  oxv::Json to_json() const;
};

// 1 to 160 ASCII characters; the first a letter or digit, the others letters, digits, "-", ".", ":" or
// "_"; no "..". Error: `label` + " is invalid".
oxv::Status validate_id(std::string_view label, std::string_view value);

// Sets mode 0700 ("failed to restrict directory permissions: " + cause).
oxv::Status restrict_dir_permissions(const std::filesystem::path& dir);

class ProfileStore {
 public:
  explicit ProfileStore(std::filesystem::path root) : root_(std::move(root)) {}

  // Rooted at OXVANTIS_HOME/office; without it at <HOME, else USERPROFILE, else ".">/.oxvantis/office.
  static std::shared_ptr<ProfileStore> make_default();

  const std::filesystem::path& root() const { return root_; }

  oxv::Result<std::vector<BrowserProfileEntry>> list(std::string_view project_id);
  oxv::Result<BrowserProfileEntry> create(std::string_view project_id, std::string_view profile_id,
                                          std::string_view display_name);
  // `active_profile_dir`: the folder the active browser connection uses; that profile is refused
  // ("browser_profile_in_use"), also when one of the paths goes through a link.
  oxv::Status remove(std::string_view project_id, std::string_view profile_id,
                     const std::optional<std::filesystem::path>& active_profile_dir);
  // The canonical folder of a listed profile, created again when it is missing.
  oxv::Result<std::filesystem::path> resolve(std::string_view project_id, std::string_view profile_id);

  // The folder of the components below the root ("browser_profiles", P[, I]); see the source for the
  // checks. Without `create`, a missing part gives the unchecked path of all components.
  oxv::Result<std::filesystem::path> storage_dir(const std::vector<std::string>& components, bool create) const;
  oxv::Result<BrowserProfileIndex> load_index(std::string_view project_id,
                                              const std::filesystem::path& project_dir) const;
  oxv::Status write_index(const std::filesystem::path& project_dir, const BrowserProfileIndex& index) const;

  // Serialises every operation of the store within the process.
  oxv::Mutex<>& lock() { return lock_; }

  struct Located {
    std::filesystem::path path;
    bool created_last = false;  // this call made the last component's folder
  };
  oxv::Result<Located> locate(const std::vector<std::string>& components, bool create) const;

 private:
  std::filesystem::path root_;
  oxv::Mutex<> lock_{"browser profile store"};
};

// The process-wide store, made with ProfileStore::make_default on the first call.
std::shared_ptr<ProfileStore> shared_store();

}  // namespace browser_profile

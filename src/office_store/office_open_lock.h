// Whether an office document is open in an office application right now, so that no write of ours
// loses the user's unsaved changes: the in-house editor's registry of open tabs and the lock files that
// PowerPoint, Word, Excel, WPS and LibreOffice leave beside an open document, plus short-lived waivers
// the user grants. The file tools, the report tool, the deck engine and the rollback check here first.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace office_open_lock {

struct OfficeOpenLockStatus {
  std::string status = "ok";  // "ok" or "locked"
  bool locked = false;
  std::string target_path;
  std::optional<std::string> reason;  // "quillmark_open_tab" or "lockfile"
  std::optional<std::string> lock_path;
  std::optional<std::string> holder_hint;
  bool stale_suspected = false;
  std::optional<std::string> message;

  static OfficeOpenLockStatus unlocked(const std::filesystem::path& path);
  // Keys in field order; absent optional fields are left out.
  oxv::Json to_json() const;
};

// A lock file this old is suspected to be left over from a crash.
inline constexpr std::chrono::seconds kStaleLockAge{43200};
inline constexpr std::chrono::seconds kDefaultWaiver{600};

// Never fails: anything unreadable counts as no sign of a lock.
OfficeOpenLockStatus check_path_open_lock(const std::filesystem::path& path);

// Nothing, or "office_target_open_locked: " + the status message. `allow` lets every lock pass; a waiver
// for the document does the same.
oxv::Status ensure_not_open_locked(const std::filesystem::path& path, bool allow);

bool is_office_document_path(const std::filesystem::path& path);
// The document's extension is one the in-house editor's registry is consulted for.
bool is_editor_registry_path(const std::filesystem::path& path);
std::vector<std::filesystem::path> candidate_lockfile_paths(const std::filesystem::path& path);
// QUILLMARK_USER_DATA alone when set, else the editor's three folders under the home folder.
std::vector<std::filesystem::path> editor_user_data_dirs();
// Letters, digits, blank, "-", ".", "@", "_" kept, trimmed, at most 48 characters; none below 2.
std::optional<std::string> lock_owner_name(std::string_view raw);

std::filesystem::path waiver_key(const std::filesystem::path& path);
void grant_path_open_lock_waiver(const std::filesystem::path& path);
void grant_path_open_lock_waiver_for(const std::filesystem::path& path, std::chrono::milliseconds duration);
bool has_active_open_lock_waiver(const std::filesystem::path& path);

}  // namespace office_open_lock

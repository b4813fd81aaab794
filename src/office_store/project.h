// Projects: the folders in which sessions work, identified by the root commit of their git history or
// by a hash of their path, with a title and an archived flag. The IPC project commands, session
// creation and managed-workspace removal call these.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "office_store/store.h"

namespace office_store {

inline constexpr std::string_view kDefaultProjectSchemaVersion = "1.0.0";
inline constexpr std::string_view kDefaultProjectTitle = "工作区";
inline constexpr size_t kProjectNameMaxChars = 120;

struct ProjectInfo {
  std::string schema_version{kDefaultProjectSchemaVersion};
  std::string id;
  std::string worktree;
  std::string vcs;
  std::string title;
  bool archived = false;
  TimePair time;

  oxv::Json to_json_value() const { return oxv::encode(*this); }
};
const oxv::Record<ProjectInfo>& record_fields(oxv::Of<ProjectInfo>);

std::string default_project_schema_version();

struct ProjectIdentity {
  std::string id;   // "git_" + 16 characters of the root commit, or "path_" + 16 hex digits
  std::string vcs;  // "git" or "path"
};

// The identity of an already canonical folder: its git history's first root commit when `git` runs
// and prints one (within a time-out), else the SipHash of the path's components.
ProjectIdentity project_identity(const std::filesystem::path& folder);
// The "path_" identity alone.
std::string path_project_id(const std::filesystem::path& folder);

// The project of a folder: found and refreshed (worktree, updated time), or made.
oxv::Result<ProjectInfo> resolve_project(const std::filesystem::path& folder);

oxv::Result<ProjectInfo> office_project_create(std::string_view parent, std::string_view name);
oxv::Result<ProjectInfo> office_project_attach(std::string_view folder);
oxv::Result<ProjectInfo> office_project_get(std::string_view project_id);
// Most recently changed first; projects of managed workspaces are left out.
oxv::Result<std::vector<ProjectInfo>> office_projects();
oxv::Result<ProjectInfo> office_project_rename(std::string_view project_id, std::string_view title);
oxv::Result<ProjectInfo> office_project_set_archived(std::string_view project_id, bool archived);
// Deletes the project's sessions, then its record; the folder on disk is never touched.
oxv::Status office_project_remove(std::string_view project_id);

}  // namespace office_store

// Moving a folder-less session into a project folder: the whole session is forked, every file of its
// managed workspace is copied into the project folder (a file that would overwrite a different one is
// set aside below ".oxvantis-imported/<session>"), every path the new session's records, messages, deck
// state and artifact records hold is pointed into the project folder, and the source is marked as
// assigned. The "office_session_assign_project" command calls it on the blocking pool.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "office_store/session.h"

namespace office_store {

inline constexpr std::string_view kImportQuarantineDir = ".oxvantis-imported";

struct RelocatedWorkspaceFile {
  std::string from;  // relative to the managed workspace, "/"-separated
  std::string to;    // relative to the project folder
};

struct SessionAssignProjectResult {
  SessionInfo session;         // the new session, in the project
  SessionInfo source_session;  // the source after the assignment
  uint64_t migrated_file_count = 0;
  std::vector<RelocatedWorkspaceFile> relocated_files;

  oxv::Json to_json_value() const;
};

// Workspace-relative path -> relative path in the project folder.
using RelocationMap = std::map<std::string, std::string>;

// Refused while a run or a process task of the session is active ("请等待当前对话执行完成后再移入文件夹").
// A failure after the fork removes what was created in the project folder and the new session.
oxv::Result<SessionAssignProjectResult> office_session_assign_project(std::string_view session_id,
                                                                      std::string_view target_project_id);

// Appends (relative path, absolute path) of every regular file below `folder`, in listing order;
// links, special files and the names ".DS_Store", "Thumbs.db", ".git", ".oxvantis" and
// ".oxvantis-imported" are skipped.
oxv::Status collect_managed_workspace_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                                            std::vector<std::pair<std::string, std::filesystem::path>>& files);

// A path that lies in the source folder, pointed at its new place in the project folder; any other
// path unchanged.
std::string remap_workspace_path(const std::string& source_canonical, const std::string& source_stored,
                                 const RelocationMap& relocation, const std::string& project_folder,
                                 const std::string& path);

// The plain name components of a relative path joined with "/"; none for a root, ".", ".." or nothing.
std::optional<std::string> relative_plain_path(const std::filesystem::path& relative);

}  // namespace office_store

// Folders the store makes under the office root for sessions that are not bound to a folder of the
// user, the tests that tell such a folder from a user's folder, folder sizes that never follow links,
// and the removal of a managed workspace that no session needs any more. Session creation and deletion,
// the project list and the data-retention sweep call these.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace office_store {

// office root + "workspaces"
std::filesystem::path managed_workspaces_root();
std::filesystem::path managed_workspaces_root_for(const std::filesystem::path& office_root);

// A new, empty folder named new_id("cws") in the managed root; its canonical path as text. Error:
// "create managed workspace failed: " + cause.
oxv::Result<std::string> managed_workspace_new();

// "cws_" + 1 to 124 more bytes of ASCII letters, digits, "-" and "_".
bool is_managed_workspace_name(std::string_view name);

// The text form in which paths are compared: canonical when possible, verbatim prefixes dropped, "/"
// separators, no trailing "/", a drive letter in lower case.
std::string comparable_path(const std::filesystem::path& path);

// Whether `path` is a managed workspace directly in `managed_root`, or lies inside one.
bool is_managed_workspace_under(const std::filesystem::path& managed_root, const std::filesystem::path& path);
bool is_managed_workspace(const std::filesystem::path& path);
// The same test against a root already in comparable form, for listings that test many paths against
// one root.
bool is_managed_workspace_under_comparable(std::string_view comparable_root, const std::filesystem::path& path);

// The managed workspace folder that `path` names directly (not something inside it); none when the
// entry there is a file or a link.
std::optional<std::filesystem::path> direct_managed_workspace_dir_under(const std::filesystem::path& managed_root,
                                                                        const std::filesystem::path& path);

// Bytes of regular files below `path`, links counting 0 and never followed, unreadable parts 0;
// saturates at 2^64 - 1.
uint64_t dir_size_bytes(const std::filesystem::path& path);

// Removes the managed workspace `workspace` together with its project's record, artifact-registry
// folders, snapshots and module metadata, and returns the bytes freed; with `dry_run` it only measures.
// None when nothing may be removed: the path is no direct managed workspace, a run of its project is
// active, or a stored session still refers to it or to its project.
std::optional<uint64_t> remove_managed_workspace(const std::filesystem::path& office_root, std::string_view project_id,
                                                 const std::filesystem::path& workspace, bool dry_run);

}  // namespace office_store

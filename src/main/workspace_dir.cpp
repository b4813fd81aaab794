/*
 * Turns workspace text into a canonical directory and holds the checks that can refuse such text
 * beforehand. Only resolve_workspace_dir creates folders; the checks read the text and, for the
 * two workspace checks, the file status. All of them trim the input first and accept a blank one.
 * The two workspace checks share one helper for the absolute and missing cases, after which
 * check_chosen_workspace also refuses what is unreadable or not a folder.
 */
#include "main/workspace_dir.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "office_store/managed_workspace.h"

namespace main_app {

oxv::Result<std::string> resolve_workspace_dir(std::string_view workspace) {
  namespace fs = std::filesystem;
  std::string path(oxv::text::trim(workspace));
  if (path.empty()) {
    // The managed workspace goes through the same steps below as a typed path, so both come back
    // in canonical form.
    OXV_TRY(path, office_store::managed_workspace_new());
  }
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    return oxv::fail(fmt::format("工作区路径不是目录：{}（请在会话设置里改为一个目录）", path));
  }
  // Missing parent folders are made as well. The call sets ec afresh, so an error left by the
  // status lookup is not mistaken for a failed creation. Canonicalising comes after this because
  // it needs the folder to be there.
  if (!fs::exists(status)) {
    fs::create_directories(path, ec);
    if (ec) {
      return oxv::fail(fmt::format("工作区目录不存在且无法创建：{} ({})；请在会话设置里改选一个可写目录", path, ec.message()));
    }
  }
  auto canonical = oxv::fs::canonical(path);
  if (!canonical) return oxv::fail(fmt::format("工作区路径无法规范化：{} ({})", path, canonical.error()));
  return oxv::text::to_valid_utf8(canonical->native());
}

namespace {

constexpr std::string_view kRelativeReason = "it would be taken from the program's current folder";

// The refusals of a folder that is not absolute or not there, with the text's status when it is there.
oxv::Result<std::filesystem::file_status> check_absolute_and_present(const std::string& raw, const std::string& path,
                                                                     std::error_code& ec) {
  namespace fs = std::filesystem;
  // Tested before the disk is touched. Both tests use the raw bytes, and path serves only the
  // messages: a folder name with invalid UTF-8 would otherwise be looked up under its replaced
  // spelling.
  if (!fs::path(raw).is_absolute()) {
    return oxv::fail(fmt::format("workspace must be an absolute path: {} ({})", path, kRelativeReason));
  }
  const fs::file_status status = fs::status(raw, ec);
  if (status.type() == fs::file_type::not_found) {
    return oxv::fail(fmt::format(
        "workspace folder does not exist: {} (create it first, or leave workspace out for a new managed workspace)",
        path));
  }
  return status;
}

}  // namespace

oxv::Status check_chosen_workspace(std::string_view workspace) {
  namespace fs = std::filesystem;
  const std::string raw(oxv::text::trim(workspace));
  if (raw.empty()) return {};
  const std::string path = oxv::text::to_valid_utf8(raw);  // as the messages quote it
  std::error_code ec;
  OXV_TRY(const fs::file_status status, check_absolute_and_present(raw, path, ec));
  // A missing folder can leave ec set too, but the helper has already refused that case with its
  // own message. What remains here is a lookup that failed for another reason, such as a parent
  // folder without search permission.
  if (ec) return oxv::fail(fmt::format("workspace folder cannot be checked: {} ({})", path, ec.message()));
  // The status follows symbolic links, so a link to a folder passes.
  if (!fs::is_directory(status)) {
    return oxv::fail(fmt::format("workspace is not a folder: {} (name the folder to work in)", path));
  }
  return {};
}

oxv::Status check_typed_run_workspace(std::string_view workspace) {
  const std::string raw(oxv::text::trim(workspace));
  if (raw.empty()) return {};
  std::error_code ec;
  // The status and ec are dropped on purpose: an existing file such as /tmp/notes.txt passes here
  // and is refused by resolve_workspace_dir.
  OXV_TRY_VOID(check_absolute_and_present(raw, oxv::text::to_valid_utf8(raw), ec));
  return {};
}

oxv::Status check_chosen_project_folder(std::string_view folder) {
  const std::string_view raw = oxv::text::trim(folder);
  // Looks at the text alone: "work/app" is refused, while "/work/app" passes even if nothing is
  // there.
  if (raw.empty() || std::filesystem::path(std::string(raw)).is_absolute()) return {};
  return oxv::fail(fmt::format("project folder must be an absolute path: {} ({})", oxv::text::to_valid_utf8(raw),
                               kRelativeReason));
}

}  // namespace main_app

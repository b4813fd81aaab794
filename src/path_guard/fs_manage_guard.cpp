/*
 * Checks paths for file-managing tools before they are used. A raw path passes plain text rules,
 * is resolved against the workspace or a read root, and is then walked twice with lstat, as
 * written and as resolved, refusing links. Both walks are needed, since a resolved path no longer
 * shows the links it came through. The other checks compare source and target of an operation or
 * read an entry's metadata. WorkspaceDoor keeps an opened root together with its canonical path,
 * so that later work can be relative to it.
 */
#include "path_guard/fs_manage_guard.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "common/fs.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"
#include "path_guard/workspace_door.h"

namespace path_guard {

namespace {

using agent_records::tool::tool_error;
using agent_records::tool::ToolResult;

std::string guard_os_error(int err) { return std::generic_category().message(err); }

// The components that make a path what it is: empty and "." parts (after the first) are dropped.
std::vector<std::string> guard_components(const std::filesystem::path& path) {
  // "/ws/./a/" gives "/", "ws" and "a", so spellings that differ only in such parts compare equal.
  // ".." is kept as it is, because folding it without looking at the disk could change the meaning
  // of a path with links.
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty()) continue;
    if (text == "." && !out.empty()) continue;
    out.push_back(text);
  }
  return out;
}

// The components of `path` after those of `root`, or none when `path` is not under `root`.
std::optional<std::vector<std::string>> guard_remainder(const std::filesystem::path& path,
                                                        const std::filesystem::path& root) {
  auto p = guard_components(path);
  auto r = guard_components(root);
  // Whole components are compared, so "/ws2/a" is not under "/ws". A path equal to the root gives
  // an empty list, which differs from none.
  if (r.size() > p.size()) return std::nullopt;
  for (size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return std::nullopt;
  }
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
}

ToolResult<std::filesystem::path> guard_canonical_root(const std::filesystem::path& root) {
  auto canonical = oxv::fs::canonical(root);
  if (!canonical) return tool_error(fmt::format("工作区根目录无法访问：{}", canonical.error()));
  return std::move(*canonical);
}

// Walks the names from `start`, refusing links; once a name is missing the rest is not probed.
ToolResult<void> guard_walk(std::filesystem::path walk, const std::vector<std::string>& names,
                            std::string_view unsafe_message) {
  bool missing = false;
  for (const auto& name : names) {
    // Tested before the missing flag, so a ".." after a name that does not exist is still refused.
    if (name == "." || name == ".." || name == "/" || name.empty()) return tool_error(std::string(unsafe_message));
    walk /= name;
    // A missing tail is accepted, which lets the same walk check a destination that is yet to be
    // created.
    if (missing) continue;
    struct stat info {};
    if (::lstat(walk.c_str(), &info) != 0) {
      const int err = errno;
      // Below a file nothing can exist: that is a missing name, not a failure.
      if (err == ENOENT || err == ENOTDIR) {
        missing = true;
        continue;
      }
      return tool_error(fmt::format("无法检查路径组件 {}：{}", path_text(walk), guard_os_error(err)));
    }
    // lstat looks at the entry itself, so a link is seen here at any position, the last one
    // included.
    if (S_ISLNK(info.st_mode)) return tool_error(fmt::format("路径包含符号链接或 junction，已拒绝：{}", path_text(walk)));
  }
  return {};
}

bool guard_has_nul(std::string_view raw) { return raw.find('\0') != std::string_view::npos; }

}  // namespace

std::string path_text(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  return guard_remainder(path, root).has_value();
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return guard_components(a) == guard_components(b);
}

// A NUL has to be refused because c_str() calls stop at it: the system would act on a shorter path
// than the one checked.
ToolResult<void> validate_path_arg(std::string_view raw) {
  if (oxv::text::trim(raw).empty()) return tool_error("path 不能为空");
  if (oxv::text::char_count(raw) > kMaxPathChars) return tool_error(fmt::format("path 过长，最多允许 {} 个字符", kMaxPathChars));
  if (guard_has_nul(raw)) return tool_error("path 包含 NUL，已拒绝");
  return {};
}

ToolResult<void> check_new_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return tool_error("new_name 必须是非空的普通文件名");
  // The length 3 is given because the set itself contains a NUL, which would otherwise end it
  // after two characters.
  if (oxv::text::char_count(name) > kMaxNameChars || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return tool_error("new_name 必须是最多 255 字符且不含路径分隔符的单个文件名");
  }
  return {};
}

// Builds the new path beside the source. The name itself is not examined here, so check_new_name
// has to come first: a name with a slash would lead to another folder. A destination that does not
// exist yet passes.
ToolResult<std::filesystem::path> rename_destination(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& source, std::string_view name) {
  const auto parent = source.parent_path();
  // The parent of "/" is "/" itself, hence the second test.
  if (parent.empty() || parent == source) return tool_error("源路径没有父目录");
  auto destination = parent / name;
  OXV_TRY_VOID(check_resolved_path(workspace, destination));
  return destination;
}

// Walks the path as the caller wrote it, to catch links that resolving would hide. The walk begins
// below the root, so a root that is itself reached through a link is not refused.
ToolResult<void> check_lexical_path(const std::filesystem::path& root, std::string_view raw) {
  auto folded = path_guard::lexical_join(root, raw);
  if (!folded) return std::unexpected(std::move(folded).error());
  OXV_TRY(auto canonical_root, guard_canonical_root(root));
  std::filesystem::path start;
  std::vector<std::string> names;
  // The path may spell the root as given or in canonical form. With "/home/ws" a link to
  // "/data/ws", "/data/ws/a" fails the first comparison and matches the second.
  if (auto rest = guard_remainder(*folded, root)) {
    start = root;
    names = std::move(*rest);
  } else if (auto rest2 = guard_remainder(*folded, canonical_root)) {
    start = canonical_root;
    names = std::move(*rest2);
  } else {
    return tool_error(fmt::format("路径无法按工作区边界解析，已拒绝：{}", oxv::text::to_valid_utf8(raw)));
  }
  return guard_walk(start, names, fmt::format("路径含不安全组件，已拒绝：{}", oxv::text::to_valid_utf8(raw)));
}

ToolResult<void> check_resolved_path(const std::filesystem::path& root, const std::filesystem::path& resolved) {
  OXV_TRY(auto canonical_root, guard_canonical_root(root));
  return check_resolved_path_below(canonical_root, resolved);
}

ToolResult<std::filesystem::path> canonical_workspace_root(const std::filesystem::path& root) {
  return guard_canonical_root(root);
}

// Expects a root that is already canonical, such as canonical_workspace_root returns. This avoids
// resolving it again for each path; another spelling of the root would make paths inside it look
// outside.
ToolResult<void> check_resolved_path_below(const std::filesystem::path& canonical_root,
                                           const std::filesystem::path& resolved) {
  auto rest = guard_remainder(resolved, canonical_root);
  if (!rest) return tool_error(fmt::format("路径超出工作区，已拒绝：{}", path_text(resolved)));
  return guard_walk(canonical_root, *rest, "解析后的路径含不安全组件，已拒绝");
}

// The text rules run before anything touches the disk. The root is compared in canonical form, so
// "." and an absolute spelling of the workspace are both refused when allow_root is false.
ToolResult<std::filesystem::path> guard_workspace_path(const std::filesystem::path& workspace, std::string_view raw,
                                                       bool allow_root) {
  OXV_TRY_VOID(validate_path_arg(raw));
  OXV_TRY(auto resolved, path_guard::resolve_in_workspace(workspace, raw));
  OXV_TRY_VOID(check_lexical_path(workspace, raw));
  OXV_TRY_VOID(check_resolved_path(workspace, resolved));
  OXV_TRY(auto canonical_root, guard_canonical_root(workspace));
  if (!allow_root && same_path(resolved, canonical_root)) return tool_error("不允许对工作区根目录执行此操作");
  return resolved;
}

// Finds which permitted root holds the resolved path, the workspace first and then the read roots
// in order, and repeats both walks against that root.
ToolResult<std::filesystem::path> guard_read_path(const std::filesystem::path& workspace,
                                                  const std::vector<std::filesystem::path>& read_roots,
                                                  std::string_view raw) {
  OXV_TRY_VOID(validate_path_arg(raw));
  OXV_TRY(auto resolved, path_guard::resolve_in_read_roots(workspace, read_roots, raw));
  OXV_TRY(auto canonical_root, guard_canonical_root(workspace));
  std::optional<std::filesystem::path> check_root;
  if (path_is_under(resolved, canonical_root)) {
    check_root = canonical_root;
  } else {
    for (const auto& root : read_roots) {
      // A read root that can't be resolved is compared as written; the checks after the loop then
      // fail on it, since they must resolve it too.
      auto canonical = oxv::fs::canonical(root);
      if (path_is_under(resolved, canonical ? *canonical : root)) {
        check_root = root;
        break;
      }
    }
  }
  if (!check_root) return tool_error("路径无法按允许范围解析，已拒绝");
  OXV_TRY_VOID(check_lexical_path(*check_root, raw));
  OXV_TRY_VOID(check_resolved_path(*check_root, resolved));
  return resolved;
}

// Describes a regular file or folder and refuses everything else, so sockets, devices and pipes
// never reach the caller as an entry.
ToolResult<EntryMetadata> entry_metadata(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return tool_error(fmt::format("路径不存在或无法访问 {}：{}", path_text(path), guard_os_error(errno)));
  }
  if (S_ISLNK(info.st_mode)) return tool_error(fmt::format("符号链接或 junction 不可用于此操作：{}", path_text(path)));
  if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
    return tool_error(fmt::format("仅支持普通文件和目录：{}", path_text(path)));
  }
  EntryMetadata out;
  out.kind = S_ISDIR(info.st_mode) ? EntryKind::directory : EntryKind::file;
  out.size = out.is_dir() ? 0 : static_cast<uint64_t>(info.st_size);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
  out.mode = info.st_mode & 07777;
  out.device = info.st_dev;
  out.inode = info.st_ino;
  if (info.st_mtim.tv_sec >= 0) {
    const auto secs = static_cast<unsigned __int128>(info.st_mtim.tv_sec);
    // 5 s and 7000000 ns give 5007. The 128-bit product can't overflow, and a value too large for
    // 64 bits is capped. A time before the epoch leaves the field's initial value.
    const unsigned __int128 ms = secs * 1000 + static_cast<uint64_t>(info.st_mtim.tv_nsec) / 1000000;
    const auto max = std::numeric_limits<uint64_t>::max();
    out.modified_unix_ms = ms > max ? max : static_cast<uint64_t>(ms);
  }
  return out;
}

// check_resolved_path accepts missing names, so entry_metadata is what makes sure that the parent
// exists.
ToolResult<void> check_target_parent(const std::filesystem::path& workspace, const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  if (parent.empty() || parent == target) return tool_error("目标路径没有父目录");
  OXV_TRY_VOID(check_resolved_path(workspace, parent));
  OXV_TRY(auto meta, entry_metadata(parent));
  if (!meta.is_dir()) return tool_error(fmt::format("目标父路径不是目录：{}", path_text(parent)));
  return {};
}

// A dangling link counts as existing. Errors other than a missing name are returned, so a folder
// without search permission is not mistaken for a free path.
ToolResult<bool> path_exists(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return tool_error(fmt::format("无法检查路径 {}：{}", path_text(path), guard_os_error(errno)));
}

// For showing only: "/ws/a/b.txt" in "/ws" becomes "a/b.txt", and the root itself ".". A path
// outside is shown whole. Backslashes within names also turn into "/", so the text may not lead
// back to the file.
std::string display_path(const std::filesystem::path& workspace, const std::filesystem::path& path) {
  auto canonical = oxv::fs::canonical(workspace);
  const std::filesystem::path root = canonical ? *canonical : workspace;
  std::string text;
  if (auto rest = guard_remainder(path, root)) {
    if (rest->empty()) return ".";
    for (const auto& name : *rest) {
      if (!text.empty()) text += '/';
      text += name;
    }
  } else {
    text = path.native();
  }
  text = oxv::text::to_valid_utf8(text);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Refuses pairs where moving or copying would put a folder into itself or replace a folder that
// holds the source. "/ws/a" to "/ws/ab" passes, as components are compared. The source must exist.
ToolResult<void> check_path_relation(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (same_path(source, destination)) return tool_error("源路径与目标路径相同");
  OXV_TRY(auto meta, entry_metadata(source));
  if (meta.is_dir() && path_is_under(destination, source)) return tool_error("目标不能位于源目录内部");
  if (path_is_under(source, destination)) return tool_error("目标是源路径的祖先；替换目标会同时破坏源路径");
  return {};
}

// Tells another spelling of one entry, as on a file system that ignores case, from a second hard
// link. If "A.txt" and "a.txt" share an inode but the folder lists only "A.txt", asking about
// "a.txt" gives true; a hard link "b.txt" is listed under its own name and gives false.
bool names_one_entry(const std::filesystem::path& entry, const std::filesystem::path& other) {
  if (same_path(entry, other)) return true;
  struct stat a {}, b {};
  if (::lstat(entry.c_str(), &a) != 0 || ::lstat(other.c_str(), &b) != 0) return false;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  // A folder has one entry only; a file may have several (hard links), each listed by its exact name.
  if (S_ISDIR(a.st_mode)) return true;
  const auto folder = other.parent_path();
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  // Without a listing the two can't be told apart, so they count as separate entries.
  if (dir == nullptr) return false;
  const std::string name = other.filename().native();
  bool listed = false;
  while (const dirent* item = ::readdir(dir)) {
    if (name == item->d_name) {
      listed = true;
      break;
    }
  }
  ::closedir(dir);
  return !listed;
}

// The root is opened by its canonical path before that path is moved into the door, so the handle
// and the stored path belong together.
ToolResult<WorkspaceDoor> WorkspaceDoor::open(const std::filesystem::path& workspace) {
  OXV_TRY(auto canonical_root, guard_canonical_root(workspace));
  OXV_TRY(auto root, path_guard::open_workspace_root(canonical_root));
  WorkspaceDoor door;
  door.root_ = std::move(root);
  door.canonical_root_ = std::move(canonical_root);
  return door;
}

// Gives the part of a resolved path below the root, the form needed for access relative to the
// opened root.
ToolResult<std::filesystem::path> WorkspaceDoor::below(const std::filesystem::path& resolved) const {
  auto relative = oxv::fs::relative_below(resolved, canonical_root_);
  if (!relative) return tool_error(fmt::format("路径超出工作区，已拒绝：{}", path_text(resolved)));
  return std::move(*relative);
}

agent_records::tool::ToolError WorkspaceDoor::refusal(const std::filesystem::path& resolved, const oxv::fs::BeneathError& error,
                                       std::string message) const {
  // A link met on the way gets its own refusal text; for other errors the caller's message is
  // used.
  if (error.link_met()) return agent_records::tool::ToolError(path_guard::beneath_refusal_text(canonical_root_, resolved, error, ""));
  return agent_records::tool::ToolError(std::move(message));
}

}  // namespace path_guard

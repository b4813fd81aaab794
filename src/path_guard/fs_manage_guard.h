// The path guard of the file-management tools (fs_*): every path argument becomes a checked absolute
// path inside the workspace (or, for reading, a reference root) before the disk is touched, no symbolic
// link is ever followed, and existing entries are checked for kind. The fs_* tools and their copy and
// relocation engines are the callers.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/tool_result.h"
#include "common/beneath.h"

namespace path_guard {

inline constexpr size_t kMaxPathChars = 4096;
inline constexpr size_t kMaxNameChars = 255;

enum class EntryKind { directory, file, symlink, other };

// What the kind check hands back: always a directory or a regular file.
struct EntryMetadata {
  EntryKind kind = EntryKind::file;
  uint64_t size = 0;
  mode_t mode = 0;  // permission bits only
  // Milliseconds since the epoch; none before the epoch.
  std::optional<uint64_t> modified_unix_ms;
  dev_t device = 0;
  ino_t inode = 0;

  bool is_dir() const { return kind == EntryKind::directory; }
};

// The path as the system prints it, with invalid UTF-8 replaced: the form paths take inside messages.
std::string path_text(const std::filesystem::path& path);

// Blank, longer than 4096 characters, or holding NUL.
agent_records::tool::ToolResult<void> validate_path_arg(std::string_view raw);

// The write guard: resolved inside the workspace, no link in the written or resolved path, and unless
// `allow_root` never the workspace root itself.
agent_records::tool::ToolResult<std::filesystem::path> guard_workspace_path(const std::filesystem::path& workspace,
                                                             std::string_view raw, bool allow_root);

// The read guard: an existing entry of the workspace or of a read root, reached without links.
agent_records::tool::ToolResult<std::filesystem::path> guard_read_path(const std::filesystem::path& workspace,
                                                        const std::vector<std::filesystem::path>& read_roots,
                                                        std::string_view raw);

// A new name for an entry in its own folder: one plain file name of at most 255 characters.
agent_records::tool::ToolResult<void> check_new_name(std::string_view name);

// The sibling of `source` called `name` (passed by check_new_name), inside the workspace and reached
// without links.
agent_records::tool::ToolResult<std::filesystem::path> rename_destination(const std::filesystem::path& workspace,
                                                           const std::filesystem::path& source, std::string_view name);

// The path as written, folded, must lie under `root` (as given or canonical) and pass no link.
agent_records::tool::ToolResult<void> check_lexical_path(const std::filesystem::path& root, std::string_view raw);

// The resolved path must lie under the canonical `root` and pass no link.
agent_records::tool::ToolResult<void> check_resolved_path(const std::filesystem::path& root, const std::filesystem::path& resolved);
// The same against a root already made canonical, for callers that check many paths in one call.
agent_records::tool::ToolResult<void> check_resolved_path_below(const std::filesystem::path& canonical_root,
                                                 const std::filesystem::path& resolved);
// The canonical form of the root, or "工作区根目录无法访问：" and the reason.
agent_records::tool::ToolResult<std::filesystem::path> canonical_workspace_root(const std::filesystem::path& root);

// The kind check: an existing regular file or directory, the entry itself (never a link's target).
agent_records::tool::ToolResult<EntryMetadata> entry_metadata(const std::filesystem::path& path);

// The parent of a target about to be created is an existing directory inside the workspace.
agent_records::tool::ToolResult<void> check_target_parent(const std::filesystem::path& workspace, const std::filesystem::path& target);

// Something (a dangling link included) is at `path`.
agent_records::tool::ToolResult<bool> path_exists(const std::filesystem::path& path);

// Relative to the workspace with "/", "." for the root itself, the full path outside it.
std::string display_path(const std::filesystem::path& workspace, const std::filesystem::path& path);

// A source and a destination may not be one path, the destination may not lie inside a source folder
// and may not be an ancestor of the source.
agent_records::tool::ToolResult<void> check_path_relation(const std::filesystem::path& source, const std::filesystem::path& destination);

// `path` equals `root` or lies below it, whole components compared; repeated separators, "." and a
// trailing separator do not count. No disk access.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether two different names lead to one directory entry, as on a file system that ignores letter
// case: the same file or folder, while the directory does not list `other`'s exact name (so two hard
// links, which are two entries, do not count). False when either is missing.
bool names_one_entry(const std::filesystem::path& entry, const std::filesystem::path& other);

// The workspace held open for the acts of one call: every resolved path the call changes is named to the
// kernel relative to this descriptor (common/beneath.h), so a link planted on the way or a folder swapped
// in after the guard looked refuses the act itself instead of letting it reach outside.
class WorkspaceDoor {
 public:
  // The canonical workspace opened: "工作区根目录无法访问：…" when it cannot be.
  static agent_records::tool::ToolResult<WorkspaceDoor> open(const std::filesystem::path& workspace);

  const oxv::fs::BeneathDir& root() const { return root_; }
  const std::filesystem::path& canonical_root() const { return canonical_root_; }
  // `resolved` (a guarded path) relative to the workspace; the outside-the-workspace refusal otherwise.
  agent_records::tool::ToolResult<std::filesystem::path> below(const std::filesystem::path& resolved) const;
  // The failure of an act on `resolved`: the link-or-swapped-folder refusal naming it, or `message` (the
  // tool's own text for any other failure).
  agent_records::tool::ToolError refusal(const std::filesystem::path& resolved, const oxv::fs::BeneathError& error,
                          std::string message) const;

 private:
  oxv::fs::BeneathDir root_;
  std::filesystem::path canonical_root_;
};

}  // namespace path_guard

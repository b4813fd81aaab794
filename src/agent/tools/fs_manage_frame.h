// The frame every file-management tool (fs_*) runs in: the per-call context, limits and counters, the
// collision policy with its renaming rule, the recheck before writing, hidden temporary siblings, the
// replacing commit with rollback, removal that never follows links, the result's file-change event,
// capability lists and shared schema pieces. The fs_* tools and their copy and relocation engines call it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.h"
#include "agent_records/cancel.h"
#include "common/beneath.h"
#include "common/fs.h"
#include "common/json.h"

namespace path_guard {
class WorkspaceDoor;
}

namespace agent_records {
class ServiceRegistry;
}

namespace agent::tools::fs_manage {

enum class CollisionPolicy;

inline constexpr uint64_t kMaxEntriesLimit = 100000;
inline constexpr uint64_t kMaxBytesLimit = 1099511627776ULL;  // 1 TiB
inline constexpr int kTempAttempts = 1000;
inline constexpr int kRenameCandidates = 10000;

// The few system calls whose failures the engines must survive, replaceable so that tests can make one
// fail (cross-device, permission) without depending on file permissions, which root ignores.
struct FileOps {
  // rename(2): 0 or the errno value.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // rename_no_replace below: 0, EEXIST when `to` is taken, or another errno value.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename_no_replace;
  // names_one_entry of the guard.
  std::function<bool(const std::filesystem::path& entry, const std::filesystem::path& other)> one_entry;
  // renameat2 of one name below an open folder to one name below another (flags 0 or RENAME_NOREPLACE):
  // 0 or the errno value. The moves of rename, trash and untrash go through it.
  std::function<int(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags)>
      rename_at;
  // The renames by which the copy and relocation engines act: `from` and `to` relative to the open
  // workspace `root`, so a link on the way refuses the rename; 0, EEXIST (with `no_replace`, `to` taken)
  // or another errno value.
  std::function<int(const oxv::fs::BeneathDir& root, const std::filesystem::path& from,
                    const std::filesystem::path& to, bool no_replace)>
      rename_below;
};
const FileOps& system_file_ops();

// The no-replace rename of the file layer, and its fallback for file systems that refuse the flag.
using oxv::fs::rename_no_replace;
using oxv::fs::rename_no_replace_fallback;

struct FsOpContext {
  std::string run_id;
  std::optional<std::string> session_id;
  std::filesystem::path workspace;
  std::vector<std::filesystem::path> read_roots;
  agent_records::CancelToken cancel;
  std::shared_ptr<agent_records::ServiceRegistry> services;
  FileOps ops = system_file_ops();

  static FsOpContext from_tool_context(const tool::ToolContext& context);
  bool is_cancelled() const { return cancel.is_cancelled(); }
};

// The run's session id for the backup journal; none when the run has no session or an empty one.
std::optional<std::string> journal_session_id(const tool::ToolContext& context);

// "操作已取消" once the run is cancelled.
agent_records::tool::ToolResult<void> check_cancelled(const agent_records::CancelToken& cancel);

agent_records::tool::ToolResult<void> check_limits(uint64_t max_entries, uint64_t max_bytes);

struct OperationSummary {
  uint64_t entries = 0;
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t bytes = 0;

  agent_records::tool::ToolResult<void> record(bool is_dir, uint64_t size, uint64_t max_entries, uint64_t max_bytes);
  // {"entries","files","directories","bytes"}.
  oxv::Json to_json() const;
};

struct CollisionOutcome {
  // None: the policy said skip.
  std::optional<std::filesystem::path> target;
  bool renamed_on_collision = false;

  bool skip() const { return !target.has_value(); }
};

std::string_view collision_word(CollisionPolicy policy);

agent_records::tool::ToolResult<CollisionOutcome> resolve_collision(const std::filesystem::path& target, CollisionPolicy policy);
// Just before writing: a target turned into a link is refused, then the policy is applied again.
agent_records::tool::ToolResult<CollisionOutcome> recheck_target(const std::filesystem::path& target, CollisionPolicy policy);

// The first free ".oxvantis-<label>-<pid>-<nanos>-<attempt>" beside `target`.
agent_records::tool::ToolResult<std::filesystem::path> allocate_temp_path(const std::filesystem::path& target, std::string_view label);

// Moves a prepared temporary onto `target`; an existing target is moved aside first and put back when
// the final rename fails. The temporary is never removed here.
agent_records::tool::ToolResult<void> commit_replace(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                      const FileOps& ops = system_file_ops());

// Settles `target` with `policy` (recheck_target) and moves `place`'s entry there. `place` is handed the
// settled target and whether something is there (only under overwrite) and answers true once placed or
// false when the name was taken meanwhile: the policy then settles the name again, so a concurrent
// writer's entry is never replaced unless the policy is overwrite. The outcome's flag tells whether
// the entry went under another name than `target`.
agent_records::tool::ToolResult<CollisionOutcome> settle_and_place(
    const std::filesystem::path& target, CollisionPolicy policy,
    const std::function<agent_records::tool::ToolResult<bool>(const std::filesystem::path& settled, bool exists)>& place);

// The commit-time recheck and commit of a prepared temporary as one step (settle_and_place): a free name
// is taken without replacing, an existing one under overwrite through commit_replace. When the recheck
// fails or says skip the temporary is removed; a failed commit leaves it as commit_replace left it.
agent_records::tool::ToolResult<CollisionOutcome> commit_settled(const std::filesystem::path& temporary,
                                                  const std::filesystem::path& target, CollisionPolicy policy,
                                                  const FileOps& ops = system_file_ops());

// A file, or a folder with everything below it; a link or special file at `path` is refused, links
// inside a folder are removed themselves.
agent_records::tool::ToolResult<void> remove_path_no_follow(const std::filesystem::path& path);

// remove_path_no_follow through the workspace held open: the entry at `path` (a guarded path) is looked
// at and removed relative to the workspace descriptor, so a folder swapped in on the way refuses instead
// of letting the removal reach outside.
agent_records::tool::ToolResult<void> remove_below(const path_guard::WorkspaceDoor& door, const std::filesystem::path& path);

// Moves the entry at `source` onto `target` (guarded paths in one workspace) by one rename between the
// two folders held open below the workspace: the name is settled by `policy` as settle_and_place does,
// an existing target under overwrite is set aside under a hidden backup name and put back if the rename
// fails, and a link or swapped folder met on the way refuses. Only a rename refused because the two lie
// on different file systems (or a name the file system takes for the source itself) is handed to
// `elsewhere`, the copying engine.
agent_records::tool::ToolResult<CollisionOutcome> rename_below(const path_guard::WorkspaceDoor& door, const std::filesystem::path& source,
                                                const std::filesystem::path& target, CollisionPolicy policy,
                                                const FileOps& ops,
                                                const std::function<agent_records::tool::ToolResult<CollisionOutcome>()>& elsewhere);

// The result is not a dry run and its status is a completed change.
bool changes_workspace(const oxv::Json& result);

// "agent://file_change" to the main window with the run identity stamped in; nothing without a window.
void emit_file_change(const tool::ToolContext& context, std::string_view tool_name, const oxv::Json& result);

std::vector<std::string> read_capabilities();
std::vector<std::string> write_capabilities();
std::vector<std::string> archive_capabilities();

oxv::Json summary_schema();
oxv::Json collision_schema();
oxv::Json string_enum_schema(const std::vector<std::string_view>& words);
oxv::Json string_const_schema(std::string_view word);
// Parameter schema pieces shared by the tools.
oxv::Json path_property_schema();
oxv::Json dry_run_property_schema();
oxv::Json collision_property_schema();
oxv::Json max_entries_property_schema();
oxv::Json max_bytes_property_schema();

// The JSON output every fs_* tool answers with.
agent_records::tool::ToolOutput structured_output(oxv::Json result);
// Emits the change when there is one and hands the result back as the tool's output.
agent_records::tool::ToolOutput finish_with_change(const tool::ToolContext& context, std::string_view name, oxv::Json result);

// An object holding the members given (the shape of a schema or result written inline).
oxv::Json fs_object(std::initializer_list<std::pair<const char*, oxv::Json>> members);

}  // namespace agent::tools::fs_manage

/*
 * Turns a path argument, or a path already resolved, into an open workspace plus a target relative
 * to it. Both entry points first obtain the canonical workspace and then share one helper, which
 * works out the relative part before it opens the folder. A caller acts through the open root and
 * the relative part, and words a failed act from the same target.
 */
#include "path_guard/workspace_door.h"

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "path_guard/tool_paths.h"

namespace path_guard {

namespace {

std::string door_display(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// The target `resolved` below the canonical workspace `canonical_root`, with the workspace opened.
agent_records::tool::ToolResult<WorkspaceTarget> door_target(std::filesystem::path canonical_root, const std::filesystem::path& resolved) {
  // A target outside the workspace is refused here, before anything is opened.
  auto relative = oxv::fs::relative_below(resolved, canonical_root);
  if (!relative)
    return agent_records::tool::tool_error(fmt::format("路径超出工作区范围或经符号链接逃逸，已拒绝：{}（工作区根 {}）{}", door_display(resolved),
                                  door_display(canonical_root), kToolWritableHint));
  auto root = open_workspace_root(canonical_root);
  if (!root) return std::unexpected(std::move(root).error());
  WorkspaceTarget target;
  target.root = std::move(*root);
  // The parameter is moved from here, so the full path below is built from the target's own copy.
  target.canonical_root = std::move(canonical_root);
  target.relative = std::move(*relative);
  // Appending an empty path would add a trailing separator, /w/ instead of /w.
  target.path = target.relative.empty() ? target.canonical_root : target.canonical_root / target.relative;
  return target;
}

}  // namespace

agent_records::tool::ToolResult<oxv::fs::BeneathDir> open_workspace_root(const std::filesystem::path& canonical_root) {
  auto opened = oxv::fs::BeneathDir::open(canonical_root);
  if (!opened) return agent_records::tool::tool_error(fmt::format("工作区根目录无法访问：{} ({})", door_display(canonical_root), opened.error()));
  return std::move(*opened);
}

// Only the workspace is canonicalised; the resolved path is taken as given, so it must already be
// in canonical form.
agent_records::tool::ToolResult<WorkspaceTarget> workspace_target_of(const std::filesystem::path& workspace,
                                                const std::filesystem::path& resolved) {
  auto canonical_root = oxv::fs::canonical(workspace);
  if (!canonical_root)
    return agent_records::tool::tool_error(fmt::format("工作区根目录无法访问：{} ({})", door_display(workspace), canonical_root.error()));
  return door_target(std::move(*canonical_root), resolved);
}

agent_records::tool::ToolResult<WorkspaceTarget> workspace_target(const std::filesystem::path& workspace, std::string_view argument) {
  std::filesystem::path canonical_root;
  // Hands back the root the argument was checked against, so the folder opened next goes by that
  // same path. For a workspace link to /w, a/b.txt resolves to /w/a/b.txt and the relative part is
  // a/b.txt.
  auto resolved = resolve_in_workspace(workspace, argument, canonical_root);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  return door_target(std::move(canonical_root), *resolved);
}

agent_records::tool::ToolError beneath_refusal(const WorkspaceTarget& target, const oxv::fs::BeneathError& error, std::string_view what) {
  return agent_records::tool::ToolError(beneath_refusal_text(target.canonical_root, target.path, error, what));
}

}  // namespace path_guard

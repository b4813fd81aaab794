/*
 * Folds a path argument as text first and asks the disk second, so ".." is gone before links are
 * followed. The write side climbs from the folded path to its deepest existing ancestor,
 * canonicalises that, compares it with the canonical root and puts the missing names back. The
 * read side needs the whole path to canonicalise and tries the workspace before the read roots.
 * Both end in the same containment test. The sidecar check stands apart: it looks at a name alone,
 * and the resolvers do not call it.
 */
#include "path_guard/tool_paths.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "common/fs.h"
#include "common/text.h"

namespace path_guard {

namespace {

std::string tool_path_display(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// The four-iterator std::equal also compares lengths, so /w and /w/a differ. A trailing separator
// counts as an extra empty component, so /w/ does not equal /w.
bool tool_path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) { return x.native() == y.native(); });
}

// Whether anything, a dangling link included, sits at `path`; any failure counts as nothing there.
bool tool_path_entry_exists(const std::filesystem::path& path) {
  // lstat looks at the link itself. With stat a dangling link would count as missing, and its name
  // would be put back without its target being checked.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Falls back to the path as given, so one read root that cannot be canonicalised does not fail the
// whole lookup.
std::filesystem::path tool_path_canonical_or_same(const std::filesystem::path& path) {
  auto canonical = oxv::fs::canonical(path);
  return canonical ? *canonical : path;
}

}  // namespace

agent_records::tool::ToolResult<std::filesystem::path> lexical_join(const std::filesystem::path& base, std::string_view argument) {
  const std::string_view trimmed = oxv::text::trim(argument);
  if (trimmed.empty()) return agent_records::tool::tool_error("path 不能为空");
  const std::filesystem::path written{std::string(trimmed)};
  const std::filesystem::path candidate = trimmed.front() == '/' ? written : base / written;

  // ".." at the root stays at the root, so "a/../../b" under "/w" is "/b", later refused as outside.
  std::filesystem::path out = candidate.root_path();
  // The folding is purely textual: link/../x becomes x beside link, wherever link points.
  std::vector<std::filesystem::path> names;
  for (const auto& part : candidate.relative_path()) {
    const std::string& text = part.native();
    // A trailing slash yields an empty last component; skipping it makes docs/ the same as docs.
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  for (const auto& name : names) out /= name;
  return out;
}

bool path_within_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (tool_path_components_equal(path, root)) return true;
  std::error_code ec;
  // A root that is not a folder admits only itself, through the equality test above; an error here
  // counts as not a folder.
  if (!std::filesystem::is_directory(root, ec)) return false;
  return oxv::fs::is_within(path, root);
}

namespace {

// `escape_hint` follows the refusal of a path that leaves the root, and only that refusal.
agent_records::tool::ToolResult<std::filesystem::path> tool_resolve_in_root(const std::filesystem::path& root, std::string_view argument,
                                                       std::string_view label, std::filesystem::path* root_out,
                                                       std::string_view escape_hint) {
  auto joined = lexical_join(root, argument);
  if (!joined) return std::unexpected(std::move(joined).error());
  const std::filesystem::path candidate = std::move(*joined);

  auto canonical_root = oxv::fs::canonical(root);
  if (!canonical_root) {
    return agent_records::tool::tool_error(
        fmt::format("{}根目录不存在或无法访问：{} ({})", label, tool_path_display(root), canonical_root.error()));
  }

  // Names not on disk yet, collected leaf first. With root /w, argument a/b/c.txt and only /w/a
  // present, this ends as c.txt, b and current stops at /w/a.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = candidate;
  while (!tool_path_entry_exists(current)) {
    const auto name = current.filename();
    const auto parent = current.parent_path();
    // No parent is left to try. A relative root w with the argument ../x folds to x, and if x does
    // not exist the climb ends here.
    if (name.empty() || parent.empty() || parent == current) {
      return agent_records::tool::tool_error(fmt::format("路径无法解析，已拒绝：{}", tool_path_display(candidate)));
    }
    missing.push_back(name);
    current = parent;
  }

  // A dangling link fails here: the climb stopped at it because the link's own entry exists.
  auto canonical = oxv::fs::canonical(current);
  if (!canonical) {
    return agent_records::tool::tool_error(
        fmt::format("路径包含无效符号链接，已拒绝：{} ({})", tool_path_display(current), canonical.error()));
  }
  if (!path_within_root(*canonical, *canonical_root)) {
    return agent_records::tool::tool_error(fmt::format("路径超出{}范围或经符号链接逃逸，已拒绝：{}（{}根 {}）{}", label,
                                  oxv::text::to_valid_utf8(argument), label, tool_path_display(*canonical_root),
                                  escape_hint));
  }
  // Appended in reverse, so the example gives /w/a/b/c.txt. Folding left no ".." in these names,
  // so they cannot lead back out of the ancestor just checked.
  std::filesystem::path out = std::move(*canonical);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
  // Written on success only; after a refusal the caller's path keeps its old value.
  if (root_out != nullptr) *root_out = std::move(*canonical_root);
  return out;
}

}  // namespace

agent_records::tool::ToolResult<std::filesystem::path> resolve_in_named_root(const std::filesystem::path& root, std::string_view argument,
                                                        std::string_view label) {
  return tool_resolve_in_root(root, argument, label, nullptr, {});
}

agent_records::tool::ToolResult<std::filesystem::path> resolve_in_workspace(const std::filesystem::path& workspace,
                                                       std::string_view argument) {
  std::filesystem::path canonical_workspace;
  return resolve_in_workspace(workspace, argument, canonical_workspace);
}

agent_records::tool::ToolResult<std::filesystem::path> resolve_in_workspace(const std::filesystem::path& workspace,
                                                       std::string_view argument,
                                                       std::filesystem::path& canonical_workspace) {
  // The tools' own boundary is not the commands': a user who widened where commands may write must
  // learn, when a path leaves the workspace, that the file tools did not follow.
  return tool_resolve_in_root(workspace, argument, "工作区", &canonical_workspace, kToolWritableHint);
}

agent_records::tool::ToolResult<std::filesystem::path> resolve_in_read_roots(const std::filesystem::path& workspace,
                                                        const std::vector<std::filesystem::path>& read_roots,
                                                        std::string_view argument) {
  // A relative argument may still land in a read root: with workspace /w/p and read root /w/ref,
  // ../ref/a.txt folds to /w/ref/a.txt and is accepted.
  auto joined = lexical_join(workspace, argument);
  if (!joined) return std::unexpected(std::move(joined).error());

  auto canonical = oxv::fs::canonical(*joined);
  if (!canonical) {
    return agent_records::tool::tool_error(fmt::format("路径不存在或无法访问：{} ({})", tool_path_display(*joined), canonical.error()));
  }
  // The target is canonical by now, so each root must be too; one given through a link would
  // otherwise not match.
  if (path_within_root(*canonical, tool_path_canonical_or_same(workspace))) return std::move(*canonical);
  for (const auto& root : read_roots) {
    if (path_within_root(*canonical, tool_path_canonical_or_same(root))) return std::move(*canonical);
  }
  return agent_records::tool::tool_error(fmt::format("路径超出允许范围，已拒绝：{}（仅允许工作区或当前会话参考资料绝对路径）",
                                oxv::text::to_valid_utf8(argument)));
}

bool is_reserved_sidecar_name(std::string_view file_name) {
  std::string_view name = file_name;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const std::string lowered = oxv::text::ascii_lower(name);
  for (std::string_view suffix : {std::string_view(".run_state.json"), std::string_view(".resolved.json")}) {
    // The strict comparison asks for a stem: a.run_state.json is reserved, a bare .run_state.json
    // is not. "A.Resolved.JSON. " is reserved as well, once stripped and lowered.
    if (lowered.size() > suffix.size() && lowered.ends_with(suffix)) return true;
  }
  return false;
}

agent_records::tool::ToolResult<void> refuse_reserved_sidecar(const std::filesystem::path& target) {
  const std::string name = tool_path_display(target.filename());
  if (!is_reserved_sidecar_name(name)) return {};
  return agent_records::tool::tool_error(fmt::format("{} 是程序保留的状态文件，不能由工具写入", name));
}

}  // namespace path_guard

/*
 * Builds, recognises, measures and removes the folders kept under the "workspaces" folder of the
 * office root. The membership tests work on text: a path goes through the comparable form, the
 * root prefix is cut off, and the remaining components are judged by name. Removal builds on this
 * in a fixed order: the path must name a managed folder directly, then a running project or a
 * referring session stops it, then sizes are summed, and only after that is anything deleted.
 */
#include "office_store/managed_workspace.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>
#include <vector>

#include "common/fs.h"
#include "common/text.h"
#include "office_store/project.h"
#include "office_store/services.h"
#include "office_store/session.h"
#include "office_store/store.h"

namespace office_store {

namespace {

// Testing a against max - b cannot wrap, so a sum that is too large stays at the maximum instead
// of turning into a small number.
uint64_t mws_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool mws_starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The part of comparable(path) after comparable(root) + "/", or none.
std::optional<std::string> mws_rest_under_comparable(std::string_view root, const std::filesystem::path& path) {
  if (root.empty() || path.empty()) return std::nullopt;
  const std::string full = comparable_path(path);
  if (full == root) return std::nullopt;
  // The root "/" compares as "/" already; any other root needs its separator added.
  const std::string prefix = root.back() == '/' ? std::string(root) : std::string(root) + "/";
  // The separator inside the prefix matters: with root "/o/workspaces", the sibling
  // "/o/workspaces2/cws_a" must not pass as a path below it.
  if (!mws_starts_with(full, prefix)) return std::nullopt;
  std::string rest = full.substr(prefix.size());
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::optional<std::string> mws_rest_under(const std::filesystem::path& managed_root, const std::filesystem::path& path) {
  if (managed_root.empty()) return std::nullopt;
  return mws_rest_under_comparable(comparable_path(managed_root), path);
}

// Walks the rest one component at a time: the first must be a managed name, later ones must be
// neither empty, "." nor "..". "cws_ab/docs/x" passes, "cws_ab/../other" does not. Dots can still
// be present because comparable_path keeps the text as given when the path has no canonical form.
bool mws_is_member(const std::optional<std::string>& rest) {
  if (!rest) return false;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t end = rest->find('/', start);
    std::string_view part(rest->data() + start, (end == std::string::npos ? rest->size() : end) - start);
    if (first) {
      if (!is_managed_workspace_name(part)) return false;
      first = false;
    } else if (part.empty() || part == "." || part == "..") {
      return false;
    }
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::filesystem::path managed_workspaces_root() { return managed_workspaces_root_for(office_root()); }
std::filesystem::path managed_workspaces_root_for(const std::filesystem::path& root) { return root / "workspaces"; }

oxv::Result<std::string> managed_workspace_new() {
  const std::filesystem::path path = managed_workspaces_root() / new_id("cws");
  std::error_code ec;
  // The managed root is created along with the new folder when it is missing, so the first call
  // needs no preparation.
  std::filesystem::create_directories(path, ec);
  if (ec) return oxv::fail("create managed workspace failed: " + ec.message());
  auto canonical = oxv::fs::canonical(path);
  return oxv::text::to_valid_utf8(canonical ? canonical->string() : path.string());
}

bool is_managed_workspace_name(std::string_view name) {
  // Five bytes are the prefix "cws_" plus at least one more.
  if (name.size() < 5 || name.size() > 128 || !mws_starts_with(name, "cws_")) return false;
  return is_safe_id(name);
}

std::string comparable_path(const std::filesystem::path& path) {
  auto canonical = oxv::fs::canonical(path);
  std::string text = oxv::text::to_valid_utf8(canonical ? canonical->string() : path.string());
  // The UNC forms are tested before the shorter prefix they begin with. "\\?\UNC\srv\a" becomes
  // "\\srv\a" and later "//srv/a"; the shorter rule would leave "UNC\srv\a".
  if (mws_starts_with(text, "\\\\?\\UNC\\")) {
    text = "\\\\" + text.substr(8);
  } else if (mws_starts_with(text, "//?/UNC/")) {
    text = "//" + text.substr(8);
  } else if (mws_starts_with(text, "\\\\?\\") || mws_starts_with(text, "//?/")) {
    text = text.substr(4);
  }
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // Only the drive letter is folded, "C:/Docs" to "c:/Docs"; the rest keeps its case.
  if (text.size() >= 2 && text[1] == ':' && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
    text[0] = oxv::text::ascii_lower(text[0]);
  return text;
}

bool is_managed_workspace_under(const std::filesystem::path& managed_root, const std::filesystem::path& path) {
  return mws_is_member(mws_rest_under(managed_root, path));
}

bool is_managed_workspace_under_comparable(std::string_view comparable_root, const std::filesystem::path& path) {
  return mws_is_member(mws_rest_under_comparable(comparable_root, path));
}

bool is_managed_workspace(const std::filesystem::path& path) {
  return is_managed_workspace_under(managed_workspaces_root(), path);
}

std::optional<std::filesystem::path> direct_managed_workspace_dir_under(const std::filesystem::path& managed_root,
                                                                        const std::filesystem::path& path) {
  auto rest = mws_rest_under(managed_root, path);
  // The whole rest has to be one managed name, so "cws_ab/docs" ends here although it lies inside
  // a workspace.
  if (!rest || !is_managed_workspace_name(*rest)) return std::nullopt;
  std::filesystem::path candidate = managed_root / *rest;
  struct stat st {};
  // A folder that is already gone still counts as named, which lets remove_managed_workspace clear
  // the records left for its project.
  if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  if (S_ISDIR(st.st_mode)) return candidate;
  return std::nullopt;
}

uint64_t dir_size_bytes(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is neither measured through nor descended into, and
  // a link cycle cannot cause endless recursion.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;  // links, devices, sockets count nothing
  uint64_t total = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // A listing error ends the loop, and the bytes summed so far are still returned.
    if (ec) break;
    total = mws_add(total, dir_size_bytes(it->path()));
  }
  return total;
}

std::optional<uint64_t> remove_managed_workspace(const std::filesystem::path& root, std::string_view project_id,
                                                 const std::filesystem::path& workspace, bool dry_run) {
  auto folder = direct_managed_workspace_dir_under(managed_workspaces_root_for(root), workspace);
  if (!folder) return std::nullopt;

  std::string project(oxv::text::trim(project_id));
  // Without a given id, the project is derived from the folder, in canonical form if there is one,
  // so the checks below still have something to compare.
  if (project.empty()) {
    auto canonical = oxv::fs::canonical(*folder);
    project = project_identity(canonical ? *canonical : *folder).id;
  }
  const StoreServices services = store_services();
  if (!project.empty() && services.is_project_running_anywhere && services.is_project_running_anywhere(project))
    return std::nullopt;

  // A workspace goes only when no stored session refers to it or to its project, running or not.
  if (auto files = list_json_files(root / "session" / "info")) {
    const std::string folder_text = comparable_path(*folder);
    for (const auto& file : *files) {
      auto session = read_record<SessionInfo>(file);
      if (!session) continue;
      if (!project.empty() && project == session->project_id) return std::nullopt;
      const std::string_view used = oxv::text::trim(session->workspace);
      // Both sides are in comparable form, so a session that spells the same folder differently
      // still keeps it.
      if (!used.empty() && comparable_path(std::filesystem::path(std::string(used))) == folder_text) return std::nullopt;
    }
  }

  // The id becomes a path component below. Unless it validates, the project's record and registry
  // folders are neither measured nor deleted, and only the workspace and its snapshots go.
  const bool project_valid = !project.empty() && validate_project_id(project).has_value();
  const std::filesystem::path record = root / "project" / (project + ".json");
  const std::filesystem::path records = root / "artifact_registry" / "records" / project;
  const std::filesystem::path quarantine = root / "artifact_registry" / "quarantine" / project;

  uint64_t bytes = dir_size_bytes(*folder);
  if (project_valid) {
    std::error_code ec;
    const auto record_size = std::filesystem::file_size(record, ec);
    // On error file_size returns the largest value, which would saturate the total, so it is added
    // only after the error check.
    if (!ec) bytes = mws_add(bytes, record_size);
    bytes = mws_add(bytes, dir_size_bytes(records));
    bytes = mws_add(bytes, dir_size_bytes(quarantine));
  }
  // Snapshot bytes are known only from the purge itself, so a dry run leaves them out and a real
  // run can report more.
  if (dry_run) return bytes;

  if (services.purge_workspace_snapshots_in_root)
    bytes = mws_add(bytes, services.purge_workspace_snapshots_in_root(root, *folder));
  (void)oxv::fs::remove_all(*folder);

  if (project_valid) {
    std::error_code ec;
    std::filesystem::remove(record, ec);
    (void)oxv::fs::remove_all(records);
    (void)oxv::fs::remove_all(quarantine);
    // The metadata hook gets the parent of the office root. A one-component relative root such as
    // "office" has an empty parent, and the hook is then not called.
    const std::filesystem::path app_home = root.parent_path();
    if (!app_home.empty() && services.project_remove_metadata) (void)services.project_remove_metadata(app_home, project);
  }
  return bytes;
}

}  // namespace office_store

#include "office_store/project.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/program_git.h"
#include "common/settings.h"
#include "common/text.h"
#include "office_store/managed_workspace.h"
#include "office_store/session.h"

namespace office_store {

namespace {

// A project folder's history is read once per resolve; a hung or huge repository must not stall the
// command that asked.
constexpr std::chrono::milliseconds kGitTimeout{10000};

std::optional<std::string> project_git_root_commit(const std::filesystem::path& folder) {
  if (!oxv::fs::may_be_in_git_repository(folder)) return std::nullopt;
  oxv::process::RunOptions options;
  options.timeout = kGitTimeout;
  options.stdout_limit = 64 * 1024;
  options.stderr_limit = 16 * 1024;
  auto run = oxv::git::run({"-C", folder.string(), "rev-list", "--max-parents=0", "HEAD"}, options);
  if (!run || !run->success()) return std::nullopt;
  const std::string out = oxv::text::to_valid_utf8(run->out);
  const std::string_view first_line = std::string_view(out).substr(0, out.find('\n'));
  const std::string_view commit = oxv::text::trim(first_line);
  if (commit.empty()) return std::nullopt;
  return std::string(oxv::text::first_chars(commit, 16));
}

std::string project_title_of(const std::filesystem::path& folder) {
  const std::string name = folder.filename().string();
  if (name.empty() || !oxv::text::is_valid_utf8(name)) return std::string(kDefaultProjectTitle);
  return name;
}

bool project_is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

const oxv::Record<ProjectInfo>& record_fields(oxv::Of<ProjectInfo>) {
  using P = ProjectInfo;
  static const oxv::Record<P> record(
      "ProjectInfo", {},
      oxv::defaulted("schema_version", &P::schema_version, std::string(kDefaultProjectSchemaVersion)),
      oxv::defaulted("id", &P::id, std::string()), oxv::defaulted("worktree", &P::worktree, std::string()),
      oxv::defaulted("vcs", &P::vcs, std::string()), oxv::defaulted("title", &P::title, std::string()),
      oxv::defaulted("archived", &P::archived, false), oxv::defaulted("time", &P::time, TimePair{}));
  return record;
}

std::string default_project_schema_version() { return std::string(kDefaultProjectSchemaVersion); }

std::string path_project_id(const std::filesystem::path& folder) {
  // The bytes of each named component, then a length word folded over the components: the stream the
  // standard path hasher of the original platform feeds, so ids stay the same across versions.
  oxv::crypto::SipHasher13 hasher(0, 0);
  uint64_t word = 0;
  const std::string text = folder.string();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") {
      hasher.write(part);
      word = std::rotr(word + part.size(), 2);
    }
    start = end + 1;
  }
  char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((word >> (8 * i)) & 0xff);
  hasher.write(std::string_view(le, 8));
  return fmt::format("path_{:016x}", hasher.finish());
}

ProjectIdentity project_identity(const std::filesystem::path& folder) {
  if (auto commit = project_git_root_commit(folder)) return {"git_" + *commit, "git"};
  return {path_project_id(folder), "path"};
}

oxv::Result<ProjectInfo> resolve_project(const std::filesystem::path& folder) {
  auto canonical = oxv::fs::canonical(folder);
  const std::filesystem::path resolved = canonical ? *canonical : folder;
  const ProjectIdentity identity = project_identity(resolved);
  const uint64_t now = now_ms();
  const std::filesystem::path path = project_path(identity.id);

  if (auto existing = read_record<ProjectInfo>(path)) {
    existing->worktree = resolved.string();
    existing->time.updated = now;
    (void)write_record(path, *existing);  // the refreshed record is the answer even when it could not be kept
    return existing;
  }
  ProjectInfo project;
  project.id = identity.id;
  project.vcs = identity.vcs;
  project.worktree = resolved.string();
  project.title = project_title_of(resolved);
  project.time = TimePair{now, now};
  OXV_TRY_VOID(write_record(path, project));
  return project;
}

oxv::Result<ProjectInfo> office_project_create(std::string_view parent_text, std::string_view name_text) {
  const std::filesystem::path parent{std::string(oxv::text::trim(parent_text))};
  if (parent.empty() || !project_is_dir(parent)) return oxv::fail("parent folder does not exist or is not a directory");
  const std::string name(oxv::text::trim(name_text));
  if (name.empty() || name == "." || name == "..") return oxv::fail("project name is required");
  if (oxv::text::char_count(name) > kProjectNameMaxChars || name.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos)
    return oxv::fail("project name contains invalid characters");

  const std::filesystem::path dir = parent / name;
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return oxv::fail("a file or folder with this name already exists");
  std::filesystem::create_directory(dir, ec);
  if (ec) return oxv::fail("create project folder failed: " + ec.message());

  auto project = resolve_project(dir);
  if (!project) {
    std::filesystem::remove(dir, ec);
    return project;
  }
  project->title = name;
  project->time.updated = now_ms();
  OXV_TRY_VOID(write_record(project_path(project->id), *project));
  return project;
}

oxv::Result<ProjectInfo> office_project_attach(std::string_view folder_text) {
  const std::string folder(oxv::text::trim(folder_text));
  if (folder.empty()) return oxv::fail("project folder is required");
  if (!project_is_dir(folder)) return oxv::fail("project folder does not exist or is not a directory");
  return resolve_project(folder);
}

oxv::Result<ProjectInfo> office_project_get(std::string_view project_id) {
  OXV_TRY_VOID(validate_project_id(project_id));
  return read_record<ProjectInfo>(project_path(project_id));
}

oxv::Result<std::vector<ProjectInfo>> office_projects() {
  OXV_TRY(const auto files, list_json_files(project_dir()));
  const std::string managed_root = comparable_path(managed_workspaces_root());
  std::vector<ProjectInfo> projects;
  projects.reserve(files.size());
  for (const auto& file : files) {
    auto project = read_record<ProjectInfo>(file);
    if (!project) continue;
    const std::string_view worktree = oxv::text::trim(project->worktree);
    if (!worktree.empty() && is_managed_workspace_under_comparable(managed_root, std::string(worktree))) continue;
    projects.push_back(std::move(*project));
  }
  std::stable_sort(projects.begin(), projects.end(),
                   [](const ProjectInfo& a, const ProjectInfo& b) { return a.time.updated > b.time.updated; });
  return projects;
}

oxv::Result<ProjectInfo> office_project_rename(std::string_view project_id, std::string_view title_text) {
  OXV_TRY_VOID(validate_project_id(project_id));
  OXV_TRY(ProjectInfo project, read_record<ProjectInfo>(project_path(project_id)));
  const std::string title(oxv::text::trim(title_text));
  if (title.empty()) return oxv::fail("project name is required");
  if (oxv::text::char_count(title) > kProjectNameMaxChars) return oxv::fail("project name is too long");
  project.title = title;
  project.time.updated = now_ms();
  OXV_TRY_VOID(write_record(project_path(project_id), project));
  return project;
}

oxv::Result<ProjectInfo> office_project_set_archived(std::string_view project_id, bool archived) {
  OXV_TRY_VOID(validate_project_id(project_id));
  OXV_TRY(ProjectInfo project, read_record<ProjectInfo>(project_path(project_id)));
  project.archived = archived;
  project.time.updated = now_ms();
  OXV_TRY_VOID(write_record(project_path(project_id), project));
  return project;
}

oxv::Status office_project_remove(std::string_view project_id) {
  OXV_TRY_VOID(validate_project_id(project_id));
  OXV_TRY(const auto sessions, office_sessions(std::string(project_id)));
  for (const auto& session : sessions) OXV_TRY_VOID(office_session_delete(session.id));
  std::error_code ec;
  std::filesystem::remove(project_path(project_id), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return oxv::fail("remove project metadata failed: " + ec.message());
  return {};
}

}  // namespace office_store

/*
 * Turns a session id into a folder that exists on disk, plus the session's reference roots. The
 * session record is loaded first, its own workspace or its project's worktree is chosen, and that
 * path is checked before the roots are fetched, so an unusable folder is reported ahead of a
 * failure about the roots.
 */
#include "main/session_workspace.h"

#include <system_error>

#include "common/text.h"
#include "office_store/project.h"
#include "office_store/reference.h"

namespace main_app {

oxv::Result<ResolvedSessionWorkspace> resolve_session_workspace(std::string_view session_id) {
  OXV_TRY(office_store::SessionInfo session, office_store::office_session_get(session_id));
  std::string candidate;
  // Trimming only decides whether the field is blank; the path is then used as stored, outer
  // spaces included.
  if (!oxv::text::trim(session.workspace).empty()) {
    candidate = session.workspace;
  } else {
    auto project = office_store::office_project_get(session.project_id);
    if (!project) return oxv::fail("会话没有可用的项目工作区");
    candidate = project->worktree;
  }
  std::error_code ec;
  // canonical() fails for a path that does not exist, so the directory test below is left to catch
  // paths that name a file.
  const std::filesystem::path canonical = std::filesystem::canonical(candidate, ec);
  if (ec) return oxv::fail("项目工作区无法访问：" + ec.message());
  if (!std::filesystem::is_directory(canonical, ec)) return oxv::fail("项目工作区不是目录");
  OXV_TRY(auto roots, office_store::office_reference_roots(session_id));
  return ResolvedSessionWorkspace{std::move(session), canonical, std::move(roots)};
}

oxv::Result<std::pair<std::filesystem::path, std::vector<std::string>>> session_workspace_path(
    std::string_view session_id) {
  OXV_TRY(auto resolved, resolve_session_workspace(session_id));
  return std::pair{std::move(resolved.workspace), std::move(resolved.reference_roots)};
}

std::optional<std::string> pptd_save_read_only_error(const office_store::SessionInfo& session) {
  if (session.allow_write) return std::nullopt;
  return std::string("当前办公会话为只读模式，无法保存 PPTD；请开启写入权限后重试");
}

}  // namespace main_app

// The working directory of an office session: its own workspace, else its project's folder, with the
// session's reference roots; and the refusal to save a deck of a read-only session. The deck commands
// and the session commands call these on their own thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "office_store/session.h"

namespace main_app {

struct ResolvedSessionWorkspace {
  office_store::SessionInfo session;
  std::filesystem::path workspace;
  std::vector<std::string> reference_roots;
};

// Never creates a directory. "会话没有可用的项目工作区", "项目工作区无法访问：<cause>", "项目工作区不是目录", or
// the store's text.
oxv::Result<ResolvedSessionWorkspace> resolve_session_workspace(std::string_view session_id);
oxv::Result<std::pair<std::filesystem::path, std::vector<std::string>>> session_workspace_path(
    std::string_view session_id);

// The refusal text for saving a deck of a read-only session; none when the session may write.
std::optional<std::string> pptd_save_read_only_error(const office_store::SessionInfo& session);

}  // namespace main_app

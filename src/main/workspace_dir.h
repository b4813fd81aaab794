// Which directory the work of a command or run happens in: a workspace text from the front end made
// into a canonical existing directory (a fresh managed workspace when none is given), and the working
// directory of an office session with its reference roots. The agent-run command, the session commands
// and the deck commands call these on their own thread.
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

// The canonical directory as text, created with its parents when missing.
oxv::Result<std::string> resolve_workspace_dir(std::string_view workspace);

struct ResolvedSessionWorkspace {
  office_store::SessionInfo session;
  std::filesystem::path workspace;
  std::vector<std::string> reference_roots;
};

// The session's own workspace, else its project's folder; never creates a directory.
oxv::Result<ResolvedSessionWorkspace> resolve_session_workspace(std::string_view session_id);
oxv::Result<std::pair<std::filesystem::path, std::vector<std::string>>> session_workspace_path(
    std::string_view session_id);

// The refusal text for saving a deck of a read-only session; none when the session may write.
std::optional<std::string> pptd_save_read_only_error(const office_store::SessionInfo& session);

}  // namespace main_app

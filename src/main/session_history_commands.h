// The IPC commands that look back at and undo the turns of an office session, and move a standalone
// session into a project folder: the turn diff, the staged revert and its undo, the rollback to a
// message count and the project assignment. Each but the turn diff refuses while a run of the session
// is running; the store work runs as one job on the blocking pool. The start-up routine adds them.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "main/dispatch.h"
#include "office_store/session.h"

namespace agent::run {
class RunRegistry;
}

namespace main_app {

// The run guard: `refusal` when a running run belongs to exactly this session id (no trimming, no case
// folding); runs of other sessions and runs without a session never match.
oxv::Status refuse_while_session_runs(const agent::run::RunRegistry& runs, std::string_view session_id,
                                      std::string_view refusal);

// The folder a staged revert's undo works in: the session's folder, or none when the session names
// none. A folder that cannot be resolved counts as none only while the staged revert has no file to put
// back; otherwise it is the resolution's error, so the revert stays staged rather than being dropped
// with its files still taken back.
oxv::Result<std::optional<std::string>> revert_clear_workspace(const office_store::SessionInfo& session);

void add_session_history_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app

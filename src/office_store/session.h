// Conversation sessions: the SessionInfo record of one session (agent, mode, permissions, model,
// workspace, produced files) and the operations that create, read, list, change and delete sessions.
// The IPC session commands, the agent-run command and its workers call these.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "office_store/revert.h"
#include "office_store/store.h"

namespace office_store {

inline constexpr std::string_view kDefaultSessionAgentId = "com.oxvantis.agent.general";
inline constexpr std::string_view kWechatAgentId = "com.oxvantis.agent.wechat";
inline constexpr std::string_view kDefaultSessionTitle = "新会话";
inline constexpr std::string_view kDefaultReasoningEffort = "medium";

struct SessionInfo {
  std::string id;
  std::string project_id;
  std::string title;
  std::string agent_id{kDefaultSessionAgentId};
  std::string mode;
  bool allow_write = false;
  bool allow_bash = false;
  // The user said no shell (allowBash false): the session's runs get no shell tools in any approval
  // mode, and a later approval mode does not turn allow_bash back on; only allowBash true clears it.
  // Left out when false, so a record nobody said it of is written as before.
  bool bash_withheld = false;
  std::string approval_mode;
  std::string model;
  std::string reasoning_effort;
  std::string code_mode;  // left out when empty
  std::string worktree_id;
  std::string worktree_path;
  std::string worktree_branch;
  std::string workspace;
  bool workspace_managed = false;  // recomputed on every read
  uint32_t message_count = 0;
  std::string last_reply_preview;
  std::vector<std::string> artifacts;
  // The staged revert of the last turns; left out when none.
  std::optional<SessionRevertState> revert;
  std::string parent_session_id;
  std::optional<uint32_t> forked_from_seq;
  // The session whose workspace folder this one works in too (a fork's source): a file either changes
  // is changed for both. Left out when empty.
  std::string workspace_shared_with;
  uint32_t inherited_message_count = 0;
  std::optional<std::string> prefill_prompt;
  std::string assigned_to_project_id;  // left out when empty
  std::string assigned_to_session_id;  // left out when empty
  TimePair time;

  oxv::Json to_json_value() const { return oxv::encode(*this); }
};
const oxv::Record<SessionInfo>& record_fields(oxv::Of<SessionInfo>);

std::string default_session_agent_id();
// "agent", "codex" or "assistant" exactly; any other text (not trimmed) becomes "assistant".
std::string normalize_session_mode(std::string_view mode);
// The trimmed agent id; blank or the WeChat agent gives the default agent.
std::string session_agent_id(const SessionInfo& session);
// The trimmed approval mode when it is "read_only", "auto" or "full"; else "auto" when either
// permission is granted, else "read_only".
std::string approval_mode_or_default(const SessionInfo& session);

// A new session; without a workspace it gets a new managed workspace. Its project is resolved from the
// workspace. `bash_withheld`: the user said no shell (allow_bash is then false too).
oxv::Result<SessionInfo> office_session_create_for_agent(std::optional<std::string> workspace,
                                                         std::optional<std::string> title, std::string_view mode,
                                                         bool allow_write, bool allow_bash, std::string_view agent_id,
                                                         bool bash_withheld = false);

oxv::Result<SessionInfo> office_session_get(std::string_view session_id);
// The session's record as stored (its managed mark as written, not recomputed); errors as read_record.
oxv::Result<SessionInfo> read_session_record(std::string_view session_id);
// Writes the session's record (write_record's errors). Every write of a session record goes through
// here: a run reads its session's record many times, and what this process wrote last is kept, so
// those reads cost a look at the file's identity instead of a read and a decode.
oxv::Status write_session_record(std::string_view session_id, const SessionInfo& session);
// Newest id first; with a project id only that project's sessions. Unreadable records are skipped.
oxv::Result<std::vector<SessionInfo>> office_sessions(const std::optional<std::string>& project_id);

oxv::Result<SessionInfo> office_session_rename(std::string_view session_id, std::string_view title);
// A given allow_bash false also withholds the shell from the session; a given true gives it back.
oxv::Result<SessionInfo> office_session_set_mode(std::string_view session_id, std::string_view mode,
                                                 std::optional<bool> allow_write, std::optional<bool> allow_bash);
oxv::Result<SessionInfo> office_session_set_agent(std::string_view session_id, std::string_view agent_id);
// Both permissions follow the mode, except that a withheld shell stays off.
oxv::Result<SessionInfo> office_session_set_approval_mode(std::string_view session_id, std::string_view mode);
oxv::Result<SessionInfo> office_session_set_ai_options(std::string_view session_id, std::optional<std::string> model,
                                                       std::optional<std::string> reasoning_effort);
oxv::Result<SessionInfo> office_session_bind_worktree(std::string_view session_id, std::string_view worktree_id,
                                                      std::string_view worktree_path, std::string_view worktree_branch);

// Removes the session and everything stored for it, in a fixed order; a missing part is no error.
// "invalid session_id" for an unsafe id.
oxv::Status office_session_delete(std::string_view session_id);

// Records the paths of an artifact entry ({"kind": "artifact", "paths": [...]}) on the session, then
// shows the entry as a message of the session.
oxv::Status office_artifact_append(std::string_view session_id, const oxv::Json& entry);
// Adds each path, canonical, to the session's artifacts; all or nothing. "artifact file required" for a
// path that is not a regular file.
oxv::Status office_artifact_register_paths(std::string_view session_id, const std::vector<std::string>& paths);

}  // namespace office_store

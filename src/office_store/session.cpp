/*
 * Keeps each conversation session as one JSON record and carries it from creation through listing,
 * changes and artifact lists to deletion. Changes to a stored session load it, edit it and write
 * it back under the session's stripe lock, so two of them cannot lose each other's edit. Writes go
 * through write_session_record and single reads through read_session_record; both share a small
 * in-memory table keyed by file path that spares repeated decodes. Listing bypasses that table and
 * decodes the files. Loading and listing recompute workspace_managed, while read_session_record
 * gives the stored value.
 */
#include "office_store/session.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "common/fs.h"
#include "common/text.h"
#include "office_store/backup_journal.h"
#include "office_store/managed_workspace.h"
#include "office_store/project.h"
#include "office_store/services.h"
#include "skills_market/office_model.h"

namespace office_store {

namespace {

std::string session_trimmed(std::string_view text) { return std::string(oxv::text::trim(text)); }

// The stored mark is not relied on: the answer comes from where the workspace lies now, and a
// blank workspace counts as unmanaged.
void session_mark_managed(SessionInfo& session) {
  const std::string workspace = session_trimmed(session.workspace);
  session.workspace_managed = !workspace.empty() && is_managed_workspace_under(managed_workspaces_root(), workspace);
}

// The last record of each session file this process read or wrote, with the identity of the file it
// came from. A record is replaced whole by a rename (a new inode), so an unchanged device, inode, size,
// change and modification time mean the bytes are the ones remembered; a file changed by anyone else
// differs in one of them and is read again.
struct RememberedSession {
  oxv::fs::FileStamp identity;
  SessionInfo record;
};

// Bounded: past this many files the memory starts again from nothing.
constexpr size_t kRememberedSessions = 256;
// Guards remembered_sessions. It is held for the table operation alone, never across file access.
std::mutex remembered_mutex;
std::unordered_map<std::string, RememberedSession> remembered_sessions;

// Gives a copy, so a caller may edit its record without changing the remembered one. An entry with
// another identity counts as a miss and stays in the table until it is replaced or removed.
std::optional<SessionInfo> session_recall(const std::filesystem::path& path, const oxv::fs::FileStamp& identity) {
  std::lock_guard lock(remembered_mutex);
  const auto found = remembered_sessions.find(path.native());
  if (found == remembered_sessions.end() || !(found->second.identity == identity)) return std::nullopt;
  return found->second.record;
}

void session_remember(const std::filesystem::path& path, const oxv::fs::FileStamp& identity,
                      const SessionInfo& record) {
  std::lock_guard lock(remembered_mutex);
  // Replacing a path that is already known adds no entry, so it does not trigger the clearing.
  // With 256 paths remembered, a 257th distinct one empties the table and is then its single
  // entry.
  if (remembered_sessions.size() >= kRememberedSessions && !remembered_sessions.contains(path.native()))
    remembered_sessions.clear();
  remembered_sessions.insert_or_assign(path.native(), RememberedSession{identity, record});
}

void session_forget(const std::filesystem::path& path) {
  std::lock_guard lock(remembered_mutex);
  remembered_sessions.erase(path.native());
}

// Works on its own copy of the record, so setting the mark here leaves the remembered record as it
// was stored.
oxv::Result<SessionInfo> session_load(std::string_view session_id) {
  OXV_TRY(SessionInfo session, read_session_record(session_id));
  session_mark_managed(session);
  return session;
}

// The read-change-write of one session under its stripe. `change` may refuse with an error, in which
// case nothing is written.
template <class F>
oxv::Result<SessionInfo> session_update(std::string_view session_id, F&& change) {
  // Held until the function returns, so that load, change and write form one step for everyone who
  // takes the same stripe. Without it, two changes could both start from the old record and the
  // later write would drop the earlier one.
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionInfo session, session_load(session_id));
  OXV_TRY_VOID(change(session));
  OXV_TRY_VOID(write_session_record(session_id, session));
  return session;
}

// Removes a file or a folder tree; a missing one is no error.
oxv::Status session_remove_path(const std::filesystem::path& path, std::string_view what) {
  auto removed = oxv::fs::remove_all(path);
  if (!removed) return oxv::fail(std::string(what) + removed.error());
  return {};
}

}  // namespace

const oxv::Record<SessionInfo>& record_fields(oxv::Of<SessionInfo>) {
  using S = SessionInfo;
  const std::string empty;
  // No field is required, so a record that lacks some of them still decodes; a missing agent_id,
  // for example, reads as the default agent. The table is built once and returned by reference.
  static const oxv::Record<S> record(
      "SessionInfo", {}, oxv::defaulted("id", &S::id, empty), oxv::defaulted("project_id", &S::project_id, empty),
      oxv::defaulted("title", &S::title, empty),
      oxv::defaulted("agent_id", &S::agent_id, std::string(kDefaultSessionAgentId)),
      oxv::defaulted("mode", &S::mode, empty), oxv::defaulted("allow_write", &S::allow_write, false),
      oxv::defaulted("allow_bash", &S::allow_bash, false),
      oxv::defaulted("bash_withheld", &S::bash_withheld, false).omit_when_false(),
      oxv::defaulted("approval_mode", &S::approval_mode, empty), oxv::defaulted("model", &S::model, empty),
      oxv::defaulted("reasoning_effort", &S::reasoning_effort, empty),
      oxv::defaulted("code_mode", &S::code_mode, empty).omit_when_empty(),
      oxv::defaulted("worktree_id", &S::worktree_id, empty),
      oxv::defaulted("worktree_path", &S::worktree_path, empty),
      oxv::defaulted("worktree_branch", &S::worktree_branch, empty),
      oxv::defaulted("workspace", &S::workspace, empty),
      oxv::defaulted("workspace_managed", &S::workspace_managed, false),
      oxv::defaulted("message_count", &S::message_count, uint32_t{0}),
      oxv::defaulted("last_reply_preview", &S::last_reply_preview, empty),
      oxv::defaulted("artifacts", &S::artifacts, std::vector<std::string>{}),
      oxv::optional("revert", &S::revert).omit_when_absent(),
      oxv::defaulted("parent_session_id", &S::parent_session_id, empty),
      oxv::optional("forked_from_seq", &S::forked_from_seq).omit_when_absent(),
      oxv::defaulted("workspace_shared_with", &S::workspace_shared_with, empty).omit_when_empty(),
      oxv::defaulted("inherited_message_count", &S::inherited_message_count, uint32_t{0}),
      oxv::optional("prefill_prompt", &S::prefill_prompt).omit_when_absent(),
      oxv::defaulted("assigned_to_project_id", &S::assigned_to_project_id, empty).omit_when_empty(),
      oxv::defaulted("assigned_to_session_id", &S::assigned_to_session_id, empty).omit_when_empty(),
      oxv::defaulted("time", &S::time, TimePair{}));
  return record;
}

std::string default_session_agent_id() { return std::string(kDefaultSessionAgentId); }

std::string normalize_session_mode(std::string_view mode) {
  if (mode == "agent" || mode == "codex" || mode == "assistant") return std::string(mode);
  return "assistant";
}

std::string session_agent_id(const SessionInfo& session) {
  std::string id = session_trimmed(session.agent_id);
  if (id.empty() || id == kWechatAgentId) return default_session_agent_id();
  return id;
}

std::string approval_mode_or_default(const SessionInfo& session) {
  // A recognised stored mode wins over the flags: "read_only" with allow_write true still gives
  // "read_only". The flags decide only for blank or unknown text, so "ask" with allow_bash true
  // gives "auto".
  const std::string mode = session_trimmed(session.approval_mode);
  if (mode == "read_only" || mode == "auto" || mode == "full") return mode;
  return session.allow_write || session.allow_bash ? "auto" : "read_only";
}

oxv::Result<SessionInfo> office_session_create_for_agent(std::optional<std::string> workspace,
                                                         std::optional<std::string> title, std::string_view mode,
                                                         bool allow_write, bool allow_bash, std::string_view agent_id,
                                                         bool bash_withheld) {
  std::string folder = workspace ? session_trimmed(*workspace) : std::string();
  // A missing and a blank workspace are treated alike. The folder has to be settled first because
  // the project is resolved from it.
  if (folder.empty()) {
    OXV_TRY(folder, managed_workspace_new());
  }
  OXV_TRY(const ProjectInfo project, resolve_project(folder));

  SessionInfo session;
  session.id = new_id("ses");
  session.project_id = project.id;
  const std::string given_title = title ? session_trimmed(*title) : std::string();
  session.title = given_title.empty() ? std::string(kDefaultSessionTitle) : given_title;
  session.agent_id = session_trimmed(agent_id);
  session.mode = normalize_session_mode(mode);
  session.allow_write = allow_write;
  session.bash_withheld = bash_withheld;
  // Withholding wins over the request. With allow_bash and bash_withheld both true, allow_bash is
  // stored as false, and if allow_write is false too, the approval mode on the next line becomes
  // "read_only".
  session.allow_bash = allow_bash && !bash_withheld;
  session.approval_mode = allow_write || session.allow_bash ? "auto" : "read_only";
  // The function is empty until the model catalog registers it. In that case, or when the catalog
  // names no default, the model stays empty.
  if (auto model_of = store_services().runtime_default_model_id) session.model = model_of().value_or(std::string());
  session.reasoning_effort = std::string(kDefaultReasoningEffort);
  session.workspace = folder;
  session.workspace_managed = is_managed_workspace(folder);
  const uint64_t now = now_ms();
  session.time = TimePair{now, now};
  // The id was made in this call and nobody else has it yet, so the record is written without
  // taking a stripe.
  OXV_TRY_VOID(write_session_record(session.id, session));
  return session;
}

oxv::Result<SessionInfo> office_session_get(std::string_view session_id) { return session_load(session_id); }

oxv::Result<SessionInfo> read_session_record(std::string_view session_id) {
  const std::filesystem::path path = session_info_path(session_id);
  // Taken before the read so that it can be compared with a second stamp afterwards. If no stamp
  // can be had, the record is still read but not remembered.
  const auto before = oxv::fs::file_stamp(path, true);
  if (before) {
    if (auto known = session_recall(path, *before)) return std::move(*known);
  }
  OXV_TRY(SessionInfo session, read_record<SessionInfo>(path));
  // Kept only when the file stayed the same while it was read.
  if (before && oxv::fs::file_stamp(path, true) == before) session_remember(path, *before, session);
  return session;
}

oxv::Status write_session_record(std::string_view session_id, const SessionInfo& session) {
  const std::filesystem::path path = session_info_path(session_id);
  // Dropped ahead of the write, so a write that fails leaves nothing remembered and the next read
  // goes to the file.
  session_forget(path);
  const std::string bytes = oxv::json::pretty(oxv::encode(session));
  OXV_TRY_VOID(write_json_atomic(path, bytes));
  // What a read of the file just written gives, decoded from the bytes themselves.
  if (const auto identity = oxv::fs::file_stamp(path, true)) {
    // The write has already succeeded here. If the stamp or this decode fails, the cost is one
    // later read of the file, not an error.
    if (auto written = oxv::decode_text<SessionInfo>(bytes)) session_remember(path, *identity, *written);
  }
  return {};
}

oxv::Result<std::vector<SessionInfo>> office_sessions(const std::optional<std::string>& project_id) {
  OXV_TRY(const auto files, list_json_files(session_info_dir()));
  // Brought into comparable form once, before the loop, instead of again for each session.
  const std::string managed_root = comparable_path(managed_workspaces_root());
  std::vector<SessionInfo> sessions;
  sessions.reserve(files.size());
  for (const auto& file : files) {
    auto session = read_record<SessionInfo>(file);
    if (!session) continue;
    // Compared exactly, without trimming. A project id that is present but empty selects the
    // sessions that have no project, whereas an absent one selects all.
    if (project_id && session->project_id != *project_id) continue;
    const std::string workspace = session_trimmed(session->workspace);
    session->workspace_managed = !workspace.empty() && is_managed_workspace_under_comparable(managed_root, workspace);
    sessions.push_back(std::move(*session));
  }
  std::sort(sessions.begin(), sessions.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.id > b.id; });
  return sessions;
}

oxv::Result<SessionInfo> office_session_rename(std::string_view session_id, std::string_view title) {
  return session_update(session_id, [&](SessionInfo& s) -> oxv::Status {
    std::string trimmed = session_trimmed(title);
    // A blank title keeps the old one, yet the record is still written and its update time still
    // moves.
    if (!trimmed.empty()) s.title = std::move(trimmed);
    s.time.updated = now_ms();
    return {};
  });
}

oxv::Result<SessionInfo> office_session_set_mode(std::string_view session_id, std::string_view mode,
                                                 std::optional<bool> allow_write, std::optional<bool> allow_bash) {
  return session_update(session_id, [&](SessionInfo& s) -> oxv::Status {
    s.mode = normalize_session_mode(mode);
    if (allow_write) s.allow_write = *allow_write;
    // The two flags are set as opposites: true stores allow_bash true and bash_withheld false, so
    // a later approval mode may grant the shell again. An absent value leaves both as they were.
    if (allow_bash) {
      s.allow_bash = *allow_bash;
      s.bash_withheld = !*allow_bash;
    }
    s.time.updated = now_ms();
    return {};
  });
}

oxv::Result<SessionInfo> office_session_set_agent(std::string_view session_id, std::string_view agent_id) {
  return session_update(session_id, [&](SessionInfo& s) -> oxv::Status {
    s.agent_id = session_trimmed(agent_id);
    // Choosing an agent also switches the session to "agent" mode, whatever it was before. A blank
    // agent id is stored as blank; session_agent_id turns it into the default agent when it is
    // asked for.
    s.mode = "agent";
    s.time.updated = now_ms();
    return {};
  });
}

oxv::Result<SessionInfo> office_session_set_approval_mode(std::string_view session_id, std::string_view mode) {
  return session_update(session_id, [&](SessionInfo& s) -> oxv::Status {
    std::string trimmed = session_trimmed(mode);
    // Any other text falls back to "read_only", the narrowest mode. For a session with
    // bash_withheld set, "full" gives allow_write true but allow_bash false.
    s.approval_mode = trimmed == "auto" || trimmed == "full" ? trimmed : "read_only";
    s.allow_write = s.approval_mode != "read_only";
    s.allow_bash = s.allow_write && !s.bash_withheld;
    s.time.updated = now_ms();
    return {};
  });
}

oxv::Result<SessionInfo> office_session_set_ai_options(std::string_view session_id, std::optional<std::string> model,
                                                       std::optional<std::string> reasoning_effort) {
  return session_update(session_id, [&](SessionInfo& s) -> oxv::Status {
    // Both values are normalised before either is assigned, and an error from one of them ends the
    // update with nothing written.
    OXV_TRY(std::string normalized_model, skills_market::normalize_office_model(model));
    OXV_TRY(std::string normalized_effort, skills_market::normalize_reasoning_effort(reasoning_effort));
    s.model = std::move(normalized_model);
    s.reasoning_effort = std::move(normalized_effort);
    s.time.updated = now_ms();
    return {};
  });
}

oxv::Result<SessionInfo> office_session_bind_worktree(std::string_view session_id, std::string_view worktree_id,
                                                      std::string_view worktree_path,
                                                      std::string_view worktree_branch) {
  return session_update(session_id, [&](SessionInfo& s) -> oxv::Status {
    // The three worktree fields are replaced together, so blank arguments clear an earlier
    // binding.
    s.worktree_id = session_trimmed(worktree_id);
    s.worktree_path = session_trimmed(worktree_path);
    s.worktree_branch = session_trimmed(worktree_branch);
    s.time.updated = now_ms();
    return {};
  });
}

oxv::Status office_session_delete(std::string_view session_id) {
  // The id becomes part of the paths removed below, so an unsafe one is refused before any path is
  // built from it.
  if (!is_safe_id(session_id)) return oxv::fail("invalid session_id");
  std::optional<SessionInfo> record;
  {
    auto stripe = session_lock(session_id);
    // Read before the removal starts, because the project id and workspace needed after this block
    // are held in the record. A missing or unreadable record does not stop the removals that
    // follow.
    if (auto loaded = read_session_record(session_id)) record = std::move(*loaded);
    // The record goes first, so a session that is half removed no longer lists; the order of the rest
    // is what a later retry relies on to finish the job.
    OXV_TRY_VOID(session_remove_path(session_info_path(session_id), "delete session failed: "));
    session_forget(session_info_path(session_id));
    OXV_TRY_VOID(session_remove_path(message_dir(session_id), "delete messages failed: "));
    OXV_TRY_VOID(session_remove_path(task_dir(session_id), "delete tasks failed: "));
    OXV_TRY_VOID(session_remove_path(reference_dir(session_id), "delete references failed: "));
    OXV_TRY_VOID(session_remove_path(artifact_dir(session_id), "delete artifact state failed: "));
    OXV_TRY_VOID(session_remove_path(compaction_path(session_id), "delete compaction failed: "));
    OXV_TRY_VOID(session_remove_path(queue_path(session_id), "delete session queue failed: "));
    office_store::backup_journal::delete_session_backup_journal(session_id);
  }
  // Without the record neither the project nor the workspace is known, so the remaining folders
  // cannot be located.
  if (!record) return {};

  const std::filesystem::path root = office_root();
  // The project id becomes a path component, so only a valid one is used. Errors in this last
  // cleanup are ignored, since the session's own data is already gone.
  if (validate_project_id(record->project_id)) {
    const std::string sid(session_id);
    (void)oxv::fs::remove_all(root / "artifact_registry" / "records" / record->project_id / sid);
    (void)oxv::fs::remove_all(root / "artifact_registry" / "quarantine" / record->project_id / sid);
  }
  const std::string workspace = session_trimmed(record->workspace);
  // Only a folder under the managed root is handed over for removal; a workspace folder elsewhere,
  // such as one the user chose, stays in place.
  if (!workspace.empty() && is_managed_workspace_under(managed_workspaces_root_for(root), workspace))
    (void)remove_managed_workspace(root, record->project_id, workspace, false);
  return {};
}

oxv::Status office_artifact_append(std::string_view session_id, const oxv::Json& entry) {
  {
    // The stripe covers the record update and is released before the message is appended. If the
    // append then fails, the paths stay recorded on the session.
    auto stripe = session_lock(session_id);
    OXV_TRY(SessionInfo session, session_load(session_id));
    const auto kind = entry.is_object() ? entry.find("kind") : entry.end();
    const auto paths = entry.is_object() ? entry.find("paths") : entry.end();
    // The object test comes first, so the iterators are used only when they came from a lookup in
    // an object. An entry of another shape leaves the record untouched but is still passed on as a
    // message.
    if (entry.is_object() && kind != entry.end() && kind->is_string() && *kind == "artifact" && paths != entry.end() &&
        paths->is_array()) {
      for (const auto& item : *paths) {
        if (!item.is_string()) continue;
        const std::string& path = item.get_ref<const std::string&>();
        // Paths are matched as text and stored as given, unlike in office_artifact_register_paths,
        // which makes them canonical first.
        if (std::find(session.artifacts.begin(), session.artifacts.end(), path) == session.artifacts.end())
          session.artifacts.push_back(path);
      }
      session.time.updated = now_ms();
      OXV_TRY_VOID(write_session_record(session_id, session));
    }
  }
  auto append = store_services().append_artifact_message;
  if (!append) return oxv::fail("office_message_append unavailable");
  return append(session_id, entry);
}

oxv::Status office_artifact_register_paths(std::string_view session_id, const std::vector<std::string>& paths) {
  auto stripe = session_lock(session_id);
  OXV_TRY(SessionInfo session, session_load(session_id));
  for (const auto& path : paths) {
    // Paths are gathered in the local record, which is written once after the loop, so a failing
    // path returns before the stored record changes. Two spellings of one file, such as /a/b.txt
    // and /a/./b.txt, become the same text and are added once.
    OXV_TRY(const std::filesystem::path canonical, oxv::fs::canonical(path));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(canonical, ec)) return oxv::fail("artifact file required");
    const std::string text = canonical.string();
    if (std::find(session.artifacts.begin(), session.artifacts.end(), text) == session.artifacts.end())
      session.artifacts.push_back(text);
  }
  return write_session_record(session_id, session);
}

}  // namespace office_store

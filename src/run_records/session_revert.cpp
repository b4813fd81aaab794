#include "run_records/session_revert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "common/beneath.h"
#include "common/fs.h"
#include "common/text.h"
#include "office_store/artifact_state.h"
#include "office_store/artifact_view.h"
#include "office_store/message.h"
#include "office_store/office_open_lock.h"
#include "run_records/undo_writes.h"
#include "run_records/workspace_backup.h"
#include "run_records/workspace_rollback.h"

namespace run_records::session_revert {

namespace {

namespace fsys = std::filesystem;
using office_store::TurnFileChangeSummary;

// A view into the message: it stays valid as long as the message does.
std::string_view revert_text_of(const office_store::StoredMessage& message) {
  return message.msg.content ? std::string_view(*message.msg.content) : std::string_view();
}

bool revert_is_user(const office_store::StoredMessage& m) { return m.msg.role == "user"; }

// The trimmed text of the first visible user message at or after `from`, else of the first user
// message at or after it; empty when none.
std::string revert_first_prompt_from(const std::vector<office_store::StoredMessage>& messages, uint32_t from) {
  const office_store::StoredMessage* any = nullptr;
  for (const office_store::StoredMessage& m : messages) {
    if (m.seq < from || !revert_is_user(m)) continue;
    if (m.to_view) return std::string(oxv::text::trim(revert_text_of(m)));
    if (any == nullptr) any = &m;
  }
  return any != nullptr ? std::string(oxv::text::trim(revert_text_of(*any))) : std::string();
}

// The first 120 characters of the last non-blank assistant text.
std::string revert_last_reply_preview(const std::vector<office_store::StoredMessage>& messages) {
  std::string preview;
  for (const office_store::StoredMessage& m : messages) {
    if (m.msg.role != "assistant") continue;
    const std::string_view text = oxv::text::trim(revert_text_of(m));
    if (!text.empty()) preview = std::string(oxv::text::first_chars(text, office_store::kReplyPreviewMaxChars));
  }
  return preview;
}

const oxv::Json* revert_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The trimmed text at display."turn_meta".<key>."id"; empty when missing.
std::string revert_snapshot_id(const oxv::Json& meta, std::string_view key) {
  const oxv::Json* snapshot = revert_member(meta, key);
  const oxv::Json* id = snapshot != nullptr ? revert_member(*snapshot, "id") : nullptr;
  if (id == nullptr || !id->is_string()) return {};
  return std::string(oxv::text::trim(id->get_ref<const std::string&>()));
}

// The "turn_meta" object of an agent-result message, or null.
const oxv::Json* revert_turn_meta(const office_store::StoredMessage& m) {
  if (!m.display) return nullptr;
  const oxv::Json* kind = revert_member(*m.display, "kind");
  if (kind == nullptr || *kind != "agent_result") return nullptr;
  const oxv::Json* meta = revert_member(*m.display, "turn_meta");
  return meta != nullptr && meta->is_object() ? meta : nullptr;
}

void revert_push_once(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

void revert_erase(std::vector<std::string>& list, const std::string& path) { std::erase(list, path); }

// Whether anything (a link included) is at `relative` below the workspace held open.
bool revert_path_exists(const oxv::fs::BeneathDir& root, const std::string& relative) {
  auto there = root.exists(relative);
  return there && *there;
}

// The restore map (path -> start snapshot, the earliest reverted turn wins) and the touched files (the
// latest turn's summary per path) of the agent-result messages of the range.
struct RevertPlan {
  std::map<std::string, std::string> restore;
  std::map<std::string, office_store::TurnFileChangeSummary> touched;
};

RevertPlan revert_plan_of(const std::vector<const office_store::StoredMessage*>& range) {
  RevertPlan plan;
  for (const office_store::StoredMessage* m : range) {
    const oxv::Json* meta = revert_turn_meta(*m);
    if (meta == nullptr) continue;
    const std::string start = revert_snapshot_id(*meta, "start_snapshot");
    if (start.empty()) continue;
    if (const oxv::Json* changed = revert_member(*meta, "changed_files")) {
      if (auto files = oxv::decode<std::vector<office_store::TurnFileChangeSummary>>(*changed)) {
        for (const office_store::TurnFileChangeSummary& file : *files) {
          plan.restore.try_emplace(file.path, start);
          if (file.old_path) plan.restore.try_emplace(*file.old_path, start);
          plan.touched.insert_or_assign(file.path, file);
        }
      }
    }
    if (const oxv::Json* deliverables = revert_member(*meta, "deliverables");
        deliverables != nullptr && deliverables->is_array()) {
      for (const oxv::Json& item : *deliverables) {
        const oxv::Json* path = revert_member(item, "path");
        if (path == nullptr || !path->is_string()) continue;
        const std::string trimmed(oxv::text::trim(path->get_ref<const std::string&>()));
        if (!trimmed.empty()) plan.restore.try_emplace(trimmed, start);
      }
    }
  }
  return plan;
}

// A reported absolute path as a workspace-relative "/" path; empty when it lies outside.
std::string revert_relative(const fsys::path& workspace, const std::string& absolute) {
  const fsys::path path(absolute);
  if (!oxv::fs::is_within(path, workspace)) return {};
  std::string relative = path.lexically_relative(workspace).generic_string();
  if (relative == ".") return {};
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return relative;
}

// The file at `relative` below the workspace held open, as it is now, read through its descriptor; none
// when nothing is there. A link or any other kind of entry is an error: an undo never writes or removes
// through one.
oxv::Result<std::optional<std::string>> revert_current_bytes(const oxv::fs::BeneathDir& root, const fsys::path& relative) {
  auto bytes = root.read_file(relative);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  const oxv::fs::BeneathError& error = bytes.error();
  if (error.not_found()) return std::optional<std::string>();
  if (error.link_met()) return oxv::fail("path_through_link");
  if (!error.detail.empty() || error.code == EISDIR) return oxv::fail("not_a_regular_file");
  return oxv::fail(error.cause());
}

// `relative` as a clean path below the workspace, refused when it climbs out or is absolute: a
// transcript names the path, and the undo must never reach outside the workspace through it. What
// stands in the way below the workspace is the obstacle check's (undo_guard::in_the_way).
oxv::Result<fsys::path> revert_target(const std::string& relative) {
  const fsys::path rel(relative);
  if (relative.empty() || rel.is_absolute()) return oxv::fail("path_outside_workspace");
  fsys::path clean;
  for (const fsys::path& part : rel) {
    if (part == "..") return oxv::fail("path_outside_workspace");
    if (part.empty() || part == ".") continue;
    clean /= part;
  }
  if (clean.empty()) return oxv::fail("path_outside_workspace");
  return clean;
}

namespace guard = run_records::undo_guard;

// The snapshot restore's refusal of a link, for the acts the revert makes before it hands over.
constexpr std::string_view kRevertLinkRefusal = "拒绝恢复经过符号链接的路径：";

// The canonical workspace held open, for every look and act of the revert below it.
oxv::Result<oxv::fs::BeneathDir> revert_open_root(const fsys::path& root) {
  auto dir = oxv::fs::BeneathDir::open(root);
  if (!dir) return oxv::fail("工作区目录不可访问 " + dir.error());
  return std::move(*dir);
}

// A snapshot of display."turn_meta".<key> as a mark, with the time it was taken.
std::optional<guard::SnapshotMark> revert_mark(const oxv::Json& meta, std::string_view key) {
  std::string id = revert_snapshot_id(meta, key);
  if (id.empty()) return std::nullopt;
  const oxv::Json* at = revert_member(*revert_member(meta, key), "created_at");
  const uint64_t taken = at != nullptr && at->is_number_unsigned() ? at->get<uint64_t>() : 0;
  return guard::SnapshotMark{std::move(id), taken, std::nullopt};
}

// The turns of `range`, oldest first: each agent result's run and the snapshots taken when the turn
// began and ended.
std::vector<guard::TurnMark> revert_turn_marks(const std::vector<const office_store::StoredMessage*>& range) {
  std::vector<guard::TurnMark> turns;
  for (const office_store::StoredMessage* m : range) {
    const oxv::Json* meta = revert_turn_meta(*m);
    if (meta == nullptr) continue;
    guard::TurnMark turn;
    if (const oxv::Json* run = revert_member(*m->display, "run_id"); run != nullptr && run->is_string()) {
      turn.run_id = std::string(oxv::text::trim(run->get_ref<const std::string&>()));
    }
    turn.start = revert_mark(*meta, "start_snapshot");
    turn.end = revert_mark(*meta, "end_snapshot");
    if (turn.start || turn.end || !turn.run_id.empty()) turns.push_back(std::move(turn));
  }
  return turns;
}

using JournalByPath = std::map<std::string, std::vector<run_records::workspace_backup::BackupEntry>>;

// The journal entries made at `keep` or later, by the workspace-relative path of their file.
JournalByPath revert_journal_by_path(std::string_view session_id, uint32_t keep, const fsys::path& root) {
  JournalByPath by_path;
  for (auto& entry : run_records::workspace_backup::read_session_journal(session_id)) {
    if (entry.message_count_before < keep) continue;
    const std::string relative = revert_relative(root, entry.target_path);
    if (!relative.empty()) by_path[relative].push_back(std::move(entry));
  }
  return by_path;
}

// What a snapshot undo decided for the files it was asked to put back.
struct SnapshotUndoDecision {
  std::set<std::string> copies;     // workspace-relative: copied beside before they are put back
  std::set<std::string> recreated;  // workspace-relative: deleted since, written again
  std::vector<guard::Obstacle> obstacles;
};

// Judges every path of `restore` (workspace-relative path -> the snapshot to put it back to) against
// the turns' record: a file holding later work, or one too large to have been kept, is named in `kept`
// and leaves the map, and so does one with nothing to take back. What stands in the way is gathered in
// `decision`. A path that cannot name a file below the workspace leaves the map named in `left` when
// given, else stays for the restore to refuse.
void revert_judge_paths(const oxv::fs::BeneathDir& root, std::map<std::string, std::string>& restore,
                        const JournalByPath& journal, const std::vector<guard::TurnMark>& turns,
                        SnapshotUndoDecision& decision, std::vector<guard::KeptFile>& kept,
                        std::vector<UnrevertedFile>* left) {
  for (auto it = restore.begin(); it != restore.end();) {
    auto target = revert_target(it->first);
    if (!target) {
      if (left == nullptr) {
        ++it;
        continue;
      }
      left->push_back({it->first, target.error()});
      it = restore.erase(it);
      continue;
    }
    const std::string relative = target->generic_string();
    const guard::PathState goal = guard::state_in_snapshot(root.path(), {it->second, 0, std::nullopt}, relative);
    if (auto obstacle = guard::in_the_way(root, *target, goal.kind != guard::PathState::Kind::absent)) {
      decision.obstacles.push_back(std::move(*obstacle));
      ++it;
      continue;
    }
    std::vector<const run_records::workspace_backup::BackupEntry*> entries;
    if (auto found = journal.find(relative); found != journal.end()) {
      for (const auto& entry : found->second) entries.push_back(&entry);
    }
    const guard::PathHistory history = guard::path_history(root.path(), relative, entries, turns);
    const guard::Judgement judged = guard::judge(root, *target, root.path() / *target, history, goal, kept);
    if (judged.verdict == guard::Verdict::keep || judged.verdict == guard::Verdict::leave) {
      it = restore.erase(it);
      continue;
    }
    if (judged.verdict == guard::Verdict::undo_keeping_copy) decision.copies.insert(it->first);
    if (judged.recreates) decision.recreated.insert(it->first);
    ++it;
  }
}

// Copies beside themselves the files `decision` says to, before they are put back.
oxv::Status revert_keep_copies(const oxv::fs::BeneathDir& root, const SnapshotUndoDecision& decision,
                               std::vector<guard::KeptFile>& kept) {
  for (const std::string& path : decision.copies) {
    OXV_TRY(const fsys::path target, revert_target(path));
    OXV_TRY_VOID(guard::keep_copy_beside(root, target, root.path() / target, kRevertLinkRefusal, kept));
  }
  return {};
}

// Kept files with their paths made workspace-relative, as the revert's other lists are.
std::vector<guard::KeptFile> revert_relative_kept(const fsys::path& root, std::vector<guard::KeptFile> kept) {
  for (guard::KeptFile& file : kept) {
    if (std::string relative = revert_relative(root, file.path); !relative.empty()) file.path = std::move(relative);
    if (std::string relative = revert_relative(root, file.kept_at); !relative.empty()) file.kept_at = std::move(relative);
  }
  return kept;
}

}  // namespace

oxv::Result<TurnSnapshotPlan> office_session_plan_turn_files(std::string_view session_id, uint32_t keep,
                                                             const fsys::path& workspace,
                                                             const std::set<std::string>& handled,
                                                             const std::vector<guard::TurnMark>& turns) {
  if (!office_store::is_safe_id(session_id)) return oxv::fail("invalid session_id");
  OXV_TRY(const std::vector<office_store::StoredMessage> messages, office_store::office_messages_raw(session_id));
  std::vector<const office_store::StoredMessage*> range;
  std::string end;
  std::set<std::string> changed;
  for (const office_store::StoredMessage& m : messages) {
    if (m.seq < keep) continue;
    range.push_back(&m);
    const oxv::Json* meta = revert_turn_meta(m);
    if (meta == nullptr) continue;
    if (std::string last = revert_snapshot_id(*meta, "end_snapshot"); !last.empty()) end = std::move(last);
    if (auto files = oxv::decode<std::vector<office_store::TurnFileChangeSummary>>(revert_member(*meta, "changed_files") != nullptr
                                                                         ? *revert_member(*meta, "changed_files")
                                                                         : oxv::Json::array())) {
      for (const office_store::TurnFileChangeSummary& file : *files) {
        changed.insert(file.path);
        if (file.old_path) changed.insert(*file.old_path);
      }
    }
  }
  const RevertPlan plan = revert_plan_of(range);
  for (const auto& [path, snapshot] : plan.restore) changed.insert(path);

  TurnSnapshotPlan out;
  OXV_TRY(out.root, oxv::fs::canonical(workspace));
  OXV_TRY(out.dir, revert_open_root(out.root));
  const auto journal = revert_journal_by_path(session_id, keep, out.root);
  for (const std::string& path : changed) {
    if (handled.contains(path)) continue;
    const auto start = plan.restore.find(path);
    if (start == plan.restore.end() || end.empty()) {
      out.undo.left.push_back({path, "no_turn_snapshot"});
      continue;
    }
    out.restore.emplace(path, start->second);
  }
  SnapshotUndoDecision decision;
  revert_judge_paths(*out.dir, out.restore, journal, turns, decision, out.undo.kept, &out.undo.left);
  out.copies = std::move(decision.copies);
  out.recreated = std::move(decision.recreated);
  out.obstacles = std::move(decision.obstacles);
  return out;
}

oxv::Result<TurnSnapshotUndo> office_session_apply_turn_files(TurnSnapshotPlan& plan) {
  if (!plan.obstacles.empty()) return oxv::fail(guard::refusal_text(plan.obstacles));
  TurnSnapshotUndo undo = plan.undo;
  if (!plan.dir) return undo;
  const oxv::fs::BeneathDir& dir = *plan.dir;
  auto leave = [&](const std::string& path, std::string reason) { undo.left.push_back({path, std::move(reason)}); };
  for (const auto& [path, snapshot] : plan.restore) {
    OXV_TRY(const fsys::path target, revert_target(path));
    if (plan.copies.contains(path)) {
      if (auto copied = guard::keep_copy_beside(dir, target, plan.root / target, kRevertLinkRefusal, undo.kept); !copied) {
        leave(path, copied.error());
        continue;
      }
    }
    auto now = revert_current_bytes(dir, target);
    if (!now) {
      leave(path, now.error());
      continue;
    }
    auto outcome = run_records::turn_snapshot::restore_paths_from_map(plan.root, {{path, snapshot}});
    if (!outcome) {
      leave(path, outcome.error());
      continue;
    }
    if (!outcome->restored.empty()) {
      undo.restored.push_back((plan.root / target).string());
      if (plan.recreated.contains(path)) undo.recreated.push_back((plan.root / target).string());
    } else if (!outcome->deleted.empty()) {
      undo.deleted.push_back((plan.root / target).string());
    } else if (now->has_value()) {
      leave(path, "not_in_snapshot");
    }
  }
  std::sort(undo.left.begin(), undo.left.end(),
            [](const UnrevertedFile& a, const UnrevertedFile& b) { return a.path < b.path; });
  return undo;
}

oxv::Result<std::vector<guard::TurnMark>> office_session_undo_turns(std::string_view session_id, uint32_t from_seq) {
  if (!office_store::is_safe_id(session_id)) return oxv::fail("invalid session_id");
  OXV_TRY(const std::vector<office_store::StoredMessage> messages, office_store::office_messages_raw(session_id));
  std::vector<const office_store::StoredMessage*> range;
  for (const office_store::StoredMessage& m : messages) {
    if (m.seq >= from_seq) range.push_back(&m);
  }
  return revert_turn_marks(range);
}

oxv::Json SessionRevertResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["session"] = session.to_json_value();
  out["keep_seq"] = keep_seq;
  out["reverted_turn_count"] = reverted_turn_count;
  out["reverted_prompt"] = reverted_prompt;
  out["restored_files"] = restored_files;
  out["deleted_files"] = deleted_files;
  out["skipped_files"] = skipped_files;
  out["kept_files"] = run_records::undo_guard::to_json_value(kept_files);
  out["recreated_files"] = recreated_files;
  if (std::string notice = run_records::undo_guard::notice_text(kept_files, recreated_files); !notice.empty()) out["notice"] = notice;
  return out;
}

oxv::Status restore_deck_from_snapshot(const fsys::path& snapshot, const fsys::path& output_path,
                                      const std::optional<fsys::path>& workspace) {
  OXV_TRY_VOID(office_open_lock::ensure_not_open_locked(output_path, false));
  const auto failed = [](const std::string& cause) { return oxv::fail("restore deck failed: " + cause); };
  if (output_path.filename().empty()) return failed(std::strerror(EISDIR));
  // The deck's folder is held open, below the workspace when the deck lies there (made when missing, no
  // link followed on the way); the copy is written and renamed in relative to it.
  std::optional<oxv::fs::BeneathDir> folder;
  if (workspace) {
    std::optional<fsys::path> below = oxv::fs::relative_below(output_path, *workspace);
    if (below && !below->empty()) {
      OXV_TRY(const oxv::fs::BeneathDir root, revert_open_root(*workspace));
      auto made = root.make_dirs(below->parent_path());
      if (!made) {
        if (made.error().link_met())
          return oxv::fail(std::string(kRevertLinkRefusal) + run_records::undo_writes::link_named(root, *below).string());
        return failed(made.error().cause());
      }
      folder = std::move(*made);
    }
  }
  if (!folder) {
    // A deck outside any workspace: a folder the user named, opened as it is.
    std::error_code ec;
    fsys::create_directories(output_path.parent_path(), ec);
    auto opened = oxv::fs::BeneathDir::open(output_path.parent_path());
    if (!opened) return failed(opened.error());
    folder = std::move(*opened);
  }
  const int from = ::open(snapshot.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) return failed(std::strerror(errno));
  auto copied = folder->copy_in(from, output_path.filename());
  ::close(from);
  if (!copied) {
    if (copied.error().link_met()) return oxv::fail(std::string(kRevertLinkRefusal) + output_path.string());
    return failed(copied.error().cause());
  }
  return {};
}

oxv::Result<uint32_t> office_session_default_rollback_target(std::string_view session_id) {
  OXV_TRY(const office_store::SessionInfo session, office_store::office_session_get(session_id));
  if (!session.revert && run_records::workspace_backup::has_entries_at_or_after(session_id, session.message_count)) {
    return session.message_count;
  }
  OXV_TRY(const auto messages, office_store::office_messages(session_id));
  std::optional<uint32_t> any_user;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!revert_is_user(*it)) continue;
    if (it->to_view) return it->seq;
    if (!any_user) any_user = it->seq;
  }
  return any_user.value_or(0);
}

oxv::Result<SessionRevertResult> office_session_revert_stage(std::string_view session_id,
                                                             std::optional<uint32_t> keep_seq, bool restore_files,
                                                             const std::optional<std::string>& workspace) {
  if (!office_store::is_safe_id(session_id)) return oxv::fail("invalid session_id");
  if (!keep_seq) {
    OXV_TRY(keep_seq, office_session_default_rollback_target(session_id));
  }
  const uint32_t keep = *keep_seq;
  auto stripe = office_store::session_lock(session_id);
  OXV_TRY(office_store::SessionInfo session, office_store::office_session_get(session_id));
  OXV_TRY(const std::vector<office_store::StoredMessage> messages, office_store::office_messages_raw(session_id));

  const uint32_t next_seq = messages.empty() ? 0 : messages.back().seq + 1;
  const bool backups = run_records::workspace_backup::has_entries_at_or_after(session_id, keep);
  const uint32_t head_keep = session.revert ? session.revert->keep_seq : next_seq;
  if (!backups && keep >= head_keep) return oxv::fail("当前没有可回退的对话轮次");

  std::optional<fsys::path> root;
  std::optional<oxv::fs::BeneathDir> dir;
  if (restore_files && workspace) {
    auto canonical = oxv::fs::canonical(*workspace);
    if (!canonical) return oxv::fail("工作区目录不可访问 " + *workspace + ": " + canonical.error());
    root = std::move(*canonical);
    OXV_TRY(dir, revert_open_root(*root));
  }

  // The facts of the first staging survive every later one, so a clear returns to the state before it.
  const std::optional<office_store::SessionRevertState>& previous = session.revert;
  office_store::SessionRevertState staged;
  if (previous && !previous->pre_revert_snapshot_id.empty()) {
    staged.pre_revert_snapshot_id = previous->pre_revert_snapshot_id;
  } else if (root) {
    if (auto snapshot = run_records::turn_snapshot::capture_workspace_snapshot(*root)) staged.pre_revert_snapshot_id = snapshot->id;
  }
  uint32_t head = next_seq;
  if (previous) {
    staged.pre_revert_artifact_state = previous->pre_revert_artifact_state;
    staged.pre_revert_artifact_revision = previous->pre_revert_artifact_revision;
    staged.pre_revert_artifacts = previous->pre_revert_artifacts;
    head = previous->prev_head_seq;
  } else {
    if (auto state = office_store::read_json_value(office_store::artifact_state_path(session_id))) {
      const oxv::Json* revision = state->is_object() && state->contains("artifact_revision") ? &(*state)["artifact_revision"] : nullptr;
      if (revision != nullptr && revision->is_string()) staged.pre_revert_artifact_revision = revision->get<std::string>();
      staged.pre_revert_artifact_state = std::move(*state);
    }
    staged.pre_revert_artifacts = session.artifacts;
  }

  std::vector<const office_store::StoredMessage*> range;
  for (const office_store::StoredMessage& m : messages) {
    if (m.seq >= keep && m.seq < head) range.push_back(&m);
  }
  uint32_t turns = 0;
  for (const office_store::StoredMessage* m : range) {
    if (revert_is_user(*m) && m->to_view) ++turns;
  }
  if (turns == 0 && (!range.empty() || backups)) turns = 1;
  const std::string prompt = revert_first_prompt_from(messages, keep);

  RevertPlan plan = revert_plan_of(range);
  std::set<std::string> snapshot_paths;
  for (const auto& [path, snapshot] : plan.restore) snapshot_paths.insert(path);

  // What the turns (and a revert staged before) did, to tell a file changed since from their own.
  std::vector<guard::TurnMark> turn_marks = revert_turn_marks(range);
  if (previous && previous->post_revert_snapshot_id) {
    turn_marks.push_back({"", std::nullopt,
                          guard::SnapshotMark{*previous->post_revert_snapshot_id, previous->staged_at,
                                              std::set<std::string>(previous->touched_paths.begin(),
                                                                    previous->touched_paths.end())}});
  }
  std::vector<guard::KeptFile> kept_files;

  // The deck state of the kept part, decided before any file moves: whether the deck still is what the
  // turns left is a question about the deck as it is now.
  std::vector<office_store::StoredMessage> kept;
  for (const office_store::StoredMessage& m : messages) {
    if (m.seq < keep) kept.push_back(m);
  }
  office_store::ArtifactView view = office_store::artifact_view_of_messages(kept);
  std::optional<office_store::OfficeArtifactState> deck_state;
  if (view.revision) deck_state = office_store::artifact_state_at_revision(session_id, *view.revision, view.canvas);
  bool deck_kept = false;
  std::string deck_output;
  if (root && deck_state) {
    deck_output = std::string(oxv::text::trim(deck_state->output_path));
    std::error_code ec;
    if (!deck_output.empty() && fsys::is_regular_file(fsys::symlink_status(deck_output, ec))) {
      auto now = office_store::artifact_file_sha256(deck_output);
      if (!now || (*now != *view.revision && *now != staged.pre_revert_artifact_revision)) {
        deck_kept = true;
        kept_files.push_back({deck_output, now ? std::string(guard::kChangedAfterTurn) : now.error(), deck_output});
      }
    }
  }

  // Everything is decided before anything is written: the journal's files, the snapshots' files and the
  // deck, what each keeps, and what stands in the way of any of them (then nothing is done at all).
  std::optional<run_records::workspace_backup::RollbackPlan> journal_plan;
  SnapshotUndoDecision decision;
  if (root) {
    if (backups) {
      OXV_TRY(journal_plan, run_records::workspace_backup::plan_workspace_rollback(session_id, *root, keep, &snapshot_paths,
                                                                            turn_marks));
      decision.obstacles = journal_plan->obstacles;
      kept_files.insert(kept_files.end(), journal_plan->summary.kept_files.begin(),
                        journal_plan->summary.kept_files.end());
    }
    const auto journal = revert_journal_by_path(session_id, keep, *root);
    const std::size_t kept_before = kept_files.size();
    revert_judge_paths(*dir, plan.restore, journal, turn_marks, decision, kept_files, nullptr);
    // The deck is one of the turns' files: kept as later work there, the deck road leaves it too.
    for (std::size_t i = kept_before; i < kept_files.size(); ++i) {
      if (!deck_output.empty() && kept_files[i].path == deck_output) deck_kept = true;
    }
    const fsys::path snapshot = view.revision ? office_store::artifact_snapshot_path(session_id, *view.revision) : fsys::path();
    std::error_code ec;
    if (restore_files && !deck_kept && !deck_output.empty() && !snapshot.empty() && fsys::is_regular_file(snapshot, ec)) {
      if (auto below = oxv::fs::relative_below(deck_output, *root); below && !below->empty()) {
        if (auto obstacle = guard::in_the_way(*dir, *below, true)) decision.obstacles.push_back(std::move(*obstacle));
      }
    }
    if (!decision.obstacles.empty()) return oxv::fail(guard::refusal_text(decision.obstacles));
  }
  std::set<std::string> touched_paths;
  if (previous) touched_paths.insert(previous->touched_paths.begin(), previous->touched_paths.end());
  for (const auto& [path, snapshot] : plan.restore) touched_paths.insert(path);

  std::vector<std::string> restored;
  std::vector<std::string> deleted;
  std::vector<std::string> recreated;
  if (root) {
    if (journal_plan) {
      // The journal's kept files are already named above; only the copies it makes are new.
      const std::size_t named = journal_plan->summary.kept_files.size();
      OXV_TRY(const auto summary, run_records::workspace_backup::apply_workspace_rollback(*journal_plan, false));
      kept_files.insert(kept_files.end(), summary.kept_files.begin() + static_cast<std::ptrdiff_t>(named),
                        summary.kept_files.end());
      for (const std::string& absolute : summary.recreated_files) {
        if (std::string relative = revert_relative(*root, absolute); !relative.empty()) revert_push_once(recreated, relative);
      }
      for (const auto* list : {&summary.restored_files, &summary.deleted_created_files}) {
        for (const std::string& absolute : *list) {
          const std::string relative = revert_relative(*root, absolute);
          if (relative.empty()) continue;
          touched_paths.insert(relative);
          if (std::find(restored.begin(), restored.end(), relative) != restored.end() ||
              std::find(deleted.begin(), deleted.end(), relative) != deleted.end()) {
            continue;
          }
          (revert_path_exists(*dir, relative) ? restored : deleted).push_back(relative);
        }
      }
    }
    if (!plan.restore.empty()) {
      OXV_TRY_VOID(revert_keep_copies(*dir, decision, kept_files));
      OXV_TRY(const auto outcome, run_records::turn_snapshot::restore_paths_from_map(*root, plan.restore));
      for (const std::string& path : outcome.restored) {
        revert_erase(deleted, path);
        revert_push_once(restored, path);
        if (decision.recreated.contains(path)) revert_push_once(recreated, path);
      }
      for (const std::string& path : outcome.deleted) {
        revert_erase(restored, path);
        revert_push_once(deleted, path);
      }
    }
  }

  const uint64_t now = office_store::now_ms();
  // Resetting the deck state is best effort: a revert that cannot reset it still takes the turns back.
  if (!view.revision) {
    std::error_code ignored;
    fsys::remove(office_store::artifact_state_path(session_id), ignored);
  } else if (auto& state = deck_state) {
    state->session_id = std::string(session_id);
    state->time.updated = now;
    const std::string output(oxv::text::trim(state->output_path));
    if (!output.empty() && std::find(view.paths.begin(), view.paths.end(), output) == view.paths.end()) {
      view.paths.push_back(output);
    }
    const fsys::path snapshot = office_store::artifact_snapshot_path(session_id, *view.revision);
    std::error_code ec;
    if (restore_files && !deck_kept && !output.empty() && fsys::is_regular_file(snapshot, ec)) {
      (void)restore_deck_from_snapshot(snapshot, output, root);
    }
    (void)office_store::write_record(office_store::artifact_state_path(session_id), *state);
  }
  if (root) {
    if (auto after = run_records::turn_snapshot::capture_workspace_snapshot(*root)) staged.post_revert_snapshot_id = after->id;
  }

  std::vector<office_store::TurnFileChangeSummary> touched_files;
  for (auto& [path, summary] : plan.touched) touched_files.push_back(std::move(summary));

  session.message_count = static_cast<uint32_t>(kept.size());
  session.last_reply_preview = revert_last_reply_preview(kept);
  session.artifacts = std::move(view.paths);
  staged.keep_seq = keep;
  staged.prev_head_seq = head;
  staged.staged_at = now;
  staged.reverted_turn_count = turns;
  staged.reverted_prompt = prompt;
  staged.touched_paths.assign(touched_paths.begin(), touched_paths.end());
  staged.touched_files = std::move(touched_files);
  session.revert = std::move(staged);
  session.time.updated = now;
  OXV_TRY_VOID(office_store::write_session_record(session_id, session));

  SessionRevertResult result;
  result.session = std::move(session);
  result.keep_seq = keep;
  result.reverted_turn_count = turns;
  result.reverted_prompt = prompt;
  result.restored_files = std::move(restored);
  result.deleted_files = std::move(deleted);
  result.recreated_files = std::move(recreated);
  if (root) {
    result.kept_files = revert_relative_kept(*root, std::move(kept_files));
    for (const guard::KeptFile& file : result.kept_files) {
      if (file.kept_at == file.path) revert_push_once(result.skipped_files, file.path);
    }
    std::sort(result.skipped_files.begin(), result.skipped_files.end());
  }
  return result;
}

oxv::Result<office_store::SessionInfo> office_session_revert_clear(std::string_view session_id,
                                                     const std::optional<std::string>& workspace, UndoNotes* notes) {
  if (!office_store::is_safe_id(session_id)) return oxv::fail("invalid session_id");
  auto stripe = office_store::session_lock(session_id);
  OXV_TRY(office_store::SessionInfo session, office_store::office_session_get(session_id));
  if (!session.revert) return session;
  const office_store::SessionRevertState staged = *session.revert;

  if (!staged.pre_revert_snapshot_id.empty() && workspace && !staged.touched_paths.empty()) {
    std::map<std::string, std::string> back;
    for (const std::string& path : staged.touched_paths) back.emplace(path, staged.pre_revert_snapshot_id);
    const fsys::path root = oxv::fs::canonical(*workspace).value_or(fsys::path(*workspace));
    // Taking the revert back undoes the staging itself: from the snapshot before it to the one after it.
    // A file changed since holds later work, not the revert's, and stays.
    std::vector<guard::KeptFile> later;
    SnapshotUndoDecision decision;
    // A workspace that cannot be opened is left for the restore to refuse with its own text.
    auto dir = revert_open_root(root);
    if (dir) {
      if (staged.post_revert_snapshot_id) {
        const std::vector<guard::TurnMark> staging{
            {"", guard::SnapshotMark{staged.pre_revert_snapshot_id, 0, std::nullopt},
             guard::SnapshotMark{*staged.post_revert_snapshot_id, staged.staged_at, std::nullopt}}};
        revert_judge_paths(*dir, back, {}, staging, decision, later, nullptr);
      } else {
        // A revert staged before the snapshot after it was kept: nothing to judge by, only the way.
        for (const auto& [path, snapshot] : back) {
          auto target = revert_target(path);
          if (!target) continue;
          if (auto obstacle = guard::in_the_way(*dir, *target, true)) decision.obstacles.push_back(std::move(*obstacle));
        }
      }
      if (!decision.obstacles.empty()) return oxv::fail(guard::refusal_text(decision.obstacles));
      OXV_TRY_VOID(revert_keep_copies(*dir, decision, later));
    }
    OXV_TRY(const auto outcome, run_records::turn_snapshot::restore_paths_from_map(root, back));
    if (notes != nullptr) {
      notes->kept = revert_relative_kept(root, std::move(later));
      for (const std::string& path : outcome.restored) {
        if (decision.recreated.contains(path)) notes->recreated.push_back(path);
      }
    }
  }

  if (!staged.pre_revert_artifact_state) {
    std::error_code ignored;
    fsys::remove(office_store::artifact_state_path(session_id), ignored);
  } else {
    const oxv::Json& state = *staged.pre_revert_artifact_state;
    const oxv::Json* output = revert_member(state, "output_path");
    const std::string output_path =
        output != nullptr && output->is_string() ? std::string(oxv::text::trim(output->get_ref<const std::string&>())) : "";
    if (!staged.pre_revert_artifact_revision.empty() && !output_path.empty()) {
      const fsys::path snapshot = office_store::artifact_snapshot_path(session_id, staged.pre_revert_artifact_revision);
      std::error_code ec;
      if (office_store::is_sha256_hex(staged.pre_revert_artifact_revision) && fsys::is_regular_file(snapshot, ec) &&
          !fsys::is_regular_file(output_path, ec)) {
        std::optional<fsys::path> root;
        if (workspace) root = oxv::fs::canonical(*workspace).value_or(fsys::path(*workspace));
        (void)restore_deck_from_snapshot(snapshot, output_path, root);
      }
    }
    OXV_TRY_VOID(office_store::write_json_value(office_store::artifact_state_path(session_id), state));
  }

  OXV_TRY(const auto messages, office_store::office_messages_raw(session_id));
  session.message_count = static_cast<uint32_t>(messages.size());
  session.last_reply_preview = revert_last_reply_preview(messages);
  session.artifacts = staged.pre_revert_artifacts;
  session.revert.reset();
  session.time.updated = office_store::now_ms();
  OXV_TRY_VOID(office_store::write_session_record(session_id, session));
  return session;
}

oxv::Result<std::vector<run_records::turn_snapshot::TurnFileDiffDetail>> office_session_turn_diff(
    std::string_view session_id, uint32_t start_seq, uint32_t end_seq, const std::optional<std::string>& path,
    const fsys::path& workspace) {
  if (!office_store::is_safe_id(session_id)) return oxv::fail("invalid session_id");
  OXV_TRY(const auto messages, office_store::office_messages(session_id));
  std::string start;
  std::string end;
  for (const office_store::StoredMessage& m : messages) {
    if (m.seq < start_seq || m.seq >= end_seq) continue;
    const oxv::Json* meta = revert_turn_meta(m);
    if (meta == nullptr) continue;
    if (start.empty()) start = revert_snapshot_id(*meta, "start_snapshot");
    if (std::string last = revert_snapshot_id(*meta, "end_snapshot"); !last.empty()) end = std::move(last);
  }
  if (start.empty() || end.empty()) return std::vector<run_records::turn_snapshot::TurnFileDiffDetail>{};
  return run_records::turn_snapshot::diff_snapshot_details(workspace, start, end, path);
}

}  // namespace run_records::session_revert

#include "office_store/session_fork.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fs.h"
#include "common/text.h"
#include "office_store/artifact_state.h"
#include "office_store/artifact_view.h"
#include "office_store/managed_workspace.h"
#include "office_store/message.h"
#include "office_store/sidecar_ledger.h"

namespace office_store {

namespace {

namespace fsys = std::filesystem;
using agent_records::message::AgentMessage;

std::string fork_text_of(const StoredMessage& m) { return m.msg.content ? *m.msg.content : std::string(); }

std::optional<std::string> fork_prefill(const std::vector<StoredMessage>& messages, uint32_t from) {
  const StoredMessage* any = nullptr;
  const StoredMessage* chosen = nullptr;
  for (const StoredMessage& m : messages) {
    if (m.seq < from || m.msg.role != "user") continue;
    if (m.to_view) {
      chosen = &m;
      break;
    }
    if (any == nullptr) any = &m;
  }
  if (chosen == nullptr) chosen = any;
  if (chosen == nullptr) return std::nullopt;
  std::string text(oxv::text::trim(fork_text_of(*chosen)));
  if (text.empty()) return std::nullopt;
  return text;
}

// The (id, function name) of every call of a model-visible assistant message that no copied tool
// message answers, each once, in order.
std::vector<std::pair<std::string, std::string>> fork_open_calls(const std::vector<StoredMessage>& copied) {
  std::set<std::string> answered;
  for (const StoredMessage& m : copied) {
    if (m.msg.role != "tool" || !m.msg.tool_call_id) continue;
    std::string id(oxv::text::trim(*m.msg.tool_call_id));
    if (!id.empty()) answered.insert(std::move(id));
  }
  std::vector<std::pair<std::string, std::string>> open;
  for (const StoredMessage& m : copied) {
    if (!m.to_model || m.msg.role != "assistant") continue;
    for (const auto& call : m.msg.tool_calls) {
      std::string id(oxv::text::trim(call.id));
      if (id.empty() || !answered.insert(id).second) continue;
      open.emplace_back(std::move(id), call.function.name);
    }
  }
  return open;
}

// A pasted attachment lives in the source's own reference folder, which goes when the source is deleted;
// the fork gets its own link (or copy) of the file under the same digest and name and points there.
std::optional<std::string> fork_own_attachment(const std::string& path, const fsys::path& source_files,
                                               const fsys::path& target_files) {
  auto canonical = oxv::fs::canonical(path);
  if (!canonical || !oxv::fs::is_within(*canonical, source_files)) return std::nullopt;
  const fsys::path relative = canonical->lexically_relative(source_files);
  if (relative.empty() || relative == ".") return std::nullopt;
  const fsys::path target = target_files / relative;
  std::error_code ec;
  fsys::create_directories(target.parent_path(), ec);
  if (ec) return std::nullopt;
  if (::link(canonical->c_str(), target.c_str()) != 0 && errno != EEXIST) {
    fsys::copy_file(*canonical, target, fsys::copy_options::skip_existing, ec);
    if (ec) return std::nullopt;
  }
  return oxv::fs::canonical(target).value_or(target).string();
}

// Copies the source's reference records into the fork; failures leave a record out.
void fork_copy_references(std::string_view source_id, const std::string& fork_id) {
  auto files = list_json_files(reference_dir(source_id));
  if (!files) return;
  const fsys::path source_files = oxv::fs::canonical(reference_dir(source_id) / "files").value_or(fsys::path());
  const fsys::path target_files = reference_dir(fork_id) / "files";
  for (const fsys::path& file : *files) {
    auto record = read_json_value(file);
    if (!record) continue;
    if (record->is_object()) {
      (*record)["session_id"] = fork_id;
      auto path = record->find("path");
      if (!source_files.empty() && path != record->end() && path->is_string()) {
        const std::string old_path = path->get<std::string>();
        if (auto owned = fork_own_attachment(old_path, source_files, target_files)) {
          *path = *owned;
          for (const char* list : {"sample_paths", "image_paths"}) {
            auto paths = record->find(list);
            if (paths == record->end() || !paths->is_array()) continue;
            for (oxv::Json& item : *paths) {
              if (item.is_string() && item.get_ref<const std::string&>() == old_path) item = *owned;
            }
          }
        }
      }
    }
    (void)write_json_value(reference_dir(fork_id) / file.filename(), *record);
  }
}

}  // namespace

oxv::Result<SessionInfo> office_session_fork_with_boundary(std::string_view source_session_id,
                                                           std::optional<uint32_t> up_to_seq,
                                                           std::string_view boundary,
                                                           const std::optional<std::string>& title) {
  if (!is_safe_id(source_session_id)) return oxv::fail("invalid source_session_id");
  std::string mode(oxv::text::trim(boundary));
  if (mode.empty()) mode = "default";
  if (mode != "default" && mode != "before" && mode != "through") return oxv::fail("invalid fork boundary: " + mode);

  OXV_TRY(const SessionInfo source, office_session_get(source_session_id));
  OXV_TRY(const std::vector<StoredMessage> listed, office_messages(source_session_id));
  const std::optional<std::string> prefill =
      mode == "before" && up_to_seq ? fork_prefill(listed, *up_to_seq) : std::nullopt;

  std::vector<StoredMessage> copied;
  for (const StoredMessage& m : listed) {
    if (!up_to_seq || m.seq < *up_to_seq) copied.push_back(m);
  }
  const auto open_calls = fork_open_calls(copied);

  SessionInfo fork;
  fork.id = new_id("ses");
  const uint64_t fork_time = now_ms();
  const std::string given_title = title ? std::string(oxv::text::trim(*title)) : std::string();
  fork.title = given_title.empty() ? source.title + " (分支)" : given_title;
  ArtifactView view = artifact_view_of_messages(copied);

  std::vector<StoredMessage> messages;
  messages.reserve(copied.size() + open_calls.size());
  for (StoredMessage& m : copied) {
    StoredMessage copy;
    copy.id = new_id("msg");
    copy.session_id = fork.id;
    copy.seq = static_cast<uint32_t>(messages.size());
    copy.time = m.time;
    copy.to_model = m.to_model;
    copy.to_view = m.to_view;
    copy.display = std::move(m.display);
    copy.msg = std::move(m.msg);
    if (copy.msg.role == "assistant" && copy.msg.content) {
      const std::string_view text = oxv::text::trim(*copy.msg.content);
      if (!text.empty()) fork.last_reply_preview = std::string(oxv::text::first_chars(text, kReplyPreviewMaxChars));
    }
    messages.push_back(std::move(copy));
  }
  for (const auto& [call_id, name] : open_calls) {
    StoredMessage synthetic;
    synthetic.id = new_id("msg");
    synthetic.session_id = fork.id;
    synthetic.seq = static_cast<uint32_t>(messages.size());
    synthetic.time = fork_time;
    synthetic.to_model = true;
    synthetic.to_view = false;
    synthetic.msg = AgentMessage::tool_result(call_id, name, std::string(kForkUnsettledToolResult));
    messages.push_back(std::move(synthetic));
  }
  for (const StoredMessage& m : messages) {
    OXV_TRY_VOID(write_record(message_dir(fork.id) / (m.id + ".json"), m));
  }

  fork_copy_references(source_session_id, fork.id);

  std::optional<OfficeArtifactState> state;
  if (up_to_seq) {
    fork.artifacts = view.paths;
    if (view.revision) state = artifact_state_at_revision(source_session_id, *view.revision, view.canvas);
  } else {
    fork.artifacts = source.artifacts;
    state = read_artifact_state_file(artifact_state_path(source_session_id));
  }
  if (state) {
    state->session_id = fork.id;
    state->time.updated = fork_time;
    const std::string output(oxv::text::trim(state->output_path));
    if (!output.empty() && std::find(fork.artifacts.begin(), fork.artifacts.end(), output) == fork.artifacts.end()) {
      fork.artifacts.push_back(output);
    }
    // The deck state travels best effort: a fork without it is still a whole conversation.
    (void)write_record(artifact_state_path(fork.id), *state);
    if (is_sha256_hex(state->artifact_revision)) {
      (void)write_record(artifact_snapshot_state_path(fork.id, state->artifact_revision), *state);
      const fsys::path deck = artifact_snapshot_path(source_session_id, state->artifact_revision);
      std::error_code ec;
      if (fsys::is_regular_file(deck, ec)) {
        fsys::create_directories(artifact_snapshots_dir(fork.id), ec);
        fsys::copy_file(deck, artifact_snapshot_path(fork.id, state->artifact_revision),
                        fsys::copy_options::overwrite_existing, ec);
      }
    }
  }

  // The fork shares the workspace and its decks, so it also takes the record of the deck sidecars the
  // program wrote there: its gates trust the run state the source's runs left, as the source's would.
  {
    std::error_code ec;
    const fsys::path ledger = sidecar_ledger_path(source_session_id);
    if (fsys::is_regular_file(ledger, ec)) {
      const fsys::path target = sidecar_ledger_path(fork.id);
      fsys::create_directories(target.parent_path(), ec);
      fsys::copy_file(ledger, target, fsys::copy_options::overwrite_existing, ec);
    }
  }

  fork.project_id = source.project_id;
  fork.agent_id = source.agent_id;
  fork.mode = source.mode;
  fork.approval_mode = source.approval_mode;
  fork.model = source.model;
  fork.reasoning_effort = source.reasoning_effort;
  fork.workspace = source.workspace;
  fork.allow_write = source.allow_write;
  fork.allow_bash = source.allow_bash;
  fork.bash_withheld = source.bash_withheld;
  const std::string workspace(oxv::text::trim(source.workspace));
  fork.workspace_managed = !workspace.empty() && is_managed_workspace(workspace);
  // The fork works in the source's folder, not in a copy of it.
  if (!workspace.empty()) fork.workspace_shared_with = std::string(source_session_id);
  fork.message_count = static_cast<uint32_t>(messages.size());
  fork.inherited_message_count = fork.message_count;
  fork.parent_session_id = std::string(source_session_id);
  fork.forked_from_seq = up_to_seq ? *up_to_seq : fork.message_count;
  fork.time = TimePair{fork_time, fork_time};
  OXV_TRY_VOID(write_session_record(fork.id, fork));
  fork.prefill_prompt = prefill;
  return fork;
}

}  // namespace office_store

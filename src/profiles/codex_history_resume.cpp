// One conversation's messages and the shell command that resumes it in Codex.
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "profiles/codex_history.h"
#include "profiles/codex_history_internal.h"

namespace codex_history {

namespace {

// The canonical home of the first known home whose "sessions" or "archived_sessions" holds the file.
std::optional<std::pair<std::filesystem::path, CodexHomeStatus>> rs_holding_home(const std::filesystem::path& file) {
  for (auto& home : known_codex_homes()) {
    auto canonical = oxv::fs::canonical(home.fs_path);
    if (!canonical) continue;
    for (const char* folder : {"sessions", "archived_sessions"}) {
      const std::filesystem::path root = *canonical / folder;
      if (file != root && oxv::fs::is_within(file, root)) return std::pair{*canonical, std::move(home)};
    }
  }
  return std::nullopt;
}

// Whether the id can stand in a shell command as it is.
bool rs_plain_word(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> rs_string(const oxv::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

oxv::Json CodexResumeInfo::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["session_id"] = session_id;
  out["codex_home"] = codex_home;
  out["project_dir"] = project_dir ? oxv::Json(*project_dir) : oxv::Json(nullptr);
  out["command"] = command;
  out["continuation_note"] = continuation_note ? oxv::Json(*continuation_note) : oxv::Json(nullptr);
  return out;
}

oxv::Json CodexConversationMessage::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["role"] = role;
  out["content"] = content;
  out["timestamp"] = timestamp ? oxv::Json(*timestamp) : oxv::Json(nullptr);
  return out;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

oxv::Result<std::filesystem::path> validate_conversation_path(const std::filesystem::path& path) {
  auto canonical = oxv::fs::canonical(path);
  if (!canonical) return oxv::fail("invalid Codex conversation path: " + canonical.error());
  if (canonical->extension() != ".jsonl") return oxv::fail("Codex conversation must be a jsonl file");
  // Only a regular file: a FIFO would block its reader, a folder is no conversation.
  struct stat info {};
  if (::stat(canonical->c_str(), &info) != 0) {
    return oxv::fail("invalid Codex conversation path: " + detail::system_text(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return oxv::fail("invalid Codex conversation path: " + std::string(oxv::fs::kNotRegularFile));
  }
  if (!rs_holding_home(*canonical)) return oxv::fail("Codex conversation is outside known homes");
  return std::move(*canonical);
}

oxv::Result<CodexResumeInfo> codex_resume_info(const std::string& source_path, const std::string& session_id) {
  OXV_TRY(const std::filesystem::path file, validate_conversation_path(source_path));
  auto holding = rs_holding_home(file);
  if (!holding) return oxv::fail("Codex conversation is outside known homes");
  const auto& [home_path, known] = *holding;
  const ThreadIndex threads = codex_thread_index(known.fs_path);
  const CodexHomeStatus home = codex_home_status(known.fs_path);
  OXV_TRY(const CodexConversationRecord record, read_codex_conversation(file, false, home, threads));
  if (record.session_id != session_id) {
    return oxv::fail(fmt::format("Codex session id mismatch: expected {}, found {}", session_id, record.session_id));
  }
  std::vector<std::string> dropped;
  const auto current = read_current_provider(known.fs_path, dropped);

  CodexResumeInfo info;
  info.session_id = record.session_id;
  info.codex_home = detail::path_text(home_path);
  info.project_dir = record.project_dir;
  info.continuation_note = continuation_note(record.has_encrypted_content, record.model_provider, current);
  // The id comes from the file; one holding anything beyond the usual id characters is quoted, so it
  // stays one argument of `codex resume`.
  const std::string id_word = rs_plain_word(record.session_id) ? record.session_id : shell_quote(record.session_id);
  const std::string prefix = record.project_dir ? "cd " + shell_quote(*record.project_dir) + " && " : "";
  info.command = fmt::format("{}CODEX_HOME={} codex resume {}", prefix, shell_quote(info.codex_home), id_word);
  return info;
}

oxv::Result<std::vector<CodexConversationMessage>> codex_conversation_messages(const std::string& source_path) {
  OXV_TRY(const std::filesystem::path file, validate_conversation_path(source_path));
  auto fd = detail::open_for_reading(file);
  if (!fd) return oxv::fail("failed to open Codex conversation: " + fd.error());
  detail::LineReader reader(*fd);
  std::vector<CodexConversationMessage> messages;
  std::string line;
  while (messages.size() < kMaxConversationMessages) {
    auto more = reader.next(line);
    // A failed read ends the messages here: retrying a descriptor that keeps failing would never end.
    if (!more) break;
    if (!*more) break;
    if (!oxv::text::is_valid_utf8(line)) continue;
    auto parsed = oxv::json::parse(oxv::text::trim(line));
    if (!parsed || !parsed->is_object() || rs_string(*parsed, "type") != "response_item") continue;
    auto payload = parsed->find("payload");
    if (payload == parsed->end() || !payload->is_object()) continue;
    const auto kind = rs_string(*payload, "type");
    CodexConversationMessage message;
    if (kind == "message") {
      message.role = rs_string(*payload, "role").value_or("unknown");
      auto content = payload->find("content");
      message.content = conversation_text(content == payload->end() ? nullptr : &*content);
    } else if (kind == "function_call") {
      message.role = "tool";
      message.content = "调用工具：" + rs_string(*payload, "name").value_or("tool");
    } else if (kind == "function_call_output") {
      message.role = "tool";
      auto output = payload->find("output");
      message.content = conversation_text(output == payload->end() ? nullptr : &*output);
    } else {
      continue;
    }
    if (oxv::text::trim(message.content).empty()) continue;
    message.timestamp = rs_string(*parsed, "timestamp");
    messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace codex_history

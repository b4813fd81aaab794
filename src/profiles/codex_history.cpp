// Homes and the conversation catalog.
#include "profiles/codex_history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "profiles/codex_history_internal.h"
#include "profiles/switch_core.h"

namespace codex_history {

namespace {

struct ChHomeEntry {
  std::filesystem::path path;
  std::string label;
  bool primary = false;
};

void ch_add_home(std::vector<ChHomeEntry>& entries, const std::filesystem::path& path, const std::string& label,
                 bool primary) {
  if (path.native().empty()) return;
  const std::string normal = switch_core::path_to_forward_slashes(path);
  for (auto& entry : entries) {
    if (switch_core::path_to_forward_slashes(entry.path) != normal) continue;
    if (primary) {
      entry.primary = true;
      entry.label = label;
    }
    return;
  }
  entries.push_back({path, label, primary});
}

CodexHomeStatus ch_status_of(const std::filesystem::path& path, std::string label, bool primary) {
  CodexHomeStatus status;
  status.id = codex_home_id(path);
  status.label = std::move(label);
  status.path = detail::path_text(path);
  status.primary = primary;
  std::error_code ec;
  status.exists = std::filesystem::exists(path, ec);
  std::vector<std::string> dropped;
  status.current_provider = read_current_provider(path, dropped);
  status.fs_path = path;
  return status;
}

bool ch_is_uuid_tail(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (oxv::text::hex_digit_value(c) < 0) {
      return false;
    }
  }
  return true;
}

const oxv::Json* ch_member(const oxv::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> ch_string_member(const oxv::Json& object, std::string_view key) {
  const oxv::Json* value = ch_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> ch_trimmed_or_none(const unsigned char* text) {
  if (text == nullptr) return std::nullopt;
  std::string value(oxv::text::trim(reinterpret_cast<const char*>(text)));
  if (value.empty()) return std::nullopt;
  return value;
}

// Adds the rows of one "state_*.sqlite" database to the index; any failure drops the database.
void ch_read_state_database(const std::filesystem::path& database, ThreadIndex& index) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{db};
  if (opened != SQLITE_OK) return;
  sqlite3_busy_timeout(db, 2000);

  bool has_id = false, has_title = false, has_provider = false;
  {
    sqlite3_stmt* stmt = nullptr;
    const std::string pragma = fmt::format("PRAGMA table_info({})", "threads");
    if (sqlite3_prepare_v2(db, pragma.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return;
    }
    int step = 0;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      if (name == nullptr) continue;
      const std::string_view column(name);
      has_id = has_id || column == "id";
      has_title = has_title || column == "title";
      has_provider = has_provider || column == "model_provider";
    }
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) return;
  }
  if (!has_id) return;

  const std::string query =
      fmt::format("SELECT CAST(id AS TEXT), {}, {} FROM threads", has_title ? "CAST(title AS TEXT)" : "NULL",
                  has_provider ? "CAST(model_provider AS TEXT)" : "NULL");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return;
  }
  // A row that fails ends the rows of this database; those read before it count.
  std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto id = ch_trimmed_or_none(sqlite3_column_text(stmt, 0));
    if (!id) continue;
    rows.emplace_back(std::move(*id), ch_trimmed_or_none(sqlite3_column_text(stmt, 1)),
                      ch_trimmed_or_none(sqlite3_column_text(stmt, 2)));
  }
  sqlite3_finalize(stmt);
  for (auto& [id, title, provider] : rows) {
    auto& entry = index[id];
    if (title) entry.title = std::move(title);
    if (provider) entry.model_provider = std::move(provider);
  }
}

}  // namespace

namespace detail {

std::string path_text(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

std::string system_text(int error) { return std::generic_category().message(error); }

oxv::Result<std::string> read_small_file(const std::filesystem::path& path) {
  auto text = oxv::fs::read_regular_file(path);
  if (!text) return oxv::fail(text.error().cause);
  return std::move(*text);
}

oxv::Result<int> open_for_reading(const std::filesystem::path& path) {
  auto fd = oxv::fs::open_regular_file(path);
  if (!fd) return oxv::fail(fd.error().cause);
  return *fd;
}

LineReader::LineReader(int fd) : fd_(fd), buffer_(kChunk, '\0') {}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

oxv::Result<bool> LineReader::next(std::string& line) {
  line.clear();
  while (true) {
    if (pos_ < len_) {
      const char* start = buffer_.data() + pos_;
      const void* found = std::memchr(start, '\n', len_ - pos_);
      if (found != nullptr) {
        const std::size_t n = static_cast<const char*>(found) - start + 1;
        line.append(start, n);
        if (hasher_) hasher_->update(std::string_view(start, n));
        pos_ += n;
        return true;
      }
      line.append(start, len_ - pos_);
      if (hasher_) hasher_->update(std::string_view(start, len_ - pos_));
      pos_ = len_;
    }
    if (eof_) return !line.empty();
    ssize_t got = 0;
    do {
      got = ::read(fd_, buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return oxv::fail(system_text(errno));
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    if (got == 0) eof_ = true;
  }
}

}  // namespace detail

oxv::Json CodexHomeStatus::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["id"] = id;
  out["label"] = label;
  out["path"] = path;
  out["primary"] = primary;
  out["exists"] = exists;
  out["current_provider"] = oxv::json::or_null(current_provider);
  out["active_session_files"] = active_session_files;
  out["archived_session_files"] = archived_session_files;
  return out;
}

oxv::Json CodexConversationSource::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["home_id"] = home_id;
  out["home_label"] = home_label;
  out["home_path"] = home_path;
  out["source_path"] = source_path;
  out["archived"] = archived;
  out["size_bytes"] = size_bytes;
  out["content_hash"] = content_hash;
  return out;
}

oxv::Json CodexConversationSummary::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["session_id"] = session_id;
  out["title"] = title;
  out["preview"] = preview;
  out["project_dir"] = oxv::json::or_null(project_dir);
  out["created_at"] = oxv::json::or_null(created_at);
  out["last_active_at"] = oxv::json::or_null(last_active_at);
  out["modified_at_epoch_ms"] = modified_at_epoch_ms;
  out["model_provider"] = model_provider;
  out["model"] = oxv::json::or_null(model);
  out["message_count"] = message_count;
  out["has_encrypted_content"] = has_encrypted_content;
  out["can_resume_with_current_provider"] = can_resume_with_current_provider;
  out["continuation_note"] = oxv::json::or_null(continuation_note);
  out["source_home_id"] = source_home_id;
  out["source_path"] = source_path;
  out["duplicate_copies"] = duplicate_copies;
  oxv::Json list = oxv::Json::array();
  for (const auto& source : sources) list.push_back(source.to_json_value());
  out["sources"] = std::move(list);
  return out;
}

oxv::Json CodexConversationCatalog::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["generated_at_epoch_ms"] = generated_at_epoch_ms;
  oxv::Json home_list = oxv::Json::array();
  for (const auto& home : homes) home_list.push_back(home.to_json_value());
  out["homes"] = std::move(home_list);
  oxv::Json list = oxv::Json::array();
  for (const auto& conversation : conversations) list.push_back(conversation.to_json_value());
  out["conversations"] = std::move(list);
  out["total_unique_sessions"] = total_unique_sessions;
  out["total_files"] = total_files;
  out["duplicate_files"] = duplicate_files;
  oxv::Json counts = oxv::Json::object();
  for (const auto& [provider, count] : provider_counts) counts[provider] = count;
  out["provider_counts"] = std::move(counts);
  out["errors"] = errors;
  return out;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = oxv::settings::get("HOME")) return std::filesystem::path(*home);
  if (auto profile = oxv::settings::get("USERPROFILE")) return std::filesystem::path(*profile);
  return std::nullopt;
}

std::string codex_home_id(const std::filesystem::path& home) {
  return "codex-" + oxv::crypto::sha256_hex(switch_core::path_to_forward_slashes(home)).substr(0, 12);
}

std::vector<CodexHomeStatus> known_codex_homes() {
  std::vector<ChHomeEntry> entries;
  ch_add_home(entries, switch_core::default_codex_home(), kManagedHomeLabel, true);
  if (auto codex_home = oxv::settings::get("CODEX_HOME")) {
    ch_add_home(entries, std::filesystem::path(*codex_home), kCodexHomeEnvLabel, false);
  }
  if (auto home = home_dir()) {
    ch_add_home(entries, *home / ".codex", kDefaultHomeLabel, false);
    for (const auto& settings : {*home / ".cc-switch" / "settings.json", *home / ".oxvantis" / ".cc-switch" / "settings.json"}) {
      if (auto dir = cc_switch_codex_dir(settings)) ch_add_home(entries, *dir, kCcSwitchHomeLabel, false);
    }
  }
  if (auto local = oxv::settings::get("LOCALAPPDATA")) {
    const std::filesystem::path base(*local);
    for (const auto& settings : {base / "cc-switch" / "settings.json", base / "OXVANTIS" / ".cc-switch" / "settings.json"}) {
      if (auto dir = cc_switch_codex_dir(settings)) ch_add_home(entries, *dir, kCcSwitchHomeLabel, false);
    }
  }
  std::vector<CodexHomeStatus> homes;
  homes.reserve(entries.size());
  for (auto& entry : entries) homes.push_back(ch_status_of(entry.path, std::move(entry.label), entry.primary));
  return homes;
}

CodexHomeStatus codex_home_status(const std::filesystem::path& home) { return ch_status_of(home, kPlainHomeLabel, false); }

std::optional<std::filesystem::path> cc_switch_codex_dir(const std::filesystem::path& settings_file) {
  auto text = oxv::fs::read_regular_file(settings_file, 16u << 20);
  if (!text) return std::nullopt;
  auto parsed = oxv::json::parse(*text);
  if (!parsed) return std::nullopt;
  for (const char* key : {"codexConfigDir", "codex_config_dir"}) {
    if (auto value = ch_string_member(*parsed, key)) {
      std::string dir(oxv::text::trim(*value));
      if (dir.empty()) return std::nullopt;
      return std::filesystem::path(dir);
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_current_provider(const std::filesystem::path& home, std::vector<std::string>& warnings) {
  bool config_unreadable = false;
  return read_current_provider(home, warnings, config_unreadable);
}

std::optional<std::string> read_current_provider(const std::filesystem::path& home, std::vector<std::string>& warnings,
                                                 bool& config_unreadable) {
  auto text = detail::read_small_file(home / "config.toml");
  if (!text) {
    warnings.push_back("config.toml unreadable: " + text.error());
    config_unreadable = true;
    return std::nullopt;
  }
  std::string_view rest_of_file(*text);
  while (!rest_of_file.empty()) {
    const std::size_t end = rest_of_file.find('\n');
    std::string_view line = rest_of_file.substr(0, end);
    rest_of_file = end == std::string_view::npos ? std::string_view() : rest_of_file.substr(end + 1);

    line = oxv::text::trim(line);
    if (!line.starts_with("model_provider")) continue;
    line = oxv::text::trim(line.substr(std::strlen("model_provider")));
    if (!line.starts_with('=')) continue;
    line = oxv::text::trim(line.substr(1));
    line = oxv::text::trim(line.substr(0, line.find('#')));
    if (line.starts_with('"')) {
      auto decoded = oxv::json::parse(line);
      if (!decoded || !decoded->is_string()) return std::nullopt;
      return decoded->get<std::string>();
    }
    while (line.starts_with('\'')) line.remove_prefix(1);
    while (line.ends_with('\'')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    return oxv::text::to_valid_utf8(line);
  }
  return std::nullopt;
}

std::map<std::string, std::optional<std::string>, std::less<>> read_session_index(const std::filesystem::path& file) {
  std::map<std::string, std::optional<std::string>, std::less<>> names;
  auto fd = detail::open_for_reading(file);
  if (!fd) return names;
  detail::LineReader reader(*fd);
  std::string line;
  while (true) {
    auto more = reader.next(line);
    if (!more || !*more) break;
    if (!oxv::text::is_valid_utf8(line)) break;
    auto parsed = oxv::json::parse(oxv::text::trim(line));
    if (!parsed) continue;
    auto id = ch_string_member(*parsed, "id");
    if (!id) continue;
    std::string trimmed_id(oxv::text::trim(*id));
    if (trimmed_id.empty()) continue;
    const oxv::Json* name = ch_member(*parsed, "thread_name");
    if (name == nullptr) name = ch_member(*parsed, "title");
    std::optional<std::string> title;
    if (name != nullptr && name->is_string()) {
      std::string value(oxv::text::trim(name->get<std::string>()));
      if (!value.empty()) title = std::move(value);
    }
    names[trimmed_id] = std::move(title);
  }
  return names;
}

ThreadIndex codex_thread_index(const std::filesystem::path& home) {
  ThreadIndex index;
  for (auto& [id, title] : read_session_index(home / "session_index.jsonl")) index[id].title = std::move(title);

  std::vector<std::filesystem::path> databases;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("state_") && name.ends_with(".sqlite")) databases.push_back(it->path());
  }
  std::sort(databases.begin(), databases.end());
  for (const auto& database : databases) {
    // Only regular files: SQLite would block on a FIFO given its name.
    std::error_code type_ec;
    if (!std::filesystem::is_regular_file(database, type_ec)) continue;
    ch_read_state_database(database, index);
  }
  return index;
}

std::vector<std::filesystem::path> collect_session_files(const std::filesystem::path& home, std::string_view folder_name) {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> pending{home / folder_name};
  // Resolved when the first link is met; none when the home cannot be resolved (then no link counts).
  std::optional<std::optional<std::filesystem::path>> resolved_home;
  const auto inside_home = [&](const std::filesystem::path& link) {
    if (!resolved_home) {
      auto canonical = oxv::fs::canonical(home);
      resolved_home = canonical ? std::optional(std::move(*canonical)) : std::nullopt;
    }
    if (!*resolved_home) return false;
    auto target = oxv::fs::canonical(link);
    return target && oxv::fs::is_within(*target, **resolved_home);
  };
  while (!pending.empty()) {
    std::filesystem::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::vector<std::filesystem::path> children;
    for (std::filesystem::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
    }
    std::sort(children.begin(), children.end());
    // Sub-folders are walked after the files of this folder, in name order.
    std::vector<std::filesystem::path> folders;
    for (auto& child : children) {
      std::error_code type_ec;
      const auto own = std::filesystem::symlink_status(child, type_ec);
      if (type_ec) continue;
      if (own.type() == std::filesystem::file_type::directory) {
        folders.push_back(std::move(child));
        continue;
      }
      if (child.extension() != ".jsonl") continue;
      // A link counts when it leads to a regular file inside the home; a link to a folder is not
      // descended into. A link out of the home would hand the catalog, and the sync and backups that
      // copy what it lists, a file the home does not hold.
      const bool link = own.type() == std::filesystem::file_type::symlink;
      const auto target = link ? std::filesystem::status(child, type_ec) : own;
      if (type_ec || target.type() != std::filesystem::file_type::regular) continue;
      if (link && !inside_home(child)) continue;
      files.push_back(std::move(child));
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return files;
}

oxv::Result<CodexConversationRecord> read_codex_conversation(const std::filesystem::path& file, bool archived,
                                                             const CodexHomeStatus& home, const ThreadIndex& threads) {
  OXV_TRY(int fd, detail::open_for_reading(file));
  detail::LineReader reader(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return oxv::fail(detail::system_text(errno));

  CodexConversationRecord record;
  record.size_bytes = static_cast<uint64_t>(info.st_size);
  {
    const int64_t ms = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    record.modified_at_epoch_ms = ms > 0 ? static_cast<uint64_t>(ms) : 0;
  }
  oxv::crypto::Sha256 hasher;
  reader.hash_into(&hasher);

  std::optional<std::string> session_id, provider, title_candidate, preview;
  std::string raw;
  while (true) {
    OXV_TRY(bool more, reader.next(raw));
    if (!more) break;
    // Most lines are valid UTF-8 already: repair (and copy) only those that are not.
    std::string repaired;
    if (!oxv::text::is_valid_utf8(raw)) repaired = oxv::text::to_valid_utf8(raw);
    const std::string& text = repaired.empty() ? raw : repaired;
    if (text.find("\"encrypted_content\"") != std::string::npos) record.has_encrypted_content = true;
    auto parsed = oxv::json::parse(oxv::text::trim(text));
    if (!parsed || !parsed->is_object()) continue;
    const oxv::Json& line = *parsed;

    if (auto stamp = ch_string_member(line, "timestamp")) {
      if (!record.first_timestamp) record.first_timestamp = *stamp;
      record.last_timestamp = std::move(*stamp);
    }
    const auto type = ch_string_member(line, "type");
    const oxv::Json* payload = ch_member(line, "payload");
    if (!type || payload == nullptr || !payload->is_object()) continue;

    if (*type == "session_meta") {
      if (!session_id) session_id = ch_string_member(*payload, "id");
      if (!record.project_dir) record.project_dir = ch_string_member(*payload, "cwd");
      if (!provider) provider = ch_string_member(*payload, "model_provider");
      if (!record.first_timestamp) record.first_timestamp = ch_string_member(*payload, "timestamp");
    } else if (*type == "turn_context") {
      if (!record.model) record.model = ch_string_member(*payload, "model");
    } else if (*type == "response_item") {
      if (ch_string_member(*payload, "type") != "message") continue;
      std::string message = conversation_text(ch_member(*payload, "content"));
      const std::string_view trimmed = oxv::text::trim(message);
      if (trimmed.empty()) continue;
      const std::string role = ch_string_member(*payload, "role").value_or("unknown");
      if (role == "user" && !title_candidate) {
        if (!trimmed.starts_with("# AGENTS.md") && !trimmed.starts_with("<environment_context>")) {
          constexpr std::string_view kRequest = "## My request for Codex:";
          std::string candidate(trimmed);
          if (auto at = trimmed.rfind(kRequest); at != std::string_view::npos) {
            std::string_view after = oxv::text::trim(trimmed.substr(at + kRequest.size()));
            if (!after.empty()) candidate = std::string(after);
          }
          title_candidate = std::move(candidate);
        }
      }
      // Only the last one becomes the preview: it is compacted once, after the reading.
      if (role == "user" || role == "assistant") preview = std::move(message);
      ++record.message_count;
    }
  }
  record.content_hash = hasher.finish_hex();

  if (!session_id) {
    const std::string stem = oxv::text::to_valid_utf8(file.stem().native());
    if (stem.size() >= 36 && ch_is_uuid_tail(std::string_view(stem).substr(stem.size() - 36))) {
      session_id = stem.substr(stem.size() - 36);
    } else if (std::string_view trimmed = oxv::text::trim(stem); !trimmed.empty()) {
      session_id = std::string(trimmed);
    }
  }
  if (!session_id) return oxv::fail("missing Codex session id");
  record.session_id = std::move(*session_id);

  const auto thread = threads.find(record.session_id);
  if (provider) {
    record.model_provider = std::move(*provider);
  } else if (thread != threads.end() && thread->second.model_provider) {
    record.model_provider = *thread->second.model_provider;
  } else {
    record.model_provider = "unknown";
  }

  std::string title;
  if (thread != threads.end() && thread->second.title) {
    title = *thread->second.title;
  } else if (title_candidate) {
    title = *title_candidate;
  } else if (record.project_dir && !std::filesystem::path(*record.project_dir).filename().empty()) {
    title = std::filesystem::path(*record.project_dir).filename().string();
  } else {
    title = "Codex 会话 " + std::string(oxv::text::first_chars(record.session_id, 8));
  }
  record.title = compact_text(title, 96);
  record.preview = preview ? compact_text(*preview, 220) : "";
  record.home_id = home.id;
  record.home_label = home.label;
  record.home_path = home.path;
  record.source_path = detail::path_text(file);
  record.archived = archived;
  return record;
}

CodexConversationCatalog build_conversation_catalog(std::vector<CodexHomeStatus> homes) {
  CodexConversationCatalog catalog;
  struct Found {
    std::filesystem::path file;
    bool archived;
    std::size_t home;
  };
  std::vector<Found> found;
  std::vector<ThreadIndex> indexes(homes.size());
  for (std::size_t h = 0; h < homes.size(); ++h) {
    auto& home = homes[h];
    std::error_code ec;
    home.exists = std::filesystem::exists(home.fs_path, ec);
    std::vector<std::string> dropped;
    home.current_provider = read_current_provider(home.fs_path, dropped);
    indexes[h] = codex_thread_index(home.fs_path);
    const auto active = collect_session_files(home.fs_path, "sessions");
    const auto archived = collect_session_files(home.fs_path, "archived_sessions");
    home.active_session_files = active.size();
    home.archived_session_files = archived.size();
    catalog.total_files += active.size() + archived.size();
    for (const auto& file : active) found.push_back({file, false, h});
    for (const auto& file : archived) found.push_back({file, true, h});
  }

  std::optional<std::string> current_provider;
  for (const auto& home : homes) {
    if (home.primary) {
      current_provider = home.current_provider;
      break;
    }
  }

  std::map<std::string, std::size_t, std::less<>> by_id;
  for (const auto& item : found) {
    auto record = read_codex_conversation(item.file, item.archived, homes[item.home], indexes[item.home]);
    if (!record) {
      catalog.errors.push_back(fmt::format("{}: {}", detail::path_text(item.file), record.error()));
      continue;
    }
    const bool blocked = record->has_encrypted_content && record->model_provider != "unknown" && current_provider &&
                         record->model_provider != *current_provider;
    CodexConversationSource source{record->home_id,     record->home_label, record->home_path, record->source_path,
                                   record->archived,    record->size_bytes, record->content_hash};
    auto fill = [&](CodexConversationSummary& summary) {
      summary.title = record->title;
      summary.preview = record->preview;
      summary.project_dir = record->project_dir;
      summary.created_at = record->first_timestamp;
      summary.last_active_at = record->last_timestamp;
      summary.modified_at_epoch_ms = record->modified_at_epoch_ms;
      summary.model_provider = record->model_provider;
      summary.model = record->model;
      summary.message_count = record->message_count;
      summary.has_encrypted_content = record->has_encrypted_content;
      summary.can_resume_with_current_provider = !blocked;
      summary.continuation_note =
          continuation_note(record->has_encrypted_content, record->model_provider, current_provider);
      summary.source_home_id = record->home_id;
      summary.source_path = record->source_path;
    };
    auto known = by_id.find(record->session_id);
    if (known == by_id.end()) {
      CodexConversationSummary summary;
      summary.session_id = record->session_id;
      fill(summary);
      summary.sources.push_back(std::move(source));
      by_id.emplace(record->session_id, catalog.conversations.size());
      catalog.conversations.push_back(std::move(summary));
      continue;
    }
    auto& summary = catalog.conversations[known->second];
    summary.sources.push_back(std::move(source));
    summary.duplicate_copies = summary.sources.size() - 1;
    if (record->modified_at_epoch_ms > summary.modified_at_epoch_ms) fill(summary);
  }

  std::stable_sort(catalog.conversations.begin(), catalog.conversations.end(), [](const auto& a, const auto& b) {
    if (a.modified_at_epoch_ms != b.modified_at_epoch_ms) return a.modified_at_epoch_ms > b.modified_at_epoch_ms;
    return a.title < b.title;
  });
  for (const auto& summary : catalog.conversations) ++catalog.provider_counts[summary.model_provider];
  catalog.total_unique_sessions = catalog.conversations.size();
  catalog.duplicate_files =
      catalog.total_files > catalog.total_unique_sessions ? catalog.total_files - catalog.total_unique_sessions : 0;
  catalog.generated_at_epoch_ms = now_epoch_ms().value_or(0);
  catalog.homes = std::move(homes);
  return catalog;
}

CodexConversationCatalog codex_conversation_catalog() { return build_conversation_catalog(known_codex_homes()); }

std::optional<std::string> continuation_note(bool has_encrypted_content, std::string_view provider,
                                             const std::optional<std::string>& current_provider) {
  if (!has_encrypted_content) return std::nullopt;
  if (current_provider && !current_provider->empty() && provider != "unknown" && provider != *current_provider) {
    return fmt::format("该会话由 {} 创建并包含加密推理内容；当前来源为 {}，请切回原来源后继续。", provider,
                       *current_provider);
  }
  return std::string("该会话包含加密推理内容，建议使用创建它的 API 来源继续。");
}

std::string conversation_text(const oxv::Json* value) {
  if (value == nullptr) return "";
  if (value->is_string()) return value->get<std::string>();
  if (value->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& element : *value) {
      std::string piece = conversation_text(&element);
      if (oxv::text::trim(piece).empty()) continue;
      if (!first) out += '\n';
      out += piece;
      first = false;
    }
    return out;
  }
  if (value->is_object()) {
    for (const char* key : {"text", "input_text", "output_text", "content", "output"}) {
      if (const oxv::Json* inner = ch_member(*value, key)) return conversation_text(inner);
    }
  }
  return "";
}

std::string compact_text(std::string_view text, std::size_t limit) {
  std::string joined;
  std::string word;
  for (char32_t c : oxv::text::to_chars32(text)) {
    if (oxv::text::is_white_space(c)) {
      if (!word.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += word;
        word.clear();
      }
      continue;
    }
    oxv::text::append_utf8(word, c);
  }
  if (!word.empty()) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (oxv::text::char_count(joined) <= limit) return joined;
  return std::string(oxv::text::first_chars(joined, limit)) + "...";
}

oxv::Result<uint64_t> now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return oxv::fail("second time provided was later than self");
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace codex_history

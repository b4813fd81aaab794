// Copying conversations between Codex homes, backups and restores. Every copied file is hashed before
// and after the copy, so a conversation that Codex changes meanwhile is not imported half written. The
// operations that write (sync, backup, restore) run one at a time in the process, and every temporary
// file has a name of its own, so two operations never share one.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "converter_bridge/format_converter.h"
#include "profiles/codex_history.h"
#include "profiles/codex_history_internal.h"
#include "profiles/profile_files.h"
#include "profiles/switch_core.h"

namespace codex_history {

namespace {

std::atomic<uint64_t> sy_backup_counter{0};
std::atomic<uint64_t> sy_temp_counter{0};

// Serialises the operations that write into a Codex home or the backup root.
std::mutex& sy_write_lock() {
  static std::mutex lock;
  return lock;
}

// ".<name>.oxvantis-tmp-<pid>-<n>" beside the target.
std::filesystem::path sy_temp_path(const std::filesystem::path& target, std::string_view fallback_name) {
  std::string name = target.filename().native();
  if (name.empty() || !oxv::text::is_valid_utf8(name)) name = std::string(fallback_name);
  return target.parent_path() /
         fmt::format(".{}.oxvantis-tmp-{}-{}", name, ::getpid(), sy_temp_counter.fetch_add(1));
}

oxv::Status sy_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(detail::system_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A new file at `path` (refused when anything, a link included, is there already).
oxv::Result<int> sy_create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return oxv::fail(detail::system_text(errno));
  return fd;
}

// Copies the regular file `source` into the new file `temp`; the error is the system's text.
oxv::Status sy_copy_into(const std::filesystem::path& source, const std::filesystem::path& temp) {
  OXV_TRY(const int in, detail::open_for_reading(source));
  struct InCloser {
    int fd;
    ~InCloser() { ::close(fd); }
  } in_closer{in};
  OXV_TRY(const int out, sy_create_new(temp));
  struct OutCloser {
    int fd;
    ~OutCloser() { ::close(fd); }
  } out_closer{out};
  std::string buffer(detail::LineReader::kChunk, '\0');
  while (true) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(detail::system_text(errno));
    }
    if (got == 0) break;
    OXV_TRY_VOID(sy_write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
  }
  // Flushing is best effort: the hash of the copy is what decides.
  ::fsync(out);
  return {};
}

void sy_remove(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool sy_valid_backup_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

oxv::Result<const oxv::Json*> sy_field(const oxv::Json& object, std::string_view key, oxv::Json::value_t type) {
  auto it = object.find(key);
  if (it == object.end()) return oxv::fail(fmt::format("missing field `{}`", key));
  const bool matches = type == oxv::Json::value_t::number_unsigned ? oxv::json::as_u64(*it).has_value()
                                                                    : it->type() == type;
  if (!matches) return oxv::fail(fmt::format("invalid type for field `{}`", key));
  return &*it;
}

oxv::Result<std::string> sy_text_field(const oxv::Json& object, std::string_view key) {
  OXV_TRY(const oxv::Json* value, sy_field(object, key, oxv::Json::value_t::string));
  return value->get<std::string>();
}

oxv::Result<uint64_t> sy_count_field(const oxv::Json& object, std::string_view key) {
  OXV_TRY(const oxv::Json* value, sy_field(object, key, oxv::Json::value_t::number_unsigned));
  return *oxv::json::as_u64(*value);
}

}  // namespace

oxv::Json CodexConversationOperation::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["operation"] = operation;
  out["target_home_id"] = target_home_id;
  out["target_home_path"] = target_home_path;
  out["copied"] = copied;
  out["skipped"] = skipped;
  out["conflicts"] = conflicts;
  out["backup_id"] = backup_id ? oxv::Json(*backup_id) : oxv::Json(nullptr);
  out["messages"] = messages;
  return out;
}

oxv::Json BackupManifest::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["backup_id"] = backup_id;
  out["created_at_epoch_ms"] = created_at_epoch_ms;
  oxv::Json list = oxv::Json::array();
  for (const auto& file : files) {
    oxv::Json entry = oxv::Json::object();
    entry["session_id"] = file.session_id;
    entry["title"] = file.title;
    entry["model_provider"] = file.model_provider;
    entry["archived"] = file.archived;
    entry["content_hash"] = file.content_hash;
    entry["size_bytes"] = file.size_bytes;
    entry["backup_relative_path"] = file.backup_relative_path;
    list.push_back(std::move(entry));
  }
  out["files"] = std::move(list);
  return out;
}

oxv::Result<BackupManifest> BackupManifest::from_json_value(const oxv::Json& value) {
  if (!value.is_object()) return oxv::fail("expected a JSON object");
  BackupManifest manifest;
  OXV_TRY(manifest.backup_id, sy_text_field(value, "backup_id"));
  OXV_TRY(manifest.created_at_epoch_ms, sy_count_field(value, "created_at_epoch_ms"));
  OXV_TRY(const oxv::Json* files, sy_field(value, "files", oxv::Json::value_t::array));
  for (const auto& item : *files) {
    if (!item.is_object()) return oxv::fail("expected a JSON object in `files`");
    BackupFileEntry entry;
    OXV_TRY(entry.session_id, sy_text_field(item, "session_id"));
    OXV_TRY(entry.title, sy_text_field(item, "title"));
    OXV_TRY(entry.model_provider, sy_text_field(item, "model_provider"));
    OXV_TRY(const oxv::Json* archived, sy_field(item, "archived", oxv::Json::value_t::boolean));
    entry.archived = archived->get<bool>();
    OXV_TRY(entry.content_hash, sy_text_field(item, "content_hash"));
    OXV_TRY(entry.size_bytes, sy_count_field(item, "size_bytes"));
    OXV_TRY(entry.backup_relative_path, sy_text_field(item, "backup_relative_path"));
    manifest.files.push_back(std::move(entry));
  }
  return manifest;
}

oxv::Json CodexBackupSummary::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["backup_id"] = backup_id;
  out["path"] = path;
  out["file_count"] = file_count;
  out["total_bytes"] = total_bytes;
  out["created_at_epoch_ms"] = created_at_epoch_ms;
  return out;
}

oxv::Result<std::pair<std::string, uint64_t>> hash_file(const std::filesystem::path& path) {
  auto fd = detail::open_for_reading(path);
  if (!fd) return oxv::fail(fmt::format("failed to open {} for hashing: {}", detail::path_text(path), fd.error()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  oxv::crypto::Sha256 hasher;
  std::string buffer(65536, '\0');
  uint64_t size = 0;
  while (true) {
    const ssize_t got = ::read(*fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(fmt::format("failed to hash {}: {}", detail::path_text(path), detail::system_text(errno)));
    }
    if (got == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    size += static_cast<uint64_t>(got);
  }
  return std::pair{hasher.finish_hex(), size};
}

std::string imported_file_name(const std::filesystem::path& source, std::string_view content_hash) {
  std::string name = source.filename().native();
  if (name.empty() || !oxv::text::is_valid_utf8(name)) name = "conversation.jsonl";
  std::string stem;
  for (char32_t c : oxv::text::to_chars32(name)) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    stem += keep ? static_cast<char>(c) : '_';
  }
  if (stem.ends_with(".jsonl")) stem.resize(stem.size() - 6);
  const std::size_t first = stem.find_first_not_of('.');
  stem = first == std::string::npos ? "" : stem.substr(first, stem.find_last_not_of('.') - first + 1);
  if (stem.empty()) stem = "conversation";
  if (stem.size() > 160) stem.resize(160);
  return fmt::format("{}-{}.jsonl", stem, content_hash.substr(0, 10));
}

oxv::Status write_file_atomic(const std::filesystem::path& requested, std::string_view bytes) {
  if (!requested.has_parent_path() || !requested.has_filename()) {
    return oxv::fail("invalid path: " + detail::path_text(requested));
  }
  // Codex's own files may be links the user keeps; the file behind the link is the one updated.
  OXV_TRY(const std::filesystem::path path, profile_files::write_target(requested));
  const auto parent = path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return oxv::fail(fmt::format("failed to create {}: {}", detail::path_text(parent), ec.message()));
  const auto temp = sy_temp_path(path, "data");
  auto fd = sy_create_new(temp);
  if (!fd) return oxv::fail(fmt::format("failed to create {}: {}", detail::path_text(temp), fd.error()));
  auto written = sy_write_all(*fd, bytes);
  if (written && ::fsync(*fd) != 0) written = oxv::fail(detail::system_text(errno));
  ::close(*fd);
  if (!written) {
    sy_remove(temp);
    return oxv::fail(fmt::format("failed to write {}: {}", detail::path_text(temp), written.error()));
  }
  if (auto replaced = format_converter::replace_file(temp, path); !replaced) {
    sy_remove(temp);
    return replaced;
  }
  return {};
}

oxv::Result<std::pair<std::string, uint64_t>> copy_conversation_verified(const std::filesystem::path& source,
                                                                         const std::filesystem::path& destination,
                                                                         std::string_view expected_hash) {
  if (!destination.has_parent_path()) {
    return oxv::fail("invalid destination path: " + detail::path_text(destination));
  }
  const auto parent = destination.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return oxv::fail(fmt::format("failed to create {}: {}", detail::path_text(parent), ec.message()));
  const auto temp = sy_temp_path(destination, "conversation");
  if (auto copied = sy_copy_into(source, temp); !copied) {
    sy_remove(temp);
    return oxv::fail(fmt::format("failed to copy {} to {}: {}", detail::path_text(source), detail::path_text(temp),
                                 copied.error()));
  }
  auto hashed = hash_file(temp);
  if (!hashed) {
    sy_remove(temp);
    return oxv::fail(hashed.error());
  }
  if (!oxv::text::equal_ignoring_ascii_case(hashed->first, expected_hash)) {
    sy_remove(temp);
    return oxv::fail(fmt::format("Codex conversation changed while it was being copied: {}. Retry the operation.",
                                 detail::path_text(source)));
  }
  if (auto replaced = format_converter::replace_file(temp, destination); !replaced) {
    sy_remove(temp);
    return oxv::fail("failed to finalize Codex conversation: " + replaced.error());
  }
  return std::move(*hashed);
}

std::filesystem::path backup_root() {
  const auto base = home_dir().value_or(switch_core::default_codex_home());
  return base / ".oxvantis" / "backups" / "codex-conversations";
}

oxv::Result<BackupManifest> read_backup_manifest(const std::filesystem::path& backup_folder) {
  const auto manifest_path = backup_folder / "manifest.json";
  auto text = detail::read_small_file(manifest_path);
  if (!text) {
    return oxv::fail(
        fmt::format("failed to read Codex backup manifest {}: {}", detail::path_text(manifest_path), text.error()));
  }
  auto parsed = oxv::json::parse(*text);
  if (!parsed) return oxv::fail("invalid Codex backup manifest: " + parsed.error());
  auto manifest = BackupManifest::from_json_value(*parsed);
  if (!manifest) return oxv::fail("invalid Codex backup manifest: " + manifest.error());
  return manifest;
}

oxv::Result<CodexHomeStatus> find_target_home(const std::vector<CodexHomeStatus>& homes, std::string_view id) {
  for (const auto& home : homes) {
    if (home.id == id) return home;
  }
  return oxv::fail("unknown Codex target home");
}

oxv::Result<CodexConversationOperation> import_conversations(const std::string& operation,
                                                             const CodexHomeStatus& target,
                                                             const std::vector<CodexImportItem>& items,
                                                             const std::optional<std::string>& backup_id) {
  const auto& home = target.fs_path;
  std::error_code ec;
  std::filesystem::create_directories(home / "sessions" / "imported", ec);
  if (ec) return oxv::fail("failed to create Codex sessions directory: " + ec.message());
  std::filesystem::create_directories(home / "archived_sessions" / "imported", ec);
  if (ec) return oxv::fail("failed to create Codex archive directory: " + ec.message());

  const auto present = build_conversation_catalog({codex_home_status(home)});
  std::set<std::string, std::less<>> hashes;
  std::map<std::string, std::set<std::string>, std::less<>> hashes_by_session;
  for (const auto& conversation : present.conversations) {
    for (const auto& source : conversation.sources) {
      hashes.insert(source.content_hash);
      hashes_by_session[conversation.session_id].insert(source.content_hash);
    }
  }
  const std::string folder = backup_id ? *backup_id : (operation == "sync" ? "synced" : "restored");

  CodexConversationOperation result;
  result.operation = operation;
  result.target_home_id = target.id;
  result.target_home_path = target.path;
  result.backup_id = backup_id;
  std::vector<std::pair<std::string, std::string>> imported;
  for (const auto& item : items) {
    const std::filesystem::path source_path(item.source.source_path);
    OXV_TRY(const auto measured, hash_file(source_path));
    const std::string& hash = measured.first;
    if (hashes.contains(hash)) {
      ++result.skipped;
      continue;
    }
    if (auto known = hashes_by_session.find(item.session_id); known != hashes_by_session.end() && !known->second.empty()) {
      ++result.conflicts;
      result.messages.push_back(fmt::format("会话 {} 在目标目录存在不同版本，已保留两边原文件", item.session_id));
      continue;
    }
    const auto destination = home / (item.source.archived ? "archived_sessions" : "sessions") / "imported" / folder /
                             imported_file_name(source_path, hash);
    OXV_TRY_VOID(copy_conversation_verified(source_path, destination, hash));
    hashes.insert(hash);
    hashes_by_session[item.session_id].insert(hash);
    imported.emplace_back(item.session_id, item.title);
    ++result.copied;
  }

  if (result.copied > 0) {
    const auto index_path = home / "session_index.jsonl";
    std::string text = detail::read_small_file(index_path).value_or("");
    const auto listed = read_session_index(index_path);
    if (!text.empty() && text.back() != '\n') text += '\n';
    OXV_TRY(const uint64_t now, now_epoch_ms());
    for (const auto& [id, title] : imported) {
      if (listed.contains(id)) continue;
      oxv::Json line = oxv::Json::object();
      line["id"] = id;
      line["thread_name"] = title;
      line["updated_at_epoch_ms"] = std::to_string(now);
      text += oxv::json::compact(line);
      text += '\n';
    }
    OXV_TRY_VOID(write_file_atomic(index_path, text));
  }
  if (result.copied == 0 && result.conflicts == 0) result.messages.emplace_back(kNothingToSyncMessage);
  return result;
}

oxv::Result<CodexConversationOperation> sync_codex_conversations(const std::string& target_home_id) {
  std::lock_guard lock(sy_write_lock());
  const auto homes = known_codex_homes();
  OXV_TRY(const CodexHomeStatus target, find_target_home(homes, target_home_id));
  const auto catalog = build_conversation_catalog(homes);
  std::vector<CodexImportItem> items;
  for (const auto& conversation : catalog.conversations) {
    if (conversation.sources.empty()) continue;
    const CodexConversationSource* chosen = &conversation.sources.front();
    for (const auto& source : conversation.sources) {
      if (source.source_path == conversation.source_path) {
        chosen = &source;
        break;
      }
    }
    items.push_back({conversation.session_id, conversation.title, conversation.model_provider, *chosen});
  }
  return import_conversations("sync", target, items, std::nullopt);
}

oxv::Result<CodexBackupResult> create_codex_conversation_backup() {
  std::lock_guard lock(sy_write_lock());
  const auto catalog = codex_conversation_catalog();
  OXV_TRY(const uint64_t now, now_epoch_ms());
  const std::string id = fmt::format("backup-{}-{}", now, sy_backup_counter.fetch_add(1));
  const auto folder = backup_root() / id;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return oxv::fail(fmt::format("failed to create Codex backup directory {}: {}", detail::path_text(folder),
                                 ec.message()));
  }
  BackupManifest manifest;
  manifest.backup_id = id;
  manifest.created_at_epoch_ms = now;
  uint64_t total = 0;
  std::set<std::string> seen;
  for (const auto& conversation : catalog.conversations) {
    for (const auto& source : conversation.sources) {
      const std::string key = fmt::format("{}:{}", source.content_hash, source.source_path);
      const std::filesystem::path source_path(source.source_path);
      std::error_code type_ec;
      if (seen.contains(key) || !std::filesystem::is_regular_file(source_path, type_ec)) continue;
      seen.insert(key);
      const std::filesystem::path relative = std::filesystem::path("files") / source.home_id /
                                             (source.archived ? "archived" : "active") /
                                             imported_file_name(source_path, source.content_hash);
      OXV_TRY(const auto copied, copy_conversation_verified(source_path, folder / relative, source.content_hash));
      manifest.files.push_back({conversation.session_id, conversation.title, conversation.model_provider,
                                source.archived, copied.first, copied.second, relative.generic_string()});
      total += copied.second;
    }
  }
  OXV_TRY_VOID(write_file_atomic(folder / "manifest.json", oxv::json::pretty(manifest.to_json_value())));
  return CodexBackupResult{id, detail::path_text(folder), manifest.files.size(), total, now};
}

std::vector<CodexBackupSummary> list_codex_conversation_backups() {
  std::vector<CodexBackupSummary> backups;
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(backup_root(), ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (const auto& entry : entries) {
    auto manifest = read_backup_manifest(entry);
    if (!manifest) continue;
    uint64_t total = 0;
    for (const auto& file : manifest->files) total += file.size_bytes;
    backups.push_back({manifest->backup_id, detail::path_text(entry), manifest->files.size(), total,
                       manifest->created_at_epoch_ms});
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const auto& a, const auto& b) { return a.created_at_epoch_ms > b.created_at_epoch_ms; });
  return backups;
}

oxv::Result<CodexConversationOperation> restore_codex_conversation_backup(const std::string& backup_id,
                                                                         const std::string& target_home_id) {
  if (!sy_valid_backup_id(backup_id)) return oxv::fail("invalid Codex backup id");
  std::lock_guard lock(sy_write_lock());
  const auto folder = backup_root() / backup_id;
  OXV_TRY(const BackupManifest manifest, read_backup_manifest(folder));
  if (manifest.backup_id != backup_id) return oxv::fail("Codex backup manifest id mismatch");
  OXV_TRY(const CodexHomeStatus target, find_target_home(known_codex_homes(), target_home_id));
  OXV_TRY(const std::filesystem::path canonical_folder, oxv::fs::canonical(folder));

  // Every entry is checked before anything is copied, so a damaged backup changes nothing.
  std::vector<CodexImportItem> items;
  for (const auto& entry : manifest.files) {
    OXV_TRY(const std::filesystem::path file, oxv::fs::canonical(folder / entry.backup_relative_path));
    std::error_code type_ec;
    if (file == canonical_folder || !oxv::fs::is_within(file, canonical_folder) ||
        !std::filesystem::is_regular_file(file, type_ec)) {
      return oxv::fail("Codex backup contains an invalid file path");
    }
    OXV_TRY(const auto measured, hash_file(file));
    if (measured.second != entry.size_bytes || !oxv::text::equal_ignoring_ascii_case(measured.first, entry.content_hash)) {
      return oxv::fail("Codex backup integrity check failed for " + entry.backup_relative_path);
    }
    CodexConversationSource source{"backup",         "备份",         detail::path_text(canonical_folder),
                                   detail::path_text(file), entry.archived, measured.second, measured.first};
    items.push_back({entry.session_id, entry.title, entry.model_provider, std::move(source)});
  }
  return import_conversations("restore", target, items, backup_id);
}

}  // namespace codex_history

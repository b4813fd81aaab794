// The Codex conversation history on this machine. Codex keeps each conversation as a JSON-lines file
// under "sessions" (active) or "archived_sessions" of its home folder; several homes may exist (the
// one the application manages, CODEX_HOME, the user's ".codex", the folders cc-switch points Codex at).
//
// This module finds those homes, reads their conversation files into one catalog, reports the history
// of the managed home for the runtime status, shows one conversation's messages and the command that
// resumes it, and copies conversations between homes and into backups. Reading never writes into a
// Codex home; copying only adds files under "imported" folders and appends to "session_index.jsonl".
//
// Conversation files are read as regular files only, opened without blocking, and the walks never
// descend through links to folders: a FIFO named "x.jsonl" or a link back to a parent folder cannot
// stall or loop a scan.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace codex_history {

// ---------------------------------------------------------------------------------------------------
// Homes and catalog

inline constexpr const char* kManagedHomeLabel = "沃凡缇托管目录";
inline constexpr const char* kCodexHomeEnvLabel = "当前 CODEX_HOME";
inline constexpr const char* kDefaultHomeLabel = "Codex 默认目录";
inline constexpr const char* kCcSwitchHomeLabel = "CC Switch 目录";
inline constexpr const char* kPlainHomeLabel = "Codex 目录";

struct CodexHomeStatus {
  std::string id;  // "codex-" + 12 hex digits of the SHA-256 of the normalised path
  std::string label;
  std::string path;  // as given, invalid UTF-8 replaced
  bool primary = false;
  bool exists = false;
  std::optional<std::string> current_provider;
  uint64_t active_session_files = 0;
  uint64_t archived_session_files = 0;
  // The path as the operating system gives it (the bytes `path` was made from).
  std::filesystem::path fs_path;

  oxv::Json to_json_value() const;
};

struct CodexThreadInfo {
  std::optional<std::string> title;
  std::optional<std::string> model_provider;
};

using ThreadIndex = std::map<std::string, CodexThreadInfo, std::less<>>;

struct CodexConversationRecord {
  std::string session_id;
  std::string title;
  std::string preview;
  std::string model_provider;
  std::string home_id;
  std::string home_label;
  std::string home_path;
  std::string source_path;
  std::string content_hash;
  uint64_t size_bytes = 0;
  bool archived = false;
  std::optional<std::string> project_dir;
  std::optional<std::string> first_timestamp;
  std::optional<std::string> last_timestamp;
  std::optional<std::string> model;
  uint64_t modified_at_epoch_ms = 0;
  uint64_t message_count = 0;
  bool has_encrypted_content = false;
};

struct CodexConversationSource {
  std::string home_id;
  std::string home_label;
  std::string home_path;
  std::string source_path;
  bool archived = false;
  uint64_t size_bytes = 0;
  std::string content_hash;

  oxv::Json to_json_value() const;
};

struct CodexConversationSummary {
  std::string session_id;
  std::string title;
  std::string preview;
  std::optional<std::string> project_dir;
  std::optional<std::string> created_at;
  std::optional<std::string> last_active_at;
  uint64_t modified_at_epoch_ms = 0;
  std::string model_provider;
  std::optional<std::string> model;
  uint64_t message_count = 0;
  bool has_encrypted_content = false;
  bool can_resume_with_current_provider = true;
  std::optional<std::string> continuation_note;
  std::string source_home_id;
  std::string source_path;
  uint64_t duplicate_copies = 0;
  std::vector<CodexConversationSource> sources;

  oxv::Json to_json_value() const;
};

struct CodexConversationCatalog {
  uint64_t generated_at_epoch_ms = 0;
  std::vector<CodexHomeStatus> homes;
  std::vector<CodexConversationSummary> conversations;
  uint64_t total_unique_sessions = 0;
  uint64_t total_files = 0;
  uint64_t duplicate_files = 0;
  std::map<std::string, uint64_t> provider_counts;  // ascending byte order
  std::vector<std::string> errors;

  oxv::Json to_json_value() const;
};

// HOME as given (even empty), else USERPROFILE, else none.
std::optional<std::filesystem::path> home_dir();
// "codex-" + the first 12 lower-case hex digits of the SHA-256 of the path's comparison form.
std::string codex_home_id(const std::filesystem::path& home);
// The known homes in their fixed order, merged by comparison form; file counts 0.
std::vector<CodexHomeStatus> known_codex_homes();
// One home given by path: label "Codex 目录", not primary.
CodexHomeStatus codex_home_status(const std::filesystem::path& home);
// The Codex folder a cc-switch settings file names ("codexConfigDir", else "codex_config_dir").
std::optional<std::filesystem::path> cc_switch_codex_dir(const std::filesystem::path& settings_file);
// The `model_provider` of the home's "config.toml"; appends "config.toml unreadable: <cause>" to
// `warnings` when the file cannot be read.
std::optional<std::string> read_current_provider(const std::filesystem::path& home, std::vector<std::string>& warnings);
// The same, setting `config_unreadable` when it appended that warning, for callers that read the file
// again and report its failure once.
std::optional<std::string> read_current_provider(const std::filesystem::path& home, std::vector<std::string>& warnings,
                                                 bool& config_unreadable);
// Thread names by session id from a "session_index.jsonl" file; empty when it cannot be opened.
std::map<std::string, std::optional<std::string>, std::less<>> read_session_index(const std::filesystem::path& file);
// Titles and providers by session id: the session index, then every "state_*.sqlite" of the home.
ThreadIndex codex_thread_index(const std::filesystem::path& home);
// Reads one conversation file (streamed; the hash covers exactly the bytes read).
oxv::Result<CodexConversationRecord> read_codex_conversation(const std::filesystem::path& file, bool archived,
                                                             const CodexHomeStatus& home, const ThreadIndex& threads);
CodexConversationCatalog build_conversation_catalog(std::vector<CodexHomeStatus> homes);
CodexConversationCatalog codex_conversation_catalog();
std::optional<std::string> continuation_note(bool has_encrypted_content, std::string_view provider,
                                             const std::optional<std::string>& current_provider);
std::string conversation_text(const oxv::Json* value);
std::string compact_text(std::string_view text, std::size_t limit);
// "second time provided was later than self" while the clock reads before the epoch.
oxv::Result<uint64_t> now_epoch_ms();

// The conversation files below the folder `folder_name` of the Codex home `home` (recursively): regular
// files whose extension is exactly "jsonl"; links to folders are not followed, special files are passed
// over, and a link to a file counts only while that file lies inside the home, so a conversation listed
// (and later synced or backed up) is always one of the home's own. Unlistable folders are skipped
// silently.
std::vector<std::filesystem::path> collect_session_files(const std::filesystem::path& home, std::string_view folder_name);

// ---------------------------------------------------------------------------------------------------
// History status of one home

struct CodexHistoryStatus {
  std::string codex_home;
  std::optional<std::string> current_provider;
  std::vector<std::string> defined_providers;
  std::vector<std::string> missing_history_providers;
  uint64_t session_index_entries = 0;
  uint64_t active_session_files = 0;
  uint64_t archived_session_files = 0;
  uint64_t total_jsonl_files = 0;
  uint64_t total_bytes = 0;
  std::map<std::string, uint64_t> provider_counts;
  std::vector<std::string> errors;

  oxv::Json to_json_value() const;
};

CodexHistoryStatus scan_codex_history(const std::filesystem::path& home);
CodexHistoryStatus scan_default_codex_history();

// ---------------------------------------------------------------------------------------------------
// Resume command and messages

struct CodexResumeInfo {
  std::string session_id;
  std::string codex_home;
  std::optional<std::string> project_dir;
  std::string command;
  std::optional<std::string> continuation_note;

  oxv::Json to_json_value() const;
};

struct CodexConversationMessage {
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;

  oxv::Json to_json_value() const;
};

inline constexpr std::size_t kMaxConversationMessages = 1000;

// The canonical path of a regular ".jsonl" file inside a known home's "sessions" or
// "archived_sessions" folder.
oxv::Result<std::filesystem::path> validate_conversation_path(const std::filesystem::path& path);
oxv::Result<CodexResumeInfo> codex_resume_info(const std::string& source_path, const std::string& session_id);
oxv::Result<std::vector<CodexConversationMessage>> codex_conversation_messages(const std::string& source_path);
// The text in single quotes, each single quote written as '\''.
std::string shell_quote(std::string_view text);

// ---------------------------------------------------------------------------------------------------
// Sync, backup and restore

inline constexpr const char* kNothingToSyncMessage = "目标目录已经包含全部可同步会话";

struct CodexImportItem {
  std::string session_id;
  std::string title;
  std::string model_provider;
  CodexConversationSource source;
};

struct CodexConversationOperation {
  std::string operation;
  std::string target_home_id;
  std::string target_home_path;
  uint64_t copied = 0;
  uint64_t skipped = 0;
  uint64_t conflicts = 0;
  std::optional<std::string> backup_id;
  std::vector<std::string> messages;

  oxv::Json to_json_value() const;
};

struct BackupFileEntry {
  std::string session_id;
  std::string title;
  std::string model_provider;
  bool archived = false;
  std::string content_hash;
  uint64_t size_bytes = 0;
  std::string backup_relative_path;
};

struct BackupManifest {
  std::string backup_id;
  uint64_t created_at_epoch_ms = 0;
  std::vector<BackupFileEntry> files;

  oxv::Json to_json_value() const;
  // Every key is required; keys not listed are ignored.
  static oxv::Result<BackupManifest> from_json_value(const oxv::Json& value);
};

// The reply of a new backup and one listed backup (same fields).
struct CodexBackupSummary {
  std::string backup_id;
  std::string path;
  uint64_t file_count = 0;
  uint64_t total_bytes = 0;
  uint64_t created_at_epoch_ms = 0;

  oxv::Json to_json_value() const;
};
using CodexBackupResult = CodexBackupSummary;

oxv::Result<CodexConversationOperation> sync_codex_conversations(const std::string& target_home_id);
oxv::Result<CodexBackupResult> create_codex_conversation_backup();
std::vector<CodexBackupSummary> list_codex_conversation_backups();
oxv::Result<CodexConversationOperation> restore_codex_conversation_backup(const std::string& backup_id,
                                                                         const std::string& target_home_id);
oxv::Result<CodexHomeStatus> find_target_home(const std::vector<CodexHomeStatus>& homes, std::string_view id);
oxv::Result<CodexConversationOperation> import_conversations(const std::string& operation,
                                                             const CodexHomeStatus& target,
                                                             const std::vector<CodexImportItem>& items,
                                                             const std::optional<std::string>& backup_id);
// (content hash, size) of the copy.
oxv::Result<std::pair<std::string, uint64_t>> copy_conversation_verified(const std::filesystem::path& source,
                                                                         const std::filesystem::path& destination,
                                                                         std::string_view expected_hash);
oxv::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
std::string imported_file_name(const std::filesystem::path& source, std::string_view content_hash);
oxv::Result<std::pair<std::string, uint64_t>> hash_file(const std::filesystem::path& path);
std::filesystem::path backup_root();
oxv::Result<BackupManifest> read_backup_manifest(const std::filesystem::path& backup_folder);

}  // namespace codex_history
